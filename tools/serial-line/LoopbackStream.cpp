/*
 * Joins a LoopbackPeer's shared State to aStream callbacks. Each stream owns a heap Record holding
 * a shared_ptr to the State, so the State outlives the peer, whose destructor only clears toChip.
 * Host writes are appended to sent and then passed to toChip, while chip bytes queue in toHost
 * until sGet takes them one at a time. Every field of the State is guarded by its mutex.
 */
#include "tools/serial-line/LoopbackStream.h"

#include <deque>
#include <mutex>
#include <new>

namespace serialline {

struct LoopbackPeer::State {
    std::mutex lock;
    std::function<void(const uint8_t*, size_t)> toChip;  // cleared when the peer goes
    std::deque<uint8_t> toHost;
    std::string sent;
    bool broken = false;
};

namespace {

// Callbacks accept a ref only when its check field holds this value; sDelete zeroes it before
// freeing the Record.
constexpr uint16_t kCheck = 0x100B;

struct Record {
    uint16_t check;
    std::shared_ptr<LoopbackPeer::State> state;
};

Record* sRecord(void* ref) {
    auto* r = static_cast<Record*>(ref);
    return r && r->check == kCheck ? r : nullptr;
}

aErr sGet(uint8_t* byte, void* ref) {
    Record* r = sRecord(ref);
    if (!r || !byte) return aErrParam;
    std::lock_guard<std::mutex> g(r->state->lock);
    // An empty queue answers aErrNotReady rather than an error, and the host is expected to poll
    // again.
    if (r->state->toHost.empty()) return aErrNotReady;
    *byte = r->state->toHost.front();
    r->state->toHost.pop_front();
    return aErrNone;
}

aErr sWrite(const uint8_t* bytes, size_t count, void* ref) {
    Record* r = sRecord(ref);
    if (!r || (!bytes && count)) return aErrParam;
    // A local copy, so the call below still has a callback even if the peer's destructor clears
    // toChip in the meantime.
    std::function<void(const uint8_t*, size_t)> toChip;
    {
        std::lock_guard<std::mutex> g(r->state->lock);
        if (r->state->broken) return aErrIO;
        r->state->sent.append(reinterpret_cast<const char*>(bytes), count);
        toChip = r->state->toChip;
    }
    // Outside the lock: the chip answers through fromChip at once.
    if (toChip) toChip(bytes, count);
    return aErrNone;
}

aErr sPut(uint8_t byte, void* ref) { return sWrite(&byte, 1, ref); }

aErr sDelete(void* ref) {
    Record* r = sRecord(ref);
    if (!r) return aErrParam;
    r->check = 0;
    delete r;
    return aErrNone;
}

}  // namespace

LoopbackPeer::LoopbackPeer(std::function<void(const uint8_t*, size_t)> toChip)
    : state_(std::make_shared<State>()) {
    state_->toChip = std::move(toChip);
}

LoopbackPeer::~LoopbackPeer() {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->toChip = nullptr;
}

aStreamRef LoopbackPeer::createStream() {
    auto* r = new (std::nothrow) Record{kCheck, state_};
    if (!r) return nullptr;
    aStreamRef stream = aStream_Create(sGet, sPut, sWrite, sDelete, r);
    // When aStream_Create fails the Record is freed here; otherwise sDelete frees it when the
    // stream is deleted.
    if (!stream) delete r;
    return stream;
}

void LoopbackPeer::fromChip(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->toHost.insert(state_->toHost.end(), bytes, bytes + count);
}

std::string LoopbackPeer::sent() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->sent;
}

void LoopbackPeer::clearSent() {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->sent.clear();
}

void LoopbackPeer::breakWrites(bool broken) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->broken = broken;
}

}  // namespace serialline
