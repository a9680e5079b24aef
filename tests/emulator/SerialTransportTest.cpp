/*
 * The emulated device on a serial line: frames both ways checked byte for
 * byte from a raw port (no link in between), damaged frames from the host
 * dropped and counted, and the program serving a device on a pty.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "common/aStreamSerial.h"
#include "tests/emulator/HostSupport.h"
#include "tests/support/Process.h"
#include "tests/support/SerialFrames.h"
#include "tests/support/Wait.h"
#include "tools/emulator/SerialTransport.h"

namespace {

using qctest::SerialFrame;

using namespace emulator;
using namespace emulatortest;
using qctest::WaitFor;

/* The device on a pty and the host's end opened as a plain serial port. */
class SerialLine : public ::testing::Test {
protected:
    void SetUp() override {
        DeviceIdentity identity;
        identity.moduleAddress = 4;
        identity.heartbeatMs = 0;
        model = std::make_unique<DeviceModel>(identity);
        transport = std::make_unique<SerialTransport>(*model);
        std::string error;
        ASSERT_TRUE(transport->start(error)) << error;
        ASSERT_EQ(aStream_CreateSerial(transport->path().c_str(), 6, 0, 0, 0, &port), aErrNone);
    }
    void TearDown() override {
        aStream_Destroy(port);
        transport->stop();
    }

    void write(const Bytes& bytes) { ASSERT_EQ(aStream_Write(port, bytes.data(), bytes.size()), aErrNone); }
    /* Raw bytes from the device up to and including the next delimiter. */
    Bytes readFrame() {
        Bytes got;
        uint8_t byte = 0xFF;
        WaitFor([&] {
            while (aStream_Read(port, &byte, 1) == aErrNone) {
                got.push_back(byte);
                if (byte == 0) return true;
            }
            return false;
        });
        return got;
    }

    std::unique_ptr<DeviceModel> model;
    std::unique_ptr<SerialTransport> transport;
    aStreamRef port = nullptr;
};

TEST_F(SerialLine, AnswersFramesWithFrames) {
    write(SerialFrame({0xAD, 0x00}));
    EXPECT_EQ(readFrame(), (Bytes{0x02, 0x04, 0x02, 0x3B, 0x00}));  // its address 4, length 0
    Bytes echo = {0x04, 28, cmdDEBUG};
    for (uint8_t i = 1; i < 28; i++) echo.push_back(static_cast<uint8_t>(i * 11));
    write(SerialFrame(echo));
    EXPECT_EQ(readFrame(), SerialFrame(echo));
    EXPECT_EQ(transport->counters().framesReceived, 2u);
}

TEST_F(SerialLine, DropsDamagedFramesFromTheHostAndCorruptsOnRequest) {
    write({0x02, 0xAD, 0x02, 0x66, 0x00});  // CRC off by one
    write({0x05, 0xAD, 0x02, 0x67, 0x00});  // code past the end
    write(Bytes(80, 0x33));
    write({0x00});
    ASSERT_TRUE(WaitFor([&] { return transport->counters().badFrames == 3; }));
    EXPECT_EQ(model->snapshot().syncRequests, 0u);

    transport->corruptFrames(1);
    write(SerialFrame({0xAD, 0x00}));
    Bytes damaged = readFrame();
    ASSERT_EQ(damaged.size(), 5u);
    EXPECT_NE(damaged, SerialFrame({0x04, 0x00}));
    write(SerialFrame({0xAD, 0x00}));
    EXPECT_EQ(readFrame(), SerialFrame({0x04, 0x00}));
    EXPECT_EQ(transport->counters().framesCorrupted, 1u);
}

/* The program announces the pty; a serial link reaches the device through it. */
TEST(EmulatorProgram, ServesADeviceOnASerialLine) {
    qctest::BackgroundProcess run({qctest::BuildProgram("quillcore-emulator"), "-t", "serial", "-s",
                                   "0x5E1A0001", "-a", "6", "-H", "0"});
    char path[128] = "";
    unsigned serial = 0;
    std::string line = run.line();
    ASSERT_EQ(sscanf(line.c_str(), "serial on %127s serial %X", path, &serial), 2) << line;
    EXPECT_EQ(serial, 0x5E1A0001u);
    uint32_t id = aLink_CreateSerial(serial, path, 230400);
    ASSERT_NE(id, 0u);
    Host host(id, 6);
    EXPECT_EQ(Value(host.get(9)), 0x5E1A0001u);  // the serial number through the system entity
    aLink_Destroy(id);
    EXPECT_EQ(run.stop(), 0);
}

}  // namespace
