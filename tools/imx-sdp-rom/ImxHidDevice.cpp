/*
 * Emulates the boot ROM's USB HID device on a UsbTestbed so that a host's hidraw code can open it
 * and exchange reports with an ImxSdpRom. plug() records a four-level sysfs tree (USB device,
 * interface, HID device, hidraw node) and attaches a umockdev ioctl handler whose read, write and
 * ioctl signals reach a shared Core through generation-checked HandlerRefs. Writes from the host
 * are logged and passed as commands or data to the ROM. The ROM's answers come back through the
 * sink set in plug() and are queued as input reports, and onRead hands them out one at a time.
 * unplug() and a later plug() start a new generation, so handlers from the former attachment
 * answer ENODEV.
 */
#include "tools/imx-sdp-rom/ImxHidDevice.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace imxrom {

namespace {

// Size of the data part of each input report 4; answer payloads are cut into chunks of this
// length.
constexpr size_t kStatusPayload = 64;
constexpr const char* kName = "i.MX RT1050 boot ROM (emulated)";

/* Vendor page; output reports 1 (16 bytes) and 2 (1024), input reports 3 (4) and 4 (64). */
const std::vector<uint8_t> kReportDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  //
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95,
    0x10, 0x91, 0x02, 0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x75, 0x08, 0x96, 0x00, 0x04, 0x91, 0x02, 0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0x85, 0x04, 0x19, 0x01,
    0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0xC0};

/* Device descriptor, then a configuration with one HID interface and two interrupt endpoints. */
std::vector<uint8_t> sUsbDescriptors() {
    const uint16_t length = static_cast<uint16_t>(kReportDescriptor.size());
    // The wDescriptorLength field further down is built from this value, low byte first.
    return {18,
            1,
            0x00,
            0x02,
            0,
            0,
            0,
            64,
            0xC9,
            0x1F,
            0x30,
            0x01,
            0x01,
            0x00,
            1,
            2,
            0,
            1,
            9,
            2,
            41,
            0,
            1,
            1,
            0,
            0xC0,
            50,  //
            9,
            4,
            0,
            0,
            2,
            3,
            0,
            0,
            0,  //
            9,
            0x21,
            0x10,
            0x01,
            0,
            1,
            0x22,
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8),
            7,
            5,
            0x81,
            3,
            64,
            0,
            1,  //
            7,
            5,
            0x01,
            3,
            64,
            0,
            1};
}

void sComplete(UMockdevIoctlClient* client, long result, int error = 0) {
    umockdev_ioctl_client_complete(client, result, error);
}

/* Copies bytes into what the ioctl's pointer argument points at. */
void sAnswerInto(UMockdevIoctlClient* client, UMockdevIoctlData* arg, const void* bytes, size_t length,
                 long result) {
    // When the argument cannot be resolved for length bytes, the call fails with EFAULT; otherwise
    // the bytes are copied and the call completes with result before the reference is dropped.
    UMockdevIoctlData* out = emulator::ResolveIoctlData(arg, 0, length);
    if (!out) return sComplete(client, -1, EFAULT);
    memcpy(out->data, bytes, length);
    sComplete(client, result);
    g_object_unref(out);
}

}  // namespace

// State shared between the device object and every umockdev handler; it is held by shared_ptr so
// that it outlives the device while handler references still exist.
struct ImxHidDevice::Core {
    std::mutex lock;
    ImxSdpRom* rom = nullptr;  // cleared when the device object goes
    // Raised on each plug(); handlers carry the value they were connected with and are served only
    // while it still matches.
    unsigned generation = 0;
    bool plugged = false;
    std::string devnode;
    std::vector<std::string> records;  // sysfs paths, children last
    // The master and slave ends of the pty that stands in for the node; one byte sits in it for
    // each queued input report.
    emulator::PtyPair pty;
    UMockdevIoctlBase* handler = nullptr;
    std::deque<std::vector<uint8_t>> toHost;
    std::vector<std::vector<uint8_t>> fromHost;
    // Fault setting: bytes added to (or, when negative, taken from) each report 4.
    int statusDelta = 0;
    bool stray = false;
    // Taken once from the testbed in the constructor, so that every plug of this device uses the
    // same port in its sysfs paths.
    uint8_t port = 0;

    /* A report for the host, and the byte that makes the node readable. */
    void queue(std::vector<uint8_t> report) {
        // Reports are dropped while unplugged, so that nothing is left waiting when the node comes
        // back; a failed bell write is ignored.
        if (!plugged) return;
        toHost.push_back(std::move(report));
        const uint8_t bell = 0;
        (void)!::write(pty.master, &bell, 1);
    }

    // Turns one ROM answer into reports: report 3 with the security word low byte first, then one
    // report 4 per 64-byte chunk of payload. An empty payload, as on a jump, gives report 3 alone.
    // A 4-byte status word gives one report 4 of 65 bytes: the id, the word, then 60 zero bytes.
    void answer(uint32_t hab, const std::vector<uint8_t>& payload) {
        std::lock_guard<std::mutex> g(lock);
        queue({3, static_cast<uint8_t>(hab), static_cast<uint8_t>(hab >> 8), static_cast<uint8_t>(hab >> 16),
               static_cast<uint8_t>(hab >> 24)});
        for (size_t at = 0; at < payload.size(); at += kStatusPayload) {
            std::vector<uint8_t> report(1 + kStatusPayload, 0);
            report[0] = 4;
            std::copy(
                payload.begin() + static_cast<std::ptrdiff_t>(at),
                payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), at + kStatusPayload)),
                report.begin() + 1);
            // With statusDelta -1, the 65-byte report above goes out as 64 bytes; with +2, as 67
            // bytes, padded with zeros.
            report.resize(static_cast<size_t>(static_cast<int>(report.size()) + statusDelta), 0);
            queue(std::move(report));
        }
        // The stray report comes after all the reports of this answer.
        if (stray) queue({5});
    }

    void onIoctl(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // Only hidraw requests (type 'H') are served; any other request fails with ENOTTY, as it
        // does for an unknown number below.
        if (_IOC_TYPE(request) != 'H') return sComplete(client, -1, ENOTTY);
        switch (_IOC_NR(request)) {
            case _IOC_NR(HIDIOCGRDESCSIZE): {
                const int size = static_cast<int>(kReportDescriptor.size());
                return sAnswerInto(client, arg, &size, sizeof(size), 0);
            }
            case _IOC_NR(HIDIOCGRDESC): {
                hidraw_report_descriptor d{};
                d.size = static_cast<__u32>(kReportDescriptor.size());
                std::copy(kReportDescriptor.begin(), kReportDescriptor.end(), d.value);
                return sAnswerInto(client, arg, &d, sizeof(d), 0);
            }
            case _IOC_NR(HIDIOCGRAWINFO): {
                hidraw_devinfo info{3, static_cast<__s16>(kHidVendorId), static_cast<__s16>(kHidProductId)};
                return sAnswerInto(client, arg, &info, sizeof(info), 0);
            }
            case 0x04:    // name
            case 0x05:    // physical location
            case 0x08: {  // unique id
                // Name, physical location and unique id are copied into a buffer of the size the
                // request encodes, with at least one byte, cut so that a zero terminator always
                // fits; the result counts that terminator. With a 256-byte buffer, the name's
                // bytes plus one are returned, and the unique id gives 1.
                const std::string text = _IOC_NR(request) == 0x04   ? kName
                                         : _IOC_NR(request) == 0x05 ? "usb-emulated"
                                                                    : "";
                std::vector<char> out(std::max<size_t>(_IOC_SIZE(request), 1), 0);
                const size_t n = std::min(text.size(), out.size() - 1);
                std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
                return sAnswerInto(client, arg, out.data(), out.size(), static_cast<long>(n + 1));
            }
            default: return sComplete(client, -1, ENOTTY);
        }
    }

    // Serves one queued report per read, truncated to the caller's buffer; with none queued, the
    // read fails with EAGAIN.
    void onRead(UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> g(lock);
        if (toHost.empty()) return sComplete(client, -1, EAGAIN);
        const std::vector<uint8_t> report = std::move(toHost.front());
        toHost.pop_front();
        // Taking one bell byte for each report taken keeps the slave readable exactly while
        // reports remain.
        uint8_t bell;
        (void)!::read(pty.slave, &bell, 1);
        const size_t n = std::min(report.size(), static_cast<size_t>(arg->data_len));
        memcpy(arg->data, report.data(), n);
        sComplete(client, static_cast<long>(n));
    }

    // The host's write always succeeds in full and is logged before the ROM sees it, also when no
    // ROM is attached any more.
    void onWrite(UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::vector<uint8_t> report(arg->data, arg->data + arg->data_len);
        ImxSdpRom* target;
        {
            std::lock_guard<std::mutex> g(lock);
            fromHost.push_back(report);
            target = rom;
        }
        sComplete(client, static_cast<long>(report.size()));
        // Outside the lock: the ROM answers through answer(), which takes it.
        if (!target || report.empty()) return;
        // Report 1 needs the id plus all 16 command bytes or it is ignored; report 2 passes
        // everything after the id as data.
        if (report[0] == 1 && report.size() > kCommandBytes) target->command(report.data() + 1);
        if (report[0] == 2) target->data(report.data() + 1, report.size() - 1);
    }
};

namespace {

// User data of one signal connection: the Core is kept alive, and the generation says which plug
// the connection belongs to.
struct HandlerRef {
    std::shared_ptr<ImxHidDevice::Core> core;
    unsigned generation;
    // False once unplugged or replugged, so that calls to a former attachment are refused.
    bool current() {
        std::lock_guard<std::mutex> g(core->lock);
        return core->plugged && core->generation == generation;
    }
};

/* One trampoline per kind of call: a device unplugged since answers ENODEV. */
template <void (ImxHidDevice::Core::*Serve)(UMockdevIoctlClient*)>
gboolean sOn(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    // Every call is claimed (TRUE), also when it is refused with ENODEV.
    auto* ref = static_cast<HandlerRef*>(data);
    if (!ref->current()) {
        sComplete(client, -1, ENODEV);
    } else {
        (ref->core.get()->*Serve)(client);
    }
    return TRUE;
}

// Each connection owns its own HandlerRef; it is deleted when the signal is disconnected.
void sFreeRef(gpointer data, GClosure*) { delete static_cast<HandlerRef*>(data); }

}  // namespace

ImxHidDevice::ImxHidDevice(emulator::UsbTestbed& testbed, ImxSdpRom& rom)
    : testbed_(testbed), rom_(rom), core_(std::make_shared<Core>()) {
    core_->rom = &rom;
    core_->port = testbed.takePort();
}

// Unplugging first stops queueing; clearing rom afterwards stops writes that still reach the Core
// from calling a ROM that may no longer exist.
ImxHidDevice::~ImxHidDevice() {
    unplug();
    std::lock_guard<std::mutex> g(core_->lock);
    core_->rom = nullptr;
}

// Plugging twice is a no-op. Each plug takes a new device number, and so a new /dev/hidrawN and
// new sysfs names.
bool ImxHidDevice::plug(std::string& error) {
    if (plugged()) return true;
    const unsigned n = testbed_.takeDeviceNumber();
    const std::string devnode = "/dev/hidraw" + std::to_string(n);
    emulator::PtyPair pty;
    if (!testbed_.linkNode(devnode, pty, error)) return false;
    // Non-blocking ends keep the bell write in queue() and the bell read in onRead() from ever
    // stalling the thread that serves them.
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    fcntl(pty.slave, F_SETFL, fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
    struct stat node {};
    // The slave's device numbers are published as the hidraw node's MAJOR, MINOR and dev
    // attributes.
    stat(pty.slavePath.c_str(), &node);

    // The generation is raised before the handlers are connected, so that each of their references
    // carries the new value.
    unsigned generation;
    {
        std::lock_guard<std::mutex> g(core_->lock);
        generation = ++core_->generation;
    }
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    const struct {
        const char* signal;
        GCallback callback;
    } signals[] = {{"handle-ioctl", G_CALLBACK(sOn<&Core::onIoctl>)},
                   {"handle-read", G_CALLBACK(sOn<&Core::onRead>)},
                   {"handle-write", G_CALLBACK(sOn<&Core::onWrite>)}};
    for (const auto& s : signals)
        g_signal_connect_data(handler, s.signal, s.callback, new HandlerRef{core_, generation}, sFreeRef,
                              static_cast<GConnectFlags>(0));

    // Each path extends the one before it, and the record lists the devices parent first, matching
    // the order of records kept below.
    char usb[96], intf[128], hid[192], raw[256], record[4096];
    snprintf(usb, sizeof(usb), "/devices/pci0000:00/0000:00:14.0/usb1/1-%u", core_->port);
    snprintf(intf, sizeof(intf), "%s/1-%u:1.0", usb, core_->port);
    snprintf(hid, sizeof(hid), "%s/0003:1FC9:0130.%04X", intf, n);
    snprintf(raw, sizeof(raw), "%s/hidraw/hidraw%u", hid, n);
    snprintf(
        record, sizeof(record),
        "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=%03u\n"
        "E: PRODUCT=1fc9/130/1\nA: busnum=1\nA: devnum=%u\nA: speed=12\nA: bConfigurationValue=1\n"
        "A: bNumConfigurations=1\nA: idVendor=1fc9\nA: idProduct=0130\nA: bcdDevice=0001\n"
        "A: manufacturer=NXP\nA: product=%s\nH: descriptors=%s\n\n"
        "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\nE: INTERFACE=3/0/0\n"
        "A: bInterfaceNumber=00\nA: bInterfaceClass=03\nA: bInterfaceSubClass=00\nA: bInterfaceProtocol=00\n"
        "A: bAlternateSetting= 0\nA: bNumEndpoints=02\n\n"
        "P: %s\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:00001FC9:00000130\nE: HID_NAME=%s\n"
        "E: HID_PHYS=usb-0000:00:14.0-%u/input0\nE: HID_UNIQ=\nH: report_descriptor=%s\n\n"
        "P: %s\nE: SUBSYSTEM=hidraw\nE: DEVNAME=%s\nE: MAJOR=%u\nE: MINOR=%u\nA: dev=%u:%u\n"
        "L: device=../../../0003:1FC9:0130.%04X\n",
        usb, n, n, kName, emulator::HexBytes(sUsbDescriptors()).c_str(), intf, hid, kName, core_->port,
        emulator::HexBytes(kReportDescriptor).c_str(), raw, devnode.c_str(), major(node.st_rdev), minor(node.st_rdev),
        major(node.st_rdev), minor(node.st_rdev), n);
    // Until plugged is set below, every call that reaches the handlers is answered with ENODEV.
    if (!testbed_.attachDevice(devnode, pty, handler, record, error)) return false;
    {
        std::lock_guard<std::mutex> g(core_->lock);
        core_->plugged = true;
        core_->devnode = devnode;
        core_->records = {std::string("/sys") + usb, std::string("/sys") + intf, std::string("/sys") + hid,
                          std::string("/sys") + raw};
        core_->pty = pty;
        core_->handler = handler;
        // Reports left over from a former plug are discarded.
        core_->toHost.clear();
    }
    std::weak_ptr<Core> weak = core_;
    // The sink holds only a weak reference, so the ROM never keeps the Core alive; once the Core
    // is gone, answers are dropped.
    rom_.setAnswer([weak](uint32_t hab, const std::vector<uint8_t>& payload) {
        if (auto core = weak.lock()) core->answer(hab, payload);
    });
    return true;
}

// Does nothing when not plugged. The state is copied out and cleared under the lock, then the
// device is detached with those copies after the lock is released.
void ImxHidDevice::unplug() {
    emulator::PtyPair pty;
    std::string devnode;
    std::vector<std::string> records;
    UMockdevIoctlBase* handler = nullptr;
    {
        std::lock_guard<std::mutex> g(core_->lock);
        if (!core_->plugged) return;
        // From here on HandlerRef::current() is false, so any call still arriving gets ENODEV.
        core_->plugged = false;
        core_->toHost.clear();
        pty = core_->pty;
        core_->pty = emulator::PtyPair{};
        devnode = core_->devnode;
        records = core_->records;
        handler = core_->handler;
        core_->handler = nullptr;
    }
    testbed_.detachDevice(devnode, records, pty, handler);
}

bool ImxHidDevice::plugged() const {
    std::lock_guard<std::mutex> g(core_->lock);
    return core_->plugged;
}

std::string ImxHidDevice::devnode() const {
    std::lock_guard<std::mutex> g(core_->lock);
    return core_->devnode;
}

// A copy of every output report logged by onWrite, the id byte included; it is not cleared by
// unplug or plug.
std::vector<std::vector<uint8_t>> ImxHidDevice::reports() const {
    std::lock_guard<std::mutex> g(core_->lock);
    return core_->fromHost;
}

void ImxHidDevice::setStatusReportDelta(int delta) {
    std::lock_guard<std::mutex> g(core_->lock);
    core_->statusDelta = delta;
}

void ImxHidDevice::setStrayReport(bool stray) {
    std::lock_guard<std::mutex> g(core_->lock);
    core_->stray = stray;
}

}  // namespace imxrom
