/*
 * Bytes off a serial line, as a device or line noise could send them,
 * through the framed stream that serial links read: every packet it hands
 * out must come from a frame that decodes and passes its checks, exactly
 * once and in order, and every damaged frame must be reported once. The
 * same bytes then run through a link over that stream, whose answers must
 * go out as good frames; the COBS functions must agree with each other.
 *
 * The first byte chooses: bit 0 turns 0xFE into a failing read of the
 * wrapped stream (the byte is lost), bit 1 installs a user filter that
 * takes packets for address 0x10.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/aCOBS.h"
#include "common/aCRC8.h"
#include "common/aLinkPacketDebug.h"
#include "common/aLinkPrivate.h"
#include "common/aStreamCOBS.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool condition) {
    if (!condition) abort();
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos;
    bool failingBytes;
};

aErr Get(uint8_t* byte, void* ref) {
    auto* in = static_cast<Input*>(ref);
    if (in->pos >= in->size) return aErrNotReady;
    uint8_t b = in->data[in->pos++];
    if (in->failingBytes && b == 0xFE) return aErrIO;
    *byte = b;
    return aErrNone;
}

/* Each write of the framed stream is one whole frame of a good packet. */
aErr WriteFrame(const uint8_t* bytes, size_t count, void*) {
    Check(count >= 2 && count <= aCOBS_FRAME_MAX + 1 && bytes[count - 1] == 0);
    Check(memchr(bytes, 0, count - 1) == nullptr);
    uint8_t decoded[aCOBS_FRAME_MAX];
    size_t n = cobs_decode(bytes, count - 1, decoded);
    Check(n >= 3 && n == decoded[1] + 3u && decoded[0] != 0);
    Check(crc8_check(decoded, n - 1, decoded[n - 1]));
    return aErrNone;
}

/* What the stream must deliver: the packets of the good frames, in order,
 * and how many damaged frames it must report. */
void Expected(const Input& in, Bytes& packets, size_t& damaged) {
    Bytes frame;
    bool overlong = false;
    for (size_t i = 0; i < in.size; i++) {
        uint8_t b = in.data[i];
        if (in.failingBytes && b == 0xFE) continue;
        if (b != 0) {
            if (frame.size() < aCOBS_FRAME_MAX)
                frame.push_back(b);
            else
                overlong = true;
            continue;
        }
        if (frame.empty() && !overlong) continue;
        uint8_t decoded[aCOBS_FRAME_MAX];
        size_t n = overlong ? 0 : cobs_decode(frame.data(), frame.size(), decoded);
        if (n > 2 && n == decoded[1] + 3u && crc8_check(decoded, n - 1, decoded[n - 1])) {
            packets.insert(packets.end(), decoded, decoded + n - 1);
        } else {
            damaged++;
        }
        frame.clear();
        overlong = false;
    }
}

void CheckStream(Input in) {
    Bytes expected;
    size_t damaged = 0;
    Expected(in, expected, damaged);
    aStreamRef stream = nullptr;
    Check(aStream_CreateCobsEncoding(Get, nullptr, WriteFrame, nullptr, &in, &stream) == aErrNone);
    Bytes got;
    size_t reported = 0;
    for (size_t quiet = 0; quiet < 2;) {
        uint8_t byte;
        aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone) got.push_back(byte);
        if (err == aErrPacket) reported++;
        Check(err == aErrNone || err == aErrPacket || err == aErrNotReady);
        quiet = in.pos >= in.size && err == aErrNotReady ? quiet + 1 : 0;
    }
    Check(got == expected);
    Check(reported == damaged);
    aStream_Destroy(stream);
}

uint8_t TakeAddress10(const aPacket* p, void*) { return p->address == 0x10 ? 1 : 0; }

void DrainOutput(aLinkRef link) {
    while (_aLink_OutputStep(link, 0)) {
    }
}

void CheckLink(Input in, bool filter) {
    aStreamRef stream = nullptr;
    Check(aStream_CreateCobsEncoding(Get, nullptr, WriteFrame, nullptr, &in, &stream) == aErrNone);
    uint32_t id = _aLink_CreateStopped(stream);
    Check(id != 0);
    aLinkRef link = _aLink_Record(id);
    aLink_PacketDebug_SetLogSize(id, 200);
    aLink_PacketDebug_Enable(id);
    if (filter) aLink_InstallUserPacketFilter(id, TakeAddress10, nullptr);
    _aLink_InputBegin(link);
    for (size_t steps = 0; in.pos < in.size; steps++) {
        _aLink_InputStep(link);
        if (steps % 64 == 63) DrainOutput(link);
    }
    _aLink_InputStep(link);
    DrainOutput(link);
    uint8_t status = aLink_GetStatus(id);
    // Reads of a framed stream never fail: damaged frames are dropped.
    Check(status == aLINK_RUNNING || status == aLINK_SYNCING || status == aLINK_FILEERROR);
    while (aPacket* p = aLink_GetPacket(id)) {
        Check(p->address != 0 && (p->address & 1) == 0 && p->length <= aPACKET_MAXDATA);
        Check(!(filter && p->address == 0x10));
        aPacket_Destroy(p);
    }
    Check(aLink_Destroy(id) == aErrNone);
}

void CheckFunctions(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    Bytes encoded(aCOBS_MaxEncoded(size));
    size_t n = cobs_encode(input.data(), size, encoded.data());
    Check(n >= 1 && n <= encoded.size() && memchr(encoded.data(), 0, n) == nullptr);
    encoded.resize(n);
    Bytes inPlace = input;
    inPlace.resize(aCOBS_MaxEncoded(size));
    size_t m = cobs_encode_inplace(inPlace.data(), size);
    inPlace.resize(m);
    Check(m == 0 || inPlace == encoded);
    Bytes decoded(n);
    decoded.resize(cobs_decode(encoded.data(), n, decoded.data()));
    Check(size == 0 || decoded == input);

    // The input read as an encoding: both decoders agree and stay within it.
    Bytes out(size + 1), buffer = input;
    out.resize(cobs_decode(input.data(), size, out.data()));
    buffer.resize(cobs_decode_inplace(buffer.data(), size));
    Check(out == buffer && out.size() <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t setup = data[0];
    Input in{data + 1, size - 1, 0, (setup & 1) != 0};
    CheckStream(in);
    CheckLink(in, (setup & 2) != 0);
    CheckFunctions(data + 1, size - 1);
    return 0;
}
