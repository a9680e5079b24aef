/*
 * LinkStreams.cpp - a Link's stream subscriptions: stream keys, the
 * classification of stream packets, and the requests that tell the device
 * (command 0x5D). The local side is api/StreamSubscriptions.
 */
#include "api/Link.h"
#include "api/StreamSubscriptions.h"
#include "common/aUEI.h"

namespace Tarnwell::Quillcore {

namespace {

// Option codes of the stream command: tellDevice ORs them with aUEI_OP_SET and matches the reply
// with aUEI_OP_ACK; isLinkStreaming sends kStreamEnable with aUEI_OP_GET.
enum : uint8_t {
    kStreamEnable = 1,  // set: subscribe; get: whether the module streams
    kStreamDisable = 2,
};
// Requests carry index 0 with aUEI_INDEX_REQUEST set; replies are matched on the plain 0.
constexpr uint8_t kStreamRequestIndex = 0;

/* Sample layout: command, option, index, kind, [subindex], time stamp (8),
 * value (1, 2 or 4), sequence byte. */
constexpr uint8_t kKindByte = 3;
// Bytes 0 to 3 are command, option, index and kind, so the subindex, or else the time stamp,
// starts at byte 4.
constexpr uint8_t kHeader = 4;
constexpr uint8_t kStampBytes = 8;

// Address in bits 24 to 31, command 16 to 23, option 8 to 15, index 0 to 7, subindex 32 to 39;
// indexed by STREAM_KEY so getStreamKeyElement reads with the same table.
constexpr unsigned kShift[] = {24, 16, 8, 0, 32};  // by STREAM_KEY

// Value width of each sample kind; 0 for NONE, BYTES and any other kind.
uint8_t sValueBytes(uint8_t kind) {
    switch (kind) {
        case Link::STREAM_PACKET_U8:
        case Link::STREAM_PACKET_U8_SUBINDEX: return 1;
        case Link::STREAM_PACKET_U16:
        case Link::STREAM_PACKET_U16_SUBINDEX: return 2;
        case Link::STREAM_PACKET_U32:
        case Link::STREAM_PACKET_U32_SUBINDEX: return 4;
        default: return 0;
    }
}

/* Where the time stamp starts: after the subindex in the subindex kinds. */
uint8_t sStampAt(uint8_t kind) { return Link::isSubindexType(kind) ? kHeader + 1 : kHeader; }

// The first four bytes become the high half of the 64-bit time stamp.
uint64_t sRetrieveLong(const uint8_t* at) {
    return static_cast<uint64_t>(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
}

// A reply without the error bit counts as success whatever its value; with the bit set, a code of
// 0 becomes aErrUnknown so an error reply never reads as aErrNone.
aErr sReplyError(const uei& reply) {
    if (!(reply.index & aUEI_INDEX_ERROR)) return aErrNone;
    return reply.value != aErrNone ? static_cast<aErr>(reply.value) : aErrUnknown;
}

}  // namespace

// Example: address 0x06, command 0x10, option 0, index 2, subindex 0xFF gives 0xFF06100002.
uint64_t Link::createStreamKey(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return static_cast<uint64_t>(address) << kShift[STREAM_KEY_ADDRESS] |
           static_cast<uint64_t>(command) << kShift[STREAM_KEY_COMMAND] |
           static_cast<uint64_t>(option) << kShift[STREAM_KEY_OPTION] |
           static_cast<uint64_t>(index) << kShift[STREAM_KEY_INDEX] |
           static_cast<uint64_t>(subindex) << kShift[STREAM_KEY_SUBINDEX];
}

// An element above STREAM_KEY_SUBINDEX would index past kShift, hence the 0; the cast keeps only
// that element's 8 bits.
uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element) {
    return element <= STREAM_KEY_SUBINDEX ? static_cast<uint8_t>(key >> kShift[element]) : 0;
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aPacket_IsValid(packet) && aUEI_isStreamPacket(packet);
}

// kind is set to NONE first, so a caller sees NONE on every failure.
aErr Link::getStreamPacketType(const aPacket* packet, uint8_t* kind) {
    if (!kind) return aErrParam;
    *kind = STREAM_PACKET_NONE;
    if (!isStreamPacket(packet)) return aErrPacket;
    // A non-zero last byte makes the packet BYTES whatever the kind byte says; with a zero last
    // byte, a kind byte outside 1 to 7 leaves NONE while still returning aErrNone.
    uint8_t k = packet->data[kKindByte];
    // A byte run's chunks end with a sequence byte; a sample's is 0.
    if (packet->data[packet->length - 1] != 0 || k == STREAM_PACKET_BYTES) {
        *kind = STREAM_PACKET_BYTES;
    } else if (k >= STREAM_PACKET_U8 && k <= STREAM_PACKET_U32_SUBINDEX) {
        *kind = k;
    }
    return aErrNone;
}

bool Link::isSubindexType(uint8_t kind) {
    return kind >= STREAM_PACKET_U8_SUBINDEX && kind <= STREAM_PACKET_U32_SUBINDEX;
}

// Example: U16_SUBINDEX puts the stamp at 5, so a sample is 5 + 8 + 2 + 1 = 16 bytes; plain U8 is
// 4 + 8 + 1 + 1 = 14.
bool Link::isStreamSample(const aPacket* packet) {
    uint8_t kind = STREAM_PACKET_NONE;
    if (getStreamPacketType(packet, &kind) != aErrNone || kind == STREAM_PACKET_NONE ||
        kind == STREAM_PACKET_BYTES) {
        return false;
    }
    // Kind, time stamp, value and sequence byte fill the packet exactly.
    return packet->length == sStampAt(kind) + kStampBytes + sValueBytes(kind) + 1;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    uint8_t kind = STREAM_PACKET_NONE;
    // The type is taken first so a byte run gets aErrSize before the sample length check would
    // give aErrPacket.
    if (getStreamPacketType(packet, &kind) != aErrNone) return aErrPacket;
    if (kind == STREAM_PACKET_BYTES) return aErrSize;
    if (!isStreamSample(packet)) return aErrPacket;
    const uint8_t* stamp = packet->data + sStampAt(kind);
    const uint8_t* v = stamp + kStampBytes;
    if (timestamp) *timestamp = sRetrieveLong(stamp);
    // Narrower values are zero-extended; 2- and 4-byte values are decoded by aUEI_RetrieveShort
    // and aUEI_RetrieveInt.
    if (value) {
        uint8_t size = sValueBytes(kind);
        *value = size == 1 ? v[0] : size == 2 ? aUEI_RetrieveShort(v) : aUEI_RetrieveInt(v);
    }
    // The subindex sits at data[4] only in the subindex kinds.
    if (subindex) *subindex = isSubindexType(kind) ? packet->data[kHeader] : 0;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high) *high = static_cast<uint32_t>(timestamp >> 32);
    if (low) *low = static_cast<uint32_t>(timestamp);
}

aErr Link::registerStreamCallback(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* context) {
    StreamSubscriptions* s = streams();
    if (!s) return aErrInitialization;
    // Odd addresses, STREAM_ANY among them, are refused, so a subscription never covers every
    // address.
    if (address == 0 || (address & 1)) return aErrParam;  // 0xFF is odd
    // The key's subindex is STREAM_ANY, so one subscription covers every subindex the device sends
    // for it.
    s->update(createStreamKey(address, command, option, index, STREAM_ANY), enable, std::move(callback),
              context);
    // With nothing left subscribed the link's delivery is removed, otherwise installed; only then
    // is the device told and its acknowledgement awaited.
    aErr err = s->empty() ? s->remove(linkHandle()) : s->install(linkHandle());
    if (err == aErrNone) err = tellDevice(address, command, option, index, enable, true);
    if (err == aErrNone) return aErrNone;
    // On any failure this key's subscription is dropped, also when enable was false and the update
    // above had removed it already.
    s->update(createStreamKey(address, command, option, index, STREAM_ANY), false, nullptr, nullptr);
    // Nothing left to deliver: no filter and no worker stay behind.
    if (s->empty()) s->shutdown(linkHandle());
    return err;
}

aErr Link::enableStream(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    return registerStreamCallback(address, command, option, index, enable, nullptr, nullptr);
}

/* The stream-enable request (or disable) for the subscription; without
 * waiting, the reply is left to whoever reads the link next. */
aErr Link::tellDevice(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable,
                      bool wait) {
    uint8_t code = enable ? kStreamEnable : kStreamDisable;
    uei request;
    request.module = address;
    request.command = cmdSTREAM;
    // The value packs address, command, option and index one per byte with the address highest,
    // e.g. 0x06, 0x10, 0, 2 gives 0x06100002, the low 32 bits of the stream key.
    request.option = static_cast<uint8_t>(code | aUEI_OP_SET);
    request.index = kStreamRequestIndex | aUEI_INDEX_REQUEST;
    request.type = ueiTypeInt;
    request.value = static_cast<uint32_t>(address) << 24 | static_cast<uint32_t>(command) << 16 |
                    static_cast<uint32_t>(option) << 8 | index;
    aErr err = sendUEI(request);
    // Without wait, the acknowledgement stays on the link for whoever reads next.
    if (err != aErrNone || !wait) return err;
    uei reply;
    err =
        receiveUEI(address, cmdSTREAM, static_cast<uint8_t>(code | aUEI_OP_ACK), kStreamRequestIndex, &reply);
    return err != aErrNone ? err : sReplyError(reply);
}

aErr Link::isLinkStreaming(uint8_t address, uint8_t* streaming) {
    if (!streaming) return aErrParam;
    uei request;
    request.module = address;
    request.command = cmdSTREAM;
    request.option = kStreamEnable | aUEI_OP_GET;
    request.index = kStreamRequestIndex | aUEI_INDEX_REQUEST;
    aErr err = sendUEI(request);
    if (err != aErrNone) return err;
    uei reply;
    // The reply is matched on kStreamEnable without the get bit.
    err = receiveUEI(address, cmdSTREAM, kStreamEnable, kStreamRequestIndex, &reply);
    if (err == aErrNone) err = sReplyError(reply);
    // Only the low byte of the reply's value is kept.
    if (err == aErrNone) *streaming = static_cast<uint8_t>(reply.value);
    return err;
}

aErr Link::getStreamValue(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
    StreamSubscriptions* s = streams();
    // Without a subscription object the result is the same as for a missing key.
    if (!s) return aErrNotFound;
    return s->value(createStreamKey(address, command, option, index, subindex), value);
}

aErr Link::getStreamStatus(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
    if (!isConnected()) return aErrConnection;
    // A capacity of 0 counts as a parameter error, not as aErrSize.
    if (!entries || !count || capacity == 0) return aErrParam;
    return streams()->status(createStreamKey(address, command, option, index, subindex), entries, capacity,
                             count);
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t address, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    StreamSubscriptions* s = streams();
    // No subscription object means an empty list; lock is passed through unchanged.
    if (!s) return {};
    return s->keys(createStreamKey(address, command, option, index, subindex), lock);
}

/* Before the link goes: delivery ends, and the device is asked to stop
 * streaming so that whoever uses the link or the device next is not flooded. */
void Link::stopStreams() {
    StreamSubscriptions* s = streams();
    if (!s) return;
    // The device is told only while connected, without waiting, so every disable goes out even if
    // replies are slow; their acknowledgements are left on the link.
    if (isConnected()) {
        // One disable per subscription key; the key's subindex is not part of the request.
        for (uint64_t key : s->subscriptionKeys()) {
            tellDevice(getStreamKeyElement(key, STREAM_KEY_ADDRESS),
                       getStreamKeyElement(key, STREAM_KEY_COMMAND),
                       getStreamKeyElement(key, STREAM_KEY_OPTION),
                       getStreamKeyElement(key, STREAM_KEY_INDEX), false, false);
        }
    }
    // Delivery is shut down whether or not the link was connected.
    s->shutdown(linkHandle());
}

}  // namespace Tarnwell::Quillcore
