/*
 * Emulates a firmware upgrade entity. Commands init, prepare, data, sum, write, load and reboot
 * first fill loader RAM, then, once the loader runs, write blocks into a sparse flash map, and
 * finally reboot into the image found there. The requests of each step are counted and matched
 * against fault rules that can suppress, delay, refuse or corrupt an answer, or end the link
 * through the restart handler. holdReply_ and late_ are set per request and read by the overridden
 * sendReply, and handle clears them around each packet. One mutex guards all state, so other
 * threads can inject faults and read flash or counters while packets are handled.
 */
#include "tools/emulator/UpgradeEntity.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/aUEI.h"
#include "common/aUpgrade.h"
#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/ImageIdentity.h"

namespace emulator {

namespace {

constexpr uint8_t kRefused = 1;

size_t sStep(UpgradeStep step) { return static_cast<size_t>(step); }

uint8_t sByte(uint32_t value, int shift) { return static_cast<uint8_t>(value >> shift); }

size_t sTotal(const UpgradeEntity::Flash& regions) {
    size_t total = 0;
    for (const auto& r : regions) total += r.second.size();
    return total;
}

}  // namespace

// Profile fault plans count from the first request: nth 0 and count 0 both become 1. For example,
// nth 3 with count 2 strikes requests 3 and 4.
UpgradeEntity::UpgradeEntity(const UpgradeProfile& profile)
    : UeiEntity(cmdUPGRADE, 1), profile_(profile), replyDelayMs_(profile.replyDelayMs) {
    for (const UpgradeFaultPlan& f : profile.faults) {
        uint64_t first = std::max(f.nth, 1u);
        rules_.push_back(Rule{f.step, first, first + std::max(f.count, 1u) - 1, f.fault});
    }
    // The byte-run data option exists only when the profile enables it. Without it, UEI requests
    // find no option and get an error reply.
    if (!profile.ueiData) return;
    UeiOption run;
    run.kind = ValueKind::Bytes;
    run.setBytes = [this](const UeiRequest&, const std::vector<uint8_t>& bytes) { return dataRun(bytes); };
    addOption(val_UPGRADE_DATA_UEI, run);
}

void UpgradeEntity::handle(DeviceModel& model, const aPacket& packet) {
    if (packet.length < 2) return;
    std::lock_guard<std::mutex> guard(lock_);
    // Cleared before, so flags from the previous request cannot carry over, and after, so every
    // request starts from the same clear state.
    holdReply_ = late_ = false;
    // Bits outside the option mask mark a UEI get or set. Plain sub-command values are upgrade
    // commands.
    if (packet.data[1] & ~aUEI_OPTION_MASK) {
        UeiEntity::handle(model, packet);  // option 10 byte runs
    } else {
        handleCommand(model, packet);
    }
    holdReply_ = late_ = false;
}

void UpgradeEntity::handleCommand(DeviceModel& model, const aPacket& packet) {
    static const std::map<uint8_t, UpgradeStep> kSteps = {
        {val_UPGRADE_INIT, UpgradeStep::Init},    {val_UPGRADE_PREPARE, UpgradeStep::Prepare},
        {val_UPGRADE_DATA, UpgradeStep::Data},    {val_UPGRADE_SUM, UpgradeStep::Sum},
        {val_UPGRADE_WRITE, UpgradeStep::Write},  {val_UPGRADE_LOAD, UpgradeStep::Load},
        {val_UPGRADE_REBOOT, UpgradeStep::Reboot}};
    auto found = kSteps.find(packet.data[1]);
    if (found == kSteps.end()) return;  // STATUS and unknown sub-commands go unanswered
    UpgradeStep step = found->second;
    UpgradeFault fault = UpgradeFault::NoReply;
    // fault is read only when strike reports a match. Otherwise the step runs normally.
    bool struck = strike(step, fault);
    // Ignore does nothing and sends nothing. DropLink skips the step and calls the restart handler
    // with the reboot time and comeBack set.
    if (struck && fault == UpgradeFault::Ignore) return;
    if (struck && fault == UpgradeFault::DropLink) return leave(profile_.rebootAwayMs, true);
    bool vanish = struck && fault == UpgradeFault::Vanish;
    // Vanish also holds the reply, but the step still runs before the entity leaves with no time
    // away and no comeback.
    holdReply_ = struck && (fault == UpgradeFault::NoReply || vanish);
    late_ = struck && fault == UpgradeFault::Late;
    bool refuse = struck && fault == UpgradeFault::Refuse;
    switch (step) {
        case UpgradeStep::Init: init(model, refuse); break;
        case UpgradeStep::Prepare: prepare(model, packet, refuse); break;
        case UpgradeStep::Data: data(model, packet, refuse); break;
        case UpgradeStep::Sum: sum(model, refuse, struck && fault == UpgradeFault::WrongSum); break;
        case UpgradeStep::Write: write(model, packet, refuse); break;
        case UpgradeStep::Load: load(model, refuse, vanish); break;
        case UpgradeStep::Reboot:
            // A refused reboot sends nothing and keeps the current state.
            if (!refuse) reboot(model, vanish);
            break;
        default: break;
    }
    if (vanish) leave(0, false);
}

// The counter is bumped before matching, so rule ranges are 1-based. The first matching rule in
// insertion order wins, and each match is counted in counters_.faults.
bool UpgradeEntity::strike(UpgradeStep step, UpgradeFault& fault) {
    uint64_t n = ++counters_.requests[sStep(step)];
    for (const Rule& r : rules_) {
        if (r.step != step || n < r.first || n > r.last) continue;
        fault = r.fault;
        counters_.faults++;
        return true;
    }
    return false;
}

void UpgradeEntity::leave(uint32_t awayMs, bool comeBack) {
    // A leave is counted even when no restart handler is installed.
    counters_.leaves++;
    if (restart_) restart_(awayMs, comeBack);
}

// Runs while handle holds lock_, so a reply delay also makes state, counters and the other locked
// accessors wait.
void UpgradeEntity::sendReply(DeviceModel& model, const uint8_t* data, uint8_t length) {
    if (holdReply_) return;
    // A slow device: busy for a while before it answers.
    uint32_t delay = late_ ? kLateMs : replyDelayMs_;
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    model.reply(data, length);
}

void UpgradeEntity::answer(DeviceModel& model, std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> data = {cmdUPGRADE};
    data.insert(data.end(), bytes);
    sendReply(model, data.data(), static_cast<uint8_t>(data.size()));
}

void UpgradeEntity::status(DeviceModel& model, uint8_t code) { answer(model, {val_UPGRADE_STATUS, code}); }

// A refused init answers with only three of the four base bytes. Success resets the session and
// answers the full base, most significant byte first: 0x20001000 gives 0x20, 0x00, 0x10, 0x00.
void UpgradeEntity::init(DeviceModel& model, bool refuse) {
    const uint32_t base = profile_.loadBase;
    if (refuse) return answer(model, {val_UPGRADE_INIT, sByte(base, 24), sByte(base, 16), sByte(base, 8)});
    state_ = UpgradeState::LoaderInit;
    blockOpen_ = false;
    chunk_.clear();
    sum_ = 0;
    loaderRam_.clear();
    answer(model, {val_UPGRADE_INIT, sByte(base, 24), sByte(base, 16), sByte(base, 8), sByte(base, 0)});
}

void UpgradeEntity::closeLoaderBlock() {
    // In LoaderInit the open block's bytes are kept in loaderRam_ at its address, replacing a
    // block stored at the same address. In any other state the unwritten chunk is discarded.
    if (state_ == UpgradeState::LoaderInit && blockOpen_) loaderRam_[blockAddress_] = chunk_;
    blockOpen_ = false;
    chunk_.clear();
    sum_ = 0;
}

void UpgradeEntity::prepare(DeviceModel& model, const aPacket& packet, bool refuse) {
    closeLoaderBlock();
    uint8_t error = aErrNone;
    uint32_t address = packet.length >= 7 ? aUEI_RetrieveInt(packet.data + 3) : 0;
    // The order of the checks decides which error wins: short packet, refusal, no loader session,
    // then an address below the load base.
    if (packet.length < 7) {
        error = aErrShortCommand;
    } else if (refuse) {
        error = kRefused;
    } else if (state_ == UpgradeState::Running) {
        error = aErrMode;  // no loader session
    } else if (state_ == UpgradeState::LoaderInit && address < profile_.loadBase) {
        error = aErrRange;
    }
    // Error answers put two zero bytes where the block size would go.
    if (error != aErrNone) return answer(model, {val_UPGRADE_STATUS, error, 0, 0});
    blockOpen_ = true;
    blockAddress_ = address;
    counters_.lastFlags = packet.data[2];
    blockOffset_ = 0;
    // pieces restart with each block, so the counters show only the current block's piece sizes.
    counters_.pieces.clear();
    const uint16_t size = profile_.blockSize;
    // Success answers the block size, most significant byte first: 512 gives 0x02, 0x00.
    answer(model, {val_UPGRADE_STATUS, 0, sByte(size, 8), sByte(size, 0)});
}

aErr UpgradeEntity::take(const uint8_t* bytes, size_t count) {
    if (!blockOpen_) return aErrMode;
    // Once the loader runs, a chunk may grow to one block before write must flush it. Before that,
    // the limit is what kLoaderCapacity leaves after the closed loader blocks, and the min keeps
    // that difference from going below zero.
    size_t room = state_ == UpgradeState::Loader
                      ? profile_.blockSize
                      : kLoaderCapacity - std::min(kLoaderCapacity, sTotal(loaderRam_));
    // Empty pieces are refused, as are pieces that would overflow the room.
    if (count == 0 || chunk_.size() + count > room) return aErrSize;
    chunk_.insert(chunk_.end(), bytes, bytes + count);
    // sum_ is the plain byte sum of the chunk, which sum reports.
    for (size_t i = 0; i < count; i++) sum_ += bytes[i];
    return aErrNone;
}

void UpgradeEntity::data(DeviceModel& model, const aPacket& packet, bool refuse) {
    // The payload follows the command and sub-command bytes. An answered count of 0 tells the host
    // the piece was refused.
    uint8_t count = static_cast<uint8_t>(packet.length - 2);
    if (refuse || take(packet.data + 2, count) != aErrNone) {
        counters_.refusedPieces++;
        count = 0;
    } else {
        counters_.pieces.push_back(count);
    }
    answer(model, {val_UPGRADE_DATA, count});
}

// Goes through the same fault rules under step DataUei. The returned aErr becomes the UEI reply
// that UeiEntity sends through sendReply. Ignore and DropLink hold that reply and report success.
// Refuse gives aErrBusy without taking the bytes.
aErr UpgradeEntity::dataRun(const std::vector<uint8_t>& run) {
    UpgradeFault fault = UpgradeFault::NoReply;
    bool struck = strike(UpgradeStep::DataUei, fault);
    if (struck && (fault == UpgradeFault::Ignore || fault == UpgradeFault::DropLink)) {
        holdReply_ = true;
        if (fault == UpgradeFault::DropLink) leave(profile_.rebootAwayMs, true);
        return aErrNone;
    }
    holdReply_ = struck && (fault == UpgradeFault::NoReply || fault == UpgradeFault::Vanish);
    late_ = struck && fault == UpgradeFault::Late;
    aErr err = struck && fault == UpgradeFault::Refuse ? aErrBusy : take(run.data(), run.size());
    if (err != aErrNone) counters_.refusedPieces++;
    if (struck && fault == UpgradeFault::Vanish) leave(0, false);
    return err;
}

void UpgradeEntity::sum(DeviceModel& model, bool refuse, bool wrong) {
    // Status 1 also means that no block is open.
    uint8_t st = refuse || !blockOpen_ ? kRefused : 0;
    // A WrongSum fault adds 1, so the host's own sum no longer matches.
    uint32_t s = sum_ + (wrong ? 1 : 0);
    answer(model, {val_UPGRADE_STATUS, st, sByte(s, 24), sByte(s, 16), sByte(s, 8), sByte(s, 0)});
}

void UpgradeEntity::write(DeviceModel& model, const aPacket& packet, bool refuse) {
    if (packet.length < 4) return status(model, aErrShortCommand);
    uint16_t length = aUEI_RetrieveShort(packet.data + 2);
    if (refuse) return status(model, kRefused);
    // Flash can be written only once the loader runs, and only into a block opened by prepare.
    if (state_ != UpgradeState::Loader || !blockOpen_) return status(model, aErrMode);
    // The length must cover the whole gathered chunk.
    if (length == 0 || length != chunk_.size()) return status(model, aErrSize);
    // Each write lands after the previous one in the block: a block at 0x08004000 after two
    // 256-byte writes writes at 0x08004200. Passing 4 GiB, or full flash, answers aErrOverrun.
    uint64_t address = uint64_t(blockAddress_) + blockOffset_;
    if (address > UINT32_MAX || !writeFlash(static_cast<uint32_t>(address), chunk_))
        return status(model, aErrOverrun);
    blockOffset_ += length;
    counters_.bytesWritten += length;
    chunk_.clear();
    sum_ = 0;
    status(model, 0);
}

void UpgradeEntity::load(DeviceModel& model, bool refuse, bool vanish) {
    closeLoaderBlock();
    // Load needs a loader session whose RAM has at least one closed block.
    if (refuse || state_ != UpgradeState::LoaderInit || loaderRam_.empty()) {
        return answer(model, {val_UPGRADE_LOAD, refuse ? kRefused : uint8_t(aErrMode)});
    }
    state_ = UpgradeState::Loader;
    counters_.loaderBytes = sTotal(loaderRam_);
    if (profile_.reenumerateOnLoad && !vanish) {
        // The loader restarts the USB side at once; the answer never leaves.
        holdReply_ = true;
        leave(profile_.loadAwayMs, true);
    }
    answer(model, {val_UPGRADE_LOAD, 0});
}

// Sends no answer itself. The first region in address order that holds an image identity sets the
// model's running version and build, and without one the model is not told of any image.
void UpgradeEntity::reboot(DeviceModel& model, bool vanish) {
    closeLoaderBlock();
    state_ = UpgradeState::Running;
    loaderRam_.clear();
    ImageIdentity image;
    for (const auto& region : flash_) {
        if (FindImageIdentity(region.second.data(), region.second.size(), region.first, image)) {
            model.runImage(image.version, image.build);
            break;
        }
    }
    // Under Vanish, handleCommand does the leave instead, with no comeback.
    if (!vanish) leave(profile_.rebootAwayMs, true);
}

// flash_ maps start addresses to contiguous bytes, and merging keeps regions from overlapping or
// touching. upper_bound finds the first region starting after address. The one before it is
// included when it reaches start, since touching counts.
bool UpgradeEntity::writeFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    const uint64_t start = address, end = start + bytes.size();
    if (end > (uint64_t(1) << 32)) return false;
    // The regions that overlap or touch [start, end) become one.
    auto first = flash_.upper_bound(address);
    if (first != flash_.begin() && std::prev(first)->first + std::prev(first)->second.size() >= start)
        --first;
    auto last = first;
    uint64_t lo = start, hi = end;
    size_t replaced = 0;
    // Regions starting at or before end are merged too, including one that starts exactly at end.
    for (; last != flash_.end() && last->first <= end; ++last) {
        lo = std::min<uint64_t>(lo, last->first);
        hi = std::max<uint64_t>(hi, last->first + last->second.size());
        replaced += last->second.size();
    }
    // hi - lo is exactly the merged region's size, so the capacity check counts bytes stored after
    // the write.
    if (flashBytes_ - replaced + (hi - lo) > kFlashCapacity) return false;
    // Example: a region at 0x1000 of 0x200 bytes and a 0x100-byte write at 0x1200 give lo 0x1000
    // and hi 0x1300. That region grows in place to 0x300 bytes, and the write is copied at offset
    // 0x200.
    if (first != last && first->first == lo && std::next(first) == last) {
        // Within or at the end of one region: the common case, done in place.
        std::vector<uint8_t>& region = first->second;
        region.resize(hi - lo, kErased);
        std::copy(bytes.begin(), bytes.end(), region.begin() + static_cast<ptrdiff_t>(start - lo));
    } else {
        // Otherwise the involved regions are copied into one new buffer at their offsets, and the
        // write goes over them.
        std::vector<uint8_t> merged(hi - lo, kErased);
        for (auto it = first; it != last; ++it)
            std::copy(it->second.begin(), it->second.end(),
                      merged.begin() + static_cast<ptrdiff_t>(it->first - lo));
        std::copy(bytes.begin(), bytes.end(), merged.begin() + static_cast<ptrdiff_t>(start - lo));
        flash_.erase(first, last);
        flash_[static_cast<uint32_t>(lo)] = std::move(merged);
    }
    // flashBytes_ tracks the total size of all regions for the capacity check.
    flashBytes_ = flashBytes_ - replaced + (hi - lo);
    return true;
}

void UpgradeEntity::setRestartHandler(RestartHandler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    restart_ = std::move(handler);
}

void UpgradeEntity::injectFault(UpgradeStep step, unsigned nth, UpgradeFault fault, unsigned count) {
    std::lock_guard<std::mutex> guard(lock_);
    // Injected rules count from the requests already seen: with 5 write requests so far, nth 1
    // strikes the sixth.
    uint64_t first = counters_.requests[sStep(step)] + std::max(nth, 1u);
    rules_.push_back(Rule{step, first, first + std::max(count, 1u) - 1, fault});
}

void UpgradeEntity::clearFaults() {
    std::lock_guard<std::mutex> guard(lock_);
    rules_.clear();
    // Also zeroes the reply delay, including one set by the profile.
    replyDelayMs_ = 0;
}

void UpgradeEntity::setReplyDelayMs(uint32_t ms) {
    std::lock_guard<std::mutex> guard(lock_);
    replyDelayMs_ = ms;
}

UpgradeState UpgradeEntity::state() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

UpgradeCounters UpgradeEntity::counters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

UpgradeEntity::Flash UpgradeEntity::flash() const {
    std::lock_guard<std::mutex> guard(lock_);
    return flash_;
}

UpgradeEntity::Flash UpgradeEntity::loaderRam() const {
    std::lock_guard<std::mutex> guard(lock_);
    return loaderRam_;
}

std::vector<uint8_t> UpgradeEntity::readFlash(uint32_t address, size_t length) const {
    std::lock_guard<std::mutex> guard(lock_);
    // Bytes no region covers read as kErased.
    std::vector<uint8_t> out(length, kErased);
    const uint64_t start = address, end = start + length;
    for (const auto& [at, bytes] : flash_) {
        uint64_t lo = std::max<uint64_t>(start, at), hi = std::min<uint64_t>(end, at + bytes.size());
        if (lo >= hi) continue;
        std::copy(bytes.begin() + static_cast<ptrdiff_t>(lo - at),
                  bytes.begin() + static_cast<ptrdiff_t>(hi - at),
                  out.begin() + static_cast<ptrdiff_t>(lo - start));
    }
    return out;
}

void UpgradeEntity::programFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    // writeFlash's result is ignored, so a write that does not fit leaves flash as it was.
    writeFlash(address, bytes);
}

// Parses "step:nth:fault" with an optional ":count". For example, "write:2:no-reply:3" strikes
// write requests 2 to 4. nth and count must be 1 or more and no larger than UINT32_MAX.
bool ParseUpgradeFault(const std::string& text, UpgradeFaultPlan& plan) {
    static const std::map<std::string, UpgradeStep> kSteps = {
        {"init", UpgradeStep::Init},        {"prepare", UpgradeStep::Prepare}, {"data", UpgradeStep::Data},
        {"data-uei", UpgradeStep::DataUei}, {"sum", UpgradeStep::Sum},         {"write", UpgradeStep::Write},
        {"load", UpgradeStep::Load},        {"reboot", UpgradeStep::Reboot}};
    static const std::map<std::string, UpgradeFault> kFaults = {
        {"no-reply", UpgradeFault::NoReply},   {"refuse", UpgradeFault::Refuse},
        {"wrong-sum", UpgradeFault::WrongSum}, {"drop-link", UpgradeFault::DropLink},
        {"vanish", UpgradeFault::Vanish},      {"ignore", UpgradeFault::Ignore},
        {"late", UpgradeFault::Late}};
    std::vector<std::string> parts;
    // Splits on every colon and keeps empty parts, so "init::refuse" has an empty nth and fails.
    for (size_t start = 0;;) {
        size_t end = text.find(':', start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (parts.size() < 3 || parts.size() > 4) return false;
    auto step = kSteps.find(parts[0]);
    auto fault = kFaults.find(parts[2]);
    uint64_t nth = 0, count = 1;
    if (step == kSteps.end() || fault == kFaults.end() || !ParseNumber(parts[1], UINT32_MAX, nth) ||
        nth == 0 || (parts.size() == 4 && (!ParseNumber(parts[3], UINT32_MAX, count) || count == 0)))
        return false;
    plan = UpgradeFaultPlan{step->second, static_cast<unsigned>(nth), fault->second,
                            static_cast<unsigned>(count)};
    return true;
}

}  // namespace emulator
