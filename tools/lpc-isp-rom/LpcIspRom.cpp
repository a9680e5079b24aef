/*
 * Emulates a serial ISP boot ROM with a line-based text protocol. receive takes each chunk under
 * lock_ and runs it through the states Unsynced, Handshake, Crystal and Command, plus WriteData
 * and ReadWait during transfers and Running after Go. Answers collect in pending_ and go to the
 * sink once per chunk. The protection level that readCrp reads from flash narrows writes, reads,
 * erases, copies and Go. Test hooks corrupt chosen data lines, fail a chosen command, or keep the
 * chip silent or unsynchronised.
 */
#include "tools/lpc-isp-rom/LpcIspRom.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "recovery/IspCodec.h"

namespace lpcrom {

namespace {

constexpr size_t kMaxLine = 256;  // longer lines overflow the chip's buffer and are dropped
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
constexpr unsigned kBaudRates[] = {9600, 19200, 38400, 57600, 115200, 230400};
/* The part of RAM the boot ROM itself uses; closed to writes under CRP1. */
constexpr uint32_t kRomRamEnd = 0x10000200;

// Splits on spaces only, and runs of spaces give no empty tokens, so "R  0 4" yields R, 0 and 4,
// while a tab stays inside a token.
std::vector<std::string> sTokens(const std::string& line) {
    std::vector<std::string> tokens;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') at++;
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (end > at) tokens.push_back(line.substr(at, end - at));
        at = end;
    }
    return tokens;
}

/* Decimal, as the protocol writes every number; false for anything else. */
bool sNumber(const std::string& text, long long& value) {
    // At most twelve digits keep strtoll far from overflow, and because no sign is allowed every
    // accepted value is non-negative, which the later casts to uint64_t rely on.
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// The range of line numbers is inclusive; a zero start means corruption is off.
bool sInRange(uint64_t n, const uint64_t range[2]) { return range[0] && n >= range[0] && n <= range[1]; }

}  // namespace

// Sixteen 4 KiB sectors lie below 0x10000, then 32 KiB sectors follow: 0x18000 gives 16 + 0x8000 /
// 0x8000 = 17, and an address past the flash gives -1.
int SectorOf(uint32_t address) {
    if (address < 0x10000) return static_cast<int>(address / 0x1000);
    if (address < kFlashSize) return 16 + static_cast<int>((address - 0x10000) / 0x8000);
    return -1;
}

// Inverse of SectorOf; SectorStart(last + 1) is the end of the range an erase fills.
uint32_t SectorStart(int sector) {
    return sector < 16 ? static_cast<uint32_t>(sector) * 0x1000
                       : 0x10000 + static_cast<uint32_t>(sector - 16) * 0x8000;
}

LpcIspRom::LpcIspRom(const LpcIdentity& identity)
    : identity_(identity), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0) {}

void LpcIspRom::setSink(Sink sink) {
    std::lock_guard<std::mutex> g(lock_);
    sink_ = std::move(sink);
}

// Every answer produced while handling the chunk accumulates in pending_ and leaves in one sink
// call at the end; a silent chip drops the whole chunk, even a "?".
void LpcIspRom::receive(const uint8_t* bytes, size_t count, unsigned lineBaud) {
    std::lock_guard<std::mutex> g(lock_);
    if (silent_) return;
    for (size_t i = 0; i < count; i++) {
        const uint8_t byte = bytes[i];
        if (state_ == State::Unsynced) {
            if (byte == '?' && !neverSync_) {
                baud_ = lineBaud;  // autobaud: the rate of the "?" it saw
                out("Synchronized\r\n");
                state_ = State::Handshake;
                line_.clear();
            }
            continue;
        }
        // Checked only once a rate is set and the line reports one; a line rate of zero lets every
        // byte through.
        if (baud_ && lineBaud && lineBaud != baud_) {
            counters_.garbled++;  // framing errors at the wrong rate: the UART drops the character
            continue;
        }
        takeByte(byte);
    }
    if (!pending_.empty() && sink_) sink_(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size());
    pending_.clear();
}

void LpcIspRom::takeByte(uint8_t byte) {
    if (state_ == State::Running) return;
    // The echo, newline included, is queued before the line is handled, so the host sees its own
    // line ahead of the answer.
    if (echo_) pending_ += static_cast<char>(byte);
    if (byte != '\n') {
        line_ += static_cast<char>(byte);
        // An overlong line is dropped at its 257th character, and the rest up to the newline
        // arrives as a new, shorter line.
        if (line_.size() > kMaxLine) line_.clear();
        return;
    }
    std::string line;
    line.swap(line_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    takeLine(line);
}

void LpcIspRom::takeLine(const std::string& line) {
    switch (state_) {
        case State::Handshake:
        case State::Crystal: return handshake(line);
        case State::Command: return command(line);
        case State::WriteData: return writeLine(line);
        case State::ReadWait: return readWaitLine(line);
        default: return;
    }
}

void LpcIspRom::handshake(const std::string& line) {
    long long crystal = 0;
    // The host must answer "Synchronized" and then a positive crystal figure in decimal, whose
    // value is not kept; anything else sends the chip back to waiting for "?".
    if (state_ == State::Handshake && line == "Synchronized") {
        out("OK\r\n");
        state_ = State::Crystal;
    } else if (state_ == State::Crystal && sNumber(line, crystal) && crystal > 0) {
        out("OK\r\n");
        state_ = State::Command;
        counters_.syncs++;
    } else {
        state_ = State::Unsynced;  // the host starts again with "?"
    }
}

void LpcIspRom::out(const std::string& text) { pending_ += text; }

void LpcIspRom::answer(int code) {
    char text[16];
    snprintf(text, sizeof(text), "%d\r\n", code);
    out(text);
}

// Computed in 64 bits, so a start plus a count taken from twelve-digit arguments cannot wrap.
bool LpcIspRom::inRam(uint64_t address, uint64_t count) const {
    return address >= kRamStart && address + count <= kRamStart + kRamSize;
}

bool LpcIspRom::inFlash(uint64_t address, uint64_t count) const { return address + count <= kFlashSize; }

void LpcIspRom::command(const std::string& line) {
    // Empty lines are ignored without an answer or a count; every other line is counted and
    // recorded, even one that a test makes fail.
    if (line.empty()) return;
    counters_.commands++;
    commandLines_.push_back(line);
    std::vector<std::string> tokens = sTokens(line);
    if (tokens.empty()) {  // blanks only
        answer(INVALID_COMMAND);
        return;
    }
    // Only a one-character first token names a command; anything longer maps to '\0' and ends as
    // INVALID_COMMAND.
    const char letter = tokens[0].size() == 1 ? tokens[0][0] : '\0';
    const auto failing = failing_.find(letter);
    // The countdown makes only the nth use fail: failCommand('W', 3, code) lets two W commands run
    // and answers the third with code, after which the entry is gone.
    if (failing != failing_.end() && --failing->second.first == 0) {
        answer(failing->second.second);
        failing_.erase(failing);
        return;
    }
    // Go is parsed on its own because its last argument is the letter T or A, not a number.
    if (letter == 'G') {
        const int code = goCommand(line);
        answer(code);
        if (code == CMD_SUCCESS) state_ = State::Running;
        return;
    }
    std::vector<long long> args;
    for (size_t i = 1; i < tokens.size(); i++) {
        long long v = 0;
        if (!sNumber(tokens[i], v)) {
            // A non-numeric argument is a parameter error for a known command and an invalid
            // command otherwise.
            answer(letter && std::string("UBAWRPCEJKN").find(letter) != std::string::npos ? PARAM_ERROR
                                                                                          : INVALID_COMMAND);
            return;
        }
        args.push_back(v);
    }
    bool followUp = false;
    const int code = commandCode(letter, args, followUp);
    if (!followUp) answer(code);
}

int LpcIspRom::commandCode(char letter, const std::vector<long long>& args, bool& followUp) {
    const size_t n = args.size();
    switch (letter) {
        case 'U':
            if (n != 1) return PARAM_ERROR;
            if (args[0] != kUnlockCode) return INVALID_CODE;
            locked_ = false;
            return CMD_SUCCESS;
        case 'B': {
            if (n != 2) return PARAM_ERROR;
            if (std::find(std::begin(kBaudRates), std::end(kBaudRates), args[0]) == std::end(kBaudRates))
                return INVALID_BAUD_RATE;
            if (args[1] != 1 && args[1] != 2) return INVALID_STOP_BIT;
            answer(CMD_SUCCESS);  // still at the old rate
            // From here on, receive drops bytes that arrive at another rate as garbled.
            baud_ = static_cast<unsigned>(args[0]);
            followUp = true;
            return CMD_SUCCESS;
        }
        case 'A':
            if (n != 1 || args[0] > 1) return PARAM_ERROR;
            echo_ = args[0] == 1;
            return CMD_SUCCESS;
        case 'W': {
            const int code = n == 2 ? writeCommand(args) : PARAM_ERROR;
            // On success the code is queued here, ahead of the data lines; a failure is answered
            // by the caller.
            followUp = code == CMD_SUCCESS;
            if (followUp) answer(code);
            return code;
        }
        case 'R': {
            const int code = n == 2 ? readCommand(args) : PARAM_ERROR;
            followUp = code == CMD_SUCCESS;
            if (followUp) {
                answer(code);
                sendReadBlock();
            }
            return code;
        }
        case 'P':
        case 'E': return prepareOrErase(letter, args);
        case 'C': return copyCommand(args);
        case 'J':
        case 'K':
        case 'N': {
            if (n != 0) return PARAM_ERROR;
            answer(CMD_SUCCESS);
            std::vector<uint32_t> words;
            if (letter == 'J') words = {identity_.partId};
            if (letter == 'K') words = {identity_.bootMajor, identity_.bootMinor};
            if (letter == 'N') words.assign(identity_.serial.begin(), identity_.serial.end());
            // Each word goes out in decimal on its own line after CMD_SUCCESS; N sends every
            // serial word.
            for (uint32_t w : words) out(std::to_string(w) + "\r\n");
            followUp = true;
            return CMD_SUCCESS;
        }
        default: return INVALID_COMMAND;
    }
}

int LpcIspRom::writeCommand(const std::vector<long long>& args) {
    const uint64_t address = static_cast<uint64_t>(args[0]), count = static_cast<uint64_t>(args[1]);
    // The order of the checks decides which error wins when several apply; CRP2 and above refuse
    // any write, and CRP1 refuses only writes below kRomRamEnd.
    if (crp_ >= 2) return CODE_READ_PROTECTION_ENABLED;
    if (address % 4) return ADDR_ERROR;
    if (count % 4) return COUNT_ERROR;
    if (!inRam(address, count)) return ADDR_NOT_MAPPED;
    if (crp_ == 1 && address < kRomRamEnd) return CODE_READ_PROTECTION_ENABLED;
    transferAddress_ = static_cast<uint32_t>(address);
    transferCount_ = static_cast<uint32_t>(count);
    confirmed_ = position_ = blockLines_ = 0;
    block_.clear();
    if (count > 0) state_ = State::WriteData;
    return CMD_SUCCESS;
}

void LpcIspRom::writeLine(const std::string& line) {
    // Includes the bytes of the current, unconfirmed block, so a 100-byte write stops taking data
    // lines once 100 bytes are decoded and reads the next line as the checksum.
    const uint32_t remaining = transferCount_ - confirmed_ - position_;
    if (blockLines_ < isp::LINES_PER_CHECKSUM && remaining > 0) {
        const uint64_t number = ++counters_.linesIn;
        uint8_t bytes[isp::MAX_BYTES_PER_LINE];
        const size_t room = std::min<size_t>(remaining, isp::MAX_BYTES_PER_LINE);
        const size_t n = isp::uudecode(line.data(), line.size(), bytes, room, nullptr);
        // Bumping the first byte of a chosen line makes the block's checksum fail, as a
        // transmission error would.
        if (n > 0 && sInRange(number, corruptIn_)) bytes[0]++;
        block_.insert(block_.end(), bytes, bytes + n);
        position_ += static_cast<uint32_t>(n);
        blockLines_++;
        return;
    }
    long long checksum = -1;
    // Only a matching block is copied into RAM, at the transfer address plus the bytes already
    // confirmed; on RESEND the block is dropped and the host sends the same block again.
    if (sNumber(line, checksum) &&
        static_cast<uint64_t>(checksum) == isp::sum(block_.data(), block_.size())) {
        std::copy(block_.begin(), block_.end(), ram_.begin() + (transferAddress_ - kRamStart + confirmed_));
        confirmed_ += position_;
        counters_.checksumsOk++;
        out("OK\r\n");
    } else {
        counters_.resendsAsked++;
        out("RESEND\r\n");
    }
    position_ = blockLines_ = 0;
    block_.clear();
    if (confirmed_ >= transferCount_) state_ = State::Command;
}

int LpcIspRom::readCommand(const std::vector<long long>& args) {
    const uint64_t address = static_cast<uint64_t>(args[0]), count = static_cast<uint64_t>(args[1]);
    if (crp_ >= 1) return CODE_READ_PROTECTION_ENABLED;
    if (address % 4) return ADDR_ERROR;
    if (count % 4) return COUNT_ERROR;
    if (!inRam(address, count) && !inFlash(address, count)) return ADDR_NOT_MAPPED;
    transferAddress_ = static_cast<uint32_t>(address);
    transferCount_ = static_cast<uint32_t>(count);
    confirmed_ = position_ = 0;
    if (count > 0) state_ = State::ReadWait;
    return CMD_SUCCESS;
}

// Sends one block from confirmed_ onward, then the checksum of the unaltered source bytes, so a
// corrupted line disagrees with it; position_ holds the block size until the host's OK.
void LpcIspRom::sendReadBlock() {
    if (transferCount_ == 0) return;
    const uint32_t start = transferAddress_ + confirmed_;
    const uint32_t left = transferCount_ - confirmed_;
    const uint32_t size = std::min<uint32_t>(left, isp::LINES_PER_CHECKSUM * isp::MAX_BYTES_PER_LINE);
    // readCommand made sure the range lies wholly in RAM or wholly in flash, so the start alone
    // picks the source.
    const uint8_t* source = start >= kRamStart ? ram_.data() + (start - kRamStart) : flash_.data() + start;
    for (uint32_t at = 0; at < size; at += isp::MAX_BYTES_PER_LINE) {
        uint8_t bytes[isp::MAX_BYTES_PER_LINE];
        const size_t n = std::min<size_t>(size - at, isp::MAX_BYTES_PER_LINE);
        std::copy(source + at, source + at + n, bytes);
        if (sInRange(++counters_.linesOut, corruptOut_)) bytes[0]++;
        char text[isp::MAX_LINE_CHARS + 1];
        isp::uuencode(bytes, n, text, sizeof(text));
        out(std::string(text) + "\r\n");
    }
    out(std::to_string(isp::sum(source, size)) + "\r\n");
    position_ = size;
}

void LpcIspRom::readWaitLine(const std::string& line) {
    if (line == "OK") {
        confirmed_ += position_;
        if (confirmed_ >= transferCount_) {
            state_ = State::Command;
        } else {
            sendReadBlock();
        }
    } else if (line == "RESEND") {
        counters_.resendsTaken++;
        sendReadBlock();
    } else {
        state_ = State::Command;  // the host gave up on the transfer
        command(line);
    }
}

int LpcIspRom::prepareOrErase(char letter, const std::vector<long long>& args) {
    if (args.size() != 2) return PARAM_ERROR;
    // Prepare needs no unlock; erase does, and every sector in its range must be prepared.
    if (letter == 'E' && locked_) return CMD_LOCKED;
    const long long first = args[0], last = args[1];
    if (first > last || last >= kSectorCount) return INVALID_SECTOR;
    if (letter == 'P') {
        for (long long s = first; s <= last; s++) prepared_[s] = true;
        return CMD_SUCCESS;
    }
    for (long long s = first; s <= last; s++)
        if (!prepared_[s]) return SECTOR_NOT_PREPARED;
    const bool all = first == 0 && last == kSectorCount - 1;
    // CRP2 and above allow only a whole-chip erase; CRP1 also allows ranges that leave sector 0
    // out.
    if ((crp_ >= 2 && !all) || (crp_ == 1 && first == 0 && !all)) return CODE_READ_PROTECTION_ENABLED;
    for (long long s = first; s <= last; s++) prepared_[s] = false;
    std::fill(flash_.begin() + SectorStart(static_cast<int>(first)),
              flash_.begin() + SectorStart(static_cast<int>(last) + 1), 0xFF);
    counters_.erases++;
    return CMD_SUCCESS;
}

int LpcIspRom::copyCommand(const std::vector<long long>& args) {
    if (args.size() != 3) return PARAM_ERROR;
    if (locked_) return CMD_LOCKED;
    const uint64_t dst = static_cast<uint64_t>(args[0]), src = static_cast<uint64_t>(args[1]);
    const uint64_t count = static_cast<uint64_t>(args[2]);
    if (crp_ >= 2) return CODE_READ_PROTECTION_ENABLED;
    // The destination must be 256-aligned, the source word-aligned, and the count one of
    // kCopySizes.
    if (dst % 256) return DST_ADDR_ERROR;
    if (src % 4) return SRC_ADDR_ERROR;
    if (std::find(std::begin(kCopySizes), std::end(kCopySizes), count) == std::end(kCopySizes))
        return COUNT_ERROR;
    if (!inFlash(dst, count)) return DST_ADDR_NOT_MAPPED;
    if (!inRam(src, count)) return SRC_ADDR_NOT_MAPPED;
    const int first = SectorOf(static_cast<uint32_t>(dst)),
              last = SectorOf(static_cast<uint32_t>(dst + count - 1));
    if (crp_ == 1 && first == 0) return CODE_READ_PROTECTION_ENABLED;
    for (int s = first; s <= last; s++)
        if (!prepared_[s]) return SECTOR_NOT_PREPARED;
    // Programming only clears bits: flash that was not erased keeps its zeros.
    for (uint64_t i = 0; i < count; i++) flash_[dst + i] &= ram_[src - kRamStart + i];
    for (int s = first; s <= last; s++) prepared_[s] = false;
    counters_.copies++;
    return CMD_SUCCESS;
}

int LpcIspRom::goCommand(const std::string& line) {
    std::vector<std::string> tokens = sTokens(line);
    long long address = 0;
    if (tokens.size() != 3 || !sNumber(tokens[1], address) || (tokens[2] != "T" && tokens[2] != "A"))
        return PARAM_ERROR;
    if (locked_) return CMD_LOCKED;
    if (crp_ >= 1) return CODE_READ_PROTECTION_ENABLED;
    // The target needs even alignment and four bytes inside flash or RAM; on success the caller
    // moves the chip to Running.
    if (address % 2 ||
        (!inFlash(static_cast<uint64_t>(address), 4) && !inRam(static_cast<uint64_t>(address), 4)))
        return ADDR_ERROR;
    runAddress_ = static_cast<uint32_t>(address);
    return CMD_SUCCESS;
}

void LpcIspRom::readCrp() {
    const uint32_t word = static_cast<uint32_t>(flash_[kCrpAddress]) | flash_[kCrpAddress + 1] << 8 |
                          flash_[kCrpAddress + 2] << 16 |
                          static_cast<uint32_t>(flash_[kCrpAddress + 3]) << 24;
    // Only the exact kCrp1, kCrp2 and kCrp3 words raise protection. The level is set only here, so
    // a copy that writes the word takes effect at the next powerCycle or loadFlash.
    crp_ = word == kCrp1 ? 1 : word == kCrp2 ? 2 : word == kCrp3 ? 3 : 0;
}

void LpcIspRom::powerCycle() {
    std::lock_guard<std::mutex> g(lock_);
    // Resets the session: the chip waits for "?" again with echo on, locked, no rate, RAM zeroed
    // and no sectors prepared; flash, counters, recorded lines and the test hooks are kept.
    state_ = State::Unsynced;
    line_.clear();
    echo_ = true;
    locked_ = true;
    baud_ = 0;
    runAddress_ = 0;
    std::fill(ram_.begin(), ram_.end(), 0);
    prepared_.fill(false);
    readCrp();
}

std::vector<uint8_t> LpcIspRom::flash() const {
    std::lock_guard<std::mutex> g(lock_);
    return flash_;
}

void LpcIspRom::loadFlash(const std::vector<uint8_t>& bytes, uint32_t address) {
    std::lock_guard<std::mutex> g(lock_);
    // Bytes past the end of flash are cut off, and a start past the end loads nothing.
    if (address >= kFlashSize) return;
    const size_t n = std::min<size_t>(bytes.size(), kFlashSize - address);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), flash_.begin() + address);
    readCrp();
}

std::vector<uint8_t> LpcIspRom::ram(uint32_t address, size_t count) const {
    std::lock_guard<std::mutex> g(lock_);
    if (!inRam(address, count)) return {};
    const auto from = ram_.begin() + (address - kRamStart);
    return {from, from + static_cast<std::ptrdiff_t>(count)};
}

void LpcIspRom::loadRam(const std::vector<uint8_t>& bytes, uint32_t address) {
    std::lock_guard<std::mutex> g(lock_);
    if (inRam(address, bytes.size()))
        std::copy(bytes.begin(), bytes.end(), ram_.begin() + (address - kRamStart));
}

unsigned LpcIspRom::baudRate() const {
    std::lock_guard<std::mutex> g(lock_);
    return baud_;
}

bool LpcIspRom::synchronised() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_ != State::Unsynced && state_ != State::Handshake && state_ != State::Crystal;
}

bool LpcIspRom::echo() const {
    std::lock_guard<std::mutex> g(lock_);
    return echo_;
}

bool LpcIspRom::running() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_ == State::Running;
}

uint32_t LpcIspRom::runAddress() const {
    std::lock_guard<std::mutex> g(lock_);
    return runAddress_;
}

uint32_t LpcIspRom::crpLevel() const {
    std::lock_guard<std::mutex> g(lock_);
    return crp_;
}

LpcCounters LpcIspRom::counters() const {
    std::lock_guard<std::mutex> g(lock_);
    return counters_;
}

std::vector<std::string> LpcIspRom::commandLines() const {
    std::lock_guard<std::mutex> g(lock_);
    return commandLines_;
}

void LpcIspRom::corruptHostLines(uint64_t nth, uint64_t count) {
    std::lock_guard<std::mutex> g(lock_);
    corruptIn_[0] = count ? counters_.linesIn + nth : 0;
    corruptIn_[1] = counters_.linesIn + nth + count - 1;
}

void LpcIspRom::corruptChipLines(uint64_t nth, uint64_t count) {
    std::lock_guard<std::mutex> g(lock_);
    corruptOut_[0] = count ? counters_.linesOut + nth : 0;
    corruptOut_[1] = counters_.linesOut + nth + count - 1;
}

void LpcIspRom::setNeverSync(bool never) {
    std::lock_guard<std::mutex> g(lock_);
    neverSync_ = never;
}

void LpcIspRom::failCommand(char letter, unsigned nth, int code) {
    std::lock_guard<std::mutex> g(lock_);
    failing_[letter] = {nth ? nth : 1, code};
}

void LpcIspRom::setSilent(bool silent) {
    std::lock_guard<std::mutex> g(lock_);
    silent_ = silent;
}

}  // namespace lpcrom
