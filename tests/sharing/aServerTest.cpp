/*
 * The device server in one process: client links of their own each get
 * their own replies; a client's force route never reaches the device; a
 * request the device leaves unanswered is dropped after 2 s and its late
 * reply reaches nobody; byte runs of 30 and 200 packets reach the device
 * whole, in order and alone; stream samples go to the clients that enabled
 * streaming, once each; the multicast probe finds servers whose device's
 * model is known; a flush forgets the routes waiting.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/aDiscovery.h"
#include "common/aLinkPrivate.h"
#include "common/aServer_ZeroMQ.h"
#include "tests/sharing/SharingTestSupport.h"
#include "tests/support/Wait.h"

namespace {

using namespace sharetest;

class Server : public ServedDevice {};

TEST_F(Server, EachClientGetsItsOwnReplies) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    Serve();
    uint32_t clients[3] = {owner, NewClient(), NewClient()};
    ASSERT_NE(clients[1], 0u);
    ASSERT_NE(clients[2], clients[1]);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (uint8_t c = 0; c < 3; c++) {
        threads.emplace_back([&, c] {
            for (uint8_t i = 0; i < 100; i++) {
                Bytes payload = {static_cast<uint8_t>('a' + c), i, c, i};
                if (Echo(clients[c], payload) != Bytes{cmdDEBUG, payload[0], i, c, i}) wrong++;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    aLink_Destroy(clients[1]);
    aLink_Destroy(clients[2]);
    EXPECT_EQ(Echo(owner, {'z'}), (Bytes{cmdDEBUG, 'z'}));  // the others' going left the server serving
}

TEST_F(Server, AClientsForceRouteNeverReachesTheDevice) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    Serve();
    uint64_t before = model.snapshot().forceRoutes;  // the device link's own
    uint32_t client = NewClient();                   // starting sends one
    ASSERT_NE(client, 0u);
    ASSERT_EQ(Put(client, aPACKET_ADDR_FORCEROUTE, {0}), aErrNone);
    // No reply is routed for it: the next request's reply is the next one.
    EXPECT_EQ(Echo(client, {'r'}), (Bytes{cmdDEBUG, 'r'}));
    aLink_Destroy(client);  // stopping sends another
    EXPECT_EQ(Echo(owner, {'o'}), (Bytes{cmdDEBUG, 'o'}));
    EXPECT_EQ(model.snapshot().forceRoutes, before);
}

/* A sends what the device answers only after 2.3 s; C asks another
 * question meanwhile, B asks the same one once A's route was dropped. */
TEST_F(Server, AnUnansweredRequestIsDroppedAndItsLateReplyReachesNobody) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    Serve();
    uint32_t a = NewClient(), b = NewClient(), c = NewClient();
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(Echo(a, {'w'}), (Bytes{cmdDEBUG, 'w'}));  // A's connection is made
    ASSERT_EQ(Put(a, kAddress, {cmdDEBUG, kSlow, 'A'}), aErrNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Bytes build = {cmdMODULE, 0xFF};
    ASSERT_EQ(Put(c, kAddress, build), aErrNone);
    // Queued behind A: put once A is given up, answered after A's late echo.
    Bytes answer = Await(c, build, 4000);
    EXPECT_EQ(answer, (Bytes{cmdMODULE, 0xFF, 0, 0, kBuild >> 8, kBuild & 0xFF}));
    EXPECT_EQ(Echo(b, {'b', 'B'}), (Bytes{cmdDEBUG, 'b', 'B'}));
    EXPECT_EQ(Await(a, {cmdDEBUG}, 500), Bytes()) << "the dropped route came back";
    for (uint32_t id : {a, b, c}) {
        uint32_t gone = id;
        aLink_Destroy(gone);
    }
}

/* Packets of a UEI byte run of `count` packets, 24 bytes each but the last. */
std::vector<aPacket*> RunPackets(size_t count) {
    Bytes bytes(count * aUEI_BYTES_CHUNK - 10);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i);
    std::vector<aPacket*> packets;
    for (size_t n = 0; n < count; n++) {
        packets.push_back(
            aUEI_CreateBytesPacket(kAddress, kRunCommand, aUEI_OP_SET | 2, 0, bytes.data(), bytes.size(), n));
    }
    return packets;
}

TEST_F(Server, ByteRunsReachTheDeviceWholeInOrderAndAlone) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    Serve();
    uint32_t writer = NewClient(), other = NewClient();
    ASSERT_TRUE(writer && other);
    for (size_t count : {30u, 200u}) {
        size_t first = recorder.log().size();
        std::atomic<bool> done{false};
        std::thread chatter([&] {
            for (uint8_t i = 0; !done; i++) Echo(other, {'c', i});
        });
        for (aPacket* p : RunPackets(count)) {
            EXPECT_EQ(aLink_PutPacket(writer, p), aErrNone);
            aPacket_Destroy(p);
        }
        const Bytes ack = {kRunCommand, aUEI_OP_ACK | 2, 0};
        EXPECT_EQ(Await(writer, ack, 5000), ack) << count;
        done = true;
        chatter.join();
        auto log = recorder.log();
        size_t at = first;
        while (at < log.size() && log[at].first != kRunCommand) at++;
        ASSERT_LE(at + count, log.size()) << count;
        for (size_t n = 0; n < count; n++) {
            uint8_t more = n + 1 < count ? aUEI_BYTES_CONTINUE : 0;
            EXPECT_EQ(log[at + n], std::make_pair(kRunCommand, static_cast<uint8_t>(more | (n & 0x7F))))
                << count << " packet " << n;
        }
    }
    aLink_Destroy(writer);
    aLink_Destroy(other);
}

uint8_t IsSample(const aPacket* p, void*) { return aUEI_isStreamPacket(p); }

TEST_F(Server, StreamSamplesReachOnlyTheClientsThatEnabledStreaming) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    Serve();
    uint32_t streaming = NewClient(), quiet = NewClient();
    ASSERT_TRUE(streaming && quiet);
    const Bytes enable = {cmdSTREAM, 0x81, 0, 0, 0, 0, 1};
    for (int twice = 0; twice < 2; twice++) {
        ASSERT_EQ(Put(streaming, kAddress, enable), aErrNone);
        ASSERT_EQ(Await(streaming, {cmdSTREAM}).size(), 3u);
    }
    EXPECT_EQ(Echo(quiet, {kStream, 5}), (Bytes{cmdDEBUG, kStream, 5}));
    for (uint16_t v = 0; v < 5; v++) EXPECT_EQ(Await(streaming, StreamSample(v), 2000), StreamSample(v)) << v;
    // Sent once each, however often streaming was enabled.
    EXPECT_EQ(Await(streaming, {cmdSYSTEM, 5}, 500), Bytes());
    EXPECT_EQ(aLink_GetFirst(quiet, IsSample, nullptr), nullptr);
    EXPECT_EQ(aLink_GetFirst(owner, IsSample, nullptr), nullptr);
    aLink_Destroy(streaming);
    aLink_Destroy(quiet);
}

bool Collect(const linkSpec* s, bool* accepted, void* context) {
    static_cast<std::vector<linkSpec>*>(context)->push_back(*s);
    *accepted = true;
    return true;
}

TEST_F(Server, TheProbeFindsServersWhoseDeviceIsKnown) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    Serve();
    // A second server whose device's model nobody told it: it keeps quiet.
    emulator::DeviceIdentity identity = Identity();
    identity.serialNumber = kSerial + 1;
    emulator::DeviceModel otherModel{identity};
    emulator::TcpTransport otherTransport{otherModel};
    std::string error;
    ASSERT_TRUE(otherTransport.start(0, error)) << error;
    uint32_t device =
        aLink_CreateTCPIP(kSerial + 1, emulator::TcpTransport::loopbackAddress(), otherTransport.port());
    aServerRef quiet = aServer_Create(device, 0, true);
    ASSERT_EQ(aServer_Start(quiet), aErrNone);

    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_Enumerate_NebraModules(Collect, &found, htonl(INADDR_LOOPBACK)), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, LINKTYPE_NEBRA_TCPIP);
    EXPECT_EQ(found[0].serialNumber, kSerial);
    EXPECT_EQ(found[0].ipAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(found[0].ipPort, port);
    EXPECT_EQ(found[0].moduleAddress, kAddress);
    EXPECT_EQ(found[0].model, kModel);

    aServer_SetModel(quiet, kModel);
    found.clear();
    EXPECT_EQ(aDiscovery_Enumerate_NebraModules(Collect, &found, 0), 2);
    linkSpec* mine = aDiscovery_FindModule(LINKTYPE_NEBRA, kSerial + 1, 0);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->type, LINKTYPE_NEBRA_TCPIP);
    aLinkSpec_Destroy(&mine);
    aServer_Destroy(&quiet);
    aLink_Destroy(device);
}

TEST_F(Server, AFlushForgetsTheRoutesWaiting) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    std::string error;
    ASSERT_TRUE(transport.start(0, error)) << error;
    uint32_t device = aLink_CreateTCPIP(kSerial, emulator::TcpTransport::loopbackAddress(), transport.port());
    aServerRef server = aServer_Create(device, 0, true);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint16_t serverPort = 0;
    aServer_GetPort(server, &serverPort);
    uint32_t client = aLink_CreateClient(htonl(INADDR_LOOPBACK), serverPort, 0);
    ASSERT_NE(client, 0u);
    EXPECT_EQ(Echo(client, {'1'}), (Bytes{cmdDEBUG, '1'}));
    ASSERT_EQ(Put(client, kAddress, {cmdDEBUG, kHalting, '2'}), aErrNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the request is with the device
    EXPECT_EQ(aServer_FlushFIFO(server), aErrNone);
    EXPECT_EQ(Await(client, {cmdDEBUG}, 1000), Bytes());
    EXPECT_EQ(Echo(client, {'3'}), (Bytes{cmdDEBUG, '3'}));
    aLink_Destroy(client);
    aServer_Destroy(&server);
    EXPECT_EQ(aServer_Destroy(&server), aErrParam);
    aLink_Destroy(device);
}

}  // namespace
