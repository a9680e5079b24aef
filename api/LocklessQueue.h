/*
 * LocklessQueue.h - a fixed ring for one producer thread and one consumer
 * thread, without a lock.
 *
 * Of N slots one always stays empty, so at most N - 1 items wait. The slot
 * at the head is the one the consumer copies out of last; the producer never
 * writes it, which is why pop may publish the new head before it copies.
 * Each index is written by one side only and read by the other with
 * acquire/release ordering, so an item is whole before the other side sees
 * its index move.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace Tarnwell {

template <typename T>
class LocklessQueue_SPSC {
public:
    /* Capacity 2 to 65535 slots; smaller values are taken as 2. */
    explicit LocklessQueue_SPSC(uint16_t capacity) : slots_(capacity < 2 ? 2 : capacity) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    /* Producer only: false when the queue is full (the item is not taken). */
    bool push(T&& item) {
        uint16_t tail = tail_.load(std::memory_order_relaxed);
        uint16_t next = advance(tail);
        if (next == head_.load(std::memory_order_acquire)) return false;
        slots_[next] = std::move(item);
        tail_.store(next, std::memory_order_release);
        return true;
    }

    /* Consumer only: false when the queue is empty. */
    bool pop(T& item) {
        uint16_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        uint16_t next = advance(head);
        head_.store(next, std::memory_order_release);
        item = std::move(slots_[next]);
        return true;
    }

    /* Items waiting; exact only while neither side moves. */
    uint16_t size() const {
        int n =
            static_cast<int>(tail_.load(std::memory_order_acquire)) - head_.load(std::memory_order_acquire);
        return static_cast<uint16_t>(n < 0 ? n + static_cast<int>(slots_.size()) : n);
    }
    uint16_t capacity() const { return static_cast<uint16_t>(slots_.size()); }

private:
    uint16_t advance(uint16_t at) const {
        return at + 1u == slots_.size() ? 0 : static_cast<uint16_t>(at + 1);
    }

    std::vector<T> slots_;
    std::atomic<uint16_t> head_{0};
    std::atomic<uint16_t> tail_{0};
};

}  // namespace Tarnwell
