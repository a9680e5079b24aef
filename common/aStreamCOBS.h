/*
 * aStreamCOBS.h - a packetized stream over another stream's operations, as
 * serial links use it: every packet written goes out as one frame, the COBS
 * encoding of its byte form and a CRC-8, followed by a zero byte; frames
 * read are checked and handed to the reader as the packet's byte form.
 *
 * Frames carry packets of every length, 28 data bytes included (32 encoded
 * bytes and the delimiter).
 *
 * Reading: aErrNotReady means the line is quiet; the bytes of a frame that
 * has begun are taken in the same call while they keep coming, and a good
 * frame's first byte comes with the call that read its delimiter. A frame
 * with a bad CRC, a wrong length, an undecodable code sequence or too many
 * bytes is reported once as aErrPacket when its delimiter arrives; the next
 * frame starts afresh. The wrapped stream's read failures look like a quiet
 * line.
 *
 * Writing: bytes are gathered into whole packets; a packet may come over
 * several writes. Bytes that cannot start or continue a packet (address 0,
 * a length above 28) drop the packet begun and make the write answer
 * aErrPacket. A single byte given to put goes out unframed.
 */
#pragma once

#include "common/aStream.h"

constexpr uint16_t aCOBS_CHECK = 0xC0B5;
/* Encoded bytes of the longest frame, without its delimiter. */
constexpr size_t aCOBS_FRAME_MAX = 32;

/* A stream over the operations and record given; the record belongs to the
 * new stream from this call on (on failure its delete has been called). */
aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc deleteProc, void* ref, aStreamRef* stream);

/* The serial port opened and set up as aStream_CreateSerial does, framed as above. */
aErr aStream_CreateSerial_Packetized(const char* path, int speedIndex, int parity, int dataBits, int stopBits,
                                     aStreamRef* stream);
