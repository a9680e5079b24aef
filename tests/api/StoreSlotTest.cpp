/*
 * Store slots of a module through a Link: slots written and read back
 * against the emulated device's stores, the chunks they travel in, the
 * device's refusals and faults, and replies that do not fit (scripted).
 * Whatever fails after a slot opened, the slot is closed again.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/api/ApiTestSupport.h"
#include "tools/emulator/SlotStores.h"

namespace {

using namespace apitest;
using emulator::SlotCounters;

// Returns n bytes counting up from `from`, so the order of every byte can be checked: sCounting(3)
// is {1, 2, 3}, and values past 255 wrap because the elements are uint8_t.
Bytes sCounting(size_t n, uint8_t from = 1) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

class StoreSlots : public ConnectedDevice {
protected:
    // Gives direct access to the emulated device's slot stores, so a test can set contents,
    // layouts and faults and read the counters without going through the link.
    emulator::SlotStores& stores() { return model.stores(); }
};

TEST_F(StoreSlots, ASlotWrittenIsReadBack) {
    const Bytes data = sCounting(60);
    ASSERT_EQ(link->loadStoreSlot(kAddress, 1, 2, data.data(), data.size()), aErrNone);
    SlotCounters c = stores().counters();
    // The 60 bytes travel in chunks of at most 25 bytes, so 25 + 25 + 10, and the slot is closed
    // exactly once after the last chunk.
    EXPECT_EQ(c.writeChunks, (std::vector<size_t>{25, 25, 10}));
    EXPECT_EQ(c.closes, 1u);
    EXPECT_EQ(stores().slot(1, 2), data);
    size_t size = 0, capacity = 0;
    EXPECT_EQ(link->storeSlotSize(kAddress, 1, 2, &size), aErrNone);
    EXPECT_EQ(size, 60u);
    EXPECT_EQ(link->storeSlotCapacity(kAddress, 1, 2, &capacity), aErrNone);
    EXPECT_EQ(capacity, 4096u);
    // The buffer is larger than the slot and pre-filled with 0xEE, so byte 60 still being 0xEE
    // shows that the unload copies only the slot's 60 bytes.
    Bytes back(100, 0xEE);
    size_t length = 0;
    ASSERT_EQ(link->unloadStoreSlot(kAddress, 1, 2, back.data(), back.size(), &length), aErrNone);
    ASSERT_EQ(length, 60u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 60), data);
    EXPECT_EQ(back[60], 0xEE);
    // An empty slot, and writing nothing.
    ASSERT_EQ(link->loadStoreSlot(kAddress, 0, 0, data.data(), 0), aErrNone);
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 0, back.data(), back.size(), &length), aErrNone);
    EXPECT_EQ(length, 0u);
    // No handle stays open after any of the loads and unloads above, including the zero-length
    // ones.
    EXPECT_EQ(stores().openHandles(), 0u);
}

TEST_F(StoreSlots, ASmallBufferGetsTheFirstBytesAndOverrun) {
    stores().setSlot(0, 3, sCounting(30));
    Bytes back(10);
    size_t length = 0;
    // The overrun is reported, yet length is 10 and the first 10 of the 30 slot bytes are copied,
    // so the caller still gets a usable prefix.
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 3, back.data(), back.size(), &length), aErrOverrun);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(back, sCounting(10));
    EXPECT_EQ(stores().openHandles(), 0u);
}

TEST_F(StoreSlots, FailuresStillCloseTheSlot) {
    const Bytes data = sCounting(60);
    stores().setFaults({true, false});  // the first write's sum is wrong
    EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()), aErrIO);
    SlotCounters c = stores().counters();
    // One write chunk, one open and one close: the load stops at the faulty chunk but still closes
    // the slot.
    EXPECT_EQ(c.writeChunks.size(), 1u);  // the first error ends the writing
    EXPECT_EQ(c.opens, 1u);
    EXPECT_EQ(c.closes, 1u);

    // Under this layout the first 25-byte chunk is accepted, but the second would bring the total
    // to 50, which passes 40.
    stores().setLayout({{2, 40}});  // 60 bytes do not fit: the device refuses the second chunk
    EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()), aErrOverrun);
    EXPECT_EQ(stores().openHandles(), 0u);

    stores().setFaults({false, true});  // closes unanswered are no failure
    // At 30 bytes the load fits the 40-byte layout. The close fault set here makes the close go
    // unanswered, yet the load reports success and the data is in the slot.
    EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 1, data.data(), 30), aErrNone);
    EXPECT_EQ(stores().slot(0, 1), sCounting(30));
}

TEST_F(StoreSlots, TheDevicesRefusals) {
    size_t value = 0, length = 0;
    uint8_t buffer[8];
    EXPECT_EQ(link->storeSlotSize(kAddress, 7, 0, &value), aErrIndexRange);  // no store 7
    EXPECT_EQ(link->storeSlotCapacity(kAddress, 0, 8, &value), aErrRange);   // store 0 has 8 slots
    // A slot that does not open is a media error, whatever the device said.
    EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 8, buffer, sizeof(buffer)), aErrMedia);
    // The unload asks for the size before opening, so the device's range error comes back
    // unchanged. The load above only fails on the open, so its error becomes aErrMedia instead.
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 8, buffer, sizeof(buffer), &length),
              aErrRange);  // size first
    // Zero opens means that neither the refused load nor the refused unload left an open on the
    // device.
    EXPECT_EQ(stores().counters().opens, 0u);
}

TEST_F(StoreSlots, RepliesThatDoNotFit) {
    struct Case {
        const char* what;
        // Each inner list holds the packets the scripted device sends back to one request, in
        // request order. An empty inner list means that request gets no reply.
        std::vector<std::vector<Bytes>> replies;  // to each request in turn
        int operation;                            // 0 size, 1 load of 3 bytes, 2 unload into 8 bytes
        aErr want;
        size_t requests;
    } cases[] = {
        {"size: no reply", {{}}, 0, aErrTimeout, 1},
        {"size: five bytes", {{{4, 2, 0, 0, 9}}}, 0, aErrUnknown, 1},
        {"size: error without code", {{{4, 0x82, 0, 0}}}, 0, aErrUnknown, 1},
        {"size: another slot's answer first", {{{4, 2, 0, 1, 0, 9}, {4, 2, 0, 0, 0, 5}}}, 0, aErrNone, 1},
        {"load: short open reply", {{{4, 4, 0, 0}}}, 1, aErrMedia, 1},
        {"load: write error", {{{4, 4, 0, 0, 3}}, {{4, 0x87, 3, aErrBusy}}, {{4, 8, 3, 0}}}, 1, aErrBusy, 3},
        {"load: close error",
         {{{4, 4, 0, 0, 3}}, {{4, 7, 3, 6}}, {{4, 0x88, 3, aErrWrite}}},
         1,
         aErrWrite,
         3},
        {"load: five-byte close", {{{4, 4, 0, 0, 3}}, {{4, 7, 3, 6}}, {{4, 8, 3, 0, 0}}}, 1, aErrIO, 3},
        {"unload: empty read",
         {{{4, 2, 0, 0, 0, 5}}, {{4, 3, 0, 0, 1}}, {{4, 6, 1}}, {{4, 8, 1, 0}}},
         2,
         aErrUnknown,
         4},
        {"unload: read error",
         {{{4, 2, 0, 0, 0, 5}}, {{4, 3, 0, 0, 1}}, {{4, 0x86, 1, 9}}, {{4, 8, 1, 0}}},
         2,
         aErrRead,
         4},
        {"unload: no read reply",
         {{{4, 2, 0, 0, 0, 5}}, {{4, 3, 0, 0, 1}}, {}, {{4, 8, 1, 0}}},
         2,
         aErrTimeout,
         4},
    };
    for (const Case& c : cases) {
        // A new Scripted device per case takes over the slot command, so queued replies and
        // recorded requests never carry from one case to the next.
        Scripted device(model, cmdSLOT);
        for (const auto& r : c.replies) device.answer(r);
        const uint8_t data[3] = {1, 2, 3};
        uint8_t buffer[8];
        size_t value = 0;
        aErr err = c.operation == 0   ? link->storeSlotSize(kAddress, 0, 0, &value)
                   : c.operation == 1 ? link->loadStoreSlot(kAddress, 0, 0, data, sizeof(data))
                                      : link->unloadStoreSlot(kAddress, 0, 0, buffer, sizeof(buffer), &value);
        EXPECT_EQ(err, c.want) << c.what;
        // The request count shows where the link stopped. For example, a failing write still leads
        // to a third request, the close.
        EXPECT_EQ(device.requests().size(), c.requests) << c.what;
        // Size queries never open a slot. Cases that stop after one request never opened one
        // either, so only opened slots are checked for a closing request.
        if (c.operation != 0 && c.requests > 1) {
            EXPECT_EQ(device.requests().back()[1], 8) << c.what << ": the last request closes";
        }
    }
}

TEST_F(StoreSlots, ArgumentsAndConnection) {
    size_t value = 0, length = 0;
    uint8_t buffer[4] = {};
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link->storeSlotCapacity(kAddress, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 0, nullptr, 4), aErrParam);
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 0, nullptr, 4, &length), aErrParam);
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 0, buffer, 4, nullptr), aErrParam);
    // kAddress is accepted but address 3 is not, and the refusal comes before any connection
    // check.
    EXPECT_EQ(link->storeSlotSize(3, 0, 0, &value), aErrPacket);  // an odd address
    module.disconnect();
    // After the disconnect the two methods check in different orders: storeSlotSize rejects the
    // null output first, while storeSlotCapacity reports the lost connection first.
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, nullptr), aErrParam);  // tested before the connection
    EXPECT_EQ(link->storeSlotCapacity(kAddress, 0, 0, nullptr), aErrConnection);
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, &value), aErrConnection);
    EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 0, buffer, 4), aErrConnection);
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 0, buffer, 4, &length), aErrConnection);
}

}  // namespace
