/*
 * SensorEntity.h - an entity of an emulated device whose readings change
 * with every read: command 0x12, indexes 0 and 1, one option for each
 * value size, with and without a subindex, and a byte run. Each reading is
 * a counter that a read returns and then advances, so a host can tell that
 * no sample was lost or repeated. What streams stream (StreamSource).
 *
 *   option 1, 2, 3   8-, 16-, 32-bit reading; a set starts it at the value
 *   option 4, 5, 6   8-, 16-, 32-bit reading of subindex 0 or 1
 *   option 7         a 30-byte record: the reading (32-bit) and 26 pattern bytes
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "tools/emulator/UeiEntity.h"

namespace emulator {

class SensorEntity : public UeiEntity {
public:
    static constexpr uint8_t kCommand = 0x12;
    static constexpr uint8_t kIndexes = 2;
    static constexpr uint8_t kSubindexes = 2;
    static constexpr size_t kRecordBytes = 30;
    enum : uint8_t { kU8 = 1, kU16 = 2, kU32 = 3, kU8Sub = 4, kU16Sub = 5, kU32Sub = 6, kRecord = 7 };

    SensorEntity();

private:
    /* Readings by option, index and subindex; reached under the model's lock. */
    std::shared_ptr<std::map<uint32_t, uint32_t>> readings_;
};

}  // namespace emulator
