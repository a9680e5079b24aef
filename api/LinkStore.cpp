/*
 * LinkStore.cpp - blocks larger than a packet to and from a module: the
 * slots of its stores (command 4) and its factory data blocks (command
 * 0x5E). Each reply is awaited with a filter on the link's input FIFO;
 * packets it does not match stay there for other readers.
 */
#include <cstring>

#include "api/Link.h"
#include "common/aLink.h"
#include "common/aUEI.h"

namespace Tarnwell::Quillcore {

namespace {

constexpr uint32_t kReplyMs = 1000;
constexpr uint32_t kOpenMs = 3000;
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
constexpr uint8_t kSlotChunk = 25;
constexpr uint8_t kNoHandle = 255;

/* Factory-data option byte: the block in the low four bits and flags. */
constexpr uint8_t kBlockMask = 0x0F;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryEnd = 0x20;
constexpr uint8_t kFactoryHeader = 2;  // COMMAND_OVERHEAD: command and option bytes
constexpr uint8_t kFactoryChunk = aPACKET_MAXDATA - kFactoryHeader;
constexpr size_t kFactoryMax = 0xFFFF;

/* What a reply must echo: command and sub-operation (bit 7 aside), then the
 * identifiers (store and slot, or the handle). */
struct Echo {
    uint8_t address;
    uint8_t command;
    uint8_t operation;
    uint8_t ids[2];
    uint8_t idCount;
};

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
    uint8_t code = p->length > at ? p->data[at] : 0;
    return code != aErrNone ? static_cast<aErr>(code) : aErrUnknown;
}

/* Sends the request and awaits the reply the filter takes; none after the wait. */
aPacket* sExchange(Link& link, uint32_t id, uint8_t address, const uint8_t* request, uint8_t length,
                   aPacketFilter filter, void* ref, uint32_t waitMs, aErr* err) {
    *err = link.sendPacket(address, request[0], static_cast<uint8_t>(length - 1), request + 1);
    if (*err != aErrNone) return nullptr;
    aPacket* reply = aLink_AwaitFirst(id, filter, ref, waitMs);
    if (!reply) *err = aErrTimeout;
    return reply;
}

struct SlotExchange {
    Link& link;
    uint32_t id;
    uint8_t address;

    /* Sub-operations 1 to 4, echoed with store and slot. */
    aPacket* bySlot(uint8_t operation, uint8_t store, uint8_t slot, uint32_t waitMs, aErr* err) {
        const uint8_t request[4] = {cmdSLOT, operation, store, slot};
        Echo echo{address, cmdSLOT, operation, {store, slot}, 2};
        return sExchange(link, id, address, request, sizeof(request), sMatchEcho, &echo, waitMs, err);
    }

    /* Sub-operations 6 to 8, echoed with the handle. */
    aPacket* byHandle(uint8_t operation, uint8_t handle, const uint8_t* data, uint8_t length, aErr* err) {
        uint8_t request[aPACKET_MAXDATA] = {cmdSLOT, operation, handle};
        if (length) memcpy(request + 3, data, length);
        Echo echo{address, cmdSLOT, operation, {handle, 0}, 1};
        return sExchange(link, id, address, request, static_cast<uint8_t>(3 + length), sMatchEcho, &echo,
                         kReplyMs, err);
    }

    /* Capacity or size: a 16-bit value in a 6-byte reply. */
    aErr value16(uint8_t operation, uint8_t store, uint8_t slot, size_t* value) {
        aErr err;
        aPacket* reply = bySlot(operation, store, slot, kReplyMs, &err);
        if (!reply) return err;
        if (reply->data[1] & kErrorFlag) {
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
    uint8_t open(uint8_t operation, uint8_t store, uint8_t slot) {
        aErr err;
        aPacket* reply = bySlot(operation, store, slot, kOpenMs, &err);
        uint8_t handle = kNoHandle;
        if (reply && !(reply->data[1] & kErrorFlag) && reply->length >= 5) handle = reply->data[4];
        aPacket_Destroy(reply);
        return handle;
    }

    aErr write(uint8_t handle, const uint8_t* chunk, uint8_t length) {
        aErr err;
        aPacket* reply = byHandle(kSlotWrite, handle, chunk, length, &err);
        if (!reply) return err;
        uint8_t sum = 0;
        for (uint8_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + chunk[i]);
        if (reply->data[1] & kErrorFlag) {
            err = sErrorCode(reply, 3);
        } else if (reply->length != 4 || reply->data[3] != sum) {
            err = aErrIO;
        }
        aPacket_Destroy(reply);
        return err;
    }

    /* Up to `want` bytes into the buffer; *got tells how many came. */
    aErr read(uint8_t handle, uint8_t* buffer, size_t want, size_t* got) {
        aErr err;
        aPacket* reply = byHandle(kSlotRead, handle, nullptr, 0, &err);
        if (!reply) return err;
        if (reply->data[1] & kErrorFlag) {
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
    aErr close(uint8_t handle) {
        aErr err;
        aPacket* reply = byHandle(kSlotClose, handle, nullptr, 0, &err);
        if (!reply) return err == aErrTimeout ? aErrNone : err;
        if (reply->data[1] & kErrorFlag) {
            err = sErrorCode(reply, 3);
        } else if (reply->length != 4) {
            err = aErrIO;
        }
        aPacket_Destroy(reply);
        return err;
    }
};

/* Factory-data replies: a chunk or chunk acknowledgement of the block, or
 * the acknowledgement of the closing message. */
enum class FactoryKind { Chunk, WriteAck, End };

struct FactoryReply {
    uint8_t address;
    uint8_t block;  // low four bits
    FactoryKind kind;
};

uint8_t sMatchFactory(const aPacket* p, void* ref) {
    auto* f = static_cast<const FactoryReply*>(ref);
    if (p->address != f->address || p->length < 1 || p->data[0] != cmdFACTORY) return 0;
    if (p->length < 2) return f->kind == FactoryKind::Chunk;  // malformed, but the reply to this request
    uint8_t option = p->data[1] & ~kErrorFlag;
    switch (f->kind) {
        case FactoryKind::Chunk: return option == f->block;
        case FactoryKind::WriteAck: return (option & kBlockMask) == f->block && (option & kFactoryWrite);
        case FactoryKind::End: return option == kFactoryEnd;
    }
    return 0;
}

struct FactoryExchange {
    Link& link;
    uint32_t id;
    uint8_t address;
    uint8_t block;

    aPacket* send(const uint8_t* request, uint8_t length, FactoryKind kind, aErr* err) {
        FactoryReply want{address, block, kind};
        return sExchange(link, id, address, request, length, sMatchFactory, &want, kReplyMs, err);
    }

    /* The closing message with the total length, and its acknowledgement. */
    aErr finish(size_t total) {
        uint8_t request[4] = {cmdFACTORY, kFactoryEnd};
        aUEI_StoreShort(request + 2, static_cast<uint16_t>(total));
        aErr err;
        aPacket* reply = send(request, sizeof(request), FactoryKind::End, &err);
        if (!reply) return err;
        if (reply->data[1] & kErrorFlag) err = sErrorCode(reply, 2);
        aPacket_Destroy(reply);
        return err;
    }
};

}  // namespace

aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity) {
    if (!isConnected()) return aErrConnection;
    if (!capacity) return aErrParam;
    SlotExchange slots{*this, linkHandle(), address};
    return slots.value16(kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size) {
    if (!size) return aErrParam;
    if (!isConnected()) return aErrConnection;
    SlotExchange slots{*this, linkHandle(), address};
    return slots.value16(kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    if (!isConnected()) return aErrConnection;
    if (!data) return aErrParam;
    SlotExchange slots{*this, linkHandle(), address};
    uint8_t handle = slots.open(kSlotOpenWrite, store, slot);
    if (handle == kNoHandle) return aErrMedia;
    aErr err = aErrNone;
    for (size_t at = 0; at < length && err == aErrNone; at += kSlotChunk) {
        size_t chunk = length - at < kSlotChunk ? length - at : kSlotChunk;
        err = slots.write(handle, data + at, static_cast<uint8_t>(chunk));
    }
    aErr closed = slots.close(handle);
    return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* length) {
    if (!isConnected()) return aErrConnection;
    if (!buffer || !length) return aErrParam;
    SlotExchange slots{*this, linkHandle(), address};
    size_t size = 0;
    aErr err = slots.value16(kSlotSize, store, slot, &size);
    if (err != aErrNone) return err;
    uint8_t handle = slots.open(kSlotOpenRead, store, slot);
    if (handle == kNoHandle) return aErrMedia;
    const size_t want = capacity < size ? capacity : size;
    size_t have = 0;
    while (have < want && err == aErrNone) {
        size_t got = 0;
        err = slots.read(handle, buffer + have, want - have, &got);
        have += got;
    }
    aErr closed = slots.close(handle);
    if (err == aErrNone) err = closed;
    if (err != aErrNone) return err;
    *length = want;
    return capacity < size ? aErrOverrun : aErrNone;
}

aErr Link::getFactoryData(uint8_t address, uint8_t block, uint8_t* buffer, size_t capacity, size_t* length) {
    if (!buffer || !length) return aErrParam;
    if (!isConnected()) return aErrConnection;
    const uint8_t b = block & kBlockMask;
    FactoryExchange factory{*this, linkHandle(), address, b};
    size_t total = 0;
    uint8_t last = aPACKET_MAXDATA;  // a full reply asks for more
    for (bool first = true; last == aPACKET_MAXDATA; first = false) {
        const uint8_t request[2] = {cmdFACTORY, static_cast<uint8_t>(first ? b | kFactoryFirst : b)};
        aErr err;
        aPacket* reply = factory.send(request, sizeof(request), FactoryKind::Chunk, &err);
        if (!reply) return err;
        last = reply->length;
        size_t chunk = last >= kFactoryHeader ? last - kFactoryHeader : 0;
        if (last < kFactoryHeader) {
            err = aErrUnknown;
        } else if (reply->data[1] & kErrorFlag) {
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
    aErr err = factory.finish(total);
    if (err == aErrNone) *length = total;
    return err;
}

aErr Link::setFactoryData(uint8_t address, uint8_t block, const uint8_t* data, size_t length) {
    if (!isConnected()) return aErrConnection;
    if ((length && !data) || length > kFactoryMax) return aErrParam;
    const uint8_t b = block & kBlockMask;
    FactoryExchange factory{*this, linkHandle(), address, b};
    for (size_t at = 0; at < length; at += kFactoryChunk) {
        size_t chunk = length - at < kFactoryChunk ? length - at : kFactoryChunk;
        uint8_t request[aPACKET_MAXDATA] = {
            cmdFACTORY, static_cast<uint8_t>(b | kFactoryWrite | (at ? 0 : kFactoryFirst))};
        memcpy(request + kFactoryHeader, data + at, chunk);
        aErr err;
        aPacket* reply =
            factory.send(request, static_cast<uint8_t>(kFactoryHeader + chunk), FactoryKind::WriteAck, &err);
        if (!reply) return err;
        // The acknowledgement has no room for a code: a refused chunk is a write error.
        err = reply->length != kFactoryHeader ? aErrSize
              : (reply->data[1] & kErrorFlag) ? aErrWrite
                                              : aErrNone;
        aPacket_Destroy(reply);
        if (err != aErrNone) return err;
    }
    return factory.finish(length);
}

}  // namespace Tarnwell::Quillcore
