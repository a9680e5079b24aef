/*
 * The single-producer, single-consumer ring: one slot always empty, order
 * kept across the wrap, and nothing lost or torn between two threads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "api/LocklessQueue.h"

namespace {

using Tarnwell::LocklessQueue_SPSC;

// A ring of 5 slots takes only 4 items: the fifth push at 23 is refused even though one slot is
// still unused, and size() reports 4.
TEST(LocklessQueue, HoldsOneLessThanItsSlotsInOrderAcrossTheWrap) {
    LocklessQueue_SPSC<int> queue(5);
    int out = 0;
    EXPECT_FALSE(queue.pop(out));
    for (int round = 0; round < 3; round++) {  // the indices wrap twice
        // Values are round * 10 + i, so each round's items differ from the last and a pop at 27
        // that returned a stale slot would fail.
        for (int i = 0; i < 4; i++) EXPECT_TRUE(queue.push(round * 10 + i)) << round << i;
        EXPECT_FALSE(queue.push(99));
        EXPECT_EQ(queue.size(), 4);
        for (int i = 0; i < 4; i++) {
            ASSERT_TRUE(queue.pop(out));
            EXPECT_EQ(out, round * 10 + i);
        }
        EXPECT_FALSE(queue.pop(out));
    }
    LocklessQueue_SPSC<int> tiny(0);  // taken as two slots: one item
    EXPECT_TRUE(tiny.push(1));
    EXPECT_FALSE(tiny.push(2));
}

// std::unique_ptr cannot be copied, so this only compiles and passes if push takes the item by
// move and pop moves it into out.
TEST(LocklessQueue, MovesOwningItemsOut) {
    LocklessQueue_SPSC<std::unique_ptr<int>> queue(3);
    ASSERT_TRUE(queue.push(std::make_unique<int>(7)));
    std::unique_ptr<int> out;
    ASSERT_TRUE(queue.pop(out));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 7);
    auto refused = std::make_unique<int>(8);
    ASSERT_TRUE(queue.push(std::move(refused)));
    // Three slots hold two items (8 and 9), so the push of 10 below finds the queue full.
    ASSERT_TRUE(queue.push(std::make_unique<int>(9)));
    auto kept = std::make_unique<int>(10);
    EXPECT_FALSE(queue.push(std::move(kept)));
    EXPECT_TRUE(kept);  // a full queue leaves the item with the caller
}

// One thread only pushes and this thread only pops, as a single-producer, single-consumer queue
// needs; 500 slots against 200000 items make both sides meet a full or empty queue many times.
TEST(LocklessQueue, TwoThreadsPassEveryItemOnceInOrder) {
    struct Item {
        uint64_t n, check;
    };
    LocklessQueue_SPSC<Item> queue(500);
    constexpr uint64_t kItems = 200000;
    std::thread producer([&] {
        for (uint64_t n = 0; n < kItems;) {
            // check is the bitwise complement of n, so an item read while half written would have
            // fields that do not match.
            if (queue.push(Item{n, ~n})) {
                n++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint64_t expected = 0;
    bool whole = true;
    while (expected < kItems) {
        Item item;
        if (!queue.pop(item)) {
            std::this_thread::yield();
            continue;
        }
        // The result is gathered into one flag so that a broken run reports one failure rather
        // than up to 200000.
        whole = whole && item.n == expected && item.check == ~expected;
        expected++;
    }
    producer.join();
    EXPECT_TRUE(whole);
}

}  // namespace
