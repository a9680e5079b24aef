/*
 * BlockTransfer.h - the store-slot (command 4) and factory-data (0x5E)
 * protocols of one module, over a channel that sends requests and awaits
 * the first reply a filter takes: a connected Link (api/LinkStore.cpp), or
 * a script of replies (the fuzz target). Internal to api/.
 *
 * Every reply is read only as far as it reaches, and nothing is written to
 * a buffer beyond its capacity, whatever the device sends.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/aDefs.h"
#include "common/aPacket.h"

namespace Tarnwell::Quillcore {

class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    /* One packet to the module: data[0] is the command byte. */
    virtual aErr send(uint8_t address, const uint8_t* data, uint8_t length) = 0;
    /* The first reply the filter takes within the wait, or none; the caller
     * destroys it. */
    virtual aPacket* await(aPacketFilter filter, void* ref, uint32_t waitMs) = 0;
};

class BlockTransfer {
public:
    BlockTransfer(ReplyChannel& channel, uint8_t address) : channel_(channel), address_(address) {}

    aErr slotCapacity(uint8_t store, uint8_t slot, size_t* capacity);
    aErr slotSize(uint8_t store, uint8_t slot, size_t* size);
    aErr loadSlot(uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    aErr unloadSlot(uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity, size_t* length);
    aErr getFactoryData(uint8_t block, uint8_t* buffer, size_t capacity, size_t* length);
    aErr setFactoryData(uint8_t block, const uint8_t* data, size_t length);

private:
    aPacket* exchange(const uint8_t* request, uint8_t length, aPacketFilter filter, void* ref,
                      uint32_t waitMs, aErr* err);
    aPacket* bySlot(uint8_t operation, uint8_t store, uint8_t slot, uint32_t waitMs, aErr* err);
    aPacket* byHandle(uint8_t operation, uint8_t handle, const uint8_t* data, uint8_t length, aErr* err);
    aErr slotValue(uint8_t operation, uint8_t store, uint8_t slot, size_t* value);
    uint8_t open(uint8_t operation, uint8_t store, uint8_t slot);
    aErr write(uint8_t handle, const uint8_t* chunk, uint8_t length);
    aErr read(uint8_t handle, uint8_t* buffer, size_t want, size_t* got);
    aErr close(uint8_t handle);
    aPacket* factoryExchange(const uint8_t* request, uint8_t length, uint8_t block, int kind, aErr* err);
    aErr finishFactory(uint8_t block, size_t total);

    ReplyChannel& channel_;
    uint8_t address_;
};

}  // namespace Tarnwell::Quillcore
