/*
 * Several emulated devices in one process: the rack and its JSON form, the
 * racks it refuses, a router's I2C bus on TCP, and the program serving two
 * devices from one file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/emulator/HostSupport.h"
#include "tests/support/Process.h"
#include "tools/emulator/DeviceRack.h"

namespace {

using namespace emulator;
using namespace emulatortest;

// A rack entry with the given serial and module address, 2 by default, and heartbeatMs set to 0.
RackDevice sTcp(uint32_t serial, uint8_t address = 2) {
    RackDevice d;
    d.identity.serialNumber = serial;
    d.identity.moduleAddress = address;
    d.identity.heartbeatMs = 0;
    return d;
}

// The same entry placed on the I2C bus of the device whose serial is router.
RackDevice sBehind(uint32_t serial, uint8_t address, uint32_t router) {
    RackDevice d = sTcp(serial, address);
    d.behind = router;
    return d;
}

// Serials may be hex strings or numbers, behind names a router by serial, and an entry given no
// transport comes out as "tcp".
TEST(DeviceRack, DevicesFromJson) {
    std::vector<RackDevice> devices;
    std::string error;
    ASSERT_TRUE(LoadRackJson(R"({"devices": [
        {"serialNumber": "0x1000", "transport": "usb", "held": true},
        {"serialNumber": 8192, "moduleAddress": 4, "behind": "0x1000", "firmwareVersion": "2.10.3"},
        {"serialNumber": 12288, "port": 5000}]})",
                             devices, error))
        << error;
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].transport, "usb");
    EXPECT_TRUE(devices[0].held);
    EXPECT_EQ(devices[1].behind, 0x1000u);
    EXPECT_EQ(devices[1].identity.moduleAddress, 4);
    EXPECT_EQ(devices[2].port, 5000);
    EXPECT_EQ(devices[2].transport, "tcp");
    // A single-device object without a devices array is also accepted, and entries are appended
    // rather than replaced: 3 become 4.
    ASSERT_TRUE(LoadRackJson(R"({"serialNumber": 5})", devices, error));
    EXPECT_EQ(devices.size(), 4u);
    // Each bad text must fail with a non-empty error: an empty devices list, a port above 65535, a
    // held that is not a boolean, moduleAddress 3, and a top level that is not an object.
    for (const char* bad :
         {R"({"devices": []})", R"({"devices": [{"port": 70000}]})", R"({"devices": [{"held": "yes"}]})",
          R"({"devices": [{"moduleAddress": 3}]})", "[1]"}) {
        EXPECT_FALSE(LoadRackJson(bad, devices, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(DeviceRack, RacksItRefuses) {
    RackDevice usbRouter = sTcp(0x1000);
    usbRouter.transport = "usb";
    RackDevice withTransport = sBehind(0x2000, 4, 0x1000);
    // transportGiven marks a transport set explicitly, which a device behind a router may not
    // carry.
    withTransport.transportGiven = true;
    RackDevice heldTcp = sTcp(0x2000);
    heldTcp.held = true;
    RackDevice unknown = sTcp(0x2000);
    unknown.transport = "bluetooth";
    const struct {
        const char* what;
        std::vector<RackDevice> devices;
    } cases[] = {
        {"one serial twice", {sTcp(0x1000), sTcp(0x1000)}},
        {"unknown transport", {unknown}},
        {"a bus device with a transport", {sTcp(0x1000), withTransport}},
        {"a held TCP device", {heldTcp}},
        {"behind nobody", {sBehind(0x2000, 4, 0x1000)}},
        {"the router's own address", {sTcp(0x1000), sBehind(0x2000, 2, 0x1000)}},
        {"one bus address twice", {sTcp(0x1000), sBehind(0x2000, 4, 0x1000), sBehind(0x3000, 4, 0x1000)}},
    };
    // Every refused rack must fail start() with an error and leave describe() empty, so a rejected
    // rack serves none of its devices.
    for (const auto& c : cases) {
        DeviceRack rack;
        std::string error;
        EXPECT_FALSE(rack.start(c.devices, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(rack.describe().empty()) << c.what;
    }
}

TEST(DeviceRack, TwoDevicesOnTcpAndTheBusOfOne) {
    DeviceRack rack;
    std::string error;
    // Two TCP devices, 0x1000 at address 2 and 0x2000 at 8, plus 0x3000 at address 6 on the bus of
    // 0x1000.
    ASSERT_TRUE(rack.start({sTcp(0x1000), sTcp(0x2000, 8), sBehind(0x3000, 6, 0x1000)}, error)) << error;
    // describe() gives one line per device in the given order; the TCP lines carry their listening
    // port, and a bus line shows address and serials in hex.
    std::vector<std::string> lines = rack.describe();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "i2c 06 serial 00003000 behind 00001000");
    const struct {
        uint16_t port;
        uint32_t serial;
        uint8_t address;
    } served[] = {{ListeningPort(lines[0]), 0x1000, 2}, {ListeningPort(lines[1]), 0x2000, 8}};
    for (const auto& s : served) {
        ASSERT_NE(s.port, 0) << s.serial;
        // Each TCP device gets its own link, opened by serial on the loopback address and that
        // device's port.
        uint32_t id = aLink_CreateTCPIP(s.serial, emulator::TcpTransport::loopbackAddress(), s.port);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(Value(Host(id, s.address).get(9)), s.serial);
        if (s.serial == 0x1000) {
            // The device on the router's bus answers under its own address; the
            // router's I2C entity acknowledges where it sits.
            EXPECT_EQ(Value(Host(id, 6).get(9)), 0x3000u);
            Host router(id, 2);
            EXPECT_EQ(router.exchange({cmdI2C, 0, 0x06, 2, 3, 0, 0}, {cmdI2C}),
                      (Bytes{cmdI2C, 0, 0x06, 0, 0}));
            // Bus address 8 holds nothing, so the router answers with status 0x80 ORed with
            // aErrNotFound instead of 0.
            EXPECT_EQ(router.exchange({cmdI2C, 0, 0x08, 2, 3, 0, 0}, {cmdI2C}),
                      (Bytes{cmdI2C, 0, 0x08, 0, 0x80 | aErrNotFound}));
        }
        aLink_Destroy(id);
    }
    // Only the one get to address 6 was routed across the bus; the I2C commands sent to the router
    // itself do not count, and 0x2000 has no bus at all.
    EXPECT_EQ(rack.bus(0x1000)->counters().routed, 1u);
    EXPECT_EQ(rack.bus(0x2000), nullptr);
}

// The bus refers to the router's model, so once the bus is destroyed the router must stop
// forwarding to it.
TEST(I2CBusLifetime, TheRouterForgetsTheBusWhenItGoes) {
    DeviceIdentity router, device;
    router.heartbeatMs = device.heartbeatMs = 0;
    device.moduleAddress = 4;
    DeviceModel routerModel(router), deviceModel(device);
    std::vector<Bytes> sent;
    routerModel.setSink([&](const uint8_t* b, size_t n) { sent.emplace_back(b, b + n); });
    const Bytes probe = {2, 7, cmdI2C, 0, 0x04, 2, 3, 0, 0};  // address 2, seven data bytes
    {
        I2CBus bus(routerModel);
        EXPECT_FALSE(bus.attach(routerModel));  // the router's address is its own
        ASSERT_TRUE(bus.attach(deviceModel));
        routerModel.receive(probe.data(), probe.size());
        ASSERT_EQ(sent.size(), 1u);
        // The reply comes from address 2 with length 5: the I2C ack for bus address 4 with status
        // 0.
        EXPECT_EQ(sent[0], (Bytes{2, 5, cmdI2C, 0, 0x04, 0, 0}));
    }
    // With the bus gone the same probe gets no reply and is counted as unhandled.
    routerModel.receive(probe.data(), probe.size());
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(routerModel.snapshot().unhandled, 1u);
}

TEST(EmulatorProgram, ServesTheDevicesOfItsFile) {
    qctest::TempDir dir;
    qctest::WriteFile(dir / "rack.json", R"({"devices": [
        {"serialNumber": "0x1000", "heartbeatMs": 0},
        {"serialNumber": "0x2000", "heartbeatMs": 0, "moduleAddress": 4},
        {"serialNumber": "0x3000", "moduleAddress": 6, "behind": "0x2000"}]})");
    std::string program = qctest::BuildProgram("quillcore-emulator"), file = dir / "rack.json";
    // With -c the program reads the rack file and prints one describe() line per device, read here
    // in file order.
    qctest::BackgroundProcess run({program, "-c", file});
    std::string lines[3] = {run.line(), run.line(), run.line()};
    EXPECT_NE(lines[0].find(" serial 00001000"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" serial 00002000"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "i2c 06 serial 00003000 behind 00002000");
    uint16_t port = ListeningPort(lines[1]);
    uint32_t id = aLink_CreateTCPIP(0x2000, emulator::TcpTransport::loopbackAddress(), port);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Value(Host(id, 6).get(9)), 0x3000u);
    aLink_Destroy(id);
    EXPECT_EQ(run.stop(), 0);

    // Any further option given with -c is refused with exit status 2 and the message below.
    qctest::ProcessResult r = qctest::RunProcess({program, "-c", file, "-s", "5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quillcore-emulator: a file of several devices takes no further options\n");
}

}  // namespace
