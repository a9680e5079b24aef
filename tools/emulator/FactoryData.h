/*
 * FactoryData.h - the factory data blocks of an emulated device (command
 * 0x5E; the option byte's low four bits name the block).
 *
 * Reading: a request with 0x40 in the option byte starts at the block's
 * beginning, one without goes on; each answer carries the next 26 bytes
 * at most (a full answer means more may follow). Writing: a chunk with 0x10
 * (0x50 for the first) adds up to 26 bytes and is acknowledged with the two
 * bytes command and option, bit 7 set when refused. Both end with 0x20 and
 * the total length (16-bit): a write takes effect only then, and only when
 * the length is what arrived; the answer is command and 0x20, or command,
 * 0xA0 and the error code.
 */
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/aPacket.h"

namespace emulator {

class DeviceModel;

class FactoryData {
public:
    static constexpr uint8_t kBlocks = 8;  // blocks 8 to 15 do not exist
    static constexpr size_t kMaxBlock = 2048;
    static constexpr uint8_t kChunk = 26;

    explicit FactoryData(DeviceModel& model);
    FactoryData(const FactoryData&) = delete;
    FactoryData& operator=(const FactoryData&) = delete;

    /* For tests and tools, from any thread. */
    std::vector<uint8_t> block(uint8_t block) const;
    void setBlock(uint8_t block, const std::vector<uint8_t>& bytes);

private:
    enum class Mode { None, Reading, Writing };

    void handle(DeviceModel& model, const aPacket& p);
    void read(DeviceModel& model, uint8_t option);
    void write(DeviceModel& model, const aPacket& p);
    void finish(DeviceModel& model, const aPacket& p);

    mutable std::mutex lock_;
    std::array<std::vector<uint8_t>, kBlocks> blocks_;
    Mode mode_ = Mode::None;
    uint8_t block_ = 0;
    size_t position_ = 0;
    std::vector<uint8_t> written_;
};

}  // namespace emulator
