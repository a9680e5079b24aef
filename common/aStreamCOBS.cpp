/*
 * Turns another stream's operations into a packet stream. Bytes written are gathered into packets,
 * and each packet goes out as one COBS-encoded frame with a CRC-8 and a zero delimiter. Frames
 * read are decoded, checked and handed out byte by byte. sCobsGet collects raw bytes into received
 * until a delimiter arrives, sEndFrame decodes and validates them in place, and sDeliver feeds the
 * packet to the following gets. sCreate owns the wrapped record from the call on.
 */
#include "common/aStreamCOBS.h"

#include <cstring>
#include <new>

#include "common/aCOBS.h"
#include "common/aCRC8.h"
#include "common/aPacket.h"
#include "common/aStreamSerial.h"

namespace {

/* A packet's byte form and its CRC. */
constexpr size_t kRawFrameMax = aPACKET_MAXBYTES + 1;
static_assert(aCOBS_MaxEncoded(kRawFrameMax) == aCOBS_FRAME_MAX, "frame size");
/* A call reads at most this many raw bytes, so a line that never sends a
 * delimiter cannot keep its reader for ever. */
constexpr size_t kRawBytesPerGet = 2 * (aCOBS_FRAME_MAX + 1);

struct CobsRecord {
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc deleteProc;
    aStreamInterruptProc interrupt;
    void* ref;
    uint16_t check;
    // Holds the encoded bytes until the delimiter, then the decoded frame. While delivering is set
    // no raw bytes are read, so the packet being handed out is not overwritten.
    uint8_t received[aCOBS_FRAME_MAX];
    size_t receivedCount;
    bool overlong;  // the frame being received has lost bytes
    bool delivering;
    size_t deliveryPosition;
    size_t deliveryLength;
    aPacket* sendAssembly;
    // For a packet with 28 data bytes, 30 bytes and the CRC make 31, which encode in place to 32;
    // the delimiter then takes index 32, the last slot.
    uint8_t send[aCOBS_FRAME_MAX + 1];
    size_t sendLength;
};

CobsRecord* sRecord(void* ref) {
    auto* r = static_cast<CobsRecord*>(ref);
    return r && r->check == aCOBS_CHECK ? r : nullptr;
}

aErr sDeliver(CobsRecord* r, uint8_t* byte) {
    *byte = r->received[r->deliveryPosition++];
    if (r->deliveryPosition == r->deliveryLength) {
        r->delivering = false;
        r->deliveryPosition = r->deliveryLength = 0;
    }
    return aErrNone;
}

/* A frame is the packet's byte form (address, length, data) and its CRC. */
bool sFrameValid(const uint8_t* frame, size_t n) {
    // A length byte of 2 needs n = 5: address, length, two data bytes and a CRC that matches the
    // first four. An n of 0 fails on n > 2 before frame[1] is read.
    return n > 2 && n == frame[1] + 3u && crc8_check(frame, n - 1, frame[n - 1]);
}

/* The delimiter of a frame with bytes: start handing out its packet, or report it. */
aErr sEndFrame(CobsRecord* r, uint8_t* byte) {
    // An overlong frame is not decoded, and its n of 0 fails the check. The receive state is
    // cleared first, so a bad frame is reported once.
    size_t n = r->overlong ? 0 : cobs_decode_inplace(r->received, r->receivedCount);
    r->receivedCount = 0;
    r->overlong = false;
    if (!sFrameValid(r->received, n)) return aErrPacket;
    r->delivering = true;
    r->deliveryPosition = 0;
    // n - 1 keeps the CRC from the reader.
    r->deliveryLength = n - 1;
    return sDeliver(r, byte);
}

aErr sCobsGet(uint8_t* byte, void* ref) {
    CobsRecord* r = sRecord(ref);
    if (!r || !byte) return aErrParam;
    if (r->delivering) return sDeliver(r, byte);
    if (!r->get) return aErrNotReady;
    // With aCOBS_FRAME_MAX at 32, kRawBytesPerGet is 66 raw bytes, room for two whole frames and
    // their delimiters.
    for (size_t i = 0; i < kRawBytesPerGet; i++) {
        uint8_t raw = 0;
        // A failed wrapped get, end of input included, reads as a quiet line; a frame already
        // begun stays in received for the next call.
        if (r->get(&raw, r->ref) != aErrNone) return aErrNotReady;
        if (raw == 0) {
            if (r->receivedCount == 0 && !r->overlong) continue;  // nothing between two delimiters
            return sEndFrame(r, byte);
        }
        if (r->receivedCount < sizeof(r->received))
            r->received[r->receivedCount++] = raw;
        else
            r->overlong = true;
    }
    return aErrNotReady;
}

aErr sCobsPut(uint8_t byte, void* ref) {
    CobsRecord* r = sRecord(ref);
    if (!r) return aErrParam;
    return r->put ? r->put(byte, r->ref) : aErrMode;
}

aErr sWrapped(CobsRecord* r, const uint8_t* bytes, size_t count) {
    if (r->write) return r->write(bytes, count, r->ref);
    if (!r->put) return aErrMode;
    for (size_t i = 0; i < count; i++) {
        aErr err = r->put(bytes[i], r->ref);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

/* The assembled packet goes out as one frame. */
aErr sSendFrame(CobsRecord* r) {
    size_t count = 0;
    // The assembly is reset before the error check, so a failed conversion cannot leave the packet
    // to go out again.
    aErr err = aPacket_GetBytes(r->sendAssembly, r->send, kRawFrameMax, &count);
    aPacket_Reset(r->sendAssembly);
    if (err != aErrNone) return err;
    r->send[count] = crc8_create(r->send, count);
    size_t encoded = cobs_encode_inplace(r->send, count + 1);
    if (encoded == 0) return aErrPacket;
    r->send[encoded] = 0;
    r->sendLength = encoded + 1;
    return sWrapped(r, r->send, r->sendLength);
}

aErr sCobsWrite(const uint8_t* bytes, size_t count, void* ref) {
    CobsRecord* r = sRecord(ref);
    if (!r || (!bytes && count)) return aErrParam;
    aErr result = aErrNone;
    for (size_t i = 0; i < count; i++) {
        // The rejected byte is dropped too, not used to begin the next packet. Later bytes are
        // still processed, and the write returns the last failure met. An unfinished packet waits
        // in sendAssembly for the next write.
        if (aPacket_AddByte(r->sendAssembly, bytes[i]) != aErrNone) {
            // No packet can grow out of what was gathered: start again with the next byte.
            aPacket_Reset(r->sendAssembly);
            result = aErrPacket;
            continue;
        }
        if (!aPacket_IsComplete(r->sendAssembly)) continue;
        aErr err = sSendFrame(r);
        if (err != aErrNone) result = err;
    }
    return result;
}

aErr sCobsInterrupt(void* ref) {
    CobsRecord* r = sRecord(ref);
    if (!r) return aErrParam;
    return r->interrupt ? r->interrupt(r->ref) : aErrUnimplemented;
}

void sFree(CobsRecord* r) {
    if (r->sendAssembly) aPacket_Destroy(r->sendAssembly);
    r->check = 0;
    delete r;
}

aErr sCobsDelete(void* ref) {
    CobsRecord* r = sRecord(ref);
    if (!r) return aErrParam;
    aErr err = r->deleteProc ? r->deleteProc(r->ref) : aErrNone;
    sFree(r);
    return err;
}

CobsRecord sWrapping(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                     aStreamDeleteProc deleteProc, aStreamInterruptProc interrupt, void* ref) {
    CobsRecord wrapped{};
    wrapped.get = get;
    wrapped.put = put;
    wrapped.write = write;
    wrapped.deleteProc = deleteProc;
    wrapped.interrupt = interrupt;
    wrapped.ref = ref;
    return wrapped;
}

aErr sCreate(const CobsRecord& wrapped, aStreamRef* stream) {
    // Each failure path calls the wrapped delete through release; sFree never touches the wrapped
    // record.
    auto release = [&wrapped] {
        if (wrapped.deleteProc) wrapped.deleteProc(wrapped.ref);
    };
    if (stream) *stream = nullptr;
    if (!stream) {
        release();
        return aErrParam;
    }
    auto* r = new (std::nothrow) CobsRecord(wrapped);
    if (r) r->sendAssembly = aPacket_Create();
    if (!r || !r->sendAssembly) {
        if (r) sFree(r);
        release();
        return aErrMemory;
    }
    // check is set only once the record is complete, so sRecord rejects the record before that.
    r->check = aCOBS_CHECK;
    *stream = aStream_Create(sCobsGet, sCobsPut, sCobsWrite, sCobsDelete, r);
    if (!*stream) {
        sFree(r);
        release();
        return aErrResource;
    }
    // Without a wrapped interrupt, aStream_Interrupt on the new stream answers aErrUnimplemented.
    if (r->interrupt) aStream_SetInterrupt(*stream, sCobsInterrupt);
    return aErrNone;
}

/* The serial port's stream, seen through the four operations. */
aErr sInnerGet(uint8_t* byte, void* ref) { return aStream_Read(static_cast<aStreamRef>(ref), byte, 1); }
aErr sInnerPut(uint8_t byte, void* ref) { return aStream_Write(static_cast<aStreamRef>(ref), &byte, 1); }
aErr sInnerWrite(const uint8_t* bytes, size_t count, void* ref) {
    return aStream_Write(static_cast<aStreamRef>(ref), bytes, count);
}
aErr sInnerDelete(void* ref) {
    auto inner = static_cast<aStreamRef>(ref);
    return aStream_Destroy(inner);
}
aErr sInnerInterrupt(void* ref) { return aStream_Interrupt(static_cast<aStreamRef>(ref)); }

}  // namespace

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc deleteProc, void* ref, aStreamRef* stream) {
    return sCreate(sWrapping(get, put, write, deleteProc, nullptr, ref), stream);
}

aErr aStream_CreateSerial_Packetized(const char* path, int speedIndex, int parity, int dataBits, int stopBits,
                                     aStreamRef* stream) {
    if (stream) *stream = nullptr;
    aStreamRef serial = nullptr;
    aErr err = aStream_CreateSerial(path, speedIndex, parity, dataBits, stopBits, &serial);
    if (err != aErrNone) return err;
    // The inner get is a one-byte aStream_Read of the serial stream, so that stream's quiet-line
    // aErrNotReady reaches sCobsGet. If sCreate fails, its release destroys the serial stream
    // through sInnerDelete.
    return sCreate(sWrapping(sInnerGet, sInnerPut, sInnerWrite, sInnerDelete, sInnerInterrupt, serial),
                   stream);
}
