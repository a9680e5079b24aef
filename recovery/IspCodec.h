/*
 * IspCodec.h - the data lines of the LPC17xx in-system programming
 * protocol: uuencoded lines of up to 45 bytes and the plain byte sums that
 * confirm every 20 of them. Shared by the host side (NXPSerialClass) and the
 * boot-ROM emulator, so both read and write one format.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace isp {

constexpr size_t MAX_BYTES_PER_LINE = 45;
constexpr size_t LINES_PER_CHECKSUM = 20;
/* One length character and four characters per three bytes, no terminator. */
constexpr size_t MAX_LINE_CHARS = 1 + (MAX_BYTES_PER_LINE + 2) / 3 * 4;

/* Encodes up to 45 bytes as one line into out (capacity with room for the
 * closing zero); the number of characters, 0 when it does not fit. */
size_t uuencode(const uint8_t* data, size_t count, char* out, size_t capacity);

/* Decodes one line (without or with its CR LF) into out. A line announcing
 * more than capacity bytes decodes nothing. complete is false when the line
 * holds fewer characters than it announces ("Error buffer overrun" is
 * logged); only whole groups of four characters are decoded then. */
size_t uudecode(const char* line, size_t length, uint8_t* out, size_t capacity, bool* complete);

/* The unsigned 32-bit sum of the bytes, as the checksum lines carry it. */
uint32_t sum(const uint8_t* data, size_t count);

}  // namespace isp
