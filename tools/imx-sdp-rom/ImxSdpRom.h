/*
 * ImxSdpRom.h - an emulated i.MX RT1050 boot ROM in serial download mode,
 * without its transport: 16-byte commands and write-file data go in; each
 * answer comes out as the four security-state (HAB) bytes and a status or
 * data payload, which the transport frames (HID reports 3 and 4, or plain
 * bytes on a serial line).
 *
 * Commands: error status, read register (the fuse words CFG0 and CFG1 and
 * RAM), write file into RAM (ITCM, DTCM, OCRAM) and jump address. A jump
 * succeeds only to an image vector table written before (tag 0xD1, length
 * 0x0020, version 0x4x); the ROM then stops answering and hands over to the
 * jump handler, which starts the loaded program.
 *
 * Faults for tests: a silent ROM, one that answers while data still comes,
 * and one whose write never completes. All calls are serialised by its own
 * lock; the answer sink and jump handler are called under it and must not
 * call back.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace imxrom {

constexpr uint32_t kHabOpen = 0x56787856;
constexpr uint32_t kStatusOk = 0xF0F0F0F0;           // error status when nothing failed
constexpr uint32_t kWriteComplete = 0x88888888;      // a write file took all its data
constexpr uint32_t kStatusBadAddress = 0x0BADADD0;   // write or jump outside RAM
constexpr uint32_t kStatusBadImage = 0x0BAD1E70;     // no image vector table at the jump address
constexpr uint32_t kStatusBadCommand = 0x0BADC0DE;   // a command type the ROM does not know
constexpr uint32_t kStatusWriteFailed = 0x0BADF11E;  // the injected fault of a write that fails
constexpr uint32_t kCfg0Address = 0x401F4410, kCfg1Address = 0x401F4420;
constexpr size_t kCommandBytes = 16;

struct ImxIdentity {
    uint32_t cfg0 = 0x9E1C2A03;
    uint32_t cfg1 = 0x1B36D5E4;
};

struct ImxCounters {
    uint64_t commands = 0;
    uint64_t dataBytes = 0;
    uint64_t writesCompleted = 0;
    uint64_t statusRequests = 0;
};

class ImxSdpRom {
public:
    using Answer = std::function<void(uint32_t hab, const std::vector<uint8_t>& payload)>;
    using JumpHandler = std::function<void(uint32_t address)>;

    explicit ImxSdpRom(const ImxIdentity& identity = {});

    void setAnswer(Answer answer);
    void setJumpHandler(JumpHandler handler);

    /* One 16-byte command. */
    void command(const uint8_t* bytes);
    /* Write-file data; bytes past what the command announced are dropped. */
    void data(const uint8_t* bytes, size_t count);
    /* Bytes of write-file data still expected. */
    size_t dataExpected() const;

    /* State, for tests and tools. */
    std::vector<uint8_t> memory(uint32_t address, size_t count) const;
    std::vector<std::vector<uint8_t>> commands() const;  // every command received, 16 bytes each
    ImxCounters counters() const;
    bool jumped() const;
    uint32_t jumpAddress() const;

    /* Back in serial download mode after a reset of the chip: answering
     * again, RAM as it was. */
    void powerCycle();

    /* Faults. */
    void setSilent(bool silent);
    void setAnswerDuringData(bool answer);
    void setFailWrites(bool fail);

    /* A program image of the given size for 0x20000000 with an image vector
     * table at 0x400, as a loader block carries it. */
    static std::vector<uint8_t> LoaderImage(size_t size, uint32_t seed = 1);

private:
    struct Region {
        uint32_t start;
        std::vector<uint8_t> bytes;
    };

    void respond(const std::vector<uint8_t>& payload);
    void respondWord(uint32_t word);
    Region* regionFor(uint32_t address, size_t count);
    const Region* regionFor(uint32_t address, size_t count) const;
    bool vectorTableAt(uint32_t address) const;

    mutable std::mutex lock_;
    ImxIdentity identity_;
    Answer answer_;
    JumpHandler jump_;
    std::vector<Region> regions_;
    std::vector<std::vector<uint8_t>> commands_;
    ImxCounters counters_;
    uint32_t status_ = kStatusOk;
    uint32_t writeAddress_ = 0;
    size_t writeLeft_ = 0;
    size_t writeDone_ = 0;
    bool jumped_ = false;
    uint32_t jumpAddress_ = 0;
    bool silent_ = false;
    bool answerDuringData_ = false;
    bool failWrites_ = false;
};

}  // namespace imxrom
