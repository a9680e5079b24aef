/*
 * Writes a link's packet-debug records to a text file. enable puts a START text record into the
 * link's debug buffer with the same call that turns recording on, then creates a logger for the
 * link id and path, giving it readDebugBuffer, and enables it. readDebugBuffer reads one record
 * and appends it to the file as one line. disable turns recording and the logger off but keeps the
 * logger; stop destroys it and forgets the id and path.
 */
#include "api/PacketLog.h"

#include <cstdio>
#include <cstring>

#include "common/aLinkPacketDebug.h"
#include "common/aTime.h"

namespace Tarnwell::Quillcore {

namespace {

// Pause after a failed read, so an idle logger does not spin.
constexpr int kIdleMs = 5;
const char kStart[] = "START";
/* "255 > " and 255 bytes of "0xFF " and CR LF. */
constexpr size_t kLineMax = 8 + aPACKETLOG_MAXRECORD * 5 + 2;

// Example: a sent record of 0x06 0x17 becomes "2 > 0x6 0x17 " and CR LF; a TEXT record's bytes are
// copied as characters, and any kind other than sent is marked "<".
size_t sFormatLine(char* line, uint8_t kind, const uint8_t* bytes, size_t length) {
    int n = snprintf(line, kLineMax, "%zu %s ", length, kind == aPACKETLOG_SENT ? ">" : "<");
    // A failed snprintf adds nothing to the line.
    size_t at = n > 0 ? static_cast<size_t>(n) : 0;
    for (size_t i = 0; i < length; i++) {
        if (kind == aPACKETLOG_TEXT) {
            line[at++] = static_cast<char>(bytes[i]);
        } else {
            n = snprintf(line + at, kLineMax - at, "0x%X ", bytes[i]);
            at += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
    line[at++] = '\r';
    line[at++] = '\n';
    return at;
}

}  // namespace

aErr PacketLogFile::readDebugBuffer(aFileRef file, uint32_t linkId) {
    uint8_t kind = 0;
    uint8_t bytes[aPACKETLOG_MAXRECORD];
    size_t length = sizeof(bytes);
    // On entry length is the buffer's size; on success it holds the record's length.
    aErr err = aLink_PacketDebug_Read(linkId, &kind, &length, bytes);
    if (err != aErrNone) {
        // Nothing waiting, or no log (the link went away): the logger waits a little.
        aTime_MSSleep(kIdleMs);
        return err;
    }
    char line[kLineMax];
    size_t size = sFormatLine(line, kind, bytes, length);
    return aFile_Write(file, line, size, nullptr);
}

aErr PacketLogFile::enable(uint32_t linkId, const char* path) {
    if (!path || !path[0]) return aErrParam;
    // The same link id and path keep the existing logger; any other pair destroys it first.
    if (packetLogger_ && (linkId != linkId_ || path_ != path)) stop();
    // The start mark goes in with the enable: no packet is recorded ahead of it.
    aErr err = aLink_PacketDebug_EnableWith(linkId, aPACKETLOG_TEXT, strlen(kStart),
                                            reinterpret_cast<const uint8_t*>(kStart));
    if (err != aErrNone) return err;
    // The id and path are stored even when creation fails, and aErrResource follows.
    if (!packetLogger_) {
        packetLogger_ = aLogger_Create(linkId, readDebugBuffer, path);
        linkId_ = linkId;
        path_ = path;
    }
    err = packetLogger_ ? aLogger_Enable(packetLogger_) : aErrResource;
    if (err != aErrNone) {
        // Without a writer the records would only pile up.
        aLink_PacketDebug_Disable(linkId);
        return err;
    }
    return aErrNone;
}

aErr PacketLogFile::disable(uint32_t linkId) {
    aErr err = aLink_PacketDebug_Disable(linkId);
    aErr stopped = packetLogger_ ? aLogger_Disable(packetLogger_) : aErrNone;
    // Both are attempted; the debug buffer's error wins over the logger's.
    return err != aErrNone ? err : stopped;
}

void PacketLogFile::stop() {
    // After stop the next enable creates a new logger.
    if (packetLogger_) aLogger_Destroy(packetLogger_);
    packetLogger_ = nullptr;
    linkId_ = 0;
    path_.clear();
}

}  // namespace Tarnwell::Quillcore
