/*
 * Runs the store-slot and factory-data request/reply protocols with one module over a
 * ReplyChannel. Every request goes through exchange, which sends it and then waits for the first
 * reply that a filter accepts. Slot operations use sMatchEcho, which compares the echoed command,
 * sub-operation and identifiers; factory operations use sMatchFactory, which compares the option
 * byte. A slot transfer must open a handle, move chunks by that handle, then close it. A factory
 * transfer moves the chunks of one block, then ends with a closing message that carries the total
 * length.
 */
#include "api/BlockTransfer.h"

#include <cstring>

#include "common/aUEI.h"

namespace Tarnwell::Quillcore {

namespace {

// Wait for an ordinary reply; opening a slot gets the longer kOpenMs.
constexpr uint32_t kReplyMs = 1000;
constexpr uint32_t kOpenMs = 3000;
// Bit 7 of the echoed sub-operation or option byte marks an error reply.
constexpr uint8_t kErrorFlag = 0x80;

/* Store-slot sub-operations (data byte 1). */
enum : uint8_t {
    kSlotCapacity = 1,
    kSlotSize = 2,
    kSlotOpenRead = 3,
    kSlotOpenWrite = 4,
    kSlotRead = 6,
    kSlotWrite = 7,
    kSlotClose = 8,
};
// Most data bytes that one write request carries; loadSlot cuts its data into chunks of this size.
constexpr uint8_t kSlotChunk = 25;
// Returned by open in place of a handle when the slot did not open, so callers must treat 255 as
// "no handle" and never as a usable handle.
constexpr uint8_t kNoHandle = 255;

/* Factory-data option byte: the block in the low four bits and flags. */
constexpr uint8_t kBlockMask = 0x0F;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryEnd = 0x20;
constexpr uint8_t kFactoryHeader = 2;  // COMMAND_OVERHEAD: command and option bytes
// Data bytes per factory packet: a full packet less the command and option bytes.
constexpr uint8_t kFactoryChunk = aPACKET_MAXDATA - kFactoryHeader;
// The closing message carries the total as a 16-bit value, so no block may exceed this length.
constexpr size_t kFactoryMax = 0xFFFF;

/* What a reply must echo: command and sub-operation (bit 7 aside), then the
 * identifiers (store and slot, or the handle). */
struct Echo {
    uint8_t address;
    uint8_t command;
    uint8_t operation;
    uint8_t ids[2];
    // 2 for store-and-slot operations, 1 for handle operations; only this many ids are compared.
    uint8_t idCount;
};

// Masks the error flag off the sub-operation, so an error reply to the same request is still
// taken. The length check makes sure the compared ids lie inside the packet.
uint8_t sMatchEcho(const aPacket* p, void* ref) {
    auto* e = static_cast<const Echo*>(ref);
    if (p->address != e->address || p->length < 2u + e->idCount || p->data[0] != e->command ||
        (p->data[1] & ~kErrorFlag) != e->operation) {
        return 0;
    }
    return memcmp(p->data + 2, e->ids, e->idCount) == 0;
}

/* The device's code of an error reply: the byte after the identifiers. */
aErr sErrorCode(const aPacket* p, uint8_t at) {
    // A missing code byte, or a code of aErrNone, becomes aErrUnknown so that an error reply never
    // reads as success.
    uint8_t code = p->length > at ? p->data[at] : 0;
    return code != aErrNone ? static_cast<aErr>(code) : aErrUnknown;
}

bool sIsError(const aPacket* p) { return (p->data[1] & kErrorFlag) != 0; }

/* Factory-data replies: a chunk or chunk acknowledgement of the block, or
 * the acknowledgement of the closing message. */
enum FactoryKind { kChunk, kWriteAck, kEnd };

// Filter reference for sMatchFactory: which module, which block and which kind of reply is
// awaited.
struct FactoryReply {
    uint8_t address;
    uint8_t block;  // low four bits
    int kind;
};

uint8_t sMatchFactory(const aPacket* p, void* ref) {
    auto* f = static_cast<const FactoryReply*>(ref);
    if (p->address != f->address || p->length < 1 || p->data[0] != cmdFACTORY) return 0;
    // A reply of one byte is taken only while a chunk is awaited; getFactoryData then sees fewer
    // than kFactoryHeader bytes and returns aErrUnknown.
    if (p->length < 2) return f->kind == kChunk;  // malformed, but the reply to this request
    uint8_t option = p->data[1] & ~kErrorFlag;
    switch (f->kind) {
        case kChunk: return option == f->block;
        // A write acknowledgement echoes the block in the low four bits and must keep the write
        // flag; other flag bits are ignored.
        case kWriteAck: return (option & kBlockMask) == f->block && (option & kFactoryWrite);
        default: return option == kFactoryEnd;
    }
}

}  // namespace

// A send failure returns nullptr with the channel's error. A wait that yields nothing returns
// nullptr with aErrTimeout. Otherwise the caller owns the reply and must destroy it.
aPacket* BlockTransfer::exchange(const uint8_t* request, uint8_t length, aPacketFilter filter, void* ref,
                                 uint32_t waitMs, aErr* err) {
    *err = channel_.send(address_, request, length);
    if (*err != aErrNone) return nullptr;
    aPacket* reply = channel_.await(filter, ref, waitMs);
    if (!reply) *err = aErrTimeout;
    return reply;
}

/* Sub-operations 1 to 4, echoed with store and slot. */
aPacket* BlockTransfer::bySlot(uint8_t operation, uint8_t store, uint8_t slot, uint32_t waitMs, aErr* err) {
    const uint8_t request[4] = {cmdSLOT, operation, store, slot};
    Echo echo{address_, cmdSLOT, operation, {store, slot}, 2};
    return exchange(request, sizeof(request), sMatchEcho, &echo, waitMs, err);
}

/* Sub-operations 6 to 8, echoed with the handle. */
aPacket* BlockTransfer::byHandle(uint8_t operation, uint8_t handle, const uint8_t* data, uint8_t length,
                                 aErr* err) {
    uint8_t request[aPACKET_MAXDATA] = {cmdSLOT, operation, handle};
    // The data must fit in the request after its three header bytes; write's chunks come from
    // loadSlot and are at most kSlotChunk long.
    if (length) memcpy(request + 3, data, length);
    Echo echo{address_, cmdSLOT, operation, {handle, 0}, 1};
    return exchange(request, static_cast<uint8_t>(3 + length), sMatchEcho, &echo, kReplyMs, err);
}

/* Capacity or size: a 16-bit value in a 6-byte reply. */
aErr BlockTransfer::slotValue(uint8_t operation, uint8_t store, uint8_t slot, size_t* value) {
    aErr err;
    // Reply layout: command, operation, store, slot, then the value in two bytes; an error reply
    // carries its code at byte 4. The value is written only on success.
    aPacket* reply = bySlot(operation, store, slot, kReplyMs, &err);
    if (!reply) return err;
    if (sIsError(reply)) {
        err = sErrorCode(reply, 4);
    } else if (reply->length != 6) {
        err = aErrUnknown;
    } else {
        *value = aUEI_RetrieveShort(reply->data + 4);
    }
    aPacket_Destroy(reply);
    return err;
}

/* The handle, or kNoHandle when the slot did not open. */
uint8_t BlockTransfer::open(uint8_t operation, uint8_t store, uint8_t slot) {
    aErr err;
    aPacket* reply = bySlot(operation, store, slot, kOpenMs, &err);
    uint8_t handle = kNoHandle;
    // Any failure (timeout, error reply, or a reply too short to hold the handle at byte 4) leaves
    // kNoHandle.
    if (reply && !sIsError(reply) && reply->length >= 5) handle = reply->data[4];
    aPacket_Destroy(reply);
    return handle;
}

aErr BlockTransfer::write(uint8_t handle, const uint8_t* chunk, uint8_t length) {
    aErr err;
    aPacket* reply = byHandle(kSlotWrite, handle, chunk, length, &err);
    if (!reply) return err;
    uint8_t sum = 0;
    // The device echoes a one-byte sum of the chunk; for example, bytes 0xF0 and 0x20 wrap to
    // 0x10. A mismatch or a wrong reply length becomes aErrIO.
    for (uint8_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + chunk[i]);
    if (sIsError(reply)) {
        err = sErrorCode(reply, 3);
    } else if (reply->length != 4 || reply->data[3] != sum) {
        err = aErrIO;
    }
    aPacket_Destroy(reply);
    return err;
}

/* Up to `want` bytes into the buffer; *got tells how many came. */
aErr BlockTransfer::read(uint8_t handle, uint8_t* buffer, size_t want, size_t* got) {
    aErr err;
    aPacket* reply = byHandle(kSlotRead, handle, nullptr, 0, &err);
    if (!reply) return err;
    if (sIsError(reply)) {
        err = sErrorCode(reply, 3);
    } else if (reply->length <= 3) {
        err = aErrUnknown;
    } else {
        *got = reply->length - 3u < want ? reply->length - 3u : want;
        memcpy(buffer, reply->data + 3, *got);
    }
    aPacket_Destroy(reply);
    return err;
}

/* No reply is no error: the device may close without a word. */
aErr BlockTransfer::close(uint8_t handle) {
    aErr err;
    aPacket* reply = byHandle(kSlotClose, handle, nullptr, 0, &err);
    // A timeout counts as a successful close; any send error still propagates.
    if (!reply) return err == aErrTimeout ? aErrNone : err;
    if (sIsError(reply)) {
        err = sErrorCode(reply, 3);
    } else if (reply->length != 4) {
        err = aErrIO;
    }
    aPacket_Destroy(reply);
    return err;
}

aErr BlockTransfer::slotCapacity(uint8_t store, uint8_t slot, size_t* capacity) {
    return slotValue(kSlotCapacity, store, slot, capacity);
}

aErr BlockTransfer::slotSize(uint8_t store, uint8_t slot, size_t* size) {
    return slotValue(kSlotSize, store, slot, size);
}

aErr BlockTransfer::loadSlot(uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    uint8_t handle = open(kSlotOpenWrite, store, slot);
    // No handle means no device code is available, so aErrMedia stands for every open failure.
    if (handle == kNoHandle) return aErrMedia;
    aErr err = aErrNone;
    // A length of 60 goes out as chunks of 25, 25 and 10. The loop stops at the first failed
    // write.
    for (size_t at = 0; at < length && err == aErrNone; at += kSlotChunk) {
        size_t chunk = length - at < kSlotChunk ? length - at : kSlotChunk;
        err = write(handle, data + at, static_cast<uint8_t>(chunk));
    }
    // The handle is closed even after a write failed; the write's error takes precedence over the
    // close's.
    aErr closed = close(handle);
    return err != aErrNone ? err : closed;
}

aErr BlockTransfer::unloadSlot(uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                               size_t* length) {
    size_t size = 0;
    // The size is asked for first so that the read stops at the slot's content. For example, size
    // 100 with capacity 64 reads 64 bytes, sets *length to 64 and returns aErrOverrun.
    aErr err = slotValue(kSlotSize, store, slot, &size);
    if (err != aErrNone) return err;
    uint8_t handle = open(kSlotOpenRead, store, slot);
    if (handle == kNoHandle) return aErrMedia;
    const size_t want = capacity < size ? capacity : size;
    size_t have = 0;
    // Each successful read yields at least one byte, because a reply of three bytes or fewer is an
    // error, so the loop advances or ends.
    while (have < want && err == aErrNone) {
        size_t got = 0;
        err = read(handle, buffer + have, want - have, &got);
        have += got;
    }
    aErr closed = close(handle);
    // The close's error counts only if all reads succeeded; *length is set only when both did.
    if (err == aErrNone) err = closed;
    if (err != aErrNone) return err;
    *length = want;
    return capacity < size ? aErrOverrun : aErrNone;
}

aPacket* BlockTransfer::factoryExchange(const uint8_t* request, uint8_t length, uint8_t block, int kind,
                                        aErr* err) {
    FactoryReply want{address_, block, kind};
    return exchange(request, length, sMatchFactory, &want, kReplyMs, err);
}

/* The closing message with the total length, and its acknowledgement. */
aErr BlockTransfer::finishFactory(uint8_t block, size_t total) {
    uint8_t request[4] = {cmdFACTORY, kFactoryEnd};
    // The total goes out as a 16-bit value; the callers keep it within kFactoryMax.
    aUEI_StoreShort(request + 2, static_cast<uint16_t>(total));
    aErr err;
    aPacket* reply = factoryExchange(request, sizeof(request), block, kEnd, &err);
    if (!reply) return err;
    if (sIsError(reply)) err = sErrorCode(reply, 2);
    aPacket_Destroy(reply);
    return err;
}

aErr BlockTransfer::getFactoryData(uint8_t block, uint8_t* buffer, size_t capacity, size_t* length) {
    const uint8_t b = block & kBlockMask;
    size_t total = 0;
    uint8_t last = aPACKET_MAXDATA;  // a full reply asks for more
    // The first request carries kFactoryFirst. A reply of exactly aPACKET_MAXDATA bytes asks for
    // another, and any shorter reply, even one with no data, ends the run.
    for (bool first = true; last == aPACKET_MAXDATA; first = false) {
        const uint8_t request[2] = {cmdFACTORY, static_cast<uint8_t>(first ? b | kFactoryFirst : b)};
        aErr err;
        aPacket* reply = factoryExchange(request, sizeof(request), b, kChunk, &err);
        if (!reply) return err;
        last = reply->length;
        size_t chunk = last >= kFactoryHeader ? last - kFactoryHeader : 0;
        if (last < kFactoryHeader) {
            err = aErrUnknown;
        } else if (sIsError(reply)) {
            err = sErrorCode(reply, 2);
        } else if (total + chunk >= capacity || total + chunk > kFactoryMax) {
            err = aErrOverrun;  // the buffer must be longer than the data
        } else {
            memcpy(buffer + total, reply->data + kFactoryHeader, chunk);
            total += chunk;
        }
        aPacket_Destroy(reply);
        if (err != aErrNone) return err;
    }
    // Chunks are accepted only once the closing message is acknowledged; *length is written only
    // then.
    aErr err = finishFactory(b, total);
    if (err == aErrNone) *length = total;
    return err;
}

aErr BlockTransfer::setFactoryData(uint8_t block, const uint8_t* data, size_t length) {
    // Longer data could not be stated in the closing message's 16-bit total.
    if (length > kFactoryMax) return aErrParam;
    const uint8_t b = block & kBlockMask;
    // Zero-length data sends no chunks, only the closing message with total 0. Only the chunk at
    // offset 0 carries kFactoryFirst.
    for (size_t at = 0; at < length; at += kFactoryChunk) {
        size_t chunk = length - at < kFactoryChunk ? length - at : kFactoryChunk;
        uint8_t request[aPACKET_MAXDATA] = {
            cmdFACTORY, static_cast<uint8_t>(b | kFactoryWrite | (at ? 0 : kFactoryFirst))};
        memcpy(request + kFactoryHeader, data + at, chunk);
        aErr err;
        aPacket* reply =
            factoryExchange(request, static_cast<uint8_t>(kFactoryHeader + chunk), b, kWriteAck, &err);
        if (!reply) return err;
        // The acknowledgement has no room for a code: a refused chunk is a write error.
        err = reply->length != kFactoryHeader ? aErrSize : sIsError(reply) ? aErrWrite : aErrNone;
        aPacket_Destroy(reply);
        if (err != aErrNone) return err;
    }
    return finishFactory(b, length);
}

}  // namespace Tarnwell::Quillcore
