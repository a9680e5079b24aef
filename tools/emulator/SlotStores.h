/*
 * SlotStores.h - the stores of an emulated device (command 4): numbered
 * stores of numbered slots, each holding up to its capacity of bytes.
 *
 * The host asks a slot's capacity (1) or size (2), opens it for reading (3)
 * or writing (4) and gets a handle, reads (6) or writes (7) up to 25 bytes
 * at a time through the handle (a write is acknowledged with the 8-bit sum
 * of its bytes), and closes the handle (8). What was written becomes the
 * slot's content when the handle closes. Replies echo the command, the
 * sub-operation and the store and slot (1 to 4) or the handle (5 to 8); an
 * error reply sets bit 7 of the sub-operation and adds the error code.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "common/aDefs.h"
#include "common/aPacket.h"

namespace emulator {

class DeviceModel;

struct StoreLayout {
    uint8_t slots;
    uint16_t capacity;  // of each slot
};

struct SlotFaults {
    bool wrongSum = false;     // the next write is acknowledged with a wrong sum
    bool silentClose = false;  // closes are not answered
};

struct SlotCounters {
    uint64_t opens = 0;
    uint64_t closes = 0;
    std::vector<size_t> writeChunks;  // the length of every write
};

class SlotStores {
public:
    static constexpr uint8_t kMaxHandles = 4;
    static constexpr uint8_t kMaxChunk = 25;

    /* Two stores: 8 slots of 1024 bytes, 4 of 4096. */
    explicit SlotStores(DeviceModel& model);
    SlotStores(const SlotStores&) = delete;
    SlotStores& operator=(const SlotStores&) = delete;

    /* For tests and tools, from any thread. */
    void setLayout(const std::vector<StoreLayout>& layout);  // empties every slot
    std::vector<uint8_t> slot(uint8_t store, uint8_t slot) const;
    void setSlot(uint8_t store, uint8_t slot, const std::vector<uint8_t>& bytes);
    void setFaults(const SlotFaults& faults);
    SlotCounters counters() const;
    size_t openHandles() const;

private:
    struct Slot {
        uint16_t capacity;
        std::vector<uint8_t> bytes;
    };
    struct Handle {
        uint8_t store, slot;
        bool writing;
        size_t position;
        std::vector<uint8_t> written;
    };

    void handle(DeviceModel& model, const aPacket& p);
    void bySlot(DeviceModel& model, uint8_t operation, uint8_t store, uint8_t slot);
    void byHandle(DeviceModel& model, const aPacket& p);
    aErr open(uint8_t store, uint8_t slot, bool writing, uint8_t* handle);
    Slot* find(uint8_t store, uint8_t slot);

    mutable std::mutex lock_;
    std::vector<std::vector<Slot>> stores_;
    std::map<uint8_t, Handle> handles_;
    SlotFaults faults_;
    SlotCounters counters_;
};

}  // namespace emulator
