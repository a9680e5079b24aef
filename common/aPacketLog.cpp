/*
 * Stores packet records in one malloc'd byte ring. Put writes a kind byte, a length byte and the
 * payload at writePos, wrapping at size, after dropping whole records from readPos until the new
 * one fits. Get copies out the record at readPos and moves past it. The next record is found only
 * through a length byte, so readPos always moves by 2 plus that length.
 */
#include "common/aPacketLog.h"

#include <cstdlib>
#include <new>

namespace {

constexpr uint16_t kLogCheck = 0x106A;

}  // namespace

struct aPacketLogRecord {
    uint16_t check;
    bool enabled;
    uint8_t* storage;
    size_t size;
    size_t readPos;
    size_t writePos;
};

namespace {

bool sValid(aPacketLogRef log) { return log && log->check == kLogCheck; }

// Adding size keeps the difference non-negative: size 10, writePos 2, readPos 7 gives (10 + 2 - 7)
// % 10 = 5 bytes held.
size_t sUsed(aPacketLogRef log) { return (log->size + log->writePos - log->readPos) % log->size; }

size_t sAt(aPacketLogRef log, size_t offset) { return (log->readPos + offset) % log->size; }

// Put calls this only while free space is short, which never happens on an empty ring, so a record
// is always there to skip.
void sDropOldest(aPacketLogRef log) {
    size_t length = log->storage[sAt(log, 1)];
    log->readPos = sAt(log, 2 + length);
}

void sAppend(aPacketLogRef log, uint8_t byte) {
    log->storage[log->writePos] = byte;
    log->writePos = (log->writePos + 1) % log->size;
}

}  // namespace

aPacketLogRef aPacketLog_Create(size_t size) {
    // Zero is refused because every position is taken modulo size.
    if (size == 0) return nullptr;
    auto* log = new (std::nothrow) aPacketLogRecord{kLogCheck, false, nullptr, size, 0, 0};
    if (!log) return nullptr;
    log->storage = static_cast<uint8_t*>(malloc(size));
    if (!log->storage) {
        delete log;
        return nullptr;
    }
    return log;
}

aErr aPacketLog_Destroy(aPacketLogRef& log) {
    aPacketLogRef l = log;
    // The caller's handle is cleared even when it proves invalid.
    log = nullptr;
    if (!sValid(l)) return aErrParam;
    l->enabled = false;
    free(l->storage);
    l->check = 0;
    delete l;
    return aErrNone;
}

aErr aPacketLog_Put(aPacketLogRef log, uint8_t kind, size_t length, const uint8_t* bytes) {
    if (!sValid(log) || (!bytes && length)) return aErrParam;
    // The length byte cannot say more; a longer record would be read back wrong.
    if (length > aPACKETLOG_MAXRECORD) return aErrSize;
    size_t needed = length + 2;
    // Equal to size is refused too, since one byte always stays free: a ring of 10 takes records
    // of at most 7 payload bytes.
    if (needed >= log->size) return aErrOverrun;
    // Free space stays above zero, so a full ring never reads as empty.
    while (log->size - sUsed(log) <= needed) sDropOldest(log);
    sAppend(log, kind);
    sAppend(log, static_cast<uint8_t>(length));
    for (size_t i = 0; i < length; i++) sAppend(log, bytes[i]);
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLogRef log, uint8_t* kind, size_t* length, uint8_t* buffer) {
    // A null buffer is allowed only with a capacity of zero.
    if (!sValid(log) || !kind || !length || (!buffer && *length)) return aErrParam;
    if (log->readPos == log->writePos) return aErrNotFound;
    size_t capacity = *length;
    size_t recordLength = log->storage[sAt(log, 1)];
    *kind = log->storage[log->readPos];
    *length = recordLength;
    // kind and *length are already set, so the caller learns how big a buffer to offer next time.
    if (capacity < recordLength) return aErrOverrun;
    for (size_t i = 0; i < recordLength; i++) buffer[i] = log->storage[sAt(log, 2 + i)];
    log->readPos = sAt(log, 2 + recordLength);
    return aErrNone;
}

aErr aPacketLog_SetEnabled(aPacketLogRef log, bool enabled) {
    if (!sValid(log)) return aErrParam;
    log->enabled = enabled;
    return aErrNone;
}

bool aPacketLog_IsEnabled(aPacketLogRef log) { return sValid(log) && log->enabled; }
