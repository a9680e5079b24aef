/*
 * Wraps a set of byte operations and their record in a stream handle, and builds block, record and
 * C-string reads and writes on top of them. Every read takes its bytes through sNextByte, which
 * empties a push-back ring before it asks get. A read that cannot finish puts its bytes back with
 * sUnread, and the next call sees them again in the same order. aStreamBufferChar appends to the
 * far end of that ring. The ring has no storage until it is first needed, grows by aSTREAMBUFCHUNK
 * and is freed with the stream.
 */
#include "common/aStream.h"

#include <cstdlib>
#include <cstring>
#include <new>

struct aStreamRecord {
    uint16_t check;
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc deleteProc;
    aStreamInterruptProc interrupt;
    void* ref;
    // push-back ring
    uint8_t* ring;
    // held bytes wait in the ring; readPos is the next one read and writePos the slot
    // aStreamBufferChar fills, both taken modulo capacity.
    size_t held;
    size_t capacity;
    size_t readPos;
    size_t writePos;
};

namespace {

/* Reads of up to this many bytes need no heap buffer. */
constexpr size_t kStackRead = 64;

// Copies the held bytes in read order to the start of a larger block, so afterwards readPos is 0
// and writePos equals held. While capacity is still 0, held is 0 too, so the loop never takes a
// modulo by zero. A failed malloc leaves the old ring as it was.
bool sRingGrow(aStreamRef s) {
    size_t capacity = s->capacity + aSTREAMBUFCHUNK;
    auto* ring = static_cast<uint8_t*>(malloc(capacity));
    if (!ring) return false;
    for (size_t i = 0; i < s->held; i++) ring[i] = s->ring[(s->readPos + i) % s->capacity];
    free(s->ring);
    s->ring = ring;
    s->capacity = capacity;
    s->readPos = 0;
    s->writePos = s->held;
    return true;
}

bool sRingTake(aStreamRef s, uint8_t* byte) {
    if (s->held == 0) return false;
    *byte = s->ring[s->readPos];
    s->readPos = (s->readPos + 1) % s->capacity;
    s->held--;
    return true;
}

aErr sNextByte(aStreamRef s, uint8_t* byte) {
    if (sRingTake(s, byte)) return aErrNone;
    return s->get(byte, s->ref);
}

/* A scratch buffer on the stack for short reads, else on the heap. */
class Scratch {
public:
    // Sizes above kStackRead are allocated, and data() is null when that malloc fails; the callers
    // report this as aErrResource. heap_ is declared before data_, so it is already set when data_
    // copies it.
    explicit Scratch(size_t size)
        : heap_(size > kStackRead ? static_cast<uint8_t*>(malloc(size)) : nullptr),
          data_(size > kStackRead ? heap_ : local_) {}
    ~Scratch() { free(heap_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* data() { return data_; }

private:
    uint8_t local_[kStackRead];
    uint8_t* heap_;
    uint8_t* data_;
};

/* Room for count more bytes in the ring, one slot always kept free. */
bool sRingReserve(aStreamRef s, size_t count) {
    while (s->held + count >= s->capacity)
        if (!sRingGrow(s)) return false;
    return true;
}

/* Puts bytes back in front of whatever the ring still holds, so they are read next. */
aErr sUnread(aStreamRef s, const uint8_t* bytes, size_t count) {
    if (count == 0) return aErrNone;
    if (!sRingReserve(s, count)) return aErrMemory;
    // Steps readPos back one slot per byte while walking the bytes from the last one. bytes[0]
    // ends up at readPos and is read first, the rest follow in order, then whatever was held
    // before.
    for (size_t i = count; i-- > 0;) {
        s->readPos = (s->readPos + s->capacity - 1) % s->capacity;
        s->ring[s->readPos] = bytes[i];
        s->held++;
    }
    return aErrNone;
}

/*
 * One record being read. The bytes taken from the stream so far are always
 * exactly the stored bytes followed by the terminator prefix matched, so any
 * of them can be given back in order.
 */
struct RecordRead {
    aStreamRef stream;
    uint8_t* stored;
    size_t capacity;
    const uint8_t* term;
    size_t termLength;
    size_t count = 0;
    // count only grows while matched is 0, so a record that fills capacity never leaves a
    // terminator prefix pending.
    size_t matched = 0;

    // The terminator ends the record and is consumed but not stored; a capacity of 0 ends the
    // record before any byte is read.
    bool done() const { return matched == termLength || count == capacity; }

    // A byte that breaks a begun match: the first held byte is data, the rest
    // and this byte are read again, since a terminator may begin among them.
    aErr breakMatch(uint8_t byte) {
        // With terminator abc and input aabc, the first a starts a match and the second breaks it.
        // One a is stored and the second is pushed back, where it starts the match that b and c
        // complete, so the record is a.
        stored[count++] = term[0];
        size_t rest = matched - 1;
        matched = 0;
        // The byte is pushed first and the prefix after it, which lands in front, so the next
        // reads see term[1] to term[matched-1] and then byte.
        aErr err = sUnread(stream, &byte, 1);
        return err == aErrNone ? sUnread(stream, term + 1, rest) : err;
    }

    aErr take(uint8_t byte) {
        if (byte == term[matched]) {
            matched++;
            return aErrNone;
        }
        if (matched > 0) return breakMatch(byte);
        stored[count++] = byte;
        return aErrNone;
    }

    // At the end of input a begun terminator is data; what does not fit stays.
    aErr endOfInput() {
        // The pending prefix is stored as far as room allows, and the remainder is pushed back for
        // a later read.
        size_t fit = capacity - count < matched ? capacity - count : matched;
        memcpy(stored + count, term, fit);
        count += fit;
        aErr err = sUnread(stream, term + fit, matched - fit);
        matched = 0;
        return err;
    }

    // A read that has to wait gives everything back for the next call.
    aErr giveBack() {
        aErr err = sUnread(stream, term, matched);
        return err == aErrNone ? sUnread(stream, stored, count) : err;
    }
};

}  // namespace

aStreamRef aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                          aStreamDeleteProc deleteProc, void* ref) {
    auto* s = new (std::nothrow) aStreamRecord{};
    if (!s) return nullptr;
    s->check = aSTREAMCHECK;
    s->get = get;
    s->put = put;
    s->write = write;
    s->deleteProc = deleteProc;
    s->ref = ref;
    return s;
}

bool aStream_IsValid(aStreamRef stream) { return stream && stream->check == aSTREAMCHECK; }

// The caller's handle is cleared even when it is invalid. The delete operation's result is
// returned only after the ring and the record are freed.
aErr aStream_Destroy(aStreamRef& stream) {
    aStreamRef s = stream;
    stream = nullptr;
    if (!aStream_IsValid(s)) return aErrParam;
    aErr err = s->deleteProc ? s->deleteProc(s->ref) : aErrNone;
    free(s->ring);
    s->check = 0;
    delete s;
    return err;
}

aErr aStream_SetInterrupt(aStreamRef stream, aStreamInterruptProc interrupt) {
    if (!aStream_IsValid(stream)) return aErrParam;
    stream->interrupt = interrupt;
    return aErrNone;
}

aErr aStream_Interrupt(aStreamRef stream) {
    if (!aStream_IsValid(stream)) return aErrParam;
    return stream->interrupt ? stream->interrupt(stream->ref) : aErrUnimplemented;
}

aErr aStreamBufferChar(aStreamRef stream, uint8_t byte) {
    if (!aStream_IsValid(stream)) return aErrParam;
    if (stream->held + 1 >= stream->capacity && !sRingGrow(stream)) return aErrMemory;
    stream->ring[stream->writePos] = byte;
    stream->writePos = (stream->writePos + 1) % stream->capacity;
    stream->held++;
    return aErrNone;
}

size_t aStream_BufferCapacity(aStreamRef stream) { return aStream_IsValid(stream) ? stream->capacity : 0; }

aErr aStream_Read(aStreamRef stream, uint8_t* buffer, size_t count) {
    if (!aStream_IsValid(stream) || !buffer) return aErrParam;
    if (!stream->get) return aErrMode;
    Scratch scratch(count);
    uint8_t* temp = scratch.data();
    if (!temp) return aErrResource;
    size_t got = 0;
    aErr err = aErrNone;
    while (got < count && (err = sNextByte(stream, &temp[got])) == aErrNone) got++;
    switch (err) {
        case aErrNone: memcpy(buffer, temp, count); return aErrNone;
        // All or nothing: on aErrNotReady the bytes taken are pushed back, so a later call with
        // the same count starts from the same byte. On aErrEOF the bytes read fill the front of
        // buffer; on any other error they are not returned.
        case aErrNotReady: {
            aErr pushed = sUnread(stream, temp, got);
            return pushed == aErrNone ? aErrNotReady : pushed;
        }
        case aErrEOF: memcpy(buffer, temp, got); return aErrEOF;
        default: return err;
    }
}

aErr aStream_Write(aStreamRef stream, const uint8_t* bytes, size_t count) {
    if (!aStream_IsValid(stream) || !bytes) return aErrParam;
    if (!stream->write && !stream->put) return aErrMode;
    if (count == 0) return aErrNone;
    // When both operations exist, a single byte goes to put and longer runs go to write. The put
    // loop stops at the first failure, after the earlier bytes have already gone out.
    if (stream->write && (count > 1 || !stream->put)) return stream->write(bytes, count, stream->ref);
    for (size_t i = 0; i < count; i++) {
        aErr err = stream->put(bytes[i], stream->ref);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStreamRef stream, uint8_t* buffer, size_t* length, size_t capacity,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (!aStream_IsValid(stream) || !buffer || !terminator || terminatorLength == 0) return aErrParam;
    if (!stream->get) return aErrMode;
    Scratch scratch(capacity);
    if (!scratch.data()) return aErrResource;
    RecordRead record{stream, scratch.data(), capacity, terminator, terminatorLength};
    aErr err = aErrNone;
    while (!record.done() && err == aErrNone) {
        uint8_t byte;
        err = sNextByte(stream, &byte);
        if (err == aErrNone) err = record.take(byte);
    }
    if (err == aErrNotReady) {
        aErr back = record.giveBack();
        return back == aErrNone ? aErrNotReady : back;
    }
    // At end of input a record with any bytes counts as read even without its terminator; aErrEOF
    // comes only when nothing was read.
    if (err == aErrEOF) {
        aErr back = record.endOfInput();
        if (back != aErrNone) return back;
        if (record.count == 0) return aErrEOF;
    } else if (err != aErrNone) {
        return err;
    }
    memcpy(buffer, record.stored, record.count);
    if (length) *length = record.count;
    return aErrNone;
}

aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* bytes, size_t count, const uint8_t* terminator,
                         size_t terminatorLength) {
    if (!terminator || terminatorLength == 0) return aErrParam;
    aErr err = aStream_Write(stream, bytes, count);
    return err == aErrNone ? aStream_Write(stream, terminator, terminatorLength) : err;
}

aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, size_t capacity, const char* terminator) {
    if (!buffer || capacity == 0 || !terminator) return aErrParam;
    size_t length = 0;
    size_t termLength = strlen(terminator);
    // The empty text ends at its zero byte.
    const auto* term = reinterpret_cast<const uint8_t*>(terminator);
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, capacity - 1, term,
                                  termLength ? termLength : 1);
    // On any error, aErrNotReady and aErrEOF included, the buffer holds an empty string; on
    // success it holds the record without its terminator.
    buffer[err == aErrNone ? length : 0] = '\0';
    return err;
}

aErr aStream_ReadCString(aStreamRef stream, char* buffer, size_t capacity) {
    return aStream_ReadCStringRecord(stream, buffer, capacity, "");
}

aErr aStream_WriteCString(aStreamRef stream, const char* text) {
    if (!text) return aErrParam;
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* terminator) {
    if (!text || !terminator) return aErrParam;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(terminator), strlen(terminator) + 1);
}

aErr aStream_Flush(aStreamRef source, aStreamRef destination) {
    if (!aStream_IsValid(source) || !aStream_IsValid(destination)) return aErrParam;
    if (!source->get || !destination->put) return aErrMode;
    for (;;) {
        uint8_t byte;
        // Reads through the source's get directly, not through its push-back ring, and writes one
        // byte at a time through put. aErrNotReady or any other error from either side is
        // returned.
        aErr err = source->get(&byte, source->ref);
        if (err == aErrEOF) return aErrNone;
        if (err != aErrNone) return err;
        err = destination->put(byte, destination->ref);
        if (err != aErrNone) return err;
    }
}
