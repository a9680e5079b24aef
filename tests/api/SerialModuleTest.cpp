/*
 * Modules on a serial line: a serial specifier (port name and baud rate)
 * connects through the framed serial link to the emulated device on a
 * pseudo-terminal, learns the module's address and runs UEI exchanges and
 * byte runs over it; a damaged frame costs one reply, not the connection;
 * specifiers that cannot work fail without falling back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/Entity.h"
#include "api/Link.h"
#include "tests/api/ApiTestSupport.h"
#include "tools/emulator/SerialTransport.h"

namespace {

using namespace apitest;

linkSpec SerialSpecifier(const std::string& port, uint32_t baud, uint32_t serial = kSerial) {
    linkSpec s{};
    s.type = LINKTYPE_SERIAL;
    s.serialNumber = serial;
    s.baudRate = baud;
    strncpy(s.portName, port.c_str(), sizeof(s.portName) - 1);
    return s;
}

class SerialModule : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(transport.start(error)) << error;
        module.setConfig(Direct());
    }
    aErr connect(uint32_t baud = 115200) {
        return module.connectFromSpec(SerialSpecifier(transport.path(), baud));
    }

    emulator::DeviceModel model{Identity()};
    emulator::SerialTransport transport{model};
    Module module{2, 0};
};

TEST_F(SerialModule, ConnectsFromASpecifierAndRunsExchanges) {
    ASSERT_EQ(connect(), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), kAddress);  // the address query went over the frames
    uint32_t build = 0;
    ASSERT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, kBuild);
    uint8_t full[27];
    for (uint8_t i = 0; i < sizeof(full); i++) full[i] = static_cast<uint8_t>(i * 13);
    EXPECT_EQ(module.debug(full, sizeof(full)), aErrNone);  // a 28-byte packet each way

    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);
    const char name[] = "Hub on a serial line, 2 chunks";
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name), sizeof(name) - 1), aErrNone);
    uint8_t back[128] = {};
    size_t length = 0;
    ASSERT_EQ(system.getName(back, sizeof(back), &length), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), length), name);
    EXPECT_EQ(transport.counters().badFrames, 0u);
}

TEST_F(SerialModule, ADamagedFrameCostsOneReply) {
    ASSERT_EQ(connect(), aErrNone);
    SystemClass system;
    system.init(&module, 0);
    transport.corruptFrames(1);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrTimeout);
    EXPECT_TRUE(module.isConnected());
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);
}

TEST_F(SerialModule, SpecifiersThatCannotWorkFailWithoutFallingBack) {
    NebraConfig fallback;
    fallback.sharingEnabled = false;  // a fallback would be allowed, yet serial links never take one
    ASSERT_EQ(module.setConfig(fallback), aErrNone);
    struct Case {
        const char* what;
        linkSpec specifier;
    } cases[] = {
        {"a baud rate the port cannot take", SerialSpecifier(transport.path(), 1200)},
        {"no such port", SerialSpecifier("/dev/quillcore-no-such-port", 115200)},
        {"no port named", SerialSpecifier("", 115200)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(module.connectFromSpec(c.specifier), aErrConnection) << c.what;
        EXPECT_FALSE(module.isConnected()) << c.what;
    }
    EXPECT_EQ(module.discoverAndConnect(LINKTYPE_SERIAL, kSerial), aErrNotFound);  // ports are not discovered
    ASSERT_EQ(connect(230400), aErrNone);
}

}  // namespace
