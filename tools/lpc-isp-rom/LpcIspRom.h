/*
 * LpcIspRom.h - an emulated NXP LPC17xx boot ROM in in-system programming
 * mode, without its line: bytes from the host go in, answers come out
 * through a sink, and a 512 KB flash and 32 KB of RAM sit in between.
 *
 * It synchronises on "?" (taking the host's baud rate, as the autobaud
 * does), answers "Synchronized", takes the crystal frequency, echoes what it
 * receives while echo is on, and serves the ISP commands: U, B, A, W, R, P,
 * C, E, G, J, K and N, with the chip's rules and return codes (flash
 * commands locked until unlocked, prepare before erase and copy, copies to
 * 256-byte boundaries in sizes of 256, 512, 1024 or 4096 bytes, word
 * alignment, code read protection from the word at 0x2FC read at reset).
 * Flash programming only clears bits, as real flash does, so a copy into
 * flash that was not erased shows.
 *
 * Faults for tests: data lines that arrive corrupted (the checksum then
 * asks for them again), lines it sends corrupted, a chip that never
 * synchronises, one that has gone silent, and a command refused once. All calls are serialised by
 * its own lock; the sink is called under it.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace lpcrom {

constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint32_t kRamStart = 0x10000000;
constexpr uint32_t kRamSize = 32 * 1024;
constexpr uint32_t kCrpAddress = 0x2FC;
constexpr uint32_t kCrp1 = 0x12345678, kCrp2 = 0x87654321, kCrp3 = 0x43218765;
constexpr uint32_t kUnlockCode = 23130;
constexpr int kSectorCount = 30;

/* Return codes. */
enum IspCode : int {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED = 9,
    BUSY = 11,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
    CODE_READ_PROTECTION_ENABLED = 19,
};

struct LpcIdentity {
    std::array<uint32_t, 4> serial = {0x0A1B2C3D, 0x4E5F6071, 0x8293A4B5, 0xC6D7E8F9};
    uint32_t partId = 0x26013F37;  // LPC1768
    uint32_t bootMajor = 4;
    uint32_t bootMinor = 1;
};

struct LpcCounters {
    uint64_t syncs = 0;         // completed synchronisations
    uint64_t commands = 0;      // command lines taken
    uint64_t linesIn = 0;       // data lines received (W)
    uint64_t linesOut = 0;      // data lines sent (R)
    uint64_t checksumsOk = 0;   // W blocks confirmed
    uint64_t resendsAsked = 0;  // W blocks refused
    uint64_t resendsTaken = 0;  // R blocks the host asked for again
    uint64_t garbled = 0;       // bytes received at a rate the chip does not run at
    uint64_t copies = 0;        // successful copies to flash
    uint64_t erases = 0;        // successful erase commands
};

class LpcIspRom {
public:
    using Sink = std::function<void(const uint8_t* bytes, size_t count)>;

    explicit LpcIspRom(const LpcIdentity& identity = {});

    void setSink(Sink sink);
    /* Bytes from the host, received on a line set to lineBaud (0: unknown). */
    void receive(const uint8_t* bytes, size_t count, unsigned lineBaud = 0);

    /* Reset into ISP mode: unsynchronised, echo on, locked, RAM cleared,
     * code read protection read again from the flash. */
    void powerCycle();

    /* State, for tests and tools. */
    std::vector<uint8_t> flash() const;
    void loadFlash(const std::vector<uint8_t>& bytes, uint32_t address = 0);
    std::vector<uint8_t> ram(uint32_t address, size_t count) const;
    void loadRam(const std::vector<uint8_t>& bytes, uint32_t address);
    const LpcIdentity& identity() const { return identity_; }
    unsigned baudRate() const;
    bool synchronised() const;
    bool echo() const;
    bool running() const;  // left ISP mode with G
    uint32_t runAddress() const;
    uint32_t crpLevel() const;  // 0 none, 1 to 3
    LpcCounters counters() const;
    std::vector<std::string> commandLines() const;  // every command line taken, without CR LF

    /* Faults. The nth data line from now on (1 = the next) and count - 1
     * after it arrive with their first byte changed: from the host (W) or the
     * chip (R; the checksum it sends is that of the true bytes). */
    void corruptHostLines(uint64_t nth, uint64_t count);
    void corruptChipLines(uint64_t nth, uint64_t count);
    void setNeverSync(bool never);
    void setSilent(bool silent);
    /* The nth command of that letter from now on (1 = the next) is refused
     * with the code, nothing carried out. */
    void failCommand(char letter, unsigned nth, int code);

private:
    enum class State { Unsynced, Handshake, Crystal, Command, WriteData, ReadWait, Running };

    void takeByte(uint8_t byte);
    void takeLine(const std::string& line);
    void handshake(const std::string& line);
    void command(const std::string& line);
    int commandCode(char letter, const std::vector<long long>& args, bool& followUp);
    int writeCommand(const std::vector<long long>& args);
    int readCommand(const std::vector<long long>& args);
    int prepareOrErase(char letter, const std::vector<long long>& args);
    int copyCommand(const std::vector<long long>& args);
    int goCommand(const std::string& line);
    void writeLine(const std::string& line);
    void sendReadBlock();
    void readWaitLine(const std::string& line);
    void out(const std::string& text);
    void answer(int code);
    bool inRam(uint64_t address, uint64_t count) const;
    bool inFlash(uint64_t address, uint64_t count) const;
    void readCrp();

    mutable std::mutex lock_;
    LpcIdentity identity_;
    Sink sink_;
    std::string pending_;  // output gathered during one receive
    State state_ = State::Unsynced;
    std::string line_;
    bool echo_ = true;
    bool locked_ = true;
    unsigned baud_ = 0;
    uint32_t crp_ = 0;
    uint32_t runAddress_ = 0;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::array<bool, kSectorCount> prepared_{};

    // A W or R transfer in progress.
    uint32_t transferAddress_ = 0;
    uint32_t transferCount_ = 0;
    uint32_t confirmed_ = 0;  // bytes of the transfer confirmed by a checksum
    uint32_t position_ = 0;   // bytes received or sent in the current block
    uint32_t blockLines_ = 0;
    std::vector<uint8_t> block_;

    LpcCounters counters_;
    std::vector<std::string> commandLines_;
    uint64_t corruptIn_[2] = {0, 0}, corruptOut_[2] = {0, 0};  // first, last line number
    bool neverSync_ = false;
    bool silent_ = false;
    std::map<char, std::pair<unsigned, int>> failing_;  // commands to go, return code
};

/* Sector of a flash address, -1 outside the flash; first address of a
 * sector (of 30: the end of the flash). */
int SectorOf(uint32_t address);
uint32_t SectorStart(int sector);

}  // namespace lpcrom
