/*
 * Makes an emulated device stream values without being asked. The Control entity registered with
 * the model handles gets and sets of cmdSTREAM and calls subscribe and unsubscribe. Those edit
 * subscriptions_ and call expand, which walks every entity, option, index and subindex and builds
 * sources_, a flat list of the values the patterns cover. The model calls tick, registered as a
 * ticker, with the current time. tick samples every source once for each period elapsed at rateHz_
 * and returns the ms until the next period. lock_ guards subscriptions, sources, timing and
 * counters, which command handling, the ticker and the public getters and setRate all share.
 */
#include "tools/emulator/StreamSource.h"

#include <algorithm>
#include <chrono>

#include "common/aTime.h"
#include "common/aUEI.h"
#include "tools/emulator/DeviceModel.h"

namespace emulator {

namespace {

enum : uint8_t { kEnable = 1, kDisable = 2 };
constexpr uint8_t kAny = 0xFF;
// Only index 0 of the control entity accepts subscribe and unsubscribe sets.
constexpr uint8_t kControlIndex = 0;
/* A tick catches up on this many ms of periods at most; a connection that
 * is slower (or was closed meanwhile) skips the rest. */
constexpr uint64_t kCatchUpMs = 50;

// Shift 24 picks the address byte, 16 the command, 8 the option and 0 the index.
uint8_t sByte(uint32_t key, unsigned shift) { return static_cast<uint8_t>(key >> shift); }

/* Subscription values: any element 0xFF matches anything. */
bool sCovers(uint32_t pattern, uint32_t key) {
    for (unsigned shift : {0u, 8u, 16u, 24u}) {
        uint8_t want = sByte(pattern, shift);
        if (want != kAny && want != sByte(key, shift)) return false;
    }
    return true;
}

// Gives 0 for any kind without a fixed 8-, 16- or 32-bit size, which expand also uses to rule out
// non-numeric options.
uint8_t sValueBytes(ValueKind kind) {
    return kind == ValueKind::U8 ? 1 : kind == ValueKind::U16 ? 2 : kind == ValueKind::U32 ? 4 : 0;
}

// A U16 option with a subindex gives 2 + 4 = 6; any kind that is not U8 or U16 gives 3 or 7.
uint8_t sKind(ValueKind kind, bool subindexed) {
    uint8_t k = kind == ValueKind::U8 ? 1 : kind == ValueKind::U16 ? 2 : 3;
    return subindexed ? static_cast<uint8_t>(k + 4) : k;
}

// The clock starts at the first call, so timestamps count from the first sample.
uint64_t sMicros() {
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

}  // namespace

/* Command 0x5D: subscribe, unsubscribe, and whether anything streams. */
class StreamSource::Control : public UeiEntity {
public:
    // The options are registered so the generic handler knows them. Their get and set do nothing,
    // because handle answers every set of them and the plain get of option 1 itself.
    explicit Control(StreamSource& source) : UeiEntity(cmdSTREAM, 1), source_(source) {
        UeiOption enable;
        enable.kind = ValueKind::U32;
        enable.get = [](const UeiRequest&, uint32_t&) { return aErrNone; };
        enable.set = [](const UeiRequest&, uint32_t) { return aErrNone; };
        addOption(kEnable, enable);
        UeiOption disable;
        disable.kind = ValueKind::U32;
        disable.set = enable.set;
        addOption(kDisable, disable);
    }

    void handle(DeviceModel& model, const aPacket& p) override {
        if (p.length < 3) return;
        uint8_t operation = p.data[1] & ~aUEI_OPTION_MASK;
        uint8_t code = p.data[1] & aUEI_OPTION_MASK;
        uint8_t index = p.data[2] & aUEI_INDEX_MASK;
        // Only a get with no value bytes is answered here. It reports 1 while any subscription
        // exists, even one that covers no readable value.
        if (operation == aUEI_OP_GET && code == kEnable && p.length == 3) {
            uint8_t streaming = source_.subscriptions().empty() ? 0 : 1;
            const uint8_t reply[4] = {cmdSTREAM, kEnable, index, streaming};
            return model.reply(reply, sizeof(reply));
        }
        if (operation != aUEI_OP_SET || (code != kEnable && code != kDisable)) {
            // Other gets and sets fall to the generic entity handling; any other operation is
            // dropped without a reply.
            if (operation == aUEI_OP_GET || operation == aUEI_OP_SET) UeiEntity::handle(model, p);
            return;
        }
        uint8_t ack = code | aUEI_OP_ACK;
        // A wrong index is reported before a wrong length. A set carries a 4-byte value, which
        // makes 7 bytes.
        aErr err = index != kControlIndex ? aErrIndexRange : p.length != 7 ? aErrSize : aErrNone;
        // The key is read only when all 4 bytes are present.
        uint32_t key = p.length == 7 ? aUEI_RetrieveInt(p.data + 3) : 0;
        if (err == aErrNone && code == kEnable) err = source_.subscribe(model, key);
        // unsubscribe cannot fail, even when it matches nothing.
        if (err == aErrNone && code == kDisable) source_.unsubscribe(model, key);
        if (err != aErrNone) {
            const uint8_t reply[4] = {cmdSTREAM, ack, static_cast<uint8_t>(index | aUEI_INDEX_ERROR),
                                      static_cast<uint8_t>(err)};
            return model.reply(reply, sizeof(reply));
        }
        // A successful set echoes the key it was given.
        uint8_t reply[7] = {cmdSTREAM, ack, index};
        aUEI_StoreInt(reply + 3, key);
        model.reply(reply, sizeof(reply));
    }

private:
    StreamSource& source_;
};

// Control keeps a reference to this object and the ticker captures this, so this object must
// outlive the model's use of both.
StreamSource::StreamSource(DeviceModel& model) : rateHz_(model.identity().streamRateHz) {
    model.addEntity(std::make_shared<Control>(*this));
    model.addTicker([this](DeviceModel& m, uint64_t nowMs) { return tick(m, nowMs); });
}

void StreamSource::setRate(uint32_t hz) {
    std::lock_guard<std::mutex> guard(lock_);
    rateHz_ = hz;
    // Counting restarts at now, so periods already passed at the old rate are not counted again at
    // the new one.
    startMs_ = aTime_GetMonotonicMS();
    periods_ = 0;
}

std::vector<uint32_t> StreamSource::subscriptions() const {
    std::lock_guard<std::mutex> guard(lock_);
    return subscriptions_;
}

StreamCounters StreamSource::counters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

aErr StreamSource::subscribe(DeviceModel& model, uint32_t key) {
    // The address byte must be the module's own, with no wildcard. sCovers would still treat 0xFF
    // there as "any" when unsubscribing.
    if (sByte(key, 24) != model.moduleAddress()) return aErrParam;
    uint8_t command = sByte(key, 16), option = sByte(key, 8), index = sByte(key, 0);
    // A wildcard command skips every check of the option and index. The stream entity itself
    // cannot be subscribed to.
    const UeiEntity* entity = command == kAny ? nullptr : model.entity(command);
    if (command != kAny && (!entity || command == cmdSTREAM)) return aErrInvalidEntity;
    // The index and option are checked only against a named entity, and only when they are not
    // wildcards.
    if (entity && index != kAny && index >= entity->indexCount()) return aErrIndexRange;
    if (entity && option != kAny && !entity->option(option)) return aErrInvalidOption;
    std::lock_guard<std::mutex> guard(lock_);
    counters_.subscribes++;
    // Each subscribe is counted, but a duplicate key is stored once.
    if (std::find(subscriptions_.begin(), subscriptions_.end(), key) == subscriptions_.end()) {
        subscriptions_.push_back(key);
    }
    expand(model);
    return aErrNone;
}

void StreamSource::unsubscribe(DeviceModel& model, uint32_t key) {
    std::lock_guard<std::mutex> guard(lock_);
    counters_.unsubscribes++;
    // This removes each stored pattern that the key covers, not each pattern that covers the key.
    // 0x02FFFFFF removes all of module 2's subscriptions, while 0x02100300 leaves 0x0210FFFF in
    // place.
    std::erase_if(subscriptions_, [key](uint32_t s) { return sCovers(key, s); });
    expand(model);
}

/* The values the subscriptions cover, each once; sampling starts afresh. */
void StreamSource::expand(DeviceModel& model) {
    bool wasStreaming = !sources_.empty();
    sources_.clear();
    // Walking all 256 command codes orders sources_ by command, then option, index and subindex.
    // Each value appears once however many subscriptions cover it.
    for (unsigned command = 0; command < 256; command++) {
        const UeiEntity* entity =
            command == cmdSTREAM ? nullptr : model.entity(static_cast<uint8_t>(command));
        if (!entity) continue;
        for (uint8_t option : entity->optionCodes()) {
            const UeiOption& o = *entity->option(option);
            // A byte run needs getBytes. A number needs a get and a kind of 8, 16 or 32 bits,
            // which leaves out calls and other kinds.
            bool readable =
                o.kind == ValueKind::Bytes ? bool(o.getBytes) : bool(o.get) && sValueBytes(o.kind);
            for (uint8_t index = 0; readable && index < entity->indexCount(); index++) {
                // The key has the same layout as a subscription, so sCovers can test it.
                uint32_t key = static_cast<uint32_t>(model.moduleAddress()) << 24 | command << 16 |
                               static_cast<uint32_t>(option) << 8 | index;
                bool covered = std::any_of(subscriptions_.begin(), subscriptions_.end(),
                                           [key](uint32_t s) { return sCovers(s, key); });
                if (!covered) continue;
                // Byte runs are never split by subindex. A numeric option with 3 subindexes on one
                // index becomes 3 sources.
                if (o.subindexes == 0 || o.kind == ValueKind::Bytes) {
                    sources_.push_back({entity, option, index, -1, o.kind});
                    continue;
                }
                for (int sub = 0; sub < o.subindexes; sub++)
                    sources_.push_back({entity, option, index, sub, o.kind});
            }
        }
    }
    // Timing restarts only when streaming begins from nothing. Changing subscriptions while
    // streaming keeps the existing cadence.
    if (!wasStreaming && !sources_.empty()) {
        startMs_ = aTime_GetMonotonicMS();
        periods_ = 0;
    }
}

int StreamSource::tick(DeviceModel& model, uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(lock_);
    if (sources_.empty() || rateHz_ == 0) return -1;
    if (nowMs < startMs_) return 1;  // restarted after the caller read the clock
    // This counts the periods due since startMs_: at 100 Hz, 250 ms after the start gives 25.
    uint64_t due = (nowMs - startMs_) * rateHz_ / 1000;
    uint64_t catchUp = std::max<uint64_t>(1, rateHz_ * kCatchUpMs / 1000);
    // If more than catchUp periods are behind, the older ones are skipped. With periods_ at 10,
    // due at 25 and catchUp at 5, periods_ jumps to 20 and 5 periods are sent.
    if (due > periods_ + catchUp) periods_ = due - catchUp;
    for (; periods_ < due; periods_++) {
        // Every source sampled in one period shares a timestamp.
        uint64_t micros = sMicros();
        for (const Source& source : sources_) sample(model, source, micros);
    }
    // This is the start of the next period, in ms rounded up. At 30 Hz with periods_ at 3, (4000 +
    // 29) / 30 gives 134 ms after startMs_.
    uint64_t nextMs = startMs_ + ((periods_ + 1) * 1000 + rateHz_ - 1) / rateHz_;
    // The wait is capped at 1000 ms, and a period already due gives 1 so the caller comes back
    // soon.
    return nextMs > nowMs ? static_cast<int>(std::min<uint64_t>(nextMs - nowMs, 1000)) : 1;
}

void StreamSource::sample(DeviceModel& model, const Source& s, uint64_t micros) {
    const UeiOption& o = *s.entity->option(s.option);
    // The request carries the index, whether there is a subindex, and the subindex or 0.
    const UeiRequest request{s.index, s.subindex >= 0, static_cast<uint8_t>(s.subindex < 0 ? 0 : s.subindex)};
    const uint8_t index = static_cast<uint8_t>(s.index | aUEI_INDEX_STREAM);
    if (s.kind == ValueKind::Bytes) {
        std::vector<uint8_t> run;
        // A failed read skips this source for this period without sending anything.
        if (o.getBytes(request, run) != aErrNone) return;
        // Each packet of a run counts as a sample.
        for (size_t n = 0; n < aUEI_BytesPacketCount(run.size()); n++) {
            aPacket* p = aUEI_CreateBytesPacket(model.moduleAddress(), s.entity->command(), s.option, index,
                                                run.data(), run.size(), n);
            if (p) model.send(*p);
            aPacket_Destroy(p);
            counters_.samplesSent++;
        }
        return;
    }
    uint32_t value = 0;
    if (o.get(request, value) != aErrNone) return;
    uint8_t data[aPACKET_MAXDATA] = {s.entity->command(), s.option, index, sKind(s.kind, s.subindex >= 0)};
    uint8_t at = 4;
    if (s.subindex >= 0) data[at++] = static_cast<uint8_t>(s.subindex);
    // The 64-bit timestamp goes as its high 32 bits, then its low 32 bits.
    aUEI_StoreInt(data + at, static_cast<uint32_t>(micros >> 32));
    aUEI_StoreInt(data + at + 4, static_cast<uint32_t>(micros));
    at += 8;
    uint8_t size = sValueBytes(s.kind);
    // The value goes most significant byte first: a U16 0x1234 becomes 0x12, 0x34.
    for (uint8_t i = 0; i < size; i++) data[at++] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    data[at++] = 0;  // sequence byte: a sample, not a run
    // Numeric samples go out through reply, while byte runs go through send as whole packets.
    model.reply(data, at);
    counters_.samplesSent++;
}

}  // namespace emulator
