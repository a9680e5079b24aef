/*
 * Tests the link table. It checks that creators of the same device share one link with a use
 * count, that Destroy zeroes the caller's id, that reset reconnects, that ids grow by one and are
 * never reused even after a failed create, and how start and stop act on links over caller
 * streams. IsEcho matches a reply by its tag byte, so several users of one link each take only
 * their own reply, which the threaded test relies on. Each TCP test starts an emulated device on a
 * fresh port and stops it in TearDown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/aLinkPrivate.h"
#include "tests/link/LinkTestSupport.h"
#include "tests/support/Wait.h"
#include "tools/emulator/TcpTransport.h"

namespace {

using qctest::WaitFor;

using emulator::DeviceIdentity;
using emulator::DeviceModel;
using emulator::TcpTransport;
using linktest::Peer;
using linktest::Script;

/* The echo of the request tagged *ref: users of one link each take their own reply. */
uint8_t IsEcho(const aPacket* p, void* ref) {
    // Length above 1 guarantees data[1] exists before the tag is compared.
    return p->length > 1 && p->data[0] == cmdDEBUG && p->data[1] == *static_cast<const uint8_t*>(ref);
}

// Matches no packet at all.
uint8_t IsNothing(const aPacket*, void*) { return 0; }

/* Sends an echo request and tells whether the same bytes came back. */
bool Echoes(uint32_t id, uint8_t tag) {
    // Sent to address 2 as command, tag and a 0x5A marker; all three are checked in the reply.
    const uint8_t request[3] = {cmdDEBUG, tag, 0x5A};
    aPacket* p = aPacket_CreateWithData(2, sizeof(request), request);
    aErr err = aLink_PutPacket(id, p);
    aPacket_Destroy(p);
    if (err != aErrNone) return false;
    aPacket* reply = aLink_AwaitFirst(id, IsEcho, &tag, 2000);
    // reply is null on time-out, and that counts as no echo.
    bool same = reply && reply->length == 3 && reply->data[1] == tag && reply->data[2] == 0x5A;
    aPacket_Destroy(reply);
    return same;
}

class LinkTable : public ::testing::Test {
protected:
    void SetUp() override {
        identity.serialNumber =
            0x1000 + static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed());
        identity.heartbeatMs = 0;
        model = std::make_unique<DeviceModel>(identity);
        transport = std::make_unique<TcpTransport>(*model);
        std::string error;
        // Port 0 is passed and the actual port is read back by create().
        ASSERT_TRUE(transport->start(0, error)) << error;
    }
    void TearDown() override { transport->stop(); }

    uint32_t create() {
        return aLink_CreateTCPIP(identity.serialNumber, TcpTransport::loopbackAddress(), transport->port());
    }

    DeviceIdentity identity;
    std::unique_ptr<DeviceModel> model;
    std::unique_ptr<TcpTransport> transport;
};

TEST_F(LinkTable, TcpLinkRunsAndRoutesOnAndOff) {
    uint32_t id = create();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    EXPECT_TRUE(Echoes(id, 1));
    // Creating the link switched routing on at the device.
    EXPECT_EQ(model->snapshot().lastForceRoute, 1);
    ASSERT_EQ(aLink_Destroy(id), aErrNone);
    // Route off reaches the device after Destroy returns, so the test polls for it.
    EXPECT_TRUE(WaitFor([&] { return model->snapshot().lastForceRoute == 0; }));
    // The old id now finds no link.
    EXPECT_EQ(aLink_GetStatus(id), aLINK_NOSTREAM);
}

TEST_F(LinkTable, SameDeviceSharesOneLinkUntilTheLastDestroy) {
    uint32_t first = create();
    uint32_t second = create();
    ASSERT_NE(first, 0u);
    // A second create for the same device returns the same id and counts a second use.
    EXPECT_EQ(second, first);
    uint32_t keep = first;
    EXPECT_EQ(aLink_Destroy(first), aErrNone);
    // Destroy clears the variable it is given, so keep holds the id for the checks that follow.
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(aLink_GetStatus(keep), aLINK_RUNNING);
    EXPECT_TRUE(Echoes(keep, 2));
    // Sharing opened no second connection.
    EXPECT_EQ(model->snapshot().connections, 1u);
    EXPECT_EQ(aLink_Destroy(second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(keep), aLINK_NOSTREAM);
    // Once the last use is gone the id is unknown: aErrParam, yet the variable is still zeroed.
    EXPECT_EQ(aLink_Destroy(keep), aErrParam);
    EXPECT_EQ(keep, 0u);
}

TEST_F(LinkTable, ResetReconnectsToTheSameAddressAndPort) {
    uint32_t id = create();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(Echoes(id, 3));
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    EXPECT_TRUE(Echoes(id, 4));
    // Reset made a second connection to the same address and port.
    EXPECT_EQ(model->snapshot().connections, 2u);
    EXPECT_EQ(aLink_Reset(0), aErrParam);
    aLink_Destroy(id);
}

TEST_F(LinkTable, ResetWhileTheDeviceIsAwayGivesUpAndLaterRecovers) {
    uint32_t id = create();
    ASSERT_NE(id, 0u);
    // Kept so the device can come back on the port the link still points at.
    uint16_t port = transport->port();
    transport->stop();
    // With nothing listening, Reset fails with aErrResource and leaves the link without a stream,
    // but the entry stays, so the later Reset on the same id succeeds.
    EXPECT_EQ(aLink_Reset(id), aErrResource);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_NOSTREAM);
    std::string error;
    ASSERT_TRUE(transport->start(port, error)) << error;
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_TRUE(Echoes(id, 5));
    aLink_Destroy(id);
}

TEST_F(LinkTable, DeviceThatDropsTheConnectionIsReachedAgain) {
    uint32_t id = create();
    ASSERT_NE(id, 0u);
    transport->dropConnection();
    // A packet after the drop makes the stream reconnect; the device answers on the new connection.
    EXPECT_TRUE(WaitFor([&] { return Echoes(id, 6); }, 10000));
    EXPECT_EQ(model->snapshot().connections, 2u);
    aLink_Destroy(id);
}

TEST_F(LinkTable, DeviceThatRefusesConnectionsForAWhileIsReachedAgain) {
    uint32_t id = create();
    ASSERT_NE(id, 0u);
    // A restarting device: the connection drops and reconnects are refused.
    transport->setOffline(true);
    // Polls until an echo fails and the link has left the running state, proving the outage was
    // noticed.
    EXPECT_TRUE(WaitFor([&] { return !Echoes(id, 7) && aLink_GetStatus(id) != aLINK_RUNNING; }, 10000));
    transport->setOffline(false);
    // Once the device accepts connections again, echoes recover without a new create.
    EXPECT_TRUE(WaitFor([&] { return Echoes(id, 8); }, 10000));
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    aLink_Destroy(id);
}

// Users on several threads create, share, use and destroy links for one
// device at once, while others use whatever id was made last without
// holding it: every call finds a live link or none, never a freed one.
TEST_F(LinkTable, ThreadsCreateShareUseAndDestroyOneDeviceAtOnce) {
    // Tags user * kRounds + round run from 0 to 79, one per echo, so replies never cross between
    // users.
    constexpr int kUsers = 4, kRounds = 20;
    std::atomic<uint32_t> lastId{0};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int user = 0; user < kUsers; user++) {
        threads.emplace_back([&, user] {
            for (int round = 0; round < kRounds; round++) {
                uint32_t id = create();
                if (!id) {
                    failures++;
                    continue;
                }
                lastId = id;
                if (!Echoes(id, static_cast<uint8_t>(user * kRounds + round))) failures++;
                if (aLink_Destroy(id) != aErrNone) failures++;
            }
        });
    }
    // Tag 0xFF lies outside 0..79, so no user's IsEcho takes the replies to this stray packet.
    const uint8_t stray[3] = {cmdDEBUG, 0xFF, 0};
    aPacket* packet = aPacket_CreateWithData(2, sizeof(stray), stray);
    for (int intruder = 0; intruder < 2; intruder++) {
        threads.emplace_back([&] {
            while (!done) {
                uint32_t id = lastId;
                aLink_GetStatus(id);
                aLink_PutPacket(id, packet);
                // A 1 ms wait that matches nothing, so this call only exercises the lookup.
                aPacket* none = aLink_AwaitFirst(id, IsNothing, nullptr, 1);
                aPacket_Destroy(none);
                aLink_DrainPackets(id, IsNothing, nullptr);
                aLink_InstallUserPacketFilter(id, nullptr, nullptr);
                aLink_EnablePooledPackets(id, false);
                aLink_ForceRoute(id, 1);
            }
        });
    }
    // Users are joined first; intruders stop only after that, so they keep hitting ids being
    // created and destroyed to the end. The packet is destroyed only after every intruder has
    // joined, since each one passes it to PutPacket.
    for (int user = 0; user < kUsers; user++) threads[user].join();
    done = true;
    for (size_t i = kUsers; i < threads.size(); i++) threads[i].join();
    aPacket_Destroy(packet);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(aLink_GetStatus(lastId), aLINK_NOSTREAM) << "the last destroy tore the link down";
}

TEST(LinkTableIds, GrowByOneAndAreNeverReused) {
    Script script;
    uint32_t a = _aLink_CreateStopped(linktest::ScriptStream(script));
    ASSERT_NE(a, 0u);
    uint32_t old = a;
    EXPECT_EQ(aLink_Destroy(a), aErrNone);
    uint32_t b = _aLink_CreateStopped(linktest::ScriptStream(script));
    // The next id is the old one plus one; the freed id finds no record.
    EXPECT_EQ(b, old + 1);
    EXPECT_EQ(_aLink_Record(old), nullptr);

    uint16_t port;
    {
        // The peer goes away at the end of this block, so its port has no listener and the TCP
        // create fails.
        Peer gone;
        port = gone.port();
    }
    EXPECT_EQ(aLink_CreateTCPIP(0xDEAD0001, linktest::Loopback(), port), 0u);
    uint32_t c = _aLink_CreateStopped(linktest::ScriptStream(script));
    // The failed create still used up id b + 1, so c is b + 2.
    EXPECT_EQ(c, b + 2);
    EXPECT_EQ(_aLink_Record(b + 1), nullptr);  // the failed create left no entry
    aLink_Destroy(b);
    aLink_Destroy(c);

    uint32_t unknown = 987654;
    EXPECT_EQ(aLink_Destroy(unknown), aErrParam);
    // Destroy zeroes even an unknown id it rejects.
    EXPECT_EQ(unknown, 0u);
}

TEST(LinkTableLifecycle, StopOfAStoppedLinkAndStartOfARunningOne) {
    Script script;
    uint32_t id = _aLink_CreateStopped(linktest::ScriptStream(script));
    aLinkRef link = _aLink_Record(id);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STOPPED);
    // Stopping a link that never started succeeds and writes nothing.
    EXPECT_EQ(aLink_Stop(link), aErrNone);
    EXPECT_TRUE(script.written().empty());
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);

    ASSERT_EQ(aLink_Start(id), aErrNone);
    aThreadRef in = link->inThread;
    // A second Start on a running link succeeds but starts no new input thread.
    EXPECT_EQ(aLink_Start(id), aErrNone);
    EXPECT_EQ(link->inThread, in);
    EXPECT_EQ(aLink_Reset(id), aErrParam);  // a caller's stream cannot be made again
    EXPECT_EQ(aLink_Stop(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STOPPED);
    auto writes = script.written();
    ASSERT_EQ(writes.size(), 2u);  // route on, route off
    // The last write is route off, three bytes ending in 0x00.
    EXPECT_EQ(writes[1], (std::vector<uint8_t>{0xAF, 0x01, 0x00}));
    EXPECT_EQ(aLink_Start(0), aErrParam);
    // Id 0 gives aErrParam from Start but aErrNotFound from ForceRoute.
    EXPECT_EQ(aLink_ForceRoute(0, 1), aErrNotFound);
    aLink_Destroy(id);
}

TEST(LinkTableLifecycle, CreateOverAStreamStartsAndOwnsIt) {
    Script script;
    // aLink_Create starts the link at once over the given stream.
    uint32_t id = aLink_Create(linktest::ScriptStream(script));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    // Three bytes fed by the script arrive as a packet for address 4, which shows the input thread
    // is running.
    script.bytes({0x04, 0x01, 0x17});
    aPacket* p = aLink_AwaitPacket(id, 3000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->address, 4);
    aPacket_Destroy(p);
    EXPECT_EQ(aLink_Destroy(id), aErrNone);
    // A null stream makes no link.
    EXPECT_EQ(aLink_Create(nullptr), 0u);
}

}  // namespace
