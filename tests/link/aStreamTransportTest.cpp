/*
 * Tests the socket and serial transports of the stream layer against real endpoints: a loopback
 * peer from the test support, and a pseudo-terminal pair for the serial port. A replacement
 * tcflush, switched by gFailFlush, lets one test make port setup fail partway and check that the
 * port's earlier settings survive. ReadByte repeats one-byte reads while they report aErrNotReady,
 * so tests do not depend on how fast bytes cross.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/aStreamSerial.h"
#include "tests/link/LinkTestSupport.h"

/* Stands in for the C library's tcflush in this program so a test can make it fail. */
std::atomic<bool> gFailFlush{false};

// With the flag clear, it issues the same flush through ioctl TCFLSH, so the other tests behave
// normally. With the flag set, it fails with EIO.
extern "C" int tcflush(int fd, int queue) {
    if (gFailFlush) {
        errno = EIO;
        return -1;
    }
    return ioctl(fd, TCFLSH, queue);
}

namespace {

using linktest::Peer;
using Clock = std::chrono::steady_clock;

/* Reads one byte, waiting as the link's input thread would. */
aErr ReadByte(aStreamRef s, uint8_t* byte, int attempts = 100) {
    aErr err = aErrNotReady;
    // Stops at the first result other than aErrNotReady, or after attempts tries, in which case
    // aErrNotReady is returned.
    for (int i = 0; i < attempts && err == aErrNotReady; i++) err = aStream_Read(s, byte, 1);
    return err;
}

TEST(LinkSocket, CarriesBytesBothWays) {
    Peer peer;
    aStreamRef s = peer.connectStream();
    ASSERT_NE(s, nullptr);
    const uint8_t out[3] = {0x02, 0x01, 0x17};
    ASSERT_EQ(aStream_Write(s, out, 3), aErrNone);
    EXPECT_EQ(peer.read(3), (std::vector<uint8_t>{0x02, 0x01, 0x17}));
    peer.send({7, 8, 9});
    uint8_t in[3];
    for (uint8_t& b : in) ASSERT_EQ(ReadByte(s, &b), aErrNone);
    EXPECT_EQ(in[2], 9);
    aStream_Destroy(s);
}

// The peer is destroyed when the block ends, so its port has no listener when the connect is
// tried. The handle starts non-null so the test can see the failure clear it, and a null
// out-pointer still gets aErrResource.
TEST(LinkSocket, NoListenerIsAResourceError) {
    uint16_t port;
    {
        Peer gone;
        port = gone.port();
    }
    aStreamRef s = reinterpret_cast<aStreamRef>(1);
    EXPECT_EQ(aStream_CreateSocket(linktest::Loopback(), port, &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateSocket(linktest::Loopback(), port, nullptr), aErrResource);
}

// After the peer closes, reads report aErrNotReady rather than end of input. The next write is
// expected to open a new connection, which the peer must accept before reading the two bytes.
TEST(LinkSocket, PeerCloseIsNotReadyAndTheNextWriteReconnects) {
    Peer peer;
    aStreamRef s = peer.connectStream();
    ASSERT_NE(s, nullptr);
    peer.closeConnection();
    uint8_t byte;
    for (int i = 0; i < 3; i++) EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
    const uint8_t out[2] = {0x04, 0x00};
    ASSERT_EQ(aStream_Write(s, out, 2), aErrNone);
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.read(2), (std::vector<uint8_t>{0x04, 0x00}));
    peer.send({0x42});
    ASSERT_EQ(ReadByte(s, &byte), aErrNone);
    EXPECT_EQ(byte, 0x42);
    aStream_Destroy(s);
}

// The test expects the read itself to redial after a reset, with no write needed: three reads
// fail, then the peer sees a new connection within one second.
TEST(LinkSocket, ResetConnectionReconnectsInsideGet) {
    Peer peer;
    aStreamRef s = peer.connectStream();
    ASSERT_NE(s, nullptr);
    peer.resetConnection();
    uint8_t byte;
    EXPECT_EQ(ReadByte(s, &byte, 3), aErrNotReady);
    ASSERT_TRUE(peer.accept(1000));  // the stream came back on its own
    peer.send({0x24});
    ASSERT_EQ(ReadByte(s, &byte), aErrNone);
    EXPECT_EQ(byte, 0x24);
    aStream_Destroy(s);
}

TEST(LinkSocket, InterruptEndsAWaitingGet) {
    Peer peer;
    aStreamRef s = peer.connectStream();
    ASSERT_NE(s, nullptr);
    // An interrupt made before the read makes that read return aErrNotReady instead of waiting for
    // data.
    ASSERT_EQ(aStream_Interrupt(s), aErrNone);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
    aStream_Destroy(s);
}

TEST(LinkSocket, WriteToAPeerThatNeverReadsEndsBusy) {
    Peer peer;
    aStreamRef s = peer.connectStream();
    ASSERT_NE(s, nullptr);
    // 64 MiB sent to a peer that never reads fills the socket buffers, and the write is expected
    // to give up with aErrBusy. The 500 ms floor sits a little under the stated ten waits of 60
    // ms.
    std::vector<uint8_t> big(64 << 20, 0x55);
    auto start = Clock::now();
    EXPECT_EQ(aStream_Write(s, big.data(), big.size()), aErrBusy);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));  // ten waits of 60 ms
    aStream_Destroy(s);
}

// openpty gives a master and slave pair. The stream opens the slave by its path, while the test
// writes and reads the master and checks the port settings through its own slave descriptor.
class LinkSerial : public ::testing::Test {
protected:
    void SetUp() override {
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
    }
    void TearDown() override {
        close(master);
        close(slave);
    }
    int master = -1, slave = -1;
    std::string path;
};

TEST_F(LinkSerial, ConfiguresThePortAndMovesBytes) {
    aStreamRef s = nullptr;
    // With these selectors the test expects 115200 baud, 8 data bits, one stop bit, no parity and
    // every local flag cleared.
    ASSERT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, &s), aErrNone);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB), 0u);
    EXPECT_EQ(t.c_lflag, 0u);

    const uint8_t out[2] = {0xAD, 0x00};
    ASSERT_EQ(aStream_Write(s, out, 2), aErrNone);
    uint8_t got[2];
    ASSERT_EQ(read(master, got, 2), 2);
    EXPECT_EQ(got[0], 0xAD);
    uint8_t byte;
    // Nothing has been written to the master yet, so the read reports aErrNotReady instead of
    // blocking.
    EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
    ASSERT_EQ(write(master, "\x02", 1), 1);
    ASSERT_EQ(ReadByte(s, &byte), aErrNone);
    EXPECT_EQ(byte, 0x02);
    aStream_Destroy(s);
}

TEST_F(LinkSerial, RefusesBadSelectorsAndMissingPorts) {
    aStreamRef s = nullptr;
    // A value of 2 in the third or fourth selector is refused with aErrResource. A device path
    // that does not exist gives aErrNotFound instead.
    EXPECT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 2, 0, &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 2, &s), aErrResource);
    EXPECT_EQ(aStream_CreateSerial("/dev/quillcore-no-such-port", 6, 0, 0, 0, &s), aErrNotFound);
    // These selectors are expected to give 19200 baud and two stop bits.
    ASSERT_EQ(aStream_CreateSerial(path.c_str(), 3, 1, 1, 1, &s), aErrNone);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);  // a pty keeps 8 data bits and no parity whatever is asked
    aStream_Destroy(s);
    // Selector 7 maps to 230400 and 8 maps to 0.
    EXPECT_EQ(aStream_SerialBaudRate(7), 230400u);
    EXPECT_EQ(aStream_SerialBaudRate(8), 0u);
}

// A fresh pty slave is in canonical mode, so a half-applied setup would show up as changed flags.
// With tcflush failing, setup must end with aErrIO and a null handle, and leave local flags,
// control flags and speed as they were.
TEST_F(LinkSerial, FailedSetUpLeavesThePortAsItWas) {
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    aStreamRef s = nullptr;
    gFailFlush = true;
    EXPECT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, &s), aErrIO);
    // Cleared at once, before the checks, so no later test inherits the failing flush.
    gFailFlush = false;
    EXPECT_EQ(s, nullptr);
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

}  // namespace
