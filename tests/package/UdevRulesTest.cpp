// The udev rules against emulated devices: the family's USB devices (product
// ids with bit 15 clear), one with bit 15 set, another vendor's, the kernel
// driver node and the i.MX RT1050 boot ROM's hidraw device. Each device is
// judged twice: by the rule matcher over what libudev reads of the device,
// and by udev's own engine (udevadm test) where it can run.
#include <gtest/gtest.h>
#include <libudev.h>
#include <umockdev.h>

#include <memory>
#include <regex>

#include "tests/package/PackageSupport.h"
#include "tests/package/UdevRuleMatcher.h"
#include "tools/emulator/EmulatedUsb.h"

namespace qctest {
namespace {

const std::string kRules = std::string(QC_SOURCE_DIR) + "/dist/udev/60-quillcore.rules";

emulator::EmulatedDevice sUsb(uint32_t serial, uint16_t vendor, int32_t product) {
    emulator::EmulatedDevice device = emulator::UsbDevice(serial);
    device.usb.vendorId = vendor;
    device.usb.productId = product;
    return device;
}

// A device in the boot ROM of an i.MX RT chip, seen through hidraw: the USB
// device, its HID interface, the HID device and the hidraw node.
std::string sHidRecords(int port, const char* product, int minor) {
    char text[2048];
    snprintf(
        text, sizeof(text),
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "E: DEVNAME=/dev/bus/usb/001/%03d\nE: MAJOR=189\nE: MINOR=%d\nA: idVendor=1fc9\nA: idProduct=%s\n"
        "A: dev=189:%d\n\n"
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d/1-%d:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
        "A: bInterfaceClass=03\nA: bInterfaceNumber=00\n\n"
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d/1-%d:1.0/0003:1FC9:%s.000%d\nE: SUBSYSTEM=hid\n"
        "E: HID_ID=0003:00001FC9:0000%s\nE: HID_NAME=NXP SEMICONDUCTOR INC. USB COMPOSITE DEVICE\n\n"
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d/1-%d:1.0/0003:1FC9:%s.000%d/hidraw/hidraw%d\n"
        "E: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw%d\nE: MAJOR=243\nE: MINOR=%d\nA: dev=243:%d\n",
        port, 100 + port, 99 + port, product, 99 + port, port, port, port, port, product, minor, product,
        port, port, product, minor, minor, minor, minor, minor);
    return text;
}

// The family's kernel driver node as a class device of that driver.
std::string sNodeRecord(const std::string& name) {
    return "P: /devices/virtual/quillcore/" + name + "\nE: SUBSYSTEM=quillcore\nE: DEVNAME=/dev/" + name +
           "\nE: MAJOR=240\nE: MINOR=0\nA: dev=240:0\n";
}

struct Expectation {
    const char* what;
    bool granted;
};

class UdevRules : public ::testing::Test {
protected:
    void SetUp() override {
        usb_ = std::make_unique<emulator::EmulatedUsb>(std::vector<emulator::EmulatedDevice>{
            emulator::UsbDevice(0x40F5849A), sUsb(0x10000001, 0x24FF, 0x7FFF),
            sUsb(0x10000002, 0x24FF, 0x0000), sUsb(0x10000003, 0x24FF, 0x8001),
            sUsb(0x10000004, 0x24FF, 0xFFFF), sUsb(0x10000005, 0x1234, 0x0013),
            emulator::KernelNodeDevice(0x0001ABCD)});
        ASSERT_TRUE(usb_->ok()) << usb_->error();
        std::string records = sHidRecords(20, "0130", 0) + "\n" + sHidRecords(21, "0135", 1) + "\n" +
                              sNodeRecord(usb_->node(6).path().substr(5));
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(usb_->testbed().handle(), records.c_str(), &error))
            << (error ? error->message : "");
        udev_ = udev_new();
        ASSERT_NE(udev_, nullptr);
    }
    void TearDown() override {
        if (udev_) udev_unref(udev_);
        usb_.reset();
    }

    /* Syspaths of the devices, keyed by what a test calls them. */
    std::map<std::string, std::string> Devices() const {
        std::map<std::string, std::string> found;
        udev_enumerate* e = udev_enumerate_new(udev_);
        udev_enumerate_scan_devices(e);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            const char* syspath = udev_list_entry_get_name(entry);
            udev_device* d = udev_device_new_from_syspath(udev_, syspath);
            if (!d) continue;
            const char* devtype = udev_device_get_devtype(d);
            const char* serial = udev_device_get_sysattr_value(d, "serial");
            if (serial && devtype && std::string(devtype) == "usb_device") found[serial] = syspath;
            found[udev_device_get_sysname(d)] = syspath;
            udev_device_unref(d);
        }
        udev_enumerate_unref(e);
        return found;
    }

    /* What the rules see of the device at syspath: its chain and properties. */
    UdevDevice Describe(const std::string& syspath) const {
        UdevDevice device;
        udev_device* d = udev_device_new_from_syspath(udev_, syspath.c_str());
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(d)) {
            device.properties[udev_list_entry_get_name(entry)] = udev_list_entry_get_value(entry);
        }
        for (udev_device* level = d; level; level = udev_device_get_parent(level)) {
            UdevLevel l;
            const char* subsystem = udev_device_get_subsystem(level);
            l.subsystem = subsystem ? subsystem : "";
            l.sysname = udev_device_get_sysname(level);
            udev_list_entry_foreach(entry, udev_device_get_sysattr_list_entry(level)) {
                const char* name = udev_list_entry_get_name(entry);
                const char* value = udev_device_get_sysattr_value(level, name);
                if (value) l.attributes[name] = value;
            }
            device.chain.push_back(l);
        }
        udev_device_unref(d);
        return device;
    }

    std::unique_ptr<emulator::EmulatedUsb> usb_;
    udev* udev_ = nullptr;
};

const Expectation kExpectations[] = {
    {"40F5849A", true},            // a hub of the family, product 0x0013
    {"10000001", true},            // product 0x7FFF: the last of the family's
    {"10000002", true},            // product 0x0000
    {"10000003", false},           // product 0x8001: bit 15 set
    {"10000004", false},           // product 0xFFFF
    {"10000005", false},           // another vendor's product 0x0013
    {"quillcore.0001ABCD", true},  // the kernel driver node
    {"hidraw0", true},             // the i.MX RT1050 boot ROM, 0x1FC9:0x0130
    {"hidraw1", false},            // another NXP boot ROM, 0x1FC9:0x0135
    {"1-20:1.0", false},           // the boot ROM's USB interface has no node
};

TEST_F(UdevRules, GrantTheFamilysDevicesAndTheBootRomAndNothingElse) {
    std::string rules = ReadFile(kRules);
    std::map<std::string, std::string> devices = Devices();
    for (const Expectation& e : kExpectations) {
        ASSERT_TRUE(devices.count(e.what)) << e.what << " is not in the testbed";
        UdevOutcome added = ApplyUdevRules(rules, Describe(devices[e.what]), "add");
        ASSERT_EQ(added.error, "");
        if (e.granted) {
            EXPECT_EQ(added.tags, std::set<std::string>{"uaccess"}) << e.what;
            EXPECT_EQ(added.mode, "0660") << e.what;
            EXPECT_EQ(added.group, "plugdev") << e.what;
        } else {
            EXPECT_TRUE(added.tags.empty() && added.mode.empty() && added.group.empty()) << e.what;
        }
        UdevOutcome removed = ApplyUdevRules(rules, Describe(devices[e.what]), "remove");
        EXPECT_TRUE(removed.tags.empty() && removed.mode.empty()) << e.what << " on removal";
    }
}

TEST_F(UdevRules, UdevsOwnEngineAgrees) {
    std::string udevadm = FindTool("udevadm");
    if (udevadm.empty()) GTEST_SKIP() << "udev is not installed (scripts/install-deps installs it)";
    if (RunProcess({udevadm, "verify", "--help"}).status == 0) {  // systemd 254 and later
        ProcessResult verify = RunProcess({udevadm, "verify", "--resolve-names=never", kRules});
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    }
    std::map<std::string, std::string> devices = Devices();
    std::string script = std::string(QC_SOURCE_DIR) + "/tests/package/udevadm-test.sh";
    static const std::regex tags(R"(\nTAGS=([^\n]*))");
    for (const Expectation& e : kExpectations) {
        const std::string& syspath = devices[e.what];
        ProcessResult r = RunProcess({FindTool("sh"), script, kRules, syspath});
        if (r.status == 77) GTEST_SKIP() << "no private mount namespace can be made here";
        ASSERT_EQ(r.status, 0) << e.what << ":\n" << r.out << r.err;
        std::string log = r.out + r.err;
        std::smatch m;
        bool tagged = std::regex_search(r.out, m, tags) && m[1].str().find(":uaccess:") != std::string::npos;
        EXPECT_EQ(tagged, e.granted) << e.what << ":\n" << log;
        EXPECT_EQ(log.find("60-quillcore.rules:") != std::string::npos &&
                      std::regex_search(log, std::regex("60-quillcore.rules:\\d+ (MODE 0660|GROUP \\d+)")),
                  e.granted)
            << e.what << ":\n"
            << log;
        EXPECT_FALSE(std::regex_search(log, std::regex("60-quillcore.rules.*(Invalid|ignoring|[Ff]ailed)")))
            << log;
    }
}

}  // namespace
}  // namespace qctest
