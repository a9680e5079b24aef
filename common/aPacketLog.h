/*
 * aPacketLog.h - a bounded ring of packet records, the memory of a link's
 * packet debug log. Each record is a kind byte, a length byte and that many
 * bytes (at most 255); a record may wrap around the end of the ring. When
 * a new record does not fit, the oldest ones make room; only a record that
 * could never fit is refused.
 *
 * Not locked: its owner (the link) holds the log's mutex around every call.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/aDefs.h"

enum aPacketLogKind : uint8_t {
    aPACKETLOG_SENT = 1,
    aPACKETLOG_RECEIVED = 2,
    aPACKETLOG_TEXT = 3,
};

/* Longest record: its length is one byte. */
constexpr size_t aPACKETLOG_MAXRECORD = 255;

typedef struct aPacketLogRecord* aPacketLogRef;

/* An empty, disabled log with a ring of size bytes; none without memory. */
aPacketLogRef aPacketLog_Create(size_t size);
aErr aPacketLog_Destroy(aPacketLogRef& log);

/* Appends a record, dropping the oldest as needed. aErrSize for more than
 * 255 bytes, aErrOverrun for a record of length + 2 bytes that is not
 * smaller than the ring. */
aErr aPacketLog_Put(aPacketLogRef log, uint8_t kind, size_t length, const uint8_t* bytes);

/* Takes the oldest record: aErrNotFound when there is none. *length holds
 * the buffer's capacity on entry and the record's length on return; a
 * record longer than the capacity stays, with aErrOverrun. */
aErr aPacketLog_Get(aPacketLogRef log, uint8_t* kind, size_t* length, uint8_t* buffer);

aErr aPacketLog_SetEnabled(aPacketLogRef log, bool enabled);
bool aPacketLog_IsEnabled(aPacketLogRef log);
