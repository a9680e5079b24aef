/*
 * Tests a fixed-size byte ring of typed records. The cases show that each record costs its length
 * plus 2 bytes, and that it is stored only if that total is strictly less than the ring size. A
 * Put drops the oldest records until the new one fits, and a Get removes the oldest record into
 * the caller's buffer. TakeAll drains the ring for comparison, and the fixture's make recreates
 * the ring at any size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "common/aPacketLog.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Record {
    uint8_t kind;
    Bytes bytes;
};

// Consecutive byte values, so bytes that are misplaced or split at the wrap show up in
// comparisons.
Bytes Counting(size_t length, uint8_t first) {
    Bytes b(length);
    for (size_t i = 0; i < length; i++) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

/* Takes every record left, in order. */
std::vector<Record> TakeAll(aPacketLogRef log) {
    std::vector<Record> all;
    for (;;) {
        // A buffer of aPACKETLOG_MAXRECORD bytes holds any record; length goes in as the capacity
        // and comes back as the record's length.
        Record r{0, Bytes(aPACKETLOG_MAXRECORD)};
        size_t length = r.bytes.size();
        // Any result other than aErrNone, such as aErrNotFound on an empty ring, ends the drain.
        if (aPacketLog_Get(log, &r.kind, &length, r.bytes.data()) != aErrNone) return all;
        r.bytes.resize(length);
        all.push_back(r);
    }
}

class PacketLogRing : public ::testing::Test {
protected:
    void make(size_t size) {
        // The old ring is destroyed first so a test can remake the ring at several sizes; TearDown
        // destroys the last one.
        if (log) aPacketLog_Destroy(log);
        log = aPacketLog_Create(size);
        ASSERT_NE(log, nullptr);
    }
    void TearDown() override { aPacketLog_Destroy(log); }
    aPacketLogRef log = nullptr;
};

TEST_F(PacketLogRing, KeepsTheNewestRecordsThatFit) {
    make(64);
    // Each record costs 32 bytes, and two make 64, which is not below the ring size of 64, so the
    // first is dropped.
    Bytes first = Counting(30, 1), second = Counting(30, 100);
    ASSERT_EQ(aPacketLog_Put(log, aPACKETLOG_SENT, 30, first.data()), aErrNone);
    ASSERT_EQ(aPacketLog_Put(log, aPACKETLOG_RECEIVED, 30, second.data()), aErrNone);
    auto all = TakeAll(log);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, aPACKETLOG_RECEIVED);
    EXPECT_EQ(all[0].bytes, second);
}

TEST_F(PacketLogRing, RecordSizesAtTheLimits) {
    struct Case {
        size_t ring;
        size_t length;
        aErr result;
    };
    // In a 64-byte ring, 62 + 2 = 64 fails and 61 + 2 = 63 fits; in a 3-byte ring only an empty
    // record (2 bytes) fits. Any length from 256 up fails with aErrSize, whatever the ring size.
    const Case cases[] = {
        {64, 62, aErrOverrun},  // with kind and length it fills the ring
        {64, 61, aErrNone},       {4096, 255, aErrNone},
        {4096, 256, aErrSize},  // its length byte could not say so
        {4096, 100000, aErrSize}, {3, 1, aErrOverrun},
        {3, 0, aErrNone},
    };
    for (const Case& c : cases) {
        make(c.ring);
        Bytes bytes = Counting(c.length, 7);
        EXPECT_EQ(aPacketLog_Put(log, aPACKETLOG_TEXT, c.length, bytes.data()), c.result)
            << c.ring << "/" << c.length;
        auto all = TakeAll(log);
        // A failed Put leaves the ring empty.
        ASSERT_EQ(all.size(), c.result == aErrNone ? 1u : 0u) << c.ring << "/" << c.length;
        if (!all.empty()) {
            EXPECT_EQ(all[0].bytes, bytes);
        }
    }
}

TEST_F(PacketLogRing, ASmallBufferLeavesTheRecordForAnotherTry) {
    make(256);
    Bytes bytes = Counting(30, 9);
    ASSERT_EQ(aPacketLog_Put(log, aPACKETLOG_SENT, 30, bytes.data()), aErrNone);
    uint8_t kind = 0;
    uint8_t buffer[30];
    size_t length = 10;
    // A 10-byte capacity gives aErrOverrun, reports the needed 30 and the kind, and keeps the
    // record for the retry.
    EXPECT_EQ(aPacketLog_Get(log, &kind, &length, buffer), aErrOverrun);
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(kind, aPACKETLOG_SENT);
    length = 30;
    ASSERT_EQ(aPacketLog_Get(log, &kind, &length, buffer), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + 30), bytes);
    EXPECT_EQ(aPacketLog_Get(log, &kind, &length, buffer), aErrNotFound);
}

TEST_F(PacketLogRing, RecordsWrapAroundTheEndIntact) {
    // A fixed seed makes every run take the same path.
    std::mt19937 random(3);
    for (size_t size : {37u, 64u, 300u}) {
        make(size);
        std::deque<Record> kept;
        size_t used = 0;
        for (int i = 0; i < 2000; i++) {
            // About one step in four drains the ring and compares it with the model in kept.
            if (random() % 4 == 0) {
                auto taken = TakeAll(log);
                ASSERT_EQ(taken.size(), kept.size());
                for (size_t k = 0; k < taken.size(); k++) ASSERT_EQ(taken[k].bytes, kept[k].bytes);
                kept.clear();
                used = 0;
                continue;
            }
            // Lengths run from 0 to min(size - 3, aPACKETLOG_MAXRECORD), so every record fits an
            // empty ring; with a size of 37, for example, the largest record costs 36 bytes.
            size_t length = random() % std::min<size_t>(size - 2, aPACKETLOG_MAXRECORD + 1);
            Record r{static_cast<uint8_t>(1 + random() % 3), Counting(length, static_cast<uint8_t>(i))};
            ASSERT_EQ(aPacketLog_Put(log, r.kind, length, r.bytes.data()), aErrNone);
            // The model drops the oldest records until the new record's length + 2 is strictly
            // less than the free space, as the ring does.
            while (size - used <= length + 2) {
                used -= kept.front().bytes.size() + 2;
                kept.pop_front();
            }
            kept.push_back(r);
            used += length + 2;
        }
    }
}

TEST(PacketLog, InvalidArgumentsAndEnabledFlag) {
    // A zero size is refused. Null handles give aErrParam, Destroy included. A new ring starts
    // disabled, and a nonzero length with null data is refused.
    EXPECT_EQ(aPacketLog_Create(0), nullptr);
    aPacketLogRef none = nullptr;
    uint8_t kind;
    size_t length = 0;
    EXPECT_EQ(aPacketLog_Put(none, 1, 0, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Get(none, &kind, &length, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Destroy(none), aErrParam);
    aPacketLogRef log = aPacketLog_Create(16);
    EXPECT_FALSE(aPacketLog_IsEnabled(log));
    EXPECT_EQ(aPacketLog_SetEnabled(log, true), aErrNone);
    EXPECT_TRUE(aPacketLog_IsEnabled(log));
    EXPECT_EQ(aPacketLog_Put(log, 1, 3, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Destroy(log), aErrNone);
    EXPECT_EQ(log, nullptr);
}

}  // namespace
