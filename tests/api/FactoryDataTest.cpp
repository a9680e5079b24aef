/*
 * Factory data blocks of a module through a Link: blocks written and read
 * back against the emulated device, the chunks and option bytes they travel
 * with (scripted, byte for byte), buffers that are too small, and the
 * device's refusals.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/api/ApiTestSupport.h"
#include "tools/emulator/FactoryData.h"

namespace {

using namespace apitest;

// The bytes count up from 0x40, so each position in a block has its own value and a misplaced
// chunk shows.
Bytes sCounting(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t(0x40));
    return b;
}

using FactoryBlocks = ConnectedDevice;

TEST_F(FactoryBlocks, BlocksWrittenAreReadBack) {
    // 26 is exactly one chunk and 27 spills into a second; 52 is exactly two, and 300 takes
    // twelve.
    for (size_t n : {1, 26, 27, 52, 300}) {
        const Bytes data = sCounting(n);
        ASSERT_EQ(link->setFactoryData(kAddress, 3, data.data(), data.size()), aErrNone) << n;
        EXPECT_EQ(model.factoryData().block(3), data) << n;
        // One byte larger than the block, since a buffer only as long as the block is refused.
        Bytes back(n + 1);
        // 99 shows that length is overwritten with the block size.
        size_t length = 99;
        ASSERT_EQ(link->getFactoryData(kAddress, 3, back.data(), back.size(), &length), aErrNone) << n;
        EXPECT_EQ(length, n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(n)), data) << n;
    }
    // The closing message alone names no block: the device has nothing to end.
    EXPECT_EQ(link->setFactoryData(kAddress, 3, nullptr, 0), aErrNotReady);
    // The refused closing message leaves block 3 as the last loop round wrote it.
    EXPECT_EQ(model.factoryData().block(3).size(), 300u);
}

TEST_F(FactoryBlocks, TheBufferMustBeLongerThanTheBlock) {
    model.factoryData().setBlock(1, sCounting(26));
    Bytes back(27);
    size_t length = 0;
    // A 26-byte buffer for a 26-byte block gives aErrOverrun; 27 bytes are needed.
    EXPECT_EQ(link->getFactoryData(kAddress, 1, back.data(), 26, &length), aErrOverrun);
    EXPECT_EQ(link->getFactoryData(kAddress, 1, back.data(), 27, &length), aErrNone);
    EXPECT_EQ(length, 26u);
    model.factoryData().setBlock(1, sCounting(100));
    EXPECT_EQ(link->getFactoryData(kAddress, 1, back.data(), 27, &length),
              aErrOverrun);  // in the second chunk
}

TEST_F(FactoryBlocks, ChunksAndOptionBytesOnTheWire) {
    // From here cmdFACTORY goes only to the script, so every chunk is recorded as sent.
    Scripted device(model, cmdFACTORY);
    device.answer({{0x5E, 0x52}});
    device.answer({{0x5E, 0x12}});
    device.answer({{0x5E, 0x20}});
    const Bytes data = sCounting(30);
    ASSERT_EQ(link->setFactoryData(kAddress, 2, data.data(), data.size()), aErrNone);
    std::vector<Bytes> sent = device.requests();
    ASSERT_EQ(sent.size(), 3u);
    // The first chunk's option byte is 0x52 for block 2 and carries 26 data bytes, 0x40 to 0x59.
    Bytes first = {0x5E, 0x52};
    first.insert(first.end(), data.begin(), data.begin() + 26);
    EXPECT_EQ(sent[0], first);
    // The continuation, 0x12, carries the last four bytes, 0x5A to 0x5D, of the 30.
    EXPECT_EQ(sent[1], (Bytes{0x5E, 0x12, 0x5A, 0x5B, 0x5C, 0x5D}));
    // The closing message 0x20 carries the total length 30 as two bytes, high first.
    EXPECT_EQ(sent[2], (Bytes{0x5E, 0x20, 0x00, 0x1E}));

    // Reading: 0x40 on the first request only, a full reply asks for more.
    Bytes full = {0x5E, 2};
    full.insert(full.end(), data.begin(), data.begin() + 26);
    device.answer({full});
    // The reply with one data byte is shorter than a full 26, so reading stops after it, with 27
    // bytes in all.
    device.answer({{0x5E, 2, 0xAA}});
    device.answer({{0x5E, 0x20}});
    Bytes back(64);
    size_t length = 0;
    // The argument's 0x10 bit does not reach the read requests: they carry 0x42, then 0x02.
    ASSERT_EQ(link->getFactoryData(kAddress, 0x12, back.data(), back.size(), &length), aErrNone);  // block 2
    EXPECT_EQ(length, 27u);
    sent = device.requests();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[3], (Bytes{0x5E, 0x42}));
    EXPECT_EQ(sent[4], (Bytes{0x5E, 0x02}));
    // The read also ends with a closing message, carrying the 27 bytes received.
    EXPECT_EQ(sent[5], (Bytes{0x5E, 0x20, 0x00, 27}));

    device.answer({{0x5E, 0x20}});
    ASSERT_EQ(link->setFactoryData(kAddress, 2, data.data(), 0), aErrNone);  // only the closing message
    EXPECT_EQ(device.requests().back(), (Bytes{0x5E, 0x20, 0x00, 0x00}));
}

TEST_F(FactoryBlocks, RefusalsAndSilence) {
    // The emulated device's own: no block 9, a write to it refused at once.
    uint8_t few[4] = {};
    size_t got = 0;
    // Block 9 does not exist on the emulated device, so a read gives aErrIndexRange and a write
    // gives aErrWrite.
    EXPECT_EQ(link->getFactoryData(kAddress, 9, few, sizeof(few), &got), aErrIndexRange);
    EXPECT_EQ(link->setFactoryData(kAddress, 9, few, sizeof(few)), aErrWrite);
    struct Case {
        const char* what;
        std::vector<std::vector<Bytes>> replies;
        bool write;  // else a read into 64 bytes
        aErr want;
    } cases[] = {
        {"write: refused chunk", {{{0x5E, 0xD1}}}, true, aErrWrite},
        {"write: long acknowledgement", {{{0x5E, 0x51, 0}}}, true, aErrSize},
        {"write: no acknowledgement", {{}}, true, aErrTimeout},
        {"write: closing refused", {{{0x5E, 0x51}}, {{0x5E, 0xA0, aErrSize}}}, true, aErrSize},
        {"write: closing refused without a code", {{{0x5E, 0x51}}, {{0x5E, 0xA0}}}, true, aErrUnknown},
        {"write: closing unanswered", {{{0x5E, 0x51}}, {}}, true, aErrTimeout},
        {"read: refused", {{{0x5E, 0x81, aErrIndexRange}}}, false, aErrIndexRange},
        {"read: no reply", {{}}, false, aErrTimeout},
        {"read: one byte", {{{0x5E}}}, false, aErrUnknown},
        {"read: closing refused", {{{0x5E, 1, 7}}, {{0x5E, 0xA0, aErrSize}}}, false, aErrSize},
    };
    for (const Case& c : cases) {
        // A fresh Scripted for each case, so no reply queued for one case is left over for the
        // next.
        Scripted device(model, cmdFACTORY);
        for (const auto& r : c.replies) device.answer(r);
        const uint8_t data[4] = {1, 2, 3, 4};
        uint8_t buffer[64];
        size_t length = 0;
        aErr err = c.write ? link->setFactoryData(kAddress, 1, data, sizeof(data))
                           : link->getFactoryData(kAddress, 1, buffer, sizeof(buffer), &length);
        EXPECT_EQ(err, c.want) << c.what;
    }
}

TEST_F(FactoryBlocks, ArgumentsAndConnection) {
    uint8_t buffer[4];
    size_t length = 0;
    // A null buffer, a null length pointer, or null data with a nonzero size is refused as
    // aErrParam.
    EXPECT_EQ(link->getFactoryData(kAddress, 0, nullptr, 4, &length), aErrParam);
    EXPECT_EQ(link->getFactoryData(kAddress, 0, buffer, 4, nullptr), aErrParam);
    EXPECT_EQ(link->setFactoryData(kAddress, 0, nullptr, 4), aErrParam);
    Bytes huge(0x10000);
    EXPECT_EQ(link->setFactoryData(kAddress, 0, huge.data(), huge.size()), aErrParam);  // no 16-bit length
    module.disconnect();
    EXPECT_EQ(link->getFactoryData(kAddress, 0, nullptr, 4, &length), aErrParam);  // before the connection
    // After disconnect, valid arguments fail with aErrConnection for both reads and writes.
    EXPECT_EQ(link->getFactoryData(kAddress, 0, buffer, 4, &length), aErrConnection);
    EXPECT_EQ(link->setFactoryData(kAddress, 0, buffer, 4), aErrConnection);
}

}  // namespace
