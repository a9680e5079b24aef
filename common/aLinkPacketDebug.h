/*
 * aLinkPacketDebug.h - a link's packet debug log: while enabled, every
 * packet the link sends (kind 1) and receives (kind 2) is kept in a bounded
 * ring (aPacketLog.h), which callers read from and may add text records to
 * (kind 3). The log is made by the first enable and lasts as long as the
 * link; its size is fixed once it exists.
 *
 * Sent packets are recorded as the output thread takes them to write, so a
 * request always comes before its reply in the log; a pooled batch records
 * every packet in it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/aDefs.h"
#include "common/aPacketLog.h"

constexpr int32_t aPACKETLOG_DEFAULT_SIZE = 0x10000;
constexpr int32_t aPACKETLOG_MAX_SIZE = 0x4000000;

/* An id not in the link table is aErrParam for all of these. */

/* The ring size for the log the next enable makes: above the largest →
 * aErrParam; a log already made → aErrBusy; 0 or negative: the default. */
aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size);
/* Makes the log if there is none (aErrResource when it cannot) and records. */
aErr aLink_PacketDebug_Enable(uint32_t id);
/* As aLink_PacketDebug_Enable, with a first record put in the same step, so
 * no packet the link records gets ahead of it. */
aErr aLink_PacketDebug_EnableWith(uint32_t id, uint8_t kind, size_t length, const uint8_t* bytes);
/* Stops recording packets; the records stay. No log → aErrNotReady. */
aErr aLink_PacketDebug_Disable(uint32_t id);
/* aPacketLog_Get on the link's log; no log → aErrNotReady. */
aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* kind, size_t* length, uint8_t* buffer);
/* aPacketLog_Put on the link's log, enabled or not; no log → aErrNotReady. */
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t kind, size_t length, const uint8_t* bytes);
