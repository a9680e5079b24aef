/*
 * Converts ISP data lines: uuencode turns up to 45 bytes into one length character and groups of
 * four six-bit characters, uudecode reverses that within a caller's capacity and says whether the
 * line was whole, and sum gives the block checksum that follows the lines.
 */
#include "recovery/IspCodec.h"

#include "common/Log.h"

namespace isp {

namespace {

/* A six-bit value as a character; zero is the grave accent, not a space. */
char sChar(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); }

// Inverse of sChar for both spellings of zero: a space and the grave accent (96 - 32 = 64, masked
// to 0) both read as 0.
unsigned sValue(char c) { return (static_cast<unsigned char>(c) - 32u) & 0x3F; }

}  // namespace

size_t uuencode(const uint8_t* data, size_t count, char* out, size_t capacity) {
    const size_t groups = (count + 2) / 3;
    const size_t length = 1 + groups * 4;
    // The closing zero must fit as well: 45 bytes make 15 groups and 61 characters, so capacity
    // must be at least 62.
    if (count > MAX_BYTES_PER_LINE || !out || length >= capacity || (count && !data)) return 0;
    size_t at = 0;
    out[at++] = sChar(static_cast<unsigned>(count));
    for (size_t g = 0; g < groups; g++) {
        uint8_t b[3] = {0, 0, 0};
        // A short last group is padded with zero bytes, which come out as grave accents.
        for (size_t i = 0; i < 3 && g * 3 + i < count; i++) b[i] = data[g * 3 + i];
        out[at++] = sChar(b[0] >> 2);
        out[at++] = sChar(((b[0] & 0x03) << 4) | (b[1] >> 4));
        out[at++] = sChar(((b[1] & 0x0F) << 2) | (b[2] >> 6));
        out[at++] = sChar(b[2] & 0x3F);
    }
    out[at] = '\0';
    return at;
}

size_t uudecode(const char* line, size_t length, uint8_t* out, size_t capacity, bool* complete) {
    if (complete) *complete = false;
    if (!line || (capacity && !out)) return 0;
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) length--;
    if (length == 0) return 0;
    const size_t announced = sValue(line[0]);
    if (announced > capacity) return 0;
    const size_t needed = (announced + 2) / 3 * 4;
    // Characters past the announced count are ignored, and a short line decodes only its whole
    // groups: announcing 5 bytes needs 8 characters, and 7 characters give one group of 3 bytes.
    const size_t groups = (length - 1 < needed ? length - 1 : needed) / 4;
    size_t stored = 0;
    for (size_t g = 0; g < groups && stored < announced; g++) {
        const char* c = line + 1 + g * 4;
        const unsigned v = sValue(c[0]) << 18 | sValue(c[1]) << 12 | sValue(c[2]) << 6 | sValue(c[3]);
        const uint8_t bytes[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                  static_cast<uint8_t>(v)};
        // Stops at the announced count, so the padding bytes of the last group are dropped.
        for (size_t i = 0; i < 3 && stored < announced; i++) out[stored++] = bytes[i];
    }
    if (length - 1 < needed) {
        Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
        return stored;
    }
    if (complete) *complete = true;
    return stored;
}

uint32_t sum(const uint8_t* data, size_t count) {
    uint32_t total = 0;
    // The total wraps modulo 2^32.
    for (size_t i = 0; i < count; i++) total += data[i];
    return total;
}

}  // namespace isp
