/*
 * aCOBS.h - Consistent Overhead Byte Stuffing: a run of bytes rewritten
 * without zero bytes, so that a zero can mark where a frame ends.
 *
 * Each block is a code byte n (1 to 0xFF) and n - 1 non-zero bytes; a code
 * below 0xFF stands for those bytes and one zero that was taken out (except
 * after the last block), 0xFF for 254 bytes and no zero. The encoded form is
 * at most one byte longer per 254 input bytes, plus one.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Room an encoding of length bytes needs at most. */
constexpr size_t aCOBS_MaxEncoded(size_t length) { return length + length / 254 + 1; }

/* Encodes into destination (aCOBS_MaxEncoded(length) bytes); the encoded length. */
size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination);

/* Encodes in place; the buffer must have room for the longer result. Input
 * the output would overwrite is read ahead into a small ring first; the
 * encoded length, or 0 when the output would overtake more input than the
 * ring holds (long runs without zeros, beyond about 2 KiB). */
size_t cobs_encode_inplace(uint8_t* buffer, size_t length);

/* Decode; the decoded length, or 0 when the input is empty, holds a zero or
 * a code byte that points beyond its end (a final code of 1 is accepted).
 * Decoded output is never longer than the input, so decoding in place
 * needs no more room. */
size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination);
size_t cobs_decode_inplace(uint8_t* buffer, size_t length);
