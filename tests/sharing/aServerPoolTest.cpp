/*
 * The server's byte-run pools: a run is held until its last packet and
 * handed out whole, also past 128 packets (the sequence wraps) and past
 * the time-to-live (its own packets keep it alive); other packets of the
 * client and other clients' runs pass by; a packet out of sequence is
 * dropped; a new run replaces one that never finished; a run nobody
 * continues ages out.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/aServerPool.h"
#include "common/aUEI.h"

namespace {

constexpr uint8_t kCommand = 0x30, kSet = aUEI_OP_SET | 2;

aPacket RunPacket(size_t count, size_t n, uint8_t index = 0) {
    std::vector<uint8_t> bytes(count * aUEI_BYTES_CHUNK, 7);
    aPacket* p = aUEI_CreateBytesPacket(4, kCommand, kSet, index, bytes.data(), bytes.size(), n);
    aPacket copy = *p;
    aPacket_Destroy(p);
    return copy;
}

aPacket Plain(uint8_t command, uint8_t length = 3) {
    aPacket p{aPACKET_CHECK, 0, 4, length, {command, aUEI_OP_GET | 1, 0x20}};
    return p;
}

/* Offers the run's packets n = from..to-1; the results but the last must be Held. */
aPoolResult Feed(std::list<aServerPool>& pools, const std::string& client, size_t count, size_t from,
                 size_t to, std::vector<aPacket>* run = nullptr) {
    aPoolResult last = aPoolResult::Passed;
    for (size_t n = from; n < to; n++) {
        last = _aServerPool_Offer(pools, client, RunPacket(count, n), run);
        if (n + 1 < to && last != aPoolResult::Held) return last;
    }
    return last;
}

TEST(ServerPool, RunsOfAnyLengthAreHandedOutWholeAndInOrder) {
    for (size_t count : {2u, 30u, 128u, 129u, 200u, 2500u}) {
        std::list<aServerPool> pools;
        std::vector<aPacket> run;
        EXPECT_EQ(Feed(pools, "a", count, 0, count, &run), aPoolResult::Complete) << count;
        ASSERT_EQ(run.size(), count);
        for (size_t n = 0; n < count; n++) EXPECT_EQ(aUEI_getBytesSequence(&run[n]), n & 0x7F) << count;
        EXPECT_TRUE(pools.empty());
    }
}

TEST(ServerPool, OtherPacketsAndOtherClientsPassBy) {
    std::list<aServerPool> pools;
    EXPECT_EQ(Feed(pools, "a", 10, 0, 5), aPoolResult::Held);
    EXPECT_EQ(Feed(pools, "b", 10, 0, 3), aPoolResult::Held);
    EXPECT_EQ(_aServerPool_Offer(pools, "a", Plain(kCommand), nullptr), aPoolResult::Passed);
    EXPECT_EQ(_aServerPool_Offer(pools, "a", Plain(cmdSYSTEM), nullptr), aPoolResult::Passed);
    EXPECT_EQ(_aServerPool_Offer(pools, "a", Plain(cmdMODULE), nullptr), aPoolResult::Passed);  // no UEI
    // A single-packet run, and a run packet that starts none, are requests of their own.
    EXPECT_EQ(_aServerPool_Offer(pools, "a", RunPacket(1, 0, 3), nullptr), aPoolResult::Passed);
    std::vector<aPacket> run;
    EXPECT_EQ(Feed(pools, "a", 10, 5, 10, &run), aPoolResult::Complete);
    EXPECT_EQ(run.size(), 10u);
    EXPECT_EQ(Feed(pools, "b", 10, 3, 10, &run), aPoolResult::Complete);
    EXPECT_EQ(run.size(), 10u);
}

TEST(ServerPool, OutOfSequenceIsDroppedAndANewRunReplacesAnUnfinishedOne) {
    std::list<aServerPool> pools;
    EXPECT_EQ(Feed(pools, "a", 10, 0, 4), aPoolResult::Held);
    EXPECT_EQ(_aServerPool_Offer(pools, "a", RunPacket(10, 6), nullptr), aPoolResult::Dropped);
    EXPECT_EQ(_aServerPool_Offer(pools, "a", RunPacket(10, 4), nullptr), aPoolResult::Held);
    // The client gave up and sends the run again from its start.
    std::vector<aPacket> run;
    EXPECT_EQ(Feed(pools, "a", 10, 0, 10, &run), aPoolResult::Complete);
    EXPECT_EQ(run.size(), 10u);
    EXPECT_TRUE(pools.empty());
}

TEST(ServerPool, ARunNobodyContinuesAgesOut) {
    std::list<aServerPool> pools;
    EXPECT_EQ(Feed(pools, "a", 10, 0, 3), aPoolResult::Held);
    for (int i = 0; i < aSERVER_POOL_TTL; i++) _aServerPool_Offer(pools, "b", Plain(cmdSYSTEM), nullptr);
    EXPECT_EQ(pools.size(), 1u);
    _aServerPool_Offer(pools, "b", Plain(cmdSYSTEM), nullptr);
    EXPECT_TRUE(pools.empty());
    EXPECT_EQ(_aServerPool_Offer(pools, "a", RunPacket(10, 3), nullptr), aPoolResult::Passed);
}

}  // namespace
