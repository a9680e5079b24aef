/*
 * UpgradeEntity.h - the device side of the upgrade command (0x5F): the
 * loader's state machine over an emulated flash.
 *
 *   INIT      5F 00          -> 5F 00 base(4)       a loader session starts
 *   PREPARE   5F 03 fl a(4)  -> 5F 07 st size(2)    opens a block at its address
 *   DATA      5F 01 bytes    -> 5F 01 count         kept and summed (whole or not at all)
 *   DATA_UEI  option 10 run  -> the set's ack       the same for a whole chunk
 *   SUM       5F 04          -> 5F 07 st sum(4)     the byte sum since PREPARE or WRITE
 *   WRITE     5F 05 len(2)   -> 5F 07 st            the chunk goes to flash, the block moves on
 *   LOAD      5F 02          -> 5F 02 st            starts the loader received
 *   REBOOT    5F 06          (none)                 leaves and comes back running the flash
 *
 * Before LOAD the blocks are the loader's, kept in RAM at or above the load
 * base; after it they are written to flash, chunk by chunk, at most the
 * announced block size at a time. REBOOT runs what the flash holds: the
 * first image identity record found there (ImageIdentity.h) gives the
 * version and build the device reports from then on.
 *
 * Leaving the bus (a re-enumerating LOAD, REBOOT, injected link drops) is
 * asked of the restart handler that the transport's owner installs; without
 * one the device simply stays. Faults are injected per step and request
 * number. The entity's own lock guards what tests read and set; it is taken
 * under the model's lock, never the other way round.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "tools/emulator/DeviceIdentity.h"
#include "tools/emulator/UeiEntity.h"

namespace emulator {

enum class UpgradeState : uint8_t {
    Running,     // the firmware runs
    LoaderInit,  // INIT received: loader blocks are taken
    Loader,      // the loader runs: flash blocks are taken
};

struct UpgradeCounters {
    uint64_t requests[static_cast<size_t>(UpgradeStep::Count)] = {};
    uint64_t refusedPieces = 0;   // DATA or DATA_UEI not kept
    uint64_t bytesWritten = 0;    // into flash by WRITE
    uint64_t loaderBytes = 0;     // started by the last LOAD
    uint64_t faults = 0;          // injected faults that struck
    uint64_t leaves = 0;          // times the device asked to leave the bus
    uint8_t lastFlags = 0;        // the flags of the last block prepared
    std::vector<uint8_t> pieces;  // sizes of the DATA pieces taken since the last PREPARE
    uint64_t of(UpgradeStep step) const { return requests[static_cast<size_t>(step)]; }
};

class UpgradeEntity : public UeiEntity {
public:
    /* Asked (under the model's lock, so it must only hand over) to take the
     * device off its bus now and, when comeBack, to return it after awayMs. */
    using RestartHandler = std::function<void(uint32_t awayMs, bool comeBack)>;
    using Flash = std::map<uint32_t, std::vector<uint8_t>>;
    static constexpr uint8_t kErased = 0xFF;
    /* The most the emulated flash and the loader RAM hold. */
    static constexpr size_t kFlashCapacity = 64u << 20;
    static constexpr size_t kLoaderCapacity = 1u << 20;
    /* How late a Late answer leaves: past the host's one-second wait. */
    static constexpr uint32_t kLateMs = 1500;

    explicit UpgradeEntity(const UpgradeProfile& profile);

    void handle(DeviceModel& model, const aPacket& packet) override;

    /* From any thread. */
    void setRestartHandler(RestartHandler handler);
    /* The nth request of the step from now on (1: the next) and count - 1
     * after it meet the fault. */
    void injectFault(UpgradeStep step, unsigned nth, UpgradeFault fault, unsigned count = 1);
    void clearFaults();
    /* A slow device: every answer of the entity leaves this much later. */
    void setReplyDelayMs(uint32_t ms);

    UpgradeState state() const;
    UpgradeCounters counters() const;
    /* Contiguous written regions by start address. */
    Flash flash() const;
    /* What the flash holds there, erased bytes where nothing was written. */
    std::vector<uint8_t> readFlash(uint32_t address, size_t length) const;
    /* The loader blocks of the current session by load address. */
    Flash loaderRam() const;
    /* Makes the flash hold an image without an update (a device as shipped). */
    void programFlash(uint32_t address, const std::vector<uint8_t>& bytes);

protected:
    void sendReply(DeviceModel& model, const uint8_t* data, uint8_t length) override;

private:
    struct Rule {
        UpgradeStep step;
        uint64_t first, last;  // request numbers of the step, inclusive
        UpgradeFault fault;
    };

    void handleCommand(DeviceModel& model, const aPacket& packet);
    /* Counts the request and gives the fault that strikes it, if any. */
    bool strike(UpgradeStep step, UpgradeFault& fault);
    void leave(uint32_t awayMs, bool comeBack);
    void answer(DeviceModel& model, std::initializer_list<uint8_t> bytes);
    void status(DeviceModel& model, uint8_t code);

    void init(DeviceModel& model, bool refuse);
    void prepare(DeviceModel& model, const aPacket& packet, bool refuse);
    aErr take(const uint8_t* bytes, size_t count);
    void data(DeviceModel& model, const aPacket& packet, bool refuse);
    aErr dataRun(const std::vector<uint8_t>& run);
    void sum(DeviceModel& model, bool refuse, bool wrong);
    void write(DeviceModel& model, const aPacket& packet, bool refuse);
    void load(DeviceModel& model, bool refuse, bool vanish);
    void reboot(DeviceModel& model, bool vanish);
    void closeLoaderBlock();
    bool writeFlash(uint32_t address, const std::vector<uint8_t>& bytes);

    const UpgradeProfile profile_;
    mutable std::mutex lock_;
    RestartHandler restart_;
    std::vector<Rule> rules_;
    uint32_t replyDelayMs_;
    bool holdReply_ = false;  // the answer to the current request is lost
    bool late_ = false;       // the answer to the current request leaves kLateMs late
    UpgradeCounters counters_;

    UpgradeState state_ = UpgradeState::Running;
    bool blockOpen_ = false;
    uint32_t blockAddress_ = 0;
    uint32_t blockOffset_ = 0;    // flash bytes of the block written so far
    std::vector<uint8_t> chunk_;  // received, not yet written (the whole block before LOAD)
    uint32_t sum_ = 0;
    Flash loaderRam_;
    Flash flash_;
    size_t flashBytes_ = 0;
};

}  // namespace emulator
