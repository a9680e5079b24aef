/*
 * Builds the options of the 0x12 entity as closures that share one map of counters. Each counter
 * is keyed by option, index and subindex. A read returns the counter and then advances it; a set
 * on a plain option overwrites it. The record option uses the same map, and bytes 4 on of its
 * record are a fixed pattern.
 */
#include "tools/emulator/SensorEntity.h"

#include "common/aUEI.h"

namespace emulator {

namespace {

using Readings = std::map<uint32_t, uint32_t>;

uint32_t sKey(uint8_t option, const UeiRequest& r) {
    // For example, option 5, index 1, subindex 1 gives key 0x050101.
    return static_cast<uint32_t>(option) << 16 | static_cast<uint32_t>(r.index) << 8 | r.subindex;
}

UeiOption sReading(ValueKind kind, uint8_t option, uint8_t subindexes, std::shared_ptr<Readings> readings) {
    UeiOption o;
    o.kind = kind;
    o.subindexes = subindexes;
    o.get = [=](const UeiRequest& r, uint32_t& value) {
        // Subindexed options need a subindex, and plain ones must not have one. With 2 subindexes,
        // subindex 2 is refused.
        if (r.hasSubindex != (subindexes != 0) || r.subindex >= std::max<uint8_t>(subindexes, 1))
            return aErrParam;
        // operator[] creates a missing key at zero, so the first read returns 0, the next 1.
        value = (*readings)[sKey(option, r)]++;
        return aErrNone;
    };
    // Only plain options get a setter.
    if (subindexes == 0) {
        o.set = [=](const UeiRequest& r, uint32_t value) {
            if (r.hasSubindex) return aErrParam;
            (*readings)[sKey(option, r)] = value;
            return aErrNone;
        };
    }
    return o;
}

}  // namespace

SensorEntity::SensorEntity() : UeiEntity(kCommand, kIndexes), readings_(std::make_shared<Readings>()) {
    addOption(kU8, sReading(ValueKind::U8, kU8, 0, readings_));
    addOption(kU16, sReading(ValueKind::U16, kU16, 0, readings_));
    addOption(kU32, sReading(ValueKind::U32, kU32, 0, readings_));
    addOption(kU8Sub, sReading(ValueKind::U8, kU8Sub, kSubindexes, readings_));
    addOption(kU16Sub, sReading(ValueKind::U16, kU16Sub, kSubindexes, readings_));
    addOption(kU32Sub, sReading(ValueKind::U32, kU32Sub, kSubindexes, readings_));
    UeiOption record;
    record.kind = ValueKind::Bytes;
    record.getBytes = [readings = readings_](const UeiRequest& r, std::vector<uint8_t>& run) {
        run.assign(kRecordBytes, 0);
        aUEI_StoreInt(run.data(), (*readings)[sKey(kRecord, r)]++);
        // Each pattern byte equals its position, from run[4]=4 to run[29]=29.
        for (size_t i = 4; i < kRecordBytes; i++) run[i] = static_cast<uint8_t>(i);
        return aErrNone;
    };
    addOption(kRecord, record);
}

}  // namespace emulator
