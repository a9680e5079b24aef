/*
 * Runs links over a pseudo-terminal against an emulated serial device, using the emulator's
 * counters and snapshots to see what reached the device. Each test takes a fresh serial number
 * from a static counter, since links for the same serial number and port are shared and a link
 * left over from an earlier test would otherwise be reused. echo sends cmdDEBUG followed by the
 * given bytes and waits for a packet whose data matches exactly. The tests cover creation without
 * a handshake, heartbeat answers, damaged frames and noise, baud-rate checks, and one shared link
 * per port.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/aLink.h"
#include "tests/support/SerialFrames.h"
#include "tests/support/Wait.h"
#include "tools/emulator/SerialTransport.h"

namespace {

using qctest::SerialFrame;

using emulator::DeviceIdentity;
using emulator::DeviceModel;
using emulator::SerialTransport;
using qctest::WaitFor;
using Bytes = std::vector<uint8_t>;

/* An emulated device on a pseudo-terminal. */
class SerialDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter lives across tests, so each test gets a number that no earlier link has
        // used.
        static uint32_t serial = 0x5E000000;
        identity.serialNumber = ++serial;
        identity.heartbeatMs = 0;
        model = std::make_unique<DeviceModel>(identity);
        transport = std::make_unique<SerialTransport>(*model);
        std::string error;
        ASSERT_TRUE(transport->start(error)) << error;
    }
    void TearDown() override {
        // id is 0 when the test already destroyed its link or creation failed.
        if (id) aLink_Destroy(id);
        transport->stop();
    }

    uint32_t connect(uint32_t baud = 115200) {
        return aLink_CreateSerial(identity.serialNumber, transport->path().c_str(), baud);
    }

    /* Sends the echo command with the bytes and waits for it to come back. */
    bool echo(const Bytes& bytes, uint32_t waitMs = 2000) {
        // The command byte comes first; an empty bytes list gives a one-byte packet.
        Bytes data(bytes.size() + 1, cmdDEBUG);
        std::copy(bytes.begin(), bytes.end(), data.begin() + 1);
        aPacket* p =
            aPacket_CreateWithData(identity.moduleAddress, static_cast<uint8_t>(data.size()), data.data());
        aErr err = aLink_PutPacket(id, p);
        aPacket_Destroy(p);
        if (err != aErrNone) return false;
        // The predicate matches on length and every data byte, so unrelated packets from the link
        // or device are not taken as the reply.
        auto same = [](const aPacket* r, void* ref) -> uint8_t {
            auto* want = static_cast<Bytes*>(ref);
            return r->length == want->size() && std::equal(want->begin(), want->end(), r->data);
        };
        // The reply is nullptr once waitMs passes with no match.
        aPacket* reply = aLink_AwaitFirst(id, same, &data, waitMs);
        bool answered = reply != nullptr;
        aPacket_Destroy(reply);
        return answered;
    }

    DeviceIdentity identity;
    std::unique_ptr<DeviceModel> model;
    std::unique_ptr<SerialTransport> transport;
    uint32_t id = 0;
};

TEST_F(SerialDevice, LinkRunsAtOnceAndCarriesPacketsOfEveryLength) {
    id = connect();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    EXPECT_EQ(model->snapshot().syncRequests, 0u);  // no handshake at creation
    EXPECT_TRUE(WaitFor([&] { return model->snapshot().lastForceRoute == 1; }));
    EXPECT_TRUE(echo({}));
    // aPACKET_MAXDATA - 1 bytes plus the command byte fill a packet's data completely.
    Bytes full(aPACKET_MAXDATA - 1);
    for (size_t i = 0; i < full.size(); i++) full[i] = static_cast<uint8_t>(i * 17);  // zeros among them
    EXPECT_TRUE(echo(full));
    // The transport flagged no frame as bad, so the longest packet was framed correctly.
    EXPECT_EQ(transport->counters().badFrames, 0u);
}

TEST_F(SerialDevice, HeartbeatsAreAnsweredAndAForcedHandshakeCompletes) {
    model->setHeartbeatMs(20);
    id = connect();
    ASSERT_NE(id, 0u);
    // With heartbeats every 20 ms, three answers show the link answering them on its own.
    EXPECT_TRUE(WaitFor([&] { return model->snapshot().heartbeatAnswers >= 3; }));
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    // A forced handshake sends at least six sync requests before it completes.
    EXPECT_GE(model->snapshot().syncRequests, 6u);
    EXPECT_TRUE(echo({1, 2, 3}));
}

TEST_F(SerialDevice, DamagedFramesCostTheirPacketsAndTheLinkRunsOn) {
    id = connect();
    ASSERT_NE(id, 0u);
    // One frame is damaged, so this echo is lost and the short 300 ms wait runs out. The link
    // still reports running and the next echo goes through.
    transport->corruptFrames(1);
    EXPECT_FALSE(echo({0x11}, 300));
    EXPECT_EQ(transport->counters().framesCorrupted, 1u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    EXPECT_TRUE(echo({0x12}));

    transport->sendRaw(Bytes(100, 0x55));  // noise, then a lost delimiter's worth of it
    // The lone delimiter closes the noise as a frame of its own, which is dropped, and the next
    // frame decodes cleanly.
    transport->sendRaw({0x00});
    EXPECT_TRUE(echo({0x13}));
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
}

TEST_F(SerialDevice, AnOddAddressRestartsTheHandshakeWhichCompletesOverFrames) {
    id = connect();
    ASSERT_NE(id, 0u);
    // A frame whose packet starts with an odd address puts the link back into the handshake. The
    // device answers at least six sync requests in frames and the link returns to running.
    transport->sendRaw(SerialFrame({0x05, 0x00}));
    EXPECT_TRUE(WaitFor([&] { return model->snapshot().syncRequests >= 6; }));
    EXPECT_TRUE(WaitFor([&] { return aLink_GetStatus(id) == aLINK_RUNNING; }));
    EXPECT_TRUE(echo({0x21}));
}

TEST_F(SerialDevice, BaudRatesOutsideTheTableLeaveNoEntry) {
    // Unsupported baud rates and a null path return 0 and make no table entry, as the later
    // successful connect shows.
    for (uint32_t baud : {1200u, 0u, 115201u, 460800u}) EXPECT_EQ(connect(baud), 0u) << baud;
    EXPECT_EQ(aLink_CreateSerial(identity.serialNumber, nullptr, 115200), 0u);
    id = connect(115200);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(echo({}));
    uint32_t again = id;
    ASSERT_EQ(aLink_Destroy(again), aErrNone);  // the only use: the link is gone
    // The stale id now reports no stream.
    EXPECT_EQ(aLink_GetStatus(id), aLINK_NOSTREAM);
    // Cleared by hand because the destroy went through the copy, so TearDown does not destroy the
    // link again.
    id = 0;
}

TEST_F(SerialDevice, OneLinkPerPortSharedUnderItsSerialNumberAndNeverReset) {
    id = connect();
    ASSERT_NE(id, 0u);
    uint32_t second = connect(9600);
    // The same port and serial number share one link even with a different baud rate.
    EXPECT_EQ(second, id);
    // A different serial number on a port that already has a link is refused.
    EXPECT_EQ(aLink_CreateSerial(identity.serialNumber + 1, transport->path().c_str(), 115200), 0u);
    // A serial link cannot be reset.
    EXPECT_EQ(aLink_Reset(id), aErrParam);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    // Dropping one use leaves the link running for the other.
    ASSERT_EQ(aLink_Destroy(second), aErrNone);
    EXPECT_TRUE(echo({0x31}));
}

TEST_F(SerialDevice, DevicesOnOtherPortsGetLinksOfTheirOwnWhateverTheirNumbers) {
    // Serial number 0: not known, as for a port no discovery has seen.
    id = aLink_CreateSerial(0, transport->path().c_str(), 115200);
    ASSERT_NE(id, 0u);
    DeviceIdentity otherIdentity = identity;
    otherIdentity.moduleAddress = 6;
    DeviceModel otherModel(otherIdentity);
    SerialTransport other(otherModel);
    std::string error;
    ASSERT_TRUE(other.start(error)) << error;
    // Links are keyed by port here, so two ports with serial number 0 still get separate links.
    uint32_t otherId = aLink_CreateSerial(0, other.path().c_str(), 115200);
    ASSERT_NE(otherId, 0u);
    EXPECT_NE(otherId, id);
    // Asking again for the same port gives the same link and adds a use.
    uint32_t shared = aLink_CreateSerial(0, other.path().c_str(), 115200);
    EXPECT_EQ(shared, otherId);
    aLink_Destroy(shared);
    EXPECT_TRUE(echo({0x41}));
    EXPECT_EQ(aLink_GetStatus(otherId), aLINK_RUNNING);  // one use left
    aLink_Destroy(otherId);
    other.stop();
}

TEST(SerialLink, MissingPortFailsWithoutAnEntry) {
    // A path that cannot be opened returns 0.
    uint32_t id = aLink_CreateSerial(0x5EFF0000, "/dev/quillcore-no-such-port", 115200);
    EXPECT_EQ(id, 0u);
}

}  // namespace
