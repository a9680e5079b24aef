/*
 * LinkStore.cpp - a Link's store slots and factory data: the checks of the
 * Link, then the protocols of api/BlockTransfer over the link's input FIFO.
 * Replies are awaited with filters; packets they do not match stay in the
 * FIFO for other readers.
 */
#include "api/BlockTransfer.h"
#include "api/Link.h"
#include "common/aLink.h"

namespace Tarnwell::Quillcore {

namespace {

// Adapts a Link to the ReplyChannel that BlockTransfer talks through: sends go out through this
// Link's packet path, and replies are awaited on the link table by the id given here.
class LinkChannel : public ReplyChannel {
public:
    LinkChannel(Link& link, uint32_t id) : link_(link), id_(id) {}
    aErr send(uint8_t address, const uint8_t* data, uint8_t length) override {
        // The first byte is passed as the command and the other length - 1 bytes as its data, so a
        // 3-byte message becomes command data[0] with 2 data bytes.
        return link_.sendPacket(address, data[0], static_cast<uint8_t>(length - 1), data + 1);
    }
    aPacket* await(aPacketFilter filter, void* ref, uint32_t waitMs) override {
        // Waits up to waitMs for the first packet that the filter accepts with ref, on the link id
        // the channel was built with.
        return aLink_AwaitFirst(id_, filter, ref, waitMs);
    }

private:
    // Held by reference, so the channel must not outlive its Link; each method below builds one on
    // the stack for a single call.
    Link& link_;
    uint32_t id_;
};

}  // namespace

// With no connection and a null pointer this returns aErrConnection, while storeSlotSize returns
// aErrParam for the same case.
aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity) {
    if (!isConnected()) return aErrConnection;
    if (!capacity) return aErrParam;
    // The handle is read once per call; the channel sends through this Link and waits on that id.
    LinkChannel channel(*this, linkHandle());
    return BlockTransfer(channel, address).slotCapacity(store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size) {
    // The pointer is checked before the connection, the reverse of storeSlotCapacity.
    if (!size) return aErrParam;
    if (!isConnected()) return aErrConnection;
    LinkChannel channel(*this, linkHandle());
    return BlockTransfer(channel, address).slotSize(store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    if (!isConnected()) return aErrConnection;
    if (!data) return aErrParam;
    LinkChannel channel(*this, linkHandle());
    return BlockTransfer(channel, address).loadSlot(store, slot, data, length);
}

aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* length) {
    if (!isConnected()) return aErrConnection;
    if (!buffer || !length) return aErrParam;
    LinkChannel channel(*this, linkHandle());
    return BlockTransfer(channel, address).unloadSlot(store, slot, buffer, capacity, length);
}

aErr Link::getFactoryData(uint8_t address, uint8_t block, uint8_t* buffer, size_t capacity, size_t* length) {
    if (!buffer || !length) return aErrParam;
    if (!isConnected()) return aErrConnection;
    LinkChannel channel(*this, linkHandle());
    return BlockTransfer(channel, address).getFactoryData(block, buffer, capacity, length);
}

aErr Link::setFactoryData(uint8_t address, uint8_t block, const uint8_t* data, size_t length) {
    if (!isConnected()) return aErrConnection;
    // An empty write may pass null data; only a non-zero length needs bytes.
    if (length && !data) return aErrParam;
    LinkChannel channel(*this, linkHandle());
    return BlockTransfer(channel, address).setFactoryData(block, data, length);
}

}  // namespace Tarnwell::Quillcore
