/*
 * The system entity's whole option table and the I2C entity against the
 * emulated device: every getter with a value that tells options apart,
 * settings, calls and byte runs; I2C transfers to a router's bus and the
 * checks on their replies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/api/ApiTestSupport.h"
#include "tools/emulator/I2CBus.h"

namespace {

using namespace apitest;

using Read = std::function<aErr(SystemClass&, int64_t&)>;

// Wraps each typed getter in one common signature so the table below can mix 8-, 16- and 32-bit
// options. Zero-initialising out and widening to int64_t lets every value be compared against one
// column.
template <typename T>
Read sRead(aErr (SystemClass::*get)(T*)) {
    return [get](SystemClass& s, int64_t& value) {
        T out{};
        aErr err = (s.*get)(&out);
        value = out;
        return err;
    };
}

// The system entity at index 0 of a module that is already connected to the emulated device.
class System : public TcpDevice {
protected:
    void SetUp() override {
        TcpDevice::SetUp();
        ASSERT_EQ(Connect(module), aErrNone);
        system.init(&module, 0);
    }
    Module module{2, 0};
    SystemClass system;
};

TEST_F(System, EveryOptionOfTheTable) {
    // Settings first, each to a value no other option reports.
    ASSERT_EQ(system.setRouter(0x0C), aErrNone);
    ASSERT_EQ(system.setHBInterval(7), aErrNone);
    ASSERT_EQ(system.setLED(3), aErrNone);
    ASSERT_EQ(system.setBootSlot(1), aErrNone);
    ASSERT_EQ(system.setModuleSoftwareOffset(9), aErrNone);
    ASSERT_EQ(system.setInputPowerBehavior(5), aErrNone);
    ASSERT_EQ(system.setPowerLimitMax(54321), aErrNone);
    ASSERT_EQ(system.setLinkInterface(6), aErrNone);
    ASSERT_EQ(system.setLEDMaxBrightness(128), aErrNone);
    // Rows without a setter above expect what the emulated device reports from its identity
    // (kAddress, kSerial, kBuild) or from its fixed readings.
    struct Row {
        const char* name;
        Read read;
        int64_t want;
    } rows[] = {
        {"module", sRead(&SystemClass::getModule), kAddress},
        {"router", sRead(&SystemClass::getRouter), 0x0C},
        {"heartbeat interval", sRead(&SystemClass::getHBInterval), 7},
        {"LED", sRead(&SystemClass::getLED), 3},
        {"boot slot", sRead(&SystemClass::getBootSlot), 1},
        {"version", sRead(&SystemClass::getVersion), 0x2F020F07},
        {"model", sRead(&SystemClass::getModel), 19},
        {"serial number", sRead(&SystemClass::getSerialNumber), kSerial},
        {"input voltage", sRead(&SystemClass::getInputVoltage), 5000000},
        {"hardware offset", sRead(&SystemClass::getModuleHardwareOffset), 0},
        {"base address", sRead(&SystemClass::getModuleBaseAddress), 2},
        {"software offset", sRead(&SystemClass::getModuleSoftwareOffset), 9},
        {"router address setting", sRead(&SystemClass::getRouterAddressSetting), 2},
        {"input current", sRead(&SystemClass::getInputCurrent), 250000},
        {"maximum temperature", sRead(&SystemClass::getMaximumTemperature), 45000000},
        {"unregulated voltage", sRead(&SystemClass::getUnregulatedVoltage), 12000000},
        {"unregulated current", sRead(&SystemClass::getUnregulatedCurrent), 400000},
        {"temperature", sRead(&SystemClass::getTemperature), 31500000},
        {"minimum temperature", sRead(&SystemClass::getMinimumTemperature), 18000000},
        {"input power behaviour", sRead(&SystemClass::getInputPowerBehavior), 5},
        {"power limit", sRead(&SystemClass::getPowerLimit), 60000},
        {"power limit max", sRead(&SystemClass::getPowerLimitMax), 54321},
        {"link interface", sRead(&SystemClass::getLinkInterface), 6},
        {"hardware version", sRead(&SystemClass::getHardwareVersion), 0x01000000},
        {"LED max brightness", sRead(&SystemClass::getLEDMaxBrightness), 128},
        {"build", sRead(&SystemClass::getBuild), kBuild},
    };
    // EXPECT rather than ASSERT, with the name streamed in, so every wrong option is reported in
    // one run.
    for (const Row& r : rows) {
        int64_t value = -1;
        EXPECT_EQ(r.read(system, value), aErrNone) << r.name;
        EXPECT_EQ(value, r.want) << r.name;
    }
    // Options that read 0 on the emulated device, and the uptime: they answer.
    for (Read read : {sRead(&SystemClass::getUptime), sRead(&SystemClass::getInputPowerSource),
                      sRead(&SystemClass::getPowerLimitState), sRead(&SystemClass::getErrors),
                      sRead(&SystemClass::getProtocolFeatures)}) {
        // These values have nothing fixed to compare against, so only the error code and a
        // non-negative result are checked.
        int64_t value = -1;
        EXPECT_EQ(read(system, value), aErrNone);
        EXPECT_GE(value, 0);
    }
    EXPECT_EQ(system.logEvents(), aErrNone);
    // A null output pointer is refused before anything is sent.
    EXPECT_EQ(system.getModel(nullptr), aErrParam);
    EXPECT_EQ(system.getTemperature(nullptr), aErrParam);
}

TEST_F(System, SaveResetFactoryDefaultsAndRouteToMe) {
    uint8_t led = 0;
    // LED 3 is saved and 5 is not, so reset must bring back 3. Factory defaults then clear it to
    // 0, and routeToMe sets the router to the device's own address.
    ASSERT_EQ(system.setLED(3), aErrNone);
    ASSERT_EQ(system.save(), aErrNone);
    ASSERT_EQ(system.setLED(5), aErrNone);
    ASSERT_EQ(system.reset(), aErrNone);
    ASSERT_EQ(system.getLED(&led), aErrNone);
    EXPECT_EQ(led, 3);
    ASSERT_EQ(system.resetDeviceToFactoryDefaults(), aErrNone);
    ASSERT_EQ(system.getLED(&led), aErrNone);
    EXPECT_EQ(led, 0);
    uint8_t router = 0;
    ASSERT_EQ(system.routeToMe(1), aErrNone);
    ASSERT_EQ(system.getRouter(&router), aErrNone);
    EXPECT_EQ(router, kAddress);
}

TEST_F(System, NameAndPowerBehaviourConfigurationAsByteRuns) {
    const std::string name = "Bench rack, slot 3";
    // An 18-byte name read back into a 32-byte buffer; length reports the bytes returned, not the
    // buffer size.
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), aErrNone);
    uint8_t buffer[32];
    size_t length = 0;
    ASSERT_EQ(system.getName(buffer, sizeof(buffer), &length), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), name);

    // Three words with distinct byte patterns, so a swapped word or wrong byte order shows.
    const uint32_t words[3] = {0x01020304, 0xA0B0C0D0, 7};
    ASSERT_EQ(system.setInputPowerBehaviorConfig(words, 3), aErrNone);
    uint32_t back[8] = {};
    size_t count = 0;
    ASSERT_EQ(system.getInputPowerBehaviorConfig(back, 8, &count), aErrNone);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::vector<uint32_t>(back, back + 3), std::vector<uint32_t>(words, words + 3));
    EXPECT_EQ(system.getInputPowerBehaviorConfig(back, 2, &count), aErrMemory);  // room for two words only
    // A capacity of SIZE_MAX is refused as a bad argument rather than treated as plenty of room.
    EXPECT_EQ(system.getInputPowerBehaviorConfig(back, SIZE_MAX, &count), aErrParam);
}

/* A router on TCP with devices at 0x06 and 0x0A on its bus. */
class I2C : public TcpDevice {
protected:
    static emulator::DeviceIdentity At(uint8_t address, uint32_t serial) {
        emulator::DeviceIdentity identity = Identity();
        identity.moduleAddress = address;
        identity.serialNumber = serial;
        return identity;
    }
    // The two devices are on the bus before the transport starts, so they are already there when
    // the module connects.
    void SetUp() override {
        ASSERT_TRUE(bus.attach(first));
        ASSERT_TRUE(bus.attach(second));
        TcpDevice::SetUp();
        ASSERT_EQ(Connect(module), aErrNone);
        i2c.init(&module, 0);
    }
    // Each bus device has its own address and serial, so replies show which one answered. Address
    // 0x08 stays empty.
    emulator::DeviceModel first{At(0x06, 0x1006)}, second{At(0x0A, 0x100A)};
    emulator::I2CBus bus{model};
    Module module{2, 0};
    I2CClass i2c;
};

TEST_F(I2C, TransfersAreAcknowledgedWhereADeviceSits) {
    const uint8_t probe[2] = {0, 0};
    EXPECT_EQ(i2c.write(0x06, 2, probe), aErrNone);
    EXPECT_EQ(i2c.write(0x0A, 2, probe), aErrNone);
    EXPECT_EQ(i2c.write(0x08, 2, probe), aErrNotFound);
    EXPECT_EQ(i2c.write(kAddress, 2, probe), aErrNotFound);  // the router itself is not on its bus
    uint8_t buffer[23];
    memset(buffer, 0xEE, sizeof(buffer));
    // The 0xEE fill shows the read wrote exactly four bytes: index 3 is zeroed and index 4 is
    // untouched.
    EXPECT_EQ(i2c.read(0x06, 4, buffer), aErrNone);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(buffer[4], 0xEE);
    EXPECT_EQ(i2c.read(0x08, 4, buffer), aErrNotFound);
    EXPECT_EQ(i2c.setPullup(true), aErrNone);
    // Four writes (0x06, 0x0A, 0x08 and the router's own address) and two reads reached the bus;
    // setPullup is not counted as either.
    EXPECT_EQ(bus.counters().writes, 4u);
    EXPECT_EQ(bus.counters().reads, 2u);

    uint8_t big[24] = {};
    // A 24-byte transfer is refused with aErrSize, whether write or read.
    EXPECT_EQ(i2c.write(0x06, 24, big), aErrSize);
    EXPECT_EQ(i2c.read(0x06, 24, big), aErrSize);
    // Speed 4 is refused, and the getter still reports 0, so the refused setting changed nothing.
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
    uint8_t speed = 9;
    EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);
}

TEST_F(I2C, PacketsForADeviceOnTheBusAreAnsweredByIt) {
    // A module at 0x06 reached through the router's link. Its system queries are answered by the
    // bus device with that address, not by the router.
    Module behind(0x06, false, 0);
    ASSERT_EQ(behind.connectThroughLinkModule(&module), aErrNone);
    SystemClass system;
    system.init(&behind, 0);
    uint32_t serial = 0;
    uint8_t address = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x1006u);
    ASSERT_EQ(system.getModule(&address), aErrNone);
    EXPECT_EQ(address, 0x06);
    // The link's address query is the router's to answer.
    ASSERT_EQ(behind.getLink()->getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, kAddress);
    // Only the serial and module queries went onto the bus; the link's address query did not.
    EXPECT_EQ(bus.counters().routed, 2u);
}

// From here cmdI2C is answered only by the script, so every request is recorded and every reply is
// exactly the bytes queued.
TEST_F(I2C, RequestsCarryTheSpeedAndRepliesAreChecked) {
    Scripted device(model, cmdI2C);
    ASSERT_EQ(i2c.setSpeed(3), aErrNone);
    const uint8_t data[3] = {0xA1, 0xA2, 0xA3};
    // A write reply is five bytes; the last is the status, 0 meaning success.
    device.answer({{cmdI2C, 0, 0x06, 0, 0x00}});
    EXPECT_EQ(i2c.write(0x06, 3, data), aErrNone);
    // A write request reads: command, 0, device address, length 3, speed 3 from setSpeed, then the
    // data.
    EXPECT_EQ(device.requests().back(), (Bytes{cmdI2C, 0, 0x06, 3, 3, 0xA1, 0xA2, 0xA3}));

    struct Case {
        const char* what;
        Bytes reply;
        aErr err;
    } writes[] = {
        {"four bytes", {cmdI2C, 0, 0x06, 0}, aErrPacket},
        {"bus error 6", {cmdI2C, 0, 0x06, 0, 0x86}, aErrIO},
        {"error flag without a code", {cmdI2C, 0, 0x06, 0, 0x80}, aErrUnknown},
    };
    // A reply one byte short gives aErrPacket. Status 0x80 with code 6 in the low bits gives
    // aErrIO. The 0x80 flag with no code gives aErrUnknown.
    for (const Case& c : writes) {
        device.answer({c.reply});
        EXPECT_EQ(i2c.write(0x06, 3, data), c.err) << c.what;
    }

    // A reply that claims more bytes than it holds, or than were asked for.
    uint8_t buffer[8];
    memset(buffer, 0xEE, sizeof(buffer));
    // The reply claims 20 bytes but holds three, so only 1, 2, 3 are copied and buffer[3] keeps
    // its fill.
    device.answer({{cmdI2C, 0, 0x07, 20, 0x00, 1, 2, 3}});
    EXPECT_EQ(i2c.read(0x06, 8, buffer), aErrNone);
    // A read goes to 0x07, the device address with its low bit set, followed by length 8 and speed
    // 3.
    EXPECT_EQ(device.requests().back(), (Bytes{cmdI2C, 0, 0x07, 8, 3}));
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 0xEE}));
    memset(buffer, 0xEE, sizeof(buffer));
    // The reply holds five bytes, but only the two asked for are copied.
    device.answer({{cmdI2C, 0, 0x07, 5, 0x00, 1, 2, 3, 4, 5}});
    EXPECT_EQ(i2c.read(0x06, 2, buffer), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 0xEE}));

    device.answer({{cmdI2C, 0, 0x01, 0, 0x00}});
    EXPECT_EQ(i2c.setPullup(false), aErrNone);
    // The pull-up request is just four bytes, with no speed or data.
    EXPECT_EQ(device.requests().back(), (Bytes{cmdI2C, 0, 0x01, 0}));
}

}  // namespace
