/*
 * StreamSubscriptions.h - the local side of a Link's stream subscriptions:
 * the entries by stream key (subscriptions and cached values), the packet
 * filter that takes stream packets off the link's input thread, and the
 * worker that runs the callbacks. Telling the device is the Link's business
 * (api/LinkStreams.cpp). Internal to api/.
 *
 * Locks, in the only order they are taken: the link's filter mutex (the
 * filter runs under it), then streamLock. deliveryLock is held while a
 * callback runs and is never taken under streamLock; control guards the
 * worker's thread and the link the filter sits on.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/Link.h"
#include "api/LocklessQueue.h"

namespace Tarnwell::Quillcore {

/* One subscription's callback. Queued deliveries share it; once retired it
 * is never called again. */
struct StreamSubscriber {
    Link::StreamCallback callback;
    void* context = nullptr;
    std::atomic<bool> active{true};
};

struct StreamEntry {
    bool fresh = false;                            // a sample came that no get has read yet
    bool sampled = false;                          // value holds a sample
    std::shared_ptr<StreamSubscriber> subscriber;  // none: a cached value only
    uint32_t value = 0;
};

/* One queued callback, with its own copy of the packet. */
struct asyncPacket {
    std::shared_ptr<StreamSubscriber> subscriber;
    aPacket packet{};
};

class StreamSubscriptions {
public:
    static constexpr uint16_t kQueueSlots = 500;

    StreamSubscriptions() = default;
    ~StreamSubscriptions();
    StreamSubscriptions(const StreamSubscriptions&) = delete;
    StreamSubscriptions& operator=(const StreamSubscriptions&) = delete;

    /* Enabling adds the key's subscription or replaces its callback;
     * disabling erases every entry of the key's address, command, option and
     * index, whatever its subindex ("any" elements matching anything). */
    void update(uint64_t key, bool enable, Link::StreamCallback callback, void* context);
    bool empty() const;

    /* The filter on the link (none: aErrConnection; another user's filter
     * there: aErrBusy) and a running worker. */
    aErr install(uint32_t linkId);
    /* The filter off the link, the entries gone, the worker stopped. */
    aErr remove(uint32_t linkId);
    /* As remove, also without a link: nothing is left running. */
    void shutdown(uint32_t linkId);

    aErr value(uint64_t key, uint32_t* value);
    std::vector<uint64_t> keys(uint64_t pattern, bool lock) const;
    aErr status(uint64_t pattern, Link::StreamStatusEntry* entries, size_t capacity, size_t* count) const;
    std::vector<uint64_t> subscriptionKeys() const;

    /* linkStreamFilter: the link's user packet filter; ref is this record. */
    static uint8_t linkStreamFilter(const aPacket* packet, void* ref);

private:
    /* A worker's own stop signal: a later worker gets a new one, so a worker
     * that is still finishing a callback never runs on with the next. */
    struct StopSignal {
        std::atomic<bool> given{false};
    };

    void filterPacket(const aPacket& packet);
    void queue(const std::shared_ptr<StreamSubscriber>& subscriber, const aPacket& packet);
    void eraseLocked(uint64_t pattern, std::vector<std::shared_ptr<StreamSubscriber>>& retired);
    void retire(std::vector<std::shared_ptr<StreamSubscriber>>& retired);
    void clear();
    bool inCallback() const;
    void startWorker();
    void stopWorker();
    void drainQueue();
    void asyncWork(std::shared_ptr<StopSignal> stop);
    void wakeWorker();
    void deliver(asyncPacket& item);

    mutable std::mutex streamLock;
    std::map<uint64_t, StreamEntry> streamEntries;
    Tarnwell::LocklessQueue_SPSC<asyncPacket> asyncQueue{kQueueSlots};

    std::mutex control;
    uint32_t filterLink = 0;                // under control
    std::thread asyncThread;                // under control
    std::shared_ptr<StopSignal> asyncStop;  // under control: the signal of asyncThread
    std::mutex consumer;                    // one worker pops at a time
    /* An idle worker waits here, at most a millisecond; the first sample
     * queued or a stop wakes it sooner. */
    std::mutex wakeLock;
    std::condition_variable wake;
    std::atomic<bool> waiting{false};
    std::mutex deliveryLock;
};

}  // namespace Tarnwell::Quillcore
