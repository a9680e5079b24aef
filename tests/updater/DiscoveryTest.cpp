/*
 * Device discovery in the update layer against emulated USB devices (the
 * real libusb under umockdev): the direct list with a device held by
 * another program and one whose firmware is too old for its name, the
 * router scan of the I2C bus, an unknown router, and the list as printed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/RecordingDisplay.h"
#include "tools/emulator/EmulatedUsb.h"
#include "tools/emulator/I2CBus.h"
#include "updater/Discovery.h"
#include "updater/Updater.h"

namespace {

using namespace emulator;
using Lines = std::vector<std::string>;

// Serial number of the emulated router; the devices found behind it must carry it both as their
// USB id and as their router serial.
constexpr uint32_t kRouter = 0xD272031D;

// Only the firmware version, name and held flag are set here, so any other detail a test expects
// for a USB device (build 4711, module address 2) comes from what UsbDevice fills in. Passing held
// as true gives the device the test expects to report aErrConnection.
EmulatedDevice sDevice(uint32_t serial, uint8_t model, const char* version, const char* name,
                       bool held = false) {
    EmulatedDevice d = UsbDevice(serial, model);
    ParseVersion(version, d.identity.firmwareVersion);
    d.identity.name = name;
    d.held = held;
    return d;
}

// The build is 900 plus the bus address, so the device at 0x04 lists build 904 and the one at 0x06
// lists build 906. The module address doubles as the address it answers on the I2C bus.
DeviceIdentity sOnBus(uint8_t address, uint32_t serial, uint8_t model, const char* version) {
    DeviceIdentity identity;
    identity.moduleAddress = address;
    identity.serialNumber = serial;
    identity.model = model;
    identity.build = 900 + address;
    identity.heartbeatMs = 0;
    ParseVersion(version, identity.firmwareVersion);
    return identity;
}

/* The lines after the heading, sorted: USB lists devices in the bus's order. */
Lines sRows(Lines lines, size_t heading) {
    // The first heading lines keep their order and only the device rows are sorted. For example,
    // with heading 2 the title and column line stay on top, and the rows follow as 0BADBEEF,
    // 1234ABCD, 40F5849A, whatever order the bus reported them in.
    std::sort(lines.begin() + static_cast<long>(heading), lines.end());
    return lines;
}

// The display is declared before the updater, so it is built first and is ready when the updater's
// constructor takes it. The server URL points at port 9 on the local host and the store path does
// not exist, so nothing here relies on a download.
class Discovery : public ::testing::Test {
protected:
    Discovery() : updater("http://127.0.0.1:9", "/nonexistent", display) {}
    qctest::RecordingDisplay display;
    Updater updater;
};

// With an empty emulated bus the list is empty, and the printed list is only its title and the "No
// devices found." line.
TEST_F(Discovery, NoDeviceAttached) {
    EmulatedUsb usb;
    ASSERT_TRUE(usb.ok()) << usb.error();
    std::vector<DeviceInfo> devices = updater.Discover_Devices(LINKTYPE_USB);
    EXPECT_TRUE(devices.empty());
    _display_device_list(display, devices, LINKTYPE_USB);
    EXPECT_EQ(display.lines, (Lines{"Discovered Devices: (USB)", "    No devices found."}));
}

// The three devices cover three cases: a normal device with its name, one on 2.10.3 whose name is
// left empty, and one held by another program. Apart from the serial, the held one yields only an
// error.
TEST_F(Discovery, DevicesOnUsbWithTheirDetailsOrTheirError) {
    EmulatedUsb usb({sDevice(0x40F5849A, 19, "2.15.7", "Bench A"),
                     sDevice(0x1234ABCD, 14, "2.10.3", "Hidden"),
                     sDevice(0x0BADBEEF, 19, "2.15.7", "Busy", true)});
    ASSERT_TRUE(usb.ok()) << usb.error();
    std::vector<DeviceInfo> devices = updater.Discover_Devices(LINKTYPE_USB);
    ASSERT_EQ(devices.size(), 3u);
    for (const DeviceInfo& d : devices) {
        EXPECT_EQ(d.specifier.type, LINKTYPE_USB);
        if (d.specifier.serialNumber == 0x1234ABCD) {
            EXPECT_EQ(d.error, aErrNone);  // too old to be asked its name: no error either
            EXPECT_EQ(d.deviceName, "");
            EXPECT_EQ(d.versionMinor, 10);
            EXPECT_EQ(d.modelName, "QC-Hub8");
        }
        if (d.specifier.serialNumber == 0x0BADBEEF) {
            EXPECT_EQ(d.error, aErrConnection);
        }
        if (d.specifier.serialNumber == 0x40F5849A) {
            EXPECT_EQ(d.deviceName, "Bench A");
            EXPECT_EQ(d.build, 4711u);
            EXPECT_EQ(d.specifier.moduleAddress, 2u);
            EXPECT_EQ(d.networkAddress, 0);
        }
    }
    _display_device_list(display, devices, LINKTYPE_USB);
    // An error row shows only the serial number and the bracketed error text with its number. A
    // normal USB row repeats the module address in the Router column.
    EXPECT_EQ(sRows(display.lines, 2),
              (Lines{"Discovered Devices: (USB)",
                     "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
                     "    0BADBEEF  [Error (25): Is someone else connected to this device?]",
                     "    1234ABCD  02       02      QC-Hub8        2.10.3 (      4711)         ",
                     "    40F5849A  02       02      QC-Pwr         2.15.7 (      4711)         Bench A"}));
}

/* A router at 0x02 on USB with devices at 0x04 and 0x06 on its bus. */
class RouterScan : public Discovery {
protected:
    // The assertions in SetUp stop the test before its body if the emulation failed or either bus
    // device could not be attached.
    void SetUp() override {
        ASSERT_TRUE(usb.ok()) << usb.error();
        ASSERT_TRUE(bus.attach(first));
        ASSERT_TRUE(bus.attach(second));
    }
    EmulatedUsb usb{{sDevice(kRouter, 15, "2.15.7", "Router")}};
    DeviceModel first{sOnBus(0x04, 0x2181F0EE, 14, "2.15.7")};
    DeviceModel second{sOnBus(0x06, 0x2181F0EF, 19, "2.9.1")};
    // Members are built in declaration order, so usb already exists when the bus takes the model
    // at index 0, the router and its only device.
    I2CBus bus{usb.model(0)};
};

TEST_F(RouterScan, FindsTheDevicesBehindTheRouter) {
    // The router is chosen by its serial number. The devices behind it come back in bus address
    // order, as the want table below expects.
    std::vector<DeviceInfo> devices = updater.Discover_QCNetwork_Devices(kRouter, LINKTYPE_USB);
    ASSERT_EQ(devices.size(), 2u);
    const struct {
        uint32_t serial;
        uint16_t address;
        const char* model;
        uint8_t minor;
    } want[] = {{0x2181F0EE, 4, "QC-Hub8", 15}, {0x2181F0EF, 6, "QC-Pwr", 9}};
    for (size_t i = 0; i < 2; i++) {
        const DeviceInfo& d = devices[i];
        EXPECT_EQ(d.specifier.serialNumber, want[i].serial) << i;
        EXPECT_EQ(d.networkAddress, want[i].address) << i;
        EXPECT_EQ(d.specifier.moduleAddress, want[i].address) << i;
        EXPECT_EQ(d.specifier.type, LINKTYPE_USB) << i;
        EXPECT_EQ(d.specifier.usbId, kRouter) << i;  // reached through the router's link
        EXPECT_EQ(d.specifier.routerSerialNumber, kRouter) << i;
        EXPECT_EQ(d.modelName, want[i].model) << i;
        EXPECT_EQ(d.versionMinor, want[i].minor) << i;
        EXPECT_EQ(d.build, 900u + want[i].address) << i;
        EXPECT_EQ(d.error, aErrNone) << i;
    }
    // Every even address but the router's own was probed once.
    EXPECT_EQ(bus.counters().writes, 125u);
    // Scanning the bus shows no message at all; only the later listing fills the display.
    EXPECT_TRUE(display.lines.empty());
    // Link type 0 gives the "(Unknown)" title and a header with the IP address column, but these
    // USB rows leave that column empty.
    _display_device_list(display, devices, 0);
    EXPECT_EQ(
        display.lines,
        (Lines{"Discovered Devices: (Unknown)",
               "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
               "Device Name",
               "    2181F0EE  04       02      QC-Hub8        2.15.7 (       904)         ",
               "    2181F0EF  06       02      QC-Pwr         2.9.1 (       906)         "}));
}

TEST_F(RouterScan, AnUnknownRouterGivesAnEmptyListAndNoMessage) {
    // No write counted on the bus shows that the scan stopped before any probe went out, since no
    // router has that serial.
    EXPECT_TRUE(updater.Discover_QCNetwork_Devices(0x99999999, LINKTYPE_USB).empty());
    EXPECT_TRUE(display.lines.empty());
    EXPECT_EQ(bus.counters().writes, 0u);
}

// The same linkSpec offered twice is accepted both times, yet it adds only one entry. A spec that
// differs only in its port counts as a separate device.
TEST(DeviceList, ADeviceFoundTwiceIsListedOnce) {
    linkSpec a{};
    a.type = LINKTYPE_TCPIP;
    a.serialNumber = 0x12345678;
    a.ipAddress = 0x1464A8C0;
    a.ipPort = 1234;
    linkSpec b = a;
    b.ipPort = 1235;  // another device server port: another way in
    std::vector<DeviceInfo> devices;
    for (const linkSpec* s : {&a, &a, &b}) {
        bool accepted = false;
        EXPECT_TRUE(_discovered_device(s, &accepted, &devices));
        EXPECT_TRUE(accepted);
    }
    ASSERT_EQ(devices.size(), 2u);
    // The second entry is the one from b, so duplicates are dropped without moving the first one
    // found.
    EXPECT_EQ(devices[1].specifier.ipPort, 1235u);
}

TEST(DeviceList, RowsByTransportAndError) {
    // Model 13 lists as QC-PD8. The IP bytes are copied in memory order, so the listing prints
    // 192.168.1.20. The largest 32-bit build, 4294967295, fills the whole ten-wide build field.
    auto device = [](uint32_t type, uint32_t serial, uint32_t error, const char* name) {
        DeviceInfo d;
        d.specifier.type = type;
        d.specifier.serialNumber = serial;
        d.specifier.moduleAddress = 6;
        d.specifier.routerAddress = 2;
        d.specifier.model = 13;
        const uint8_t ip[4] = {192, 168, 1, 20};
        memcpy(&d.specifier.ipAddress, ip, sizeof(ip));
        d.versionMajor = 2;
        d.versionMinor = 12;
        d.versionPatch = 300;
        d.build = 4294967295u;
        d.deviceName = name;
        d.error = error;
        return d;
    };
    qctest::RecordingDisplay display;
    // The timeout device gets a normal row with an empty name, unlike the aErrConnection row in
    // the USB test. The USB device in this TCPIP list gets blanks for its IP column. Its name has
    // the tab and the escape byte each shown as '?'.
    _display_device_list(display,
                         {device(LINKTYPE_TCPIP, 0x12345678, aErrNone, "Lab"),
                          device(LINKTYPE_TCPIP, 0x12345679, aErrTimeout, ""),
                          device(LINKTYPE_USB, 0x1234567A, aErrNone, "Tab\there\x1b[2J")},
                         LINKTYPE_TCPIP);
    EXPECT_EQ(
        display.lines,
        (Lines{
            "Discovered Devices: (TCPIP)",
            "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
            "Device Name",
            "    12345678  06       02      QC-PD8         2.12.300 (4294967295)        [192.168.1.20]     "
            "Lab",
            "    12345679  06       02      QC-PD8         2.12.300 (4294967295)        [192.168.1.20]     ",
            "    1234567A  06       02      QC-PD8         2.12.300 (4294967295)         Tab?here?[2J"}));
}

}  // namespace
