/*
 * The client stream against a plain ROUTER socket of the test standing in
 * for a server: frames read as one byte sequence, an empty frame skipped,
 * one frame per packet of a write, reads that time out or are interrupted
 * when no server is there, CZMQ leaving the program's SIGINT alone; and
 * client links in the link table: a reference shares, none makes a new one.
 * No multicast: nothing here needs a namespace.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aStream_ZeroMQClient.h"
#include "common/aZeroMQ.h"
#include "tests/support/Wait.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

/* A ROUTER on 127.0.0.1 and a client stream connected to it. */
class ClientStream : public ::testing::Test {
protected:
    void SetUp() override {
        aZeroMQ_Init();
        router = zsock_new(ZMQ_ROUTER);
        ASSERT_NE(router, nullptr);
        int port = zsock_bind(router, "tcp://127.0.0.1:*");
        ASSERT_GT(port, 0);
        ASSERT_EQ(aStream_CreateClient(kLoopback, static_cast<uint16_t>(port), &stream), aErrNone);
        // The client speaks first: the ROUTER learns its identity.
        const uint8_t hello[2] = {4, 0};
        ASSERT_EQ(aStream_Write(stream, hello, sizeof(hello)), aErrNone);
        ASSERT_EQ(Receive(), Bytes(hello, hello + 2));
    }
    void TearDown() override {
        if (stream) aStream_Destroy(stream);
        zsock_destroy(&router);
    }

    /* The next message's packet frame; the identity is kept for replies. */
    Bytes Receive() {
        zsock_set_rcvtimeo(router, 2000);
        zmsg_t* msg = zmsg_recv(router);
        if (!msg || zmsg_size(msg) != 2) {
            zmsg_destroy(&msg);
            return {};
        }
        zframe_destroy(&identity);
        identity = zmsg_pop(msg);
        zframe_t* body = zmsg_pop(msg);
        Bytes bytes(zframe_data(body), zframe_data(body) + zframe_size(body));
        zframe_destroy(&body);
        zmsg_destroy(&msg);
        return bytes;
    }
    void Send(const Bytes& bytes) {
        zframe_send(&identity, router, ZFRAME_MORE | ZFRAME_REUSE);
        zsock_send(router, "b", bytes.data(), bytes.size());
    }
    Bytes Read(size_t count) {
        Bytes bytes(count);
        return aStream_Read(stream, bytes.data(), count) == aErrNone ? bytes : Bytes();
    }

    zsock_t* router = nullptr;
    zframe_t* identity = nullptr;
    aStreamRef stream = nullptr;
};

TEST_F(ClientStream, FramesAreReadAsOneByteSequenceAndEmptyOnesSkipped) {
    Send({2, 3, 1, 2, 3});
    Send({});
    Send({2, 5, 1, 2, 3, 4, 5});
    EXPECT_EQ(Read(12), (Bytes{2, 3, 1, 2, 3, 2, 5, 1, 2, 3, 4, 5}));
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    Send({});
    Send({6, 0});
    EXPECT_EQ(Read(2), (Bytes{6, 0}));
    zframe_destroy(&identity);
}

TEST_F(ClientStream, EachPacketOfAWriteIsAFrameOfItsOwn) {
    const Bytes pooled = {4, 2, 0x49, 0xFF, 4, 0, 6, 3, 0x17, 1, 2};
    EXPECT_EQ(aStream_Write(stream, pooled.data(), pooled.size()), aErrNone);
    EXPECT_EQ(Receive(), (Bytes{4, 2, 0x49, 0xFF}));
    EXPECT_EQ(Receive(), (Bytes{4, 0}));
    EXPECT_EQ(Receive(), (Bytes{6, 3, 0x17, 1, 2}));
    // A packet cut short is not sent as one.
    const Bytes cut = {4, 1, 9, 6, 5, 1};
    EXPECT_EQ(aStream_Write(stream, cut.data(), cut.size()), aErrPacket);
    EXPECT_EQ(Receive(), (Bytes{4, 1, 9}));
    zsock_set_rcvtimeo(router, 200);
    EXPECT_EQ(zmsg_recv(router), nullptr);
    zframe_destroy(&identity);
}

TEST(ClientStreamAlone, WithoutAServerReadsTimeOutOrAreInterrupted) {
    // Nobody listens on the port: the stream is made all the same.
    zsock_t* holder = zsock_new(ZMQ_ROUTER);
    int port = zsock_bind(holder, "tcp://127.0.0.1:*");
    zsock_destroy(&holder);
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, static_cast<uint16_t>(port), &stream), aErrNone);
    uint8_t byte = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(aCLIENT_READ_WAIT_MS - 50));
    std::thread reader([&] { EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_Interrupt(stream), aErrNone);
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(aCLIENT_READ_WAIT_MS / 2));
    const uint8_t packet[2] = {4, 0};
    EXPECT_EQ(aStream_Write(stream, packet, sizeof(packet)), aErrNone);  // queued for a server to come
    EXPECT_EQ(aStream_Destroy(stream), aErrNone);                        // the broker thread ends first
    EXPECT_EQ(aStream_CreateClient(kLoopback, 1, nullptr), aErrParam);
}

void Mark(int) {}

TEST(ClientStreamAlone, CZMQLeavesTheProgramsInterruptHandlerAlone) {
    struct sigaction mine {
    }, before{}, after{};
    mine.sa_handler = Mark;
    ASSERT_EQ(sigaction(SIGINT, &mine, &before), 0);
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, 1, &stream), aErrNone);
    aStream_Destroy(stream);
    ASSERT_EQ(sigaction(SIGINT, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, Mark);
}

TEST(ClientLinks, AReferenceSharesALinkAndNoneMakesANewOne) {
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    int port = zsock_bind(router, "tcp://127.0.0.1:*");
    uint32_t first = aLink_CreateClient(kLoopback, static_cast<uint16_t>(port), 0);
    uint32_t second = aLink_CreateClient(kLoopback, static_cast<uint16_t>(port), 0);
    ASSERT_NE(first, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(aLink_GetStatus(first), aLINK_RUNNING);
    EXPECT_EQ(aLink_CreateClient(kLoopback, static_cast<uint16_t>(port), first), first);
    EXPECT_EQ(aLink_CreateClient(kLoopback, static_cast<uint16_t>(port), 9999), 0u);
    uint32_t keep = first;
    aLink_Destroy(first);
    EXPECT_EQ(aLink_GetStatus(keep), aLINK_RUNNING);  // the reference's use is still held
    aLink_Destroy(keep);
    EXPECT_EQ(aLink_GetStatus(keep), aLINK_NOSTREAM);
    // A client link is reset like any other: a new stream to the same server.
    EXPECT_EQ(aLink_Reset(second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(second), aLINK_RUNNING);
    aLink_Destroy(second);
    zsock_destroy(&router);
}

}  // namespace
