/*
 * Emulates the boot ROM's serial download protocol over three zero-filled RAM regions (ITCM, DTCM,
 * OCRAM). command() decodes a 16-byte command: it either answers at once through the answer sink
 * or opens a write file, which data() then fills until the announced count is reached and the
 * completion word is sent. A jump is accepted only onto an image vector table found in RAM; after
 * it, commands and data are ignored until powerCycle(). Every entry point takes the ROM's lock,
 * and the sink and jump handler run under it.
 */
#include "tools/imx-sdp-rom/ImxSdpRom.h"

#include <algorithm>

namespace imxrom {

namespace {

constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kJumpAddress = 0x0B0B;
constexpr size_t kMaxRead = 64 * 1024;
constexpr uint32_t kVectorTableOffset = 0x400;

// Command fields are big-endian, while answer words go out little-endian through sPutLittle.
uint32_t sBigEndian(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

void sPutLittle(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

ImxSdpRom::ImxSdpRom(const ImxIdentity& identity) : identity_(identity) {
    regions_.push_back({0x00000000, std::vector<uint8_t>(128 * 1024, 0)});  // ITCM
    regions_.push_back({0x20000000, std::vector<uint8_t>(128 * 1024, 0)});  // DTCM
    regions_.push_back({0x20200000, std::vector<uint8_t>(256 * 1024, 0)});  // OCRAM
}

void ImxSdpRom::setAnswer(Answer answer) {
    std::lock_guard<std::mutex> g(lock_);
    answer_ = std::move(answer);
}

void ImxSdpRom::setJumpHandler(JumpHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    jump_ = std::move(handler);
}

// Finds the region holding all of [address, address + count). The test subtracts instead of
// adding, so it cannot overflow: for OCRAM, address 0x2023FFF0 with count 16 fits exactly, while
// count 17 does not.
ImxSdpRom::Region* ImxSdpRom::regionFor(uint32_t address, size_t count) {
    for (Region& r : regions_) {
        if (address >= r.start && address - r.start <= r.bytes.size() &&
            count <= r.bytes.size() - (address - r.start))
            return &r;
    }
    return nullptr;
}

const ImxSdpRom::Region* ImxSdpRom::regionFor(uint32_t address, size_t count) const {
    return const_cast<ImxSdpRom*>(this)->regionFor(address, count);
}

// The header must lie wholly within one region: the tag 0xD1, the two-byte length 0x0020, and a
// version byte whose high nibble is 4.
bool ImxSdpRom::vectorTableAt(uint32_t address) const {
    const Region* r = regionFor(address, 32);
    if (!r) return false;
    const uint8_t* ivt = r->bytes.data() + (address - r->start);
    return ivt[0] == 0xD1 && ivt[1] == 0x00 && ivt[2] == 0x20 && (ivt[3] & 0xF0) == 0x40;
}

// Each answer carries the open security state; without a sink, it is dropped.
void ImxSdpRom::respond(const std::vector<uint8_t>& payload) {
    if (answer_) answer_(kHabOpen, payload);
}

void ImxSdpRom::respondWord(uint32_t word) {
    std::vector<uint8_t> payload;
    sPutLittle(payload, word);
    respond(payload);
}

void ImxSdpRom::command(const uint8_t* bytes) {
    std::lock_guard<std::mutex> g(lock_);
    // While silent or after a jump, commands are not even recorded or counted.
    if (jumped_ || silent_) return;
    commands_.emplace_back(bytes, bytes + kCommandBytes);
    counters_.commands++;
    // A command that arrives mid-write abandons the rest of that write; data that follows is then
    // ignored.
    writeLeft_ = 0;  // a command ends any write still waiting for data
    const uint16_t type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    const uint32_t address = sBigEndian(bytes + 2);
    // Byte 6 is skipped; the count is read from bytes 7 to 10.
    const uint32_t count = sBigEndian(bytes + 7);
    switch (type) {
        case kErrorStatus: counters_.statusRequests++; return respondWord(status_);
        case kReadRegister: {
            std::vector<uint8_t> payload;
            // Words are read whole but the payload is cut to the requested count, capped at 64
            // KiB: count 6 reads two words (8 bytes) and sends 6. The fuse addresses give the
            // identity's words, RAM gives its bytes, and anything else gives 0.
            const size_t n = std::min<size_t>(count, kMaxRead);
            for (size_t at = 0; at < n; at += 4) {
                const uint32_t a = address + static_cast<uint32_t>(at);
                const Region* r = regionFor(a, 4);
                uint32_t word = a == kCfg0Address ? identity_.cfg0 : a == kCfg1Address ? identity_.cfg1 : 0;
                if (r)
                    word = r->bytes[a - r->start] | r->bytes[a - r->start + 1] << 8 |
                           r->bytes[a - r->start + 2] << 16 |
                           static_cast<uint32_t>(r->bytes[a - r->start + 3]) << 24;
                sPutLittle(payload, word);
            }
            payload.resize(n);
            return respond(payload);
        }
        case kWriteFile:
            // A valid write does not answer now; its answer comes from data() once the last byte
            // has arrived.
            if (count == 0 || !regionFor(address, count)) {
                status_ = kStatusBadAddress;
                return respondWord(status_);
            }
            writeAddress_ = address;
            writeLeft_ = count;
            writeDone_ = 0;
            return;
        case kJumpAddress:
            if (!vectorTableAt(address)) {
                status_ = kStatusBadImage;
                return respondWord(status_);
            }
            // An empty payload makes the transport send the security state only. The jump is
            // marked before the handler runs, so anything the handler triggers finds the ROM
            // already gone.
            respond({});  // the security state, then the ROM is gone
            jumped_ = true;
            jumpAddress_ = address;
            if (jump_) jump_(address);
            return;
        default: status_ = kStatusBadCommand; return respondWord(status_);
    }
}

// The region is looked up with the total count announced, the same span that command() checked, so
// it is found while a write is open. Bytes beyond what remains are dropped.
void ImxSdpRom::data(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> g(lock_);
    if (jumped_ || silent_ || writeLeft_ == 0) return;
    const size_t n = std::min(count, writeLeft_);
    Region* r = regionFor(writeAddress_, writeDone_ + writeLeft_);
    std::copy(bytes, bytes + n, r->bytes.begin() + (writeAddress_ - r->start + writeDone_));
    writeDone_ += n;
    writeLeft_ -= n;
    counters_.dataBytes += n;
    // This fault answers after any chunk that leaves data still outstanding and closes the write;
    // the bytes already copied stay in RAM.
    if (answerDuringData_ && writeLeft_ > 0) {
        writeLeft_ = 0;
        status_ = kStatusWriteFailed;
        return respondWord(status_);
    }
    if (writeLeft_ > 0) return;
    // This fault takes all the data and then reports failure instead of completion;
    // writesCompleted is not counted.
    if (failWrites_) {
        status_ = kStatusWriteFailed;
        return respondWord(status_);
    }
    counters_.writesCompleted++;
    respondWord(kWriteComplete);
}

size_t ImxSdpRom::dataExpected() const {
    std::lock_guard<std::mutex> g(lock_);
    return jumped_ || silent_ ? 0 : writeLeft_;
}

std::vector<uint8_t> ImxSdpRom::memory(uint32_t address, size_t count) const {
    std::lock_guard<std::mutex> g(lock_);
    const Region* r = regionFor(address, count);
    if (!r) return {};
    const auto from = r->bytes.begin() + (address - r->start);
    return {from, from + static_cast<std::ptrdiff_t>(count)};
}

std::vector<std::vector<uint8_t>> ImxSdpRom::commands() const {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

ImxCounters ImxSdpRom::counters() const {
    std::lock_guard<std::mutex> g(lock_);
    return counters_;
}

bool ImxSdpRom::jumped() const {
    std::lock_guard<std::mutex> g(lock_);
    return jumped_;
}

uint32_t ImxSdpRom::jumpAddress() const {
    std::lock_guard<std::mutex> g(lock_);
    return jumpAddress_;
}

// Only the jump, the status and any open write are reset; RAM, the command log, the counters and
// the fault settings stay as they were.
void ImxSdpRom::powerCycle() {
    std::lock_guard<std::mutex> g(lock_);
    jumped_ = false;
    status_ = kStatusOk;
    writeLeft_ = 0;
}

void ImxSdpRom::setSilent(bool silent) {
    std::lock_guard<std::mutex> g(lock_);
    silent_ = silent;
}

void ImxSdpRom::setAnswerDuringData(bool answer) {
    std::lock_guard<std::mutex> g(lock_);
    answerDuringData_ = answer;
}

void ImxSdpRom::setFailWrites(bool fail) {
    std::lock_guard<std::mutex> g(lock_);
    failWrites_ = fail;
}

// Filled with a deterministic pseudo-random sequence that depends only on the seed. The vector
// table header at 0x400 is written only when the image reaches 0x420 bytes, and it passes
// vectorTableAt once the image is written to 0x20000000 and a jump is made to 0x20000400.
std::vector<uint8_t> ImxSdpRom::LoaderImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> image(size);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& b : image) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    if (size >= kVectorTableOffset + 32) {
        const uint8_t header[] = {0xD1, 0x00, 0x20, 0x41};
        std::copy(std::begin(header), std::end(header), image.begin() + kVectorTableOffset);
    }
    return image;
}

}  // namespace imxrom
