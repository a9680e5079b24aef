#include "api/StreamSubscriptions.h"

#include <chrono>

#include "common/aLink.h"
#include "common/aUEI.h"

namespace Tarnwell::Quillcore {

namespace {

constexpr uint8_t kAny = Link::STREAM_ANY;
constexpr uint8_t kElements = 5;
constexpr auto kIdleWait = std::chrono::milliseconds(1);

/* Set on a worker while a callback runs: the subscriptions it serves. */
thread_local const void* tDelivering = nullptr;

/* The pattern's "any" elements match anything, the others only themselves. */
bool sMatches(uint64_t key, uint64_t pattern) {
    for (uint8_t e = 0; e < kElements; e++) {
        uint8_t want = Link::getStreamKeyElement(pattern, e);
        if (want != kAny && want != Link::getStreamKeyElement(key, e)) return false;
    }
    return true;
}

bool sHasAny(uint64_t key) {
    for (uint8_t e = 0; e < kElements; e++) {
        if (Link::getStreamKeyElement(key, e) == kAny) return true;
    }
    return false;
}

/* The key with the elements of the mask set to "any": bit 0 index, bit 1
 * option, bit 2 command, bit 3 subindex. Masks 1 to 15 in order give the
 * wildcard forms in the order they are looked up. */
uint64_t sWildcard(uint64_t key, unsigned mask) {
    auto element = [&](uint8_t e, unsigned bit) {
        return mask & bit ? kAny : Link::getStreamKeyElement(key, e);
    };
    return Link::createStreamKey(Link::getStreamKeyElement(key, Link::STREAM_KEY_ADDRESS),
                                 element(Link::STREAM_KEY_COMMAND, 4), element(Link::STREAM_KEY_OPTION, 2),
                                 element(Link::STREAM_KEY_INDEX, 1), element(Link::STREAM_KEY_SUBINDEX, 8));
}

uint64_t sPacketKey(const aPacket& p) {
    uint8_t kind = Link::STREAM_PACKET_NONE;
    Link::getStreamPacketType(&p, &kind);
    uint8_t subindex = Link::isSubindexType(kind) ? p.data[4] : 0;
    return Link::createStreamKey(p.address, p.data[0], p.data[1] & aUEI_OPTION_MASK,
                                 p.data[2] & aUEI_INDEX_MASK, subindex);
}

/* The key's address, command, option and index with any subindex. */
uint64_t sEntityPattern(uint64_t key) { return key | Link::createStreamKey(0, 0, 0, 0, kAny); }

}  // namespace

StreamSubscriptions::~StreamSubscriptions() { shutdown(0); }

void StreamSubscriptions::update(uint64_t key, bool enable, Link::StreamCallback callback, void* context) {
    std::vector<std::shared_ptr<StreamSubscriber>> retired;
    {
        std::lock_guard<std::mutex> guard(streamLock);
        if (enable) {
            StreamEntry& entry = streamEntries[key];
            if (entry.subscriber) retired.push_back(entry.subscriber);
            entry.subscriber = std::make_shared<StreamSubscriber>();
            entry.subscriber->callback = std::move(callback);
            entry.subscriber->context = context;
        } else {
            eraseLocked(sEntityPattern(key), retired);
        }
    }
    retire(retired);
}

bool StreamSubscriptions::empty() const {
    std::lock_guard<std::mutex> guard(streamLock);
    return streamEntries.empty();
}

void StreamSubscriptions::eraseLocked(uint64_t pattern,
                                      std::vector<std::shared_ptr<StreamSubscriber>>& retired) {
    for (auto it = streamEntries.begin(); it != streamEntries.end();) {
        if (!sMatches(it->first, pattern)) {
            ++it;
            continue;
        }
        if (it->second.subscriber) retired.push_back(it->second.subscriber);
        it = streamEntries.erase(it);
    }
}

/* After this no retired callback runs again. A callback still running on
 * the worker is waited for, unless it is the caller itself. */
void StreamSubscriptions::retire(std::vector<std::shared_ptr<StreamSubscriber>>& retired) {
    if (retired.empty()) return;
    std::unique_lock<std::mutex> delivery(deliveryLock, std::defer_lock);
    if (!inCallback()) delivery.lock();
    for (auto& subscriber : retired) subscriber->active = false;
}

void StreamSubscriptions::clear() {
    std::vector<std::shared_ptr<StreamSubscriber>> retired;
    {
        std::lock_guard<std::mutex> guard(streamLock);
        for (auto& [key, entry] : streamEntries) {
            if (entry.subscriber) retired.push_back(entry.subscriber);
        }
        streamEntries.clear();
    }
    retire(retired);
}

aErr StreamSubscriptions::install(uint32_t linkId) {
    if (linkId == 0) return aErrConnection;
    {
        std::lock_guard<std::mutex> guard(control);
        aErr err = aLink_SwapUserPacketFilter(linkId, nullptr, nullptr, linkStreamFilter, this);
        if (err == aErrBusy)
            err = aLink_SwapUserPacketFilter(linkId, linkStreamFilter, this, linkStreamFilter, this);
        if (err != aErrNone) return err;
        filterLink = linkId;
    }
    startWorker();
    return aErrNone;
}

aErr StreamSubscriptions::remove(uint32_t linkId) {
    if (linkId == 0) return aErrConnection;
    shutdown(linkId);
    return aErrNone;
}

void StreamSubscriptions::shutdown(uint32_t linkId) {
    {
        std::lock_guard<std::mutex> guard(control);
        uint32_t on = filterLink ? filterLink : linkId;
        // Only our own filter comes off: a shared link may carry another user's.
        if (on) aLink_SwapUserPacketFilter(on, linkStreamFilter, this, nullptr, nullptr);
        filterLink = 0;
    }
    clear();
    stopWorker();
}

aErr StreamSubscriptions::value(uint64_t key, uint32_t* value) {
    if (!value) return aErrParam;
    std::lock_guard<std::mutex> guard(streamLock);
    auto it = streamEntries.find(key);
    // A subscription that never had a sample holds no value to give.
    if (it == streamEntries.end() || !it->second.sampled) return aErrNotFound;
    *value = it->second.value;
    if (!it->second.fresh) return aErrStreamStale;
    it->second.fresh = false;
    return aErrNone;
}

std::vector<uint64_t> StreamSubscriptions::keys(uint64_t pattern, bool lock) const {
    std::unique_lock<std::mutex> guard(streamLock, std::defer_lock);
    if (lock) guard.lock();
    std::vector<uint64_t> found;
    for (const auto& [key, entry] : streamEntries) {
        if (sMatches(key, pattern)) found.push_back(key);
    }
    return found;
}

aErr StreamSubscriptions::status(uint64_t pattern, Link::StreamStatusEntry* entries, size_t capacity,
                                 size_t* count) const {
    std::lock_guard<std::mutex> guard(streamLock);
    *count = 0;
    for (const auto& [key, entry] : streamEntries) {
        if (!sMatches(key, pattern) || sHasAny(key)) continue;
        if (*count == capacity) return aErrSize;
        entries[(*count)++] = {key, entry.value};
    }
    return aErrNone;
}

std::vector<uint64_t> StreamSubscriptions::subscriptionKeys() const {
    std::lock_guard<std::mutex> guard(streamLock);
    std::vector<uint64_t> found;
    for (const auto& [key, entry] : streamEntries) {
        if (entry.subscriber) found.push_back(key);
    }
    return found;
}

uint8_t StreamSubscriptions::linkStreamFilter(const aPacket* packet, void* ref) {
    if (!aUEI_isStreamPacket(packet)) return 0;
    static_cast<StreamSubscriptions*>(ref)->filterPacket(*packet);
    return 1;
}

void StreamSubscriptions::filterPacket(const aPacket& packet) {
    const uint64_t key = sPacketKey(packet);
    uint32_t sample = 0;
    const bool valid = Link::getStreamSample(&packet, nullptr, &sample, nullptr) == aErrNone;
    std::lock_guard<std::mutex> guard(streamLock);
    auto exact = streamEntries.find(key);
    if (exact != streamEntries.end()) {
        queue(exact->second.subscriber, packet);
        if (valid) {
            exact->second.value = sample;
            exact->second.fresh = exact->second.sampled = true;
        }
    }
    // A key whose own elements are 0xFF repeats some forms: each is served once.
    uint64_t seen[16] = {key};
    size_t seenCount = 1;
    bool wildcard = false;
    for (unsigned mask = 1; mask < 16; mask++) {
        uint64_t form = sWildcard(key, mask);
        bool repeated = false;
        for (size_t i = 0; i < seenCount; i++) repeated = repeated || seen[i] == form;
        if (repeated) continue;
        seen[seenCount++] = form;
        auto it = streamEntries.find(form);
        if (it == streamEntries.end()) continue;
        wildcard = true;
        queue(it->second.subscriber, packet);
    }
    if (exact == streamEntries.end() && wildcard && valid) {
        StreamEntry& entry = streamEntries[key];
        entry.value = sample;
        entry.fresh = entry.sampled = true;
    }
}

void StreamSubscriptions::queue(const std::shared_ptr<StreamSubscriber>& subscriber, const aPacket& packet) {
    if (!subscriber || !subscriber->callback) return;
    // A full queue drops the sample; the cache still has its value.
    if (!asyncQueue.push(asyncPacket{subscriber, packet})) return;
    // A worker just going idle may miss this; its wait ends within the millisecond.
    if (waiting) wakeWorker();
}

void StreamSubscriptions::wakeWorker() {
    std::lock_guard<std::mutex> guard(wakeLock);
    wake.notify_all();
}

bool StreamSubscriptions::inCallback() const { return tDelivering == this; }

void StreamSubscriptions::startWorker() {
    std::unique_lock<std::mutex> guard(control);
    while (asyncThread.joinable() && asyncStop->given) {
        if (inCallback()) {
            // A callback stopped delivery and starts it again: its worker goes on.
            asyncStop->given = false;
            return;
        }
        std::thread ending = std::move(asyncThread);
        guard.unlock();
        ending.join();
        guard.lock();
    }
    if (asyncThread.joinable()) return;
    asyncStop = std::make_shared<StopSignal>();
    asyncThread = std::thread([this, stop = asyncStop] { asyncWork(stop); });
}

void StreamSubscriptions::stopWorker() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(control);
        if (!asyncStop) return;
        asyncStop->given = true;
        wakeWorker();
        // A callback that ends delivery cannot wait for its own thread: the
        // next start or the destructor joins it.
        if (inCallback()) return;
        ending = std::move(asyncThread);
        asyncStop = nullptr;
    }
    if (ending.joinable()) ending.join();
    std::lock_guard<std::mutex> guard(control);
    if (!asyncThread.joinable()) drainQueue();  // nothing consumes: what is left is stale
}

void StreamSubscriptions::drainQueue() {
    std::lock_guard<std::mutex> only(consumer);
    asyncPacket item;
    while (asyncQueue.pop(item)) {
    }
}

void StreamSubscriptions::asyncWork(std::shared_ptr<StopSignal> stop) {
    while (!stop->given) {
        asyncPacket item;
        bool popped;
        {
            std::lock_guard<std::mutex> only(consumer);
            popped = !stop->given && asyncQueue.pop(item);
        }
        if (popped) {
            deliver(item);
            continue;
        }
        std::unique_lock<std::mutex> idle(wakeLock);
        waiting = true;
        wake.wait_for(idle, kIdleWait, [&] { return stop->given || asyncQueue.size() != 0; });
        waiting = false;
    }
}

void StreamSubscriptions::deliver(asyncPacket& item) {
    std::lock_guard<std::mutex> delivery(deliveryLock);
    StreamSubscriber& s = *item.subscriber;
    if (s.active) {
        tDelivering = this;
        try {
            s.callback(&item.packet, s.context);  // its return value carries nothing
        } catch (...) {
            // A callback's exception is its own; delivery goes on.
        }
        tDelivering = nullptr;
    }
    item.subscriber.reset();
}

}  // namespace Tarnwell::Quillcore
