/*
 * What a device sends the api layer, arbitrary:
 *   - bytes on a link's input while stream subscriptions hold its packet
 *     filter: assembly, the filter, the value cache and the callback queue;
 *   - replies to the store-slot and factory-data requests, into buffers of
 *     the size the input chooses.
 *
 * Byte 0 picks the path (low three bits, modulo 6: streams, slot capacity
 * and size, slot load, slot unload, factory get, factory set), byte 1 the
 * subscriptions or the buffer size. For the streams the rest is the link's
 * input; otherwise it is the device's replies, each as an address selector
 * (odd: another module), a length (at most 28 taken) and the data bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api/BlockTransfer.h"
#include "api/StreamSubscriptions.h"
#include "common/aLinkPrivate.h"
#include "common/aUEI.h"

using namespace Tarnwell::Quillcore;

namespace {

constexpr uint8_t kModule = 4;

void Check(bool condition) {
    if (!condition) abort();
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool more() const { return pos < size; }
    uint8_t next() { return pos < size ? data[pos++] : 0; }
};

/* The device's replies in input order; the first that a filter takes is
 * the reply, those it passes over are gone (a FIFO would keep them). */
class ScriptChannel : public ReplyChannel {
public:
    explicit ScriptChannel(Input& in) : in_(in) {}
    aErr send(uint8_t address, const uint8_t* data, uint8_t length) override {
        Check(address == kModule && length >= 1 && length <= aPACKET_MAXDATA);
        Check(data[0] == cmdSLOT || data[0] == cmdFACTORY);
        requests.emplace_back(data, data + length);
        return aErrNone;
    }
    aPacket* await(aPacketFilter filter, void* ref, uint32_t) override {
        while (in_.more()) {
            uint8_t address = in_.next() & 1 ? 6 : kModule;
            uint8_t length = in_.next() % (aPACKET_MAXDATA + 1);
            uint8_t bytes[aPACKET_MAXDATA] = {};
            for (uint8_t i = 0; i < length; i++) bytes[i] = in_.next();
            aPacket* p = aPacket_CreateWithData(address, length, bytes);
            if (filter(p, ref)) return p;
            aPacket_Destroy(p);
        }
        return nullptr;
    }
    std::vector<std::vector<uint8_t>> requests;

private:
    Input& in_;
};

/* A slot that was read or written through a handle is closed last. */
void CheckClosed(const ScriptChannel& c) {
    int handle = -1;
    for (const auto& r : c.requests) {
        if (r[0] == cmdSLOT && (r[1] == 6 || r[1] == 7)) handle = r[2];
    }
    if (handle < 0) return;
    const auto& last = c.requests.back();
    Check(last[1] == 8 && last[2] == handle);
}

void Blocks(uint8_t path, size_t size, Input& in) {
    ScriptChannel channel(in);
    BlockTransfer transfer(channel, kModule);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    std::vector<uint8_t> data(size, 0x5A);
    size_t value = 0, length = SIZE_MAX;
    aErr err;
    switch (path) {
        case 1:
            err = transfer.slotCapacity(1, 2, &value);
            Check(err != aErrNone || value <= 0xFFFF);
            err = transfer.slotSize(1, 2, &value);
            Check(err != aErrNone || value <= 0xFFFF);
            break;
        case 2:
            transfer.loadSlot(1, 2, data.data(), size);
            CheckClosed(channel);
            break;
        case 3:
            err = transfer.unloadSlot(1, 2, buffer.get(), size, &length);
            Check(err != aErrNone && err != aErrOverrun ? length == SIZE_MAX : length <= size);
            CheckClosed(channel);
            break;
        case 4:
            err = transfer.getFactoryData(size & 0x1F, buffer.get(), size, &length);
            Check(err != aErrNone ? length == SIZE_MAX : length < size);
            break;
        default: transfer.setFactoryData(size & 0x0F, data.data(), size); break;
    }
}

aErr Get(uint8_t* byte, void* ref) {
    auto* in = static_cast<Input*>(ref);
    if (!in->more()) return aErrNotReady;
    *byte = in->next();
    return aErrNone;
}

aErr Write(const uint8_t*, size_t, void*) { return aErrNone; }

uint8_t Count(const aPacket* p, void* context) {
    Check(Link::isStreamPacket(p));
    ++*static_cast<int*>(context);
    return 0;
}

/* Subscriptions the selector's bits pick, then the link's input. */
void Streams(uint8_t selector, Input& in) {
    static const uint8_t kPatterns[][4] = {{0x12, 3, 0}, {0x12, 0xFF, 0},    {0x12, 3, 0xFF},
                                           {0xFF, 3, 0}, {0xFF, 0xFF, 0xFF}, {0x12, 0xFF, 0xFF},
                                           {3, 0xFF, 0}, {0x12, 1, 1}};
    auto subscriptions = std::make_unique<StreamSubscriptions>();
    int delivered = 0;
    for (unsigned bit = 0; bit < 8; bit++) {
        if (!(selector & (1u << bit))) continue;
        const uint8_t* p = kPatterns[bit];
        Link::StreamCallback callback = bit & 1 ? Link::StreamCallback(Count) : nullptr;
        subscriptions->update(Link::createStreamKey(kModule, p[0], p[1], p[2], 0xFF), true, callback,
                              &delivered);
    }
    aStreamRef stream = aStream_Create(Get, nullptr, Write, nullptr, &in);
    uint32_t id = _aLink_CreateStopped(stream);
    Check(id != 0);
    aLinkRef link = _aLink_Record(id);
    aLink_InstallUserPacketFilter(id, StreamSubscriptions::linkStreamFilter, subscriptions.get());
    _aLink_InputBegin(link);
    while (in.more()) {
        _aLink_InputStep(link);
        while (_aLink_OutputStep(link, 0)) {
        }
    }
    while (aPacket* p = aLink_GetPacket(id)) {
        Check(!aUEI_isStreamPacket(p));  // the filter takes every stream packet
        aPacket_Destroy(p);
    }
    aLink_InstallUserPacketFilter(id, nullptr, nullptr);
    Check(aLink_Destroy(id) == aErrNone);

    // What is cached is whole: every key without "any" reads as a value, once fresh.
    std::vector<uint64_t> keys =
        subscriptions->keys(Link::createStreamKey(0xFF, 0xFF, 0xFF, 0xFF, 0xFF), true);
    size_t cached = 0;
    for (uint64_t key : keys) {
        bool any = false;
        for (uint8_t e = 0; e < 5; e++) any = any || Link::getStreamKeyElement(key, e) == 0xFF;
        if (any) continue;
        cached++;
        uint32_t value = 0;
        aErr first = subscriptions->value(key, &value);
        Check(first == aErrNone || first == aErrStreamStale);
        Check(subscriptions->value(key, &value) == aErrStreamStale);
    }
    std::vector<Link::StreamStatusEntry> entries(keys.size() + 1);
    size_t count = 0;
    Check(subscriptions->status(Link::createStreamKey(0xFF, 0xFF, 0xFF, 0xFF, 0xFF), entries.data(),
                                entries.size(), &count) == aErrNone);
    Check(count == cached);
    subscriptions->update(Link::createStreamKey(0xFF, 0xFF, 0xFF, 0xFF, 0xFF), false, nullptr, nullptr);
    Check(subscriptions->empty());
    Check(delivered == 0);  // no worker ran: queued callbacks are dropped with the subscriptions
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Input in{data + 2, size - 2};
    uint8_t path = (data[0] & 7) % 6;
    if (path == 0) {
        Streams(data[1], in);
    } else {
        Blocks(path, data[1], in);
    }
    return 0;
}
