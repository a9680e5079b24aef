/*
 * Serves command cmdFACTORY for a DeviceModel: a fixed number of byte blocks that the host reads
 * or writes chunk by chunk and then closes with an end packet naming the total. One transfer at a
 * time is tracked in mode_, block_, position_ and written_; a first-chunk flag starts it and the
 * end packet checks the count and clears it. The handler and the block accessors share lock_, so
 * tools may read or set blocks while the host is talking.
 */
#include "tools/emulator/FactoryData.h"

#include <algorithm>

#include "common/aUEI.h"
#include "tools/emulator/DeviceModel.h"

namespace emulator {

namespace {

// In the option byte the low four bits pick the block and the other bits are flags; replies set
// kErrorFlag on a refusal.
constexpr uint8_t kBlockMask = 0x0F;
constexpr uint8_t kFirst = 0x40;
constexpr uint8_t kWrite = 0x10;
constexpr uint8_t kEnd = 0x20;
constexpr uint8_t kErrorFlag = 0x80;

}  // namespace

FactoryData::FactoryData(DeviceModel& model) {
    // The handler runs under the model's lock and then takes this object's own.
    model.setCommandHandler(cmdFACTORY, [this](DeviceModel& m, const aPacket& p) { handle(m, p); });
}

std::vector<uint8_t> FactoryData::block(uint8_t block) const {
    std::lock_guard<std::mutex> guard(lock_);
    return block < kBlocks ? blocks_[block] : std::vector<uint8_t>{};
}

void FactoryData::setBlock(uint8_t block, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    if (block < kBlocks)
        blocks_[block].assign(bytes.begin(), bytes.begin() + std::min(bytes.size(), kMaxBlock));
}

void FactoryData::handle(DeviceModel& model, const aPacket& p) {
    std::lock_guard<std::mutex> guard(lock_);
    // A packet without an option byte gets no reply at all.
    if (p.length < 2) return;
    uint8_t option = p.data[1];
    // Only the bare end option finishes; any option with the write bit is a write chunk,
    // everything else a read.
    if (option == kEnd) return finish(model, p);
    if (option & kWrite) return write(model, p);
    read(model, option);
}

void FactoryData::read(DeviceModel& model, uint8_t option) {
    uint8_t block = option & kBlockMask;
    uint8_t reply[aPACKET_MAXDATA] = {cmdFACTORY, block};
    aErr err = block >= kBlocks ? aErrIndexRange : aErrNone;
    // e.g. option 0x42 starts a read of block 2 at offset 0; a later 0x02 goes on from where the
    // previous chunk stopped.
    if (err == aErrNone && (option & kFirst)) {
        mode_ = Mode::Reading;
        block_ = block;
        position_ = 0;
    } else if (err == aErrNone && (mode_ != Mode::Reading || block_ != block)) {
        err = aErrNotReady;  // going on with a read that never began
    }
    if (err != aErrNone) {
        reply[1] |= kErrorFlag;
        reply[2] = static_cast<uint8_t>(err);
        return model.reply(reply, 3);
    }
    const size_t size = blocks_[block].size();  // may have shrunk since the read began
    // Once the data is used up the reply holds only the two header bytes.
    size_t count = std::min<size_t>(kChunk, size > position_ ? size - position_ : 0);
    std::copy_n(blocks_[block].begin() + static_cast<ptrdiff_t>(position_), count, reply + 2);
    position_ += count;
    model.reply(reply, static_cast<uint8_t>(2 + count));
}

void FactoryData::write(DeviceModel& model, const aPacket& p) {
    uint8_t option = p.data[1], block = option & kBlockMask;
    // handle guarantees a length of at least 2 here; each chunk carries at most kChunk bytes.
    bool accepted = block < kBlocks && p.length - 2u <= kChunk;
    // A first chunk discards any buffered write, even one to another block.
    if (accepted && (option & kFirst)) {
        mode_ = Mode::Writing;
        block_ = block;
        written_.clear();
    }
    accepted =
        accepted && mode_ == Mode::Writing && block_ == block && written_.size() + p.length - 2u <= kMaxBlock;
    if (accepted) written_.insert(written_.end(), p.data + 2, p.data + p.length);
    // The reply echoes the option, with kErrorFlag added when the chunk was refused.
    const uint8_t reply[2] = {cmdFACTORY, static_cast<uint8_t>(accepted ? option : option | kErrorFlag)};
    model.reply(reply, sizeof(reply));
}

void FactoryData::finish(DeviceModel& model, const aPacket& p) {
    // Only a 4-byte end packet carries a total; any other length is refused with aErrShortCommand.
    size_t total = p.length == 4 ? aUEI_RetrieveShort(p.data + 2) : SIZE_MAX;
    aErr err = p.length != 4 ? aErrShortCommand : aErrNone;
    if (err == aErrNone && mode_ == Mode::Writing) {
        err = total == written_.size() ? aErrNone : aErrSize;
        // Written data reaches the block only when the total matches, e.g. three 40-byte chunks
        // ended with 120 replace it, ended with 119 are dropped with aErrSize.
        if (err == aErrNone) blocks_[block_] = std::move(written_);
    } else if (err == aErrNone && mode_ == Mode::Reading) {
        err = total == position_ ? aErrNone : aErrSize;
    } else if (err == aErrNone) {
        err = aErrNotReady;
    }
    // Every end packet closes the transfer, so after a refused end the host must start again with
    // a first chunk.
    mode_ = Mode::None;
    written_.clear();
    if (err == aErrNone) {
        const uint8_t reply[2] = {cmdFACTORY, kEnd};
        return model.reply(reply, sizeof(reply));
    }
    const uint8_t reply[3] = {cmdFACTORY, kEnd | kErrorFlag, static_cast<uint8_t>(err)};
    model.reply(reply, sizeof(reply));
}

}  // namespace emulator
