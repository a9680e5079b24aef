/*
 * Answers UEI get and set requests for one command from a table of options with callbacks. handle
 * splits the packet's second byte into operation and option code and the third into index. It
 * answers a bad index or an unknown option with an error, then routes the request to handleGet,
 * handleSet or handleSetBytes. Byte runs that are read go out as a series of packets. Byte runs
 * that are written are gathered across packets in runs_, keyed by index and option, until a packet
 * without the continue mark ends the run. Every answer passes through sendReply, which a subclass
 * may override to delay or hold it back.
 */
#include "tools/emulator/UeiEntity.h"

#include "common/aUEI.h"
#include "tools/emulator/DeviceModel.h"

namespace emulator {

namespace {

// Caps the bytes gathered for one incoming run, so a run that never ends cannot grow runs_ without
// bound.
constexpr size_t kMaxRun = 64 * 1024;

// Call and Bytes carry no fixed-width value, so this gives 0: a Call set expects no value bytes
// and its reply holds none.
uint8_t sValueSize(ValueKind kind) {
    switch (kind) {
        case ValueKind::U8: return 1;
        case ValueKind::U16: return 2;
        case ValueKind::U32: return 4;
        default: return 0;
    }
}

// Big-endian: bytes 0x12 0x34 with size 2 give 0x1234. Size 0 gives 0.
uint32_t sReadValue(const uint8_t* bytes, uint8_t size) {
    uint32_t value = 0;
    for (uint8_t i = 0; i < size; i++) value = value << 8 | bytes[i];
    return value;
}

// An option is readable only when the callback for its kind is set. Every kind except Bytes, Call
// included, is read through get.
bool sReadable(const UeiOption& o) { return o.kind == ValueKind::Bytes ? bool(o.getBytes) : bool(o.get); }

bool sWritable(const UeiOption& o) {
    switch (o.kind) {
        case ValueKind::Call: return bool(o.call);
        case ValueKind::Bytes: return bool(o.setBytes);
        default: return bool(o.set);
    }
}

}  // namespace

// The index is checked before the option, so an out-of-range index wins over an unknown option.
// Flags with neither bit set only test that the option exists.
aErr UeiEntity::supports(uint8_t option, uint8_t index, uint8_t flags) const {
    if (index >= indexCount_) return aErrIndexRange;
    auto it = options_.find(option);
    if (it == options_.end()) return aErrInvalidOption;
    if ((flags & aUEI_OP_GET) && !sReadable(it->second)) return aErrMode;
    if ((flags & aUEI_OP_SET) && !sWritable(it->second)) return aErrMode;
    return aErrNone;
}

void UeiEntity::handle(DeviceModel& model, const aPacket& packet) {
    if (packet.length < 3) return;  // no option and index to answer to
    uint8_t operation = packet.data[1] & ~aUEI_OPTION_MASK;
    // data[0] is the command, data[1] holds the operation bits and option code, and data[2] the
    // index.
    uint8_t code = packet.data[1] & aUEI_OPTION_MASK;
    uint8_t index = packet.data[2] & aUEI_INDEX_MASK;
    // Packets with other operation bits arrive without an answer expected and are dropped
    // silently.
    if (operation != aUEI_OP_GET && operation != aUEI_OP_SET) return;  // answers and stream values
    // Get replies reuse the bare code and set replies add the ack bit, so even an error reply
    // names the operation it answers.
    uint8_t replyOption = operation == aUEI_OP_GET ? code : (code | aUEI_OP_ACK);
    auto it = options_.find(code);
    if (index >= indexCount_) return replyError(model, replyOption, index, aErrIndexRange);
    if (it == options_.end()) return replyError(model, replyOption, index, aErrInvalidOption);
    if (operation == aUEI_OP_GET) return handleGet(model, packet, it->second, code);
    if (it->second.kind == ValueKind::Bytes) return handleSetBytes(model, packet, it->second, code);
    handleSet(model, packet, it->second, code);
}

void UeiEntity::handleGet(DeviceModel& model, const aPacket& packet, const UeiOption& option, uint8_t code) {
    uint8_t index = packet.data[2] & aUEI_INDEX_MASK;
    // A 4-byte get carries a subindex in data[3]. Shorter gets have none and pass subindex 0.
    UeiRequest request{index, packet.length == 4, packet.length == 4 ? packet.data[3] : uint8_t(0)};
    if (!sReadable(option)) return replyError(model, code, index, aErrMode);
    // Checked after readability, so a mode error wins over a size error.
    if (packet.length > 4) return replyError(model, code, index, aErrSize);
    if (option.kind == ValueKind::Bytes) {
        std::vector<uint8_t> run;
        aErr err = option.getBytes(request, run);
        if (err != aErrNone) return replyError(model, code, index, err);
        // The aUEI helpers count the packets the run is cut into. Each packet is made for its
        // number n, sent if it was made, and destroyed.
        for (size_t n = 0; n < aUEI_BytesPacketCount(run.size()); n++) {
            aPacket* p = aUEI_CreateBytesPacket(model.moduleAddress(), command_, code, index, run.data(),
                                                run.size(), n);
            if (p) model.send(*p);
            aPacket_Destroy(p);
        }
        return;
    }
    uint32_t value = 0;
    aErr err = option.get(request, value);
    if (err != aErrNone) return replyError(model, code, index, err);
    replyValue(model, code, index, option.kind, value);
}

void UeiEntity::handleSet(DeviceModel& model, const aPacket& packet, const UeiOption& option, uint8_t code) {
    uint8_t index = packet.data[2] & aUEI_INDEX_MASK;
    uint8_t ack = code | aUEI_OP_ACK;
    if (!sWritable(option)) return replyError(model, ack, index, aErrMode);
    uint8_t size = sValueSize(option.kind);
    // The value closes the packet; one byte more in front of it is a subindex.
    bool hasSubindex = packet.length == 4 + size;
    if (packet.length != 3 + size && !hasSubindex) return replyError(model, ack, index, aErrSize);
    UeiRequest request{index, hasSubindex, hasSubindex ? packet.data[3] : uint8_t(0)};
    // The value is always the last size bytes, whether a subindex precedes it or not.
    uint32_t value = sReadValue(packet.data + packet.length - size, size);
    aErr err = option.kind == ValueKind::Call ? option.call(request) : option.set(request, value);
    if (err != aErrNone) return replyError(model, ack, index, err);
    // The ack echoes the written value, or nothing for a Call.
    replyValue(model, ack, index, option.kind, value);
}

void UeiEntity::handleSetBytes(DeviceModel& model, const aPacket& packet, const UeiOption& option,
                               uint8_t code) {
    uint8_t index = packet.data[2] & aUEI_INDEX_MASK;
    uint8_t ack = code | aUEI_OP_ACK;
    if (!option.setBytes) return replyError(model, ack, index, aErrMode);
    if (packet.length < 4) return replyError(model, ack, index, aErrShortCommand);
    // Key example: index 2 and code 10 give 0x020A. operator[] creates an empty run the first
    // time, expecting sequence 0.
    RunInProgress& run = runs_[static_cast<uint16_t>(index << 8 | code)];
    uint8_t sequence = aUEI_getBytesSequence(&packet);
    // Sequence 0 while later packets were expected starts the run afresh.
    if (sequence == 0 && run.expected != 0) run = RunInProgress{};
    // An out-of-order packet or an oversize run discards the partial run, so the sender must start
    // again at sequence 0. The size test counts the whole packet length, slightly more than the
    // bytes kept.
    if (sequence != run.expected || run.bytes.size() + packet.length > kMaxRun) {
        runs_.erase(static_cast<uint16_t>(index << 8 | code));
        return replyError(model, ack, index, aErrPacket);
    }
    // Keeps data[3] up to but not including the last byte of the packet.
    run.bytes.insert(run.bytes.end(), packet.data + 3, packet.data + packet.length - 1);
    // Wraps at the sequence mask, so a long run cycles through the sequence numbers.
    run.expected = (run.expected + 1) & aUEI_BYTES_SEQUENCE_MASK;
    if (aUEI_getBytesContinue(&packet)) return;
    // The bytes are moved out before erase destroys the entry, and the callback sees the finished
    // run with the slot already free for a new one.
    std::vector<uint8_t> bytes = std::move(run.bytes);
    runs_.erase(static_cast<uint16_t>(index << 8 | code));
    aErr err = option.setBytes(UeiRequest{index, false, 0}, bytes);
    if (err != aErrNone) return replyError(model, ack, index, err);
    // Kind Call makes a success reply with no value bytes.
    replyValue(model, ack, index, ValueKind::Call, 0);
}

void UeiEntity::replyValue(DeviceModel& model, uint8_t option, uint8_t index, ValueKind kind,
                           uint32_t value) {
    // Seven bytes hold the 3 header bytes plus up to 4 value bytes, written most significant
    // first: a U16 0x1234 gives 0x12, 0x34.
    uint8_t data[7] = {command_, option, index};
    uint8_t size = sValueSize(kind);
    for (uint8_t i = 0; i < size; i++) data[3 + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    sendReply(model, data, static_cast<uint8_t>(3 + size));
}

void UeiEntity::replyError(DeviceModel& model, uint8_t option, uint8_t index, aErr err) {
    // An error reply sets the error bit on the index and carries the aErr code as one byte.
    uint8_t data[4] = {command_, option, static_cast<uint8_t>(index | aUEI_INDEX_ERROR),
                       static_cast<uint8_t>(err)};
    sendReply(model, data, sizeof(data));
}

void UeiEntity::sendReply(DeviceModel& model, const uint8_t* data, uint8_t length) {
    model.reply(data, length);
}

}  // namespace emulator
