/*
 * Emulates the slot stores answering command cmdSLOT. The constructor installs handle as the
 * model's handler. Under lock_, handle sends operations 1 to 4, addressed by store and slot, to
 * bySlot, and the rest, addressed by a handle number, to byHandle; both answer through
 * model.reply. Opening a slot gives a small handle number kept in handles_. Writes gather in that
 * handle's written buffer and replace the slot's bytes only when it closes. The public setters
 * share lock_ with command handling, so tests can change the layout, contents and faults from
 * other threads.
 */
#include "tools/emulator/SlotStores.h"

#include "common/aUEI.h"
#include "tools/emulator/DeviceModel.h"

namespace emulator {

namespace {

// There is no operation 5. It and any other unknown code reach byHandle, which answers
// aErrUnimplemented for an open handle and aErrParam otherwise.
enum : uint8_t { kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWrite = 7, kClose = 8 };
constexpr uint8_t kErrorFlag = 0x80;

}  // namespace

SlotStores::SlotStores(DeviceModel& model) {
    setLayout({{8, 1024}, {4, 4096}});
    // The handler captures this, so this object must outlive the model's use of it.
    model.setCommandHandler(cmdSLOT, [this](DeviceModel& m, const aPacket& p) { handle(m, p); });
}

void SlotStores::setLayout(const std::vector<StoreLayout>& layout) {
    std::lock_guard<std::mutex> guard(lock_);
    stores_.clear();
    // Handles go too, since they could name stores or slots the new layout lacks.
    handles_.clear();
    // Each store gets l.slots empty slots, every one with the layout's capacity.
    for (const StoreLayout& l : layout) stores_.emplace_back(l.slots, Slot{l.capacity, {}});
}

std::vector<uint8_t> SlotStores::slot(uint8_t store, uint8_t slot) const {
    std::lock_guard<std::mutex> guard(lock_);
    // A store or slot out of range reads as empty, just like an empty slot.
    return store < stores_.size() && slot < stores_[store].size() ? stores_[store][slot].bytes
                                                                  : std::vector<uint8_t>{};
}

void SlotStores::setSlot(uint8_t store, uint8_t slot, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    // Bytes past the capacity are cut off: 1500 bytes into a 1024-byte slot keep the first 1024.
    // An unknown slot is ignored.
    if (Slot* s = find(store, slot))
        s->bytes.assign(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), s->capacity));
}

void SlotStores::setFaults(const SlotFaults& faults) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_ = faults;
}

SlotCounters SlotStores::counters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

size_t SlotStores::openHandles() const {
    std::lock_guard<std::mutex> guard(lock_);
    return handles_.size();
}

SlotStores::Slot* SlotStores::find(uint8_t store, uint8_t slot) {
    return store < stores_.size() && slot < stores_[store].size() ? &stores_[store][slot] : nullptr;
}

void SlotStores::handle(DeviceModel& model, const aPacket& p) {
    std::lock_guard<std::mutex> guard(lock_);
    // data[0] is the command; a packet with no sub-operation gets no reply.
    if (p.length < 2) return;
    uint8_t operation = p.data[1];
    // Operations 1 to 4 take exactly a store byte and a slot byte.
    if (operation >= kCapacity && operation <= kOpenWrite) {
        if (p.length != 4) {
            const uint8_t reply[3] = {cmdSLOT, static_cast<uint8_t>(operation | kErrorFlag),
                                      aErrShortCommand};
            return model.reply(reply, sizeof(reply));
        }
        return bySlot(model, operation, p.data[2], p.data[3]);
    }
    // The other operations need at least a handle byte at data[2].
    if (p.length < 3) {
        const uint8_t reply[3] = {cmdSLOT, static_cast<uint8_t>(operation | kErrorFlag), aErrShortCommand};
        return model.reply(reply, sizeof(reply));
    }
    byHandle(model, p);
}

void SlotStores::bySlot(DeviceModel& model, uint8_t operation, uint8_t store, uint8_t slot) {
    uint8_t reply[6] = {cmdSLOT, operation, store, slot};
    Slot* s = find(store, slot);
    // An unknown store gives aErrIndexRange, and a bad slot in a known store gives aErrRange. With
    // the default two stores, store 1 slot 9 is aErrRange and store 5 is aErrIndexRange.
    aErr err = s ? aErrNone : store < stores_.size() ? aErrRange : aErrIndexRange;
    if (err == aErrNone && (operation == kCapacity || operation == kSize)) {
        // The 16-bit capacity or size fills bytes 4 and 5 of the 6-byte reply.
        aUEI_StoreShort(reply + 4,
                        operation == kCapacity ? s->capacity : static_cast<uint16_t>(s->bytes.size()));
        return model.reply(reply, 6);
    }
    // On success open writes the new handle number into reply[4].
    if (err == aErrNone) err = open(store, slot, operation == kOpenWrite, &reply[4]);
    if (err != aErrNone) {
        reply[1] |= kErrorFlag;
        reply[4] = static_cast<uint8_t>(err);
    }
    // Both outcomes are 5 bytes: byte 4 holds the handle on success, or the error code on failure.
    model.reply(reply, 5);
}

aErr SlotStores::open(uint8_t store, uint8_t slot, bool writing, uint8_t* handle) {
    // A slot being written is nobody else's; one being read may be read again.
    for (const auto& [n, h] : handles_) {
        // A write open conflicts with any open handle on the same slot. A read open conflicts only
        // with a write handle.
        if (h.store == store && h.slot == slot && (writing || h.writing)) return aErrBusy;
    }
    // The lowest free number below kMaxHandles is taken, so a closed handle's number is reused.
    // With all four in use the result is aErrResource.
    for (uint8_t n = 0; n < kMaxHandles; n++) {
        if (handles_.count(n)) continue;
        handles_[n] = Handle{store, slot, writing, 0, {}};
        counters_.opens++;
        *handle = n;
        return aErrNone;
    }
    return aErrResource;
}

void SlotStores::byHandle(DeviceModel& model, const aPacket& p) {
    uint8_t operation = p.data[1], n = p.data[2];
    uint8_t reply[aPACKET_MAXDATA] = {cmdSLOT, operation, n};
    auto it = handles_.find(n);
    // An unknown handle gives aErrParam for every operation, including unimplemented ones.
    aErr err = it == handles_.end() ? aErrParam : aErrNone;
    uint8_t length = 3;
    if (err == aErrNone && operation == kRead) {
        Handle& h = it->second;
        const std::vector<uint8_t>& bytes = stores_[h.store][h.slot].bytes;
        // setSlot can shrink the slot after the handle opened; the read then finds nothing left.
        const size_t left = bytes.size() > h.position ? bytes.size() - h.position : 0;  // may have shrunk
        // Reads come in chunks of up to kMaxChunk bytes. A 60-byte slot reads 25, 25, 10 and then
        // 0, and the last reply is only the 3 echoed bytes.
        size_t count = h.writing ? 0 : std::min<size_t>(kMaxChunk, left);
        if (h.writing) err = aErrMode;
        std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(h.position), count, reply + 3);
        h.position += count;
        length = static_cast<uint8_t>(3 + count);
    } else if (err == aErrNone && operation == kWrite) {
        Handle& h = it->second;
        // handle already ensured p.length is at least 3, so this cannot wrap.
        size_t count = p.length - 3u;
        if (!h.writing)
            err = aErrMode;
        else if (count > kMaxChunk)
            err = aErrSize;
        else if (h.written.size() + count > stores_[h.store][h.slot].capacity)
            err = aErrOverrun;
        uint8_t sum = 0;
        // The sum wraps at 8 bits: bytes 200 and 100 give 44.
        for (size_t i = 0; i < count && err == aErrNone; i++) sum = static_cast<uint8_t>(sum + p.data[3 + i]);
        if (err == aErrNone) {
            h.written.insert(h.written.end(), p.data + 3, p.data + p.length);
            counters_.writeChunks.push_back(count);
            reply[3] = faults_.wrongSum ? static_cast<uint8_t>(sum + 1) : sum;
            // The wrongSum fault is used up only by a write that succeeds.
            faults_.wrongSum = false;
            length = 4;
        }
    } else if (err == aErrNone && operation == kClose) {
        // The handle is moved out before erasing, since erase destroys the map's entry.
        Handle h = std::move(it->second);
        handles_.erase(it);
        counters_.closes++;
        // Closing a write handle replaces the slot's bytes, even when nothing was written, in
        // which case the slot ends up empty. Closing a read handle leaves the slot as it is.
        if (h.writing) stores_[h.store][h.slot].bytes = std::move(h.written);
        // With silentClose the handle is still closed and committed; only the reply is left out,
        // and the fault stays set.
        if (faults_.silentClose) return;
        reply[3] = 0;  // status
        length = 4;
    } else if (err == aErrNone) {
        err = aErrUnimplemented;
    }
    // An error reply drops any read data and carries only the code in byte 3.
    if (err != aErrNone) {
        reply[1] |= kErrorFlag;
        reply[3] = static_cast<uint8_t>(err);
        length = 4;
    }
    model.reply(reply, length);
}

}  // namespace emulator
