/*
 * Encodes and decodes COBS frames, whose output holds no zero bytes. Each run of up to 254 nonzero
 * bytes is preceded by a code byte one greater than its length, and that code byte takes the place
 * of the zero that followed the run. The encoders copy data forward and fill in each run's code
 * byte once the run ends. The in-place encoder passes its input through a small ring because its
 * output runs ahead of its input. Both decoders share one routine, and every failure returns 0.
 */
#include "common/aCOBS.h"

#include <cstring>

namespace {

// A 0xFF code marks 254 data bytes with no zero implied after them.
constexpr uint8_t kFullBlock = 0xFF;
// Caps how many unread input bytes the in-place encoder can hold once its output overtakes them.
constexpr size_t kReadAhead = 10;

/* Source and destination may be the same buffer: the output never gets
 * ahead of the input while decoding. */
size_t sDecode(const uint8_t* source, size_t length, uint8_t* destination) {
    if (!source || !destination || length == 0) return 0;
    size_t read = 0, written = 0;
    while (read < length) {
        uint8_t code = source[read++];
        // A zero code, or a run reaching past the end, rejects the whole frame.
        if (code == 0 || read + code - 1 > length) return 0;
        if (memchr(source + read, 0, code - 1u)) return 0;
        memmove(destination + written, source + read, code - 1u);
        written += code - 1u;
        read += code - 1u;
        // No zero follows the last run: {02,11,02,22} decodes to {11,00,22}.
        if (code != kFullBlock && read < length) destination[written++] = 0;
    }
    return written;
}

/* The input not yet consumed, with the bytes the output has already covered
 * held in a ring. */
class InplaceInput {
public:
    InplaceInput(const uint8_t* buffer, size_t length) : buffer_(buffer), length_(length) {}

    /* Saves every input byte at or below the position before it is written. */
    bool protect(size_t position) {
        while (loaded_ <= position && loaded_ < length_) {
            if (held_ == kReadAhead) return false;
            ring_[(first_ + held_) % kReadAhead] = buffer_[loaded_++];
            held_++;
        }
        return true;
    }
    bool more() const { return consumed_ < length_; }
    uint8_t next() {
        consumed_++;
        // With nothing held, the output has not reached this byte, so the buffer still has it.
        if (held_ == 0) return buffer_[loaded_++];
        uint8_t byte = ring_[first_];
        first_ = (first_ + 1) % kReadAhead;
        held_--;
        return byte;
    }

private:
    const uint8_t* buffer_;
    size_t length_;
    size_t loaded_ = 0;  // input bytes taken into the ring or consumed
    size_t consumed_ = 0;
    uint8_t ring_[kReadAhead] = {};
    size_t first_ = 0, held_ = 0;
};

}  // namespace

size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination) {
    // Empty input encodes to the single code byte 1.
    if ((!source && length) || !destination) return 0;
    size_t codeAt = 0, written = 1;
    uint8_t code = 1;
    for (size_t i = 0; i < length; i++) {
        if (source[i] != 0) {
            destination[written++] = source[i];
            code++;
        }
        if (source[i] == 0 || code == kFullBlock) {
            destination[codeAt] = code;
            codeAt = written++;
            code = 1;
        }
    }
    destination[codeAt] = code;
    return written;
}

size_t cobs_encode_inplace(uint8_t* buffer, size_t length) {
    if (!buffer) return 0;
    InplaceInput input(buffer, length);
    size_t codeAt = 0, written = 1;
    uint8_t code = 1;
    // buffer[0] becomes the first code slot, so input byte 0 is saved first.
    if (!input.protect(codeAt)) return 0;
    while (input.more()) {
        uint8_t byte = input.next();
        if (byte != 0) {
            if (!input.protect(written)) return 0;
            buffer[written++] = byte;
            code++;
        }
        if (byte == 0 || code == kFullBlock) {
            buffer[codeAt] = code;
            // Only a full 254-byte block reserves a slot beyond the consumed input, so each one
            // widens the gap by one; once the ring is full, encoding returns 0.
            if (!input.protect(written)) return 0;
            codeAt = written++;
            code = 1;
        }
    }
    buffer[codeAt] = code;
    return written;
}

size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination) {
    return sDecode(source, length, destination);
}

size_t cobs_decode_inplace(uint8_t* buffer, size_t length) { return sDecode(buffer, length, buffer); }
