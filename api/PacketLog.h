/*
 * PacketLog.h - a link's packet debug log written to a text file as it
 * fills: a logger thread takes the records out of the link's ring and
 * appends one line each,
 *
 *     LENGTH > 0xAD 0x0       a packet sent (address, length, data)
 *     LENGTH < 0x4 0x0        a packet received
 *     LENGTH < TEXT           a text record, such as START
 *
 * each line ended by CR LF and written in one piece. Used by Link; not a
 * public header.
 */
#pragma once

#include <cstdint>
#include <string>

#include "common/aDefs.h"
#include "common/aFile.h"
#include "common/aLogger.h"

namespace Tarnwell::Quillcore {

class PacketLogFile {
public:
    PacketLogFile() = default;
    ~PacketLogFile() { stop(); }
    PacketLogFile(const PacketLogFile&) = delete;
    PacketLogFile& operator=(const PacketLogFile&) = delete;

    /* Records the link's packets and writes them to the file (appending);
     * a new link or file gets a new logger. Marks the start with START. */
    aErr enable(uint32_t linkId, const char* path);
    /* Stops recording; what was recorded is written before the logger stops. */
    aErr disable(uint32_t linkId);
    /* Ends the logger after it wrote what was recorded. */
    void stop();

    /* The logger's record writer: one record of the link as one line. */
    static aErr readDebugBuffer(aFileRef file, uint32_t linkId);

private:
    aLoggerRef packetLogger_ = nullptr;
    uint32_t linkId_ = 0;
    std::string path_;
};

}  // namespace Tarnwell::Quillcore
