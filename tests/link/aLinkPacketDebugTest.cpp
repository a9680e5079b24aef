/*
 * Tests the per-link packet log: a ring that is sized before it is enabled, that records each
 * received and sent packet under a kind byte, that takes user text records, and that is drained
 * one record at a time. ReadAll reads until aLink_PacketDebug_Read returns anything but aErrNone,
 * so an empty log and an error both end the list. Each read also removes records, which later
 * ReadAll calls and the polling loop near the end depend on. Most tests drive the ScriptedLink
 * fixture. One builds a stopped link over a stream whose write callback reads the log, and one
 * checks request and reply order against an emulated TCP device.
 */
#include <gtest/gtest.h>

#include "common/aLinkPacketDebug.h"
#include "common/aLinkPrivate.h"
#include "tests/link/LinkTestSupport.h"
#include "tests/support/Wait.h"
#include "tools/emulator/TcpTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A log record as read back: the kind byte and the packet or text bytes. Equality lets gtest
// compare whole vectors of them, and PrintTo shows kind and hex bytes in failure messages.
struct Record {
    uint8_t kind;
    Bytes bytes;
    bool operator==(const Record& o) const { return kind == o.kind && bytes == o.bytes; }
};

void PrintTo(const Record& r, std::ostream* out) {
    *out << "kind " << int(r.kind) << ":";
    for (uint8_t b : r.bytes) *out << " " << std::hex << int(b);
}

std::vector<Record> ReadAll(uint32_t id) {
    std::vector<Record> all;
    for (;;) {
        // The buffer holds the largest record. length goes in as its capacity and comes back as
        // the record's length.
        Record r{0, Bytes(aPACKETLOG_MAXRECORD)};
        size_t length = r.bytes.size();
        // Any failure, aErrNotReady on a link with no log included, ends the list, so ReadAll
        // simply returns what it has gathered.
        if (aLink_PacketDebug_Read(id, &r.kind, &length, r.bytes.data()) != aErrNone) return all;
        r.bytes.resize(length);
        all.push_back(r);
    }
}

class PacketDebug : public linktest::ScriptedLink {};

TEST_F(PacketDebug, NoLogYetOrNoLink) {
    uint8_t kind;
    size_t length = 0;
    const uint8_t text[] = "x";
    // Before Enable, calls on a real link report aErrNotReady. An id that no link has reports
    // aErrParam.
    EXPECT_EQ(aLink_PacketDebug_Read(id, &kind, &length, nullptr), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, 1, text), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNotReady);
    const uint32_t unknown = 0x7FFFFFF0;
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(unknown, 64), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Enable(unknown), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Disable(unknown), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Read(unknown, &kind, &length, nullptr), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Write(unknown, aPACKETLOG_TEXT, 1, text), aErrParam);
}

TEST_F(PacketDebug, SizeIsSetBeforeTheLogExistsAndNotAfter) {
    // The size is checked against aPACKETLOG_MAX_SIZE. It may only be set before Enable; once the
    // ring exists the call gives aErrBusy.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, aPACKETLOG_MAX_SIZE + 1), aErrParam);
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(id, 64), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 128), aErrBusy);
    Bytes bytes(62, 0x33);
    // A record takes its length plus two bytes: 61 + 2 = 63 fits the 64-byte ring, but 62 + 2 = 64
    // does not, so a record must leave at least one byte free.
    EXPECT_EQ(aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, 62, bytes.data()), aErrOverrun);  // a 64-byte ring
    EXPECT_EQ(aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, 61, bytes.data()), aErrNone);
    Bytes tooLong(256, 'a');
    // An over-long record fails as aErrSize, not aErrOverrun, so the per-record limit is checked
    // apart from the space left in the ring.
    EXPECT_EQ(aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, tooLong.size(), tooLong.data()), aErrSize);
}

TEST_F(PacketDebug, NegativeSizeMeansTheDefault) {
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(id, -5), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    Bytes record(255, 'b');
    // 255 records of 257 bytes fill all but one byte of the default 64 KiB ring.
    for (int i = 0; i < 254; i++) ASSERT_EQ(aLink_PacketDebug_Write(id, 3, 255, record.data()), aErrNone);
    // Every record written comes back, so none was dropped to make room.
    EXPECT_EQ(ReadAll(id).size(), 254u);
}

TEST_F(PacketDebug, RecordsEveryPacketBothWaysWhileEnabled) {
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    feed({0x02, 0x01, 0x17});
    feed({0x08, 0x02, 0x00, 0x00});  // a heartbeat: recorded, then answered
    send({0x02, 0x02, 0x17, 0x05});
    flushOutput();
    const std::vector<Record> expected = {
        {aPACKETLOG_RECEIVED, {0x02, 0x01, 0x17}},
        {aPACKETLOG_RECEIVED, {0x08, 0x02, 0x00, 0x00}},
        {aPACKETLOG_SENT, {0x08, 0x02, 0x00, 0x02}},
        {aPACKETLOG_SENT, {0x02, 0x02, 0x17, 0x05}},
    };
    EXPECT_EQ(ReadAll(id), expected);

    // After Disable, packets in both directions go unlogged while Write still adds text. The
    // earlier ReadAll emptied the log, so only the text is left.
    ASSERT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
    feed({0x02, 0x01, 0x18});
    send({0x02, 0x01, 0x18});
    flushOutput();
    const uint8_t text[] = {'H', 'i'};
    EXPECT_EQ(aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, 2, text), aErrNone);
    // The text record keeps the kind it was written with.
    EXPECT_EQ(ReadAll(id), (std::vector<Record>{{aPACKETLOG_TEXT, {'H', 'i'}}}));
}

TEST_F(PacketDebug, DisablingKeepsWhatWasRecorded) {
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    feed({0x02, 0x01, 0x17});
    ASSERT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
    EXPECT_EQ(ReadAll(id), (std::vector<Record>{{aPACKETLOG_RECEIVED, {0x02, 0x01, 0x17}}}));
}

TEST_F(PacketDebug, PooledBatchesRecordEveryPacket) {
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    for (uint8_t i = 0; i < 5; i++) send({0x02, 0x02, 0x17, i});
    size_t writes = script.written().size();
    flushOutput();
    EXPECT_EQ(script.written().size(), writes + 1);  // one write for the batch
    auto all = ReadAll(id);
    ASSERT_EQ(all.size(), 5u);
    // Records are made per packet, not per write, so one batched write still leaves five records
    // in order.
    for (uint8_t i = 0; i < 5; i++) EXPECT_EQ(all[i], (Record{aPACKETLOG_SENT, {0x02, 0x02, 0x17, i}}));
}

/* A stream whose write looks at the log: a packet is recorded before it goes out. */
struct LogWatcher {
    // Filled in after the link exists, since the write callback needs the id and the link is
    // created over a stream that points at this watcher.
    uint32_t id = 0;
    std::vector<Record> seenAtWrite;
};

TEST(PacketDebugOrder, APacketIsRecordedBeforeItIsWritten) {
    LogWatcher watcher;
    // Reads never deliver data, so only output happens.
    auto get = [](uint8_t*, void*) -> aErr { return aErrNotReady; };
    auto write = [](const uint8_t*, size_t, void* ref) -> aErr {
        auto* w = static_cast<LogWatcher*>(ref);
        auto seen = ReadAll(w->id);
        w->seenAtWrite.insert(w->seenAtWrite.end(), seen.begin(), seen.end());
        return aErrNone;
    };
    // A stopped link runs no threads; the test drives output itself with _aLink_OutputStep.
    watcher.id = _aLink_CreateStopped(aStream_Create(get, nullptr, write, nullptr, &watcher));
    ASSERT_NE(watcher.id, 0u);
    ASSERT_EQ(aLink_PacketDebug_Enable(watcher.id), aErrNone);
    const uint8_t data[] = {0x17};
    // Address 2 with one data byte 0x17 is logged as {02 01 17}: address, length, data.
    aPacket* p = aPacket_CreateWithData(2, 1, data);
    aLink_PutPacket(watcher.id, p);
    aPacket_Destroy(p);
    // Steps until the link reports no more output work.
    while (_aLink_OutputStep(_aLink_Record(watcher.id), 0)) {
    }
    // The record was already in the log while write ran, so logging comes before the bytes go out.
    EXPECT_EQ(watcher.seenAtWrite, (std::vector<Record>{{aPACKETLOG_SENT, {0x02, 0x01, 0x17}}}));
    aLink_Destroy(watcher.id);
}

TEST(PacketDebugRunning, ARunningLinkRecordsRequestsBeforeTheirReplies) {
    emulator::DeviceIdentity identity;
    identity.serialNumber = 0x106A0001;
    identity.heartbeatMs = 0;
    emulator::DeviceModel model(identity);
    emulator::TcpTransport transport(model);
    std::string error;
    ASSERT_TRUE(transport.start(0, error)) << error;
    // The transport was started on port 0 and its port is read back here.
    uint32_t id = aLink_CreateTCPIP(identity.serialNumber, linktest::Loopback(), transport.port());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    std::vector<Record> all;
    // Each request waits for its reply before the next goes out, so the log must alternate request
    // and reply 50 times.
    for (uint8_t i = 0; i < 50; i++) {
        const uint8_t data[] = {cmdDEBUG, i};
        aPacket* p = aPacket_CreateWithData(identity.moduleAddress, 2, data);
        aLink_PutPacket(id, p);
        aPacket_Destroy(p);
        aPacket* reply = aLink_AwaitPacket(id, 2000);
        ASSERT_NE(reply, nullptr);
        aPacket_Destroy(reply);
    }
    // The link's own packets (route on) come and go as they like: only the echoes count.
    ASSERT_TRUE(qctest::WaitFor([&] {
        // Only 4-byte records carrying cmdDEBUG at data index 2 are kept. Since ReadAll drains,
        // all gathers across the polls until 50 pairs are in.
        for (const Record& r : ReadAll(id))
            if (r.bytes.size() == 4 && r.bytes[2] == cmdDEBUG) all.push_back(r);
        return all.size() >= 100;
    }));
    for (uint8_t i = 0; i < 50; i++) {
        Record request{aPACKETLOG_SENT, {identity.moduleAddress, 2, cmdDEBUG, i}};
        // The device echoes the packet unchanged, so the reply's bytes equal the request's.
        Record reply{aPACKETLOG_RECEIVED, request.bytes};
        EXPECT_EQ(all[2 * i], request);
        EXPECT_EQ(all[2 * i + 1], reply);
    }
    aLink_Destroy(id);
}

}  // namespace
