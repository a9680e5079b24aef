/*
 * Tests the link engine step by step and over a socket. The program replaces clock_gettime and
 * gettimeofday so that realtime readings can jump on every call, which shows that waits run on the
 * monotonic clock. LinkEngineSteps steps input and output by hand over a scripted stream to check
 * the handshake (an odd or bad byte sends a round of six {AD 00} pairs, and two matching answers
 * end it), framing errors, heartbeat answers, user filters, read and filing errors, pooled writes
 * and AwaitFirst. LinkEngineSocket runs a started link against a TCP peer played by the test.
 * LinkEngineStart shows Start failing on a device that never answers.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "common/aLinkPrivate.h"
#include "tests/link/LinkTestSupport.h"

/* This program's wall clock can be made to jump at every reading, as it
 * would when stepped; the monotonic clock goes on undisturbed. */
std::atomic<int64_t> gWallJumpMs{0};
// Total shift added so far to realtime readings; it grows by gWallJumpMs at every reading.
std::atomic<int64_t> gWallOffsetMs{0};

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
    // The kernel is called directly because this function replaces the library's clock_gettime,
    // and calling that would reach itself.
    int rc = static_cast<int>(syscall(SYS_clock_gettime, clock, now));
    // Failures and non-realtime clocks, the monotonic one among them, pass through untouched.
    if (rc != 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) return rc;
    // With a jump of 3600000, each reading is an hour past the one before, so any wall-clock
    // deadline is missed or never reached.
    int64_t ns = now->tv_sec * 1000000000LL + now->tv_nsec + (gWallOffsetMs += gWallJumpMs) * 1000000LL;
    now->tv_sec = ns / 1000000000LL;
    now->tv_nsec = ns % 1000000000LL;
    return 0;
}

extern "C" int gettimeofday(struct timeval* tv, void*) {
    struct timespec now;
    // Goes through the replaced clock_gettime so both wall-clock calls jump alike.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

namespace {

using linktest::Peer;
using linktest::Repeat;
using linktest::Script;
using linktest::ScriptStream;
using Bytes = std::vector<uint8_t>;

// Six {AD 00} pairs, 12 bytes, make one handshake round.
const Bytes kSyncRound = Repeat({0xAD, 0x00}, 6);
// Route on, the first bytes a started link writes.
const Bytes kRouteOn = {0xAF, 0x01, 0x01};

class LinkEngineSteps : public linktest::ScriptedLink {};

TEST_F(LinkEngineSteps, OddAddressStartsTheHandshakeAndTwoAnswersEndIt) {
    // An odd first byte is taken as out of step and starts the handshake at once.
    feed({0x05});
    EXPECT_EQ(link->status, aLINK_SYNCING);
    EXPECT_EQ(flushOutput(), kSyncRound);
    // Two {02 00} answers end the handshake and are not filed as packets.
    feed({0x02, 0x00, 0x02, 0x00});
    EXPECT_EQ(link->status, aLINK_RUNNING);
    EXPECT_EQ(filed(), 0u);
    EXPECT_EQ(flushOutput(), Bytes{});
    feed({0x02, 0x01, 0x17});  // in step again: the next packet is filed
    EXPECT_EQ(filed(), 1u);
}

TEST_F(LinkEngineSteps, HandshakeRestartsOnOddBytesMismatchesAndQuietReads) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t rounds;  // handshakes started by the bytes
    };
    // Each case feeds bytes in the middle of a handshake that must start exactly one more round,
    // as listed in rounds.
    const Case cases[] = {
        {"OddFirstByte", {0x03}, 1},
        {"ZeroFirstByte", {0x00}, 1},
        {"NonZeroLength", {0x02, 0x01, 0x09}, 1},  // mismatch costs one more byte
        {"OtherAddress", {0x02, 0x00, 0x04, 0x09}, 1},
        {"NonZeroEnd", {0x02, 0x00, 0x02, 0x07, 0x09}, 1},
    };
    for (const Case& c : cases) {
        feed({0x05});
        flushOutput();
        feed(c.bytes);
        EXPECT_EQ(link->status, aLINK_SYNCING) << c.name;
        EXPECT_EQ(flushOutput(), Repeat(kSyncRound, static_cast<int>(c.rounds))) << c.name;
        _aLink_InputStep(link);  // a quiet read while synchronising starts another round
        EXPECT_EQ(flushOutput(), kSyncRound) << c.name;
        feed({0x02, 0x00, 0x02, 0x00});
        // A complete matching answer after the restarts still ends the handshake in every case.
        ASSERT_EQ(link->status, aLINK_RUNNING) << c.name;
    }
    EXPECT_EQ(filed(), 0u);
}

TEST_F(LinkEngineSteps, FramingErrorsResynchronise) {
    // The link rejects this length and goes back to synchronising.
    feed({0x02, 0x1D});  // length 29
    EXPECT_EQ(link->status, aLINK_SYNCING);
    EXPECT_EQ(flushOutput(), kSyncRound);
    // The answers need not use address 2, as long as the two match: {06 00 06 00} ends the
    // handshake, while {02 00 04} in OtherAddress does not.
    feed({0x06, 0x00, 0x06, 0x00});
    EXPECT_EQ(link->status, aLINK_RUNNING);
    feed({0x00});  // address 0
    EXPECT_EQ(link->status, aLINK_SYNCING);
}

TEST_F(LinkEngineSteps, HeartbeatsAreAnsweredNotFiled) {
    // A heartbeat is address 8 with two data bytes; the answer returns the second byte plus 2 (00
    // gives 02, 01 gives 03).
    feed({0x08, 0x02, 0x00, 0x00});
    EXPECT_EQ(flushOutput(), (Bytes{0x08, 0x02, 0x00, 0x02}));
    feed({0x08, 0x02, 0x00, 0x01});
    EXPECT_EQ(flushOutput(), (Bytes{0x08, 0x02, 0x00, 0x03}));
    EXPECT_EQ(filed(), 0u);
    feed({0x08, 0x03, 0x00, 0x00, 0x00});  // three data bytes: not a heartbeat
    EXPECT_EQ(filed(), 1u);
    EXPECT_EQ(flushOutput(), Bytes{});
}

TEST_F(LinkEngineSteps, UserFilterTakesPacketsBeforeAnythingElse) {
    std::atomic<int> seen{0};
    // A filter result of 1 takes the packet, so it is neither filed nor answered, even when it is
    // a heartbeat.
    auto takeAll = [](const aPacket*, void* ref) -> uint8_t {
        (*static_cast<std::atomic<int>*>(ref))++;
        return 1;
    };
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, takeAll, &seen), aErrNone);
    feed({0x08, 0x02, 0x00, 0x00, 0x08, 0x01, 0x17});
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(filed(), 0u);
    EXPECT_EQ(flushOutput(), Bytes{});  // the heartbeat went unanswered

    // A result of 2 leaves the packet to the link, which answers the heartbeat and files the other
    // packet.
    auto takeNone = [](const aPacket*, void*) -> uint8_t { return 2; };
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, takeNone, nullptr), aErrNone);
    feed({0x08, 0x02, 0x00, 0x00, 0x08, 0x01, 0x17});
    EXPECT_EQ(filed(), 1u);
    EXPECT_EQ(flushOutput(), (Bytes{0x08, 0x02, 0x00, 0x02}));
    EXPECT_EQ(aLink_InstallUserPacketFilter(9999999, takeNone, nullptr), aErrParam);
}

TEST_F(LinkEngineSteps, ASwapLeavesAnotherUsersFilterInPlace) {
    int mine = 0, theirs = 0;
    auto count = [](const aPacket*, void* ref) -> uint8_t {
        ++*static_cast<int*>(ref);
        return 1;
    };
    // A swap succeeds only when the old filter and ref match what is installed. Installing over
    // another user's filter, or removing it, gives aErrBusy.
    ASSERT_EQ(aLink_SwapUserPacketFilter(id, nullptr, nullptr, count, &theirs), aErrNone);
    EXPECT_EQ(aLink_SwapUserPacketFilter(id, nullptr, nullptr, count, &mine), aErrBusy);
    EXPECT_EQ(aLink_SwapUserPacketFilter(id, count, &mine, nullptr, nullptr),
              aErrBusy);  // not mine to remove
    feed({0x08, 0x01, 0x17});
    EXPECT_EQ(theirs, 1);
    // Naming the installed filter and its ref hands the slot to the new one in a single call.
    EXPECT_EQ(aLink_SwapUserPacketFilter(id, count, &theirs, count, &mine), aErrNone);
    feed({0x08, 0x01, 0x17});
    EXPECT_EQ(mine, 1);
    EXPECT_EQ(aLink_SwapUserPacketFilter(id, count, &mine, nullptr, nullptr), aErrNone);
    feed({0x08, 0x01, 0x17});
    // With no filter left, the packet is filed again.
    EXPECT_EQ(filed(), 1u);
    EXPECT_EQ(aLink_SwapUserPacketFilter(9999999, nullptr, nullptr, count, &mine), aErrParam);
}

TEST_F(LinkEngineSteps, ReadFailureIsAnIOErrorStatusAndAQuietReadResyncs) {
    // The next read fails with aErrIO.
    script.error(aErrIO);
    _aLink_InputStep(link);
    EXPECT_EQ(link->status, aLINK_IOERROR);
    // The following read returns nothing and moves the link from the I/O error into a new
    // handshake.
    _aLink_InputStep(link);
    EXPECT_EQ(link->status, aLINK_SYNCING);
    EXPECT_EQ(flushOutput(), kSyncRound);
}

TEST_F(LinkEngineSteps, PacketThatCannotBeFiledIsAFilingErrorUntilTheNextHandshake) {
    aPacketFifoId in = link->inFifo;
    ASSERT_EQ(aPacketFifo_Destroy(in), aErrNone);  // the link still names it
    // Filing into a destroyed FIFO fails and sets FILEERROR.
    feed({0x02, 0x01, 0x17});
    EXPECT_EQ(link->status, aLINK_FILEERROR);
    feed({0x08, 0x02, 0x00, 0x00});  // bytes are still read and heartbeats answered
    EXPECT_EQ(link->status, aLINK_FILEERROR);
    EXPECT_EQ(flushOutput(), (Bytes{0x08, 0x02, 0x00, 0x02}));
    // The odd byte 0x03 starts a handshake and the matching answer ends it, which clears the
    // filing error.
    feed({0x03, 0x02, 0x00, 0x02, 0x00});
    EXPECT_EQ(link->status, aLINK_RUNNING);
}

TEST_F(LinkEngineSteps, PooledWritesFillFourKilobytesThenTheRest) {
    // 28 data bytes plus 2 header bytes make 30 per packet, and 200 packets make 6000 bytes.
    uint8_t data[28] = {};
    aPacket* p = aPacket_CreateWithData(2, 28, data);
    for (int i = 0; i < 200; i++) ASSERT_EQ(aLink_PutPacket(id, p), aErrNone);
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    size_t before = script.written().size();
    while (_aLink_OutputStep(link, 0)) {
    }
    auto writes = script.written();
    ASSERT_EQ(writes.size() - before, 2u);
    // Pooling fills a write up to 4 KiB: 136 * 30 = 4080 fits, 137 * 30 = 4110 would not; the
    // remaining 64 packets are 1920 bytes.
    EXPECT_EQ(writes[before].size(), 4080u);  // 136 packets of 30 bytes
    EXPECT_EQ(writes[before + 1].size(), 1920u);

    ASSERT_EQ(aLink_EnablePooledPackets(id, false), aErrNone);
    for (int i = 0; i < 3; i++) aLink_PutPacket(id, p);
    while (_aLink_OutputStep(link, 0)) {
    }
    // Without pooling, each packet is a write of its own.
    EXPECT_EQ(script.written().size(), writes.size() + 3);
    aPacket_Destroy(p);
}

TEST_F(LinkEngineSteps, AwaitFirstReturnsAtOnceUnlessRunning) {
    feed({0x02, 0x01, 0x17});
    link->running = true;  // as if the threads ran
    link->status = aLINK_IOERROR;
    auto start = std::chrono::steady_clock::now();
    // A link that is not running returns nullptr at once instead of waiting 5 s, even with a
    // packet queued.
    EXPECT_EQ(aLink_AwaitFirst(id, linktest::AcceptAll, nullptr, 5000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    link->status = aLINK_RUNNING;
    aPacket* p = aLink_AwaitFirst(id, linktest::AcceptAll, nullptr, 5000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[0], 0x17);
    aPacket_Destroy(p);
    link->running = false;
    // An unknown id returns nullptr.
    EXPECT_EQ(aLink_AwaitFirst(0, linktest::AcceptAll, nullptr, 10), nullptr);
}

// Time-outs run on the monotonic clock: a wall clock that jumps, forward or
// back, neither cuts a wait short nor stretches it.
TEST_F(LinkEngineSteps, AwaitFirstIgnoresWallClockSteps) {
    using Clock = std::chrono::steady_clock;
    // AwaitFirst must wait out its full 300 ms with nothing to deliver, while each wall-clock
    // reading jumps an hour forward, an hour back, or 100 ms back.
    link->running = true;  // as if the threads ran
    for (int64_t jump : {3600 * 1000, -3600 * 1000, -100}) {
        gWallJumpMs = jump;
        auto start = Clock::now();
        EXPECT_EQ(aLink_AwaitFirst(id, linktest::AcceptAll, nullptr, 300), nullptr);
        auto elapsed = Clock::now() - start;
        gWallJumpMs = 0;
        // Ending no earlier than 300 ms and well before 3 s shows the jumps had no effect in
        // either direction.
        EXPECT_GE(elapsed, std::chrono::milliseconds(300)) << "jumps of " << jump << " ms";
        EXPECT_LT(elapsed, std::chrono::milliseconds(3000)) << "jumps of " << jump << " ms";
    }
    link->running = false;
}

/* A running link over a TCP socket whose other end the test plays. */
class LinkEngineSocket : public ::testing::Test {
protected:
    void SetUp() override {
        aStreamRef stream = peer.connectStream();
        ASSERT_NE(stream, nullptr);
        id = aLink_Create(stream);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
        // A started link first sends route on.
        EXPECT_EQ(peer.read(3), kRouteOn);
    }
    void TearDown() override {
        if (id) aLink_Destroy(id);
    }
    bool waitStatus(uint8_t status, int ms = 3000) {
        // Polls every 5 ms for up to ms milliseconds.
        for (int i = 0; i < ms / 5 && aLink_GetStatus(id) != status; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return aLink_GetStatus(id) == status;
    }
    Peer peer;
    uint32_t id = 0;
};

TEST_F(LinkEngineSocket, ResynchronisesAfterAnOddAddress) {
    peer.send({0x05});
    // An odd address makes the link send one handshake round.
    EXPECT_EQ(peer.read(12), kSyncRound);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_SYNCING);
    peer.send({0x02, 0x00, 0x02, 0x00});
    ASSERT_TRUE(waitStatus(aLINK_RUNNING));
    peer.send({0x02, 0x02, 0x17, 0x33});
    aPacket* p = aLink_AwaitPacket(id, 3000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->address, 2);
    EXPECT_EQ(p->data[1], 0x33);
    aPacket_Destroy(p);
    // The only packet sent was taken, so the queue is empty.
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

TEST_F(LinkEngineSocket, AnswersHeartbeats) {
    peer.send({0x08, 0x02, 0x00, 0x00});
    EXPECT_EQ(peer.read(4), (Bytes{0x08, 0x02, 0x00, 0x02}));
    peer.send({0x08, 0x02, 0x00, 0x01});
    EXPECT_EQ(peer.read(4), (Bytes{0x08, 0x02, 0x00, 0x03}));
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

TEST_F(LinkEngineSocket, SyncWithAnAnsweringDevice) {
    std::atomic<bool> stop{false};
    std::thread device([&] {
        while (!stop) {
            // The 50 ms read time-out lets the thread see stop; each sync pair gets one {02 00}
            // answer.
            Bytes got = peer.read(2, 50);
            if (got == Bytes{0xAD, 0x00}) peer.send({0x02, 0x00});
        }
    });
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    stop = true;
    device.join();
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    EXPECT_EQ(aLink_GetPacket(id), nullptr);  // the surplus answers were drained
}

TEST_F(LinkEngineSocket, SyncWithASilentDeviceGivesUpAndLeavesNothingQueued) {
    auto start = std::chrono::steady_clock::now();
    // With no answers, Sync gives up with aErrNotReady after about two seconds.
    EXPECT_EQ(aLink_Sync(id), aErrNotReady);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    aLinkRef link = _aLink_Record(id);
    // No handshake answers or other packets are left in the input FIFO.
    EXPECT_EQ(aPacketFifo_GetLength(link->inFifo), 0u);
    EXPECT_LE(aPacketFifo_GetLength(link->outFifo), 6u);  // at most a round queued since the drain
    EXPECT_EQ(aLink_Sync(0), aErrParam);
}

TEST_F(LinkEngineSocket, DestroyWritesWhatIsQueuedAndRouteOff) {
    const uint8_t echo[2] = {0x17, 0x01};
    aPacket* p = aPacket_CreateWithData(2, 2, echo);
    ASSERT_EQ(aLink_PutPacket(id, p), aErrNone);
    aPacket_Destroy(p);
    // The queued packet reaches the peer before Destroy is called.
    EXPECT_EQ(peer.read(4), (Bytes{0x02, 0x02, 0x17, 0x01}));
    ASSERT_EQ(aLink_Destroy(id), aErrNone);
    EXPECT_EQ(id, 0u);
    // Destroy sends route off as the link's last bytes.
    EXPECT_EQ(peer.read(3), (Bytes{0xAF, 0x01, 0x00}));
}

TEST(LinkEngineStart, DeviceThatNeverSynchronisesFailsWithIndexRange) {
    Peer peer;
    aStreamRef stream = peer.connectStream();
    ASSERT_NE(stream, nullptr);
    uint32_t id = _aLink_CreateStopped(stream);
    ASSERT_NE(id, 0u);
    peer.send({0x01, 0x03, 0x05});  // never in step, never answers
    // Start on a stopped link that never gets in step fails with aErrIndexRange and leaves the
    // link synchronising; Destroy still succeeds.
    EXPECT_EQ(aLink_Start(id), aErrIndexRange);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_SYNCING);
    EXPECT_EQ(aLink_Destroy(id), aErrNone);
}

}  // namespace
