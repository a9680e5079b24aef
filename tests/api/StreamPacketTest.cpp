/*
 * Stream keys and stream packets as the Link reads them: packing and
 * unpacking keys, which packets are stream packets and which are whole
 * samples of their kind, and what a sample carries.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/Link.h"

namespace {

using Tarnwell::Quillcore::Link;
using Bytes = std::vector<uint8_t>;

aPacket sPacket(const Bytes& data, uint8_t address = 4) {
    // The address defaults to 4 and the length is the data size. The data must fit aPacket's data
    // array because std::copy does not check it.
    aPacket p{aPACKET_CHECK, 0, address, static_cast<uint8_t>(data.size()), {}};
    std::copy(data.begin(), data.end(), p.data);
    // The fill byte is set to length + 2 for every packet built here.
    p.fill = static_cast<uint8_t>(p.length + 2);
    return p;
}

/* A sample of the kind: command 0x12, option 3, index 1; the value's bytes
 * as given (so that wrong lengths can be made). */
Bytes sSample(uint8_t kind, const Bytes& value, int subindex = -1) {
    // Layout: command, option, index byte (0x41 here), kind, an optional subindex, an 8-byte
    // stamp, the value, then one trailing 0. So sSample(1, {0xAB}) is 4 + 8 + 1 + 1 = 14 bytes,
    // and 15 bytes with a subindex.
    Bytes d = {0x12, 3, 0x41, kind};
    if (subindex >= 0) d.push_back(static_cast<uint8_t>(subindex));
    const Bytes stamp = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    d.insert(d.end(), stamp.begin(), stamp.end());
    d.insert(d.end(), value.begin(), value.end());
    d.push_back(0);
    return d;
}

TEST(StreamKey, PacksAndUnpacksItsElements) {
    uint64_t key = Link::createStreamKey(0x12, 0x34, 0x56, 0x78, 0x9A);
    // Elements 0 to 3 fill the low 32 bits from the top byte down (0x12 in bits 24–31, 0x78 in
    // bits 0–7), and element 4 takes bits 32–39, giving 0x9A12345678.
    EXPECT_EQ(key, 0x9A12345678ull);
    const uint8_t want[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    for (uint8_t e = 0; e < 5; e++) EXPECT_EQ(Link::getStreamKeyElement(key, e), want[e]) << int(e);
    // Element numbers past 4 yield 0 and do not read beyond the key.
    EXPECT_EQ(Link::getStreamKeyElement(key, 5), 0);
    EXPECT_EQ(Link::getStreamKeyElement(~0ull, 200), 0);

    uint32_t high = 1, low = 1;
    // The 64-bit stamp splits into its upper 32 bits (0x01234567) and lower 32 bits (0x89ABCDEF).
    Link::getTimestampParts(0x0123456789ABCDEFull, &high, &low);
    EXPECT_EQ(high, 0x01234567u);
    EXPECT_EQ(low, 0x89ABCDEFu);
    Link::getTimestampParts(0x0123456789ABCDEFull, nullptr, &low);  // null outputs are skipped
}

TEST(StreamPacket, KindsAndWholeSamples) {
    struct Case {
        const char* what;
        Bytes data;
        bool stream;
        uint8_t kind;
        bool sample;
    } cases[] = {
        {"8-bit", sSample(1, {0xAB}), true, 1, true},
        {"16-bit", sSample(2, {0xAB, 0xCD}), true, 2, true},
        {"32-bit", sSample(3, {1, 2, 3, 4}), true, 3, true},
        {"8-bit, subindex", sSample(5, {0xAB}, 2), true, 5, true},
        {"16-bit, subindex", sSample(6, {0xAB, 0xCD}, 2), true, 6, true},
        {"32-bit, subindex", sSample(7, {1, 2, 3, 4}, 2), true, 7, true},
        {"16-bit of 14 bytes", sSample(2, {0xAB}), true, 2, false},
        {"32-bit of 18 bytes", sSample(3, {1, 2, 3, 4, 5}), true, 3, false},
        {"unknown kind", sSample(9, {0xAB}), true, 0, false},
        {"byte-run chunk", {0x12, 3, 0x41, 'a', 'b', 'c', 0x81}, true, 4, false},
        {"kind 4 with sequence 0", sSample(4, {0xAB}), true, 4, false},
        {"four data bytes", {0x12, 3, 0x41, 1}, false, 0, false},
        {"a get's answer", {0x12, 3, 0x01, 1, 2, 3, 4}, false, 0, false},
        {"option with the get bit", {0x12, 0x43, 0x41, 1, 2, 3, 4}, false, 0, false},
        {"option with the set bit", {0x12, 0x83, 0x41, 1, 2, 3, 4}, false, 0, false},
        {"store-slot command", {cmdSLOT, 3, 0x41, 1, 2, 3, 4}, false, 0, false},
        {"module query", {cmdMODULE, 3, 0x41, 1, 2, 3, 4}, false, 0, false},
    };
    for (const Case& c : cases) {
        aPacket p = sPacket(c.data);
        // The 0xEE preset shows that getStreamPacketType writes kind even when it fails: every
        // non-stream case expects 0, and so does the unknown kind 9.
        uint8_t kind = 0xEE;
        EXPECT_EQ(Link::isStreamPacket(&p), c.stream) << c.what;
        EXPECT_EQ(Link::getStreamPacketType(&p, &kind), c.stream ? aErrNone : aErrPacket) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(Link::isStreamSample(&p), c.sample) << c.what;
        // Whole samples succeed, and kind 4 (a byte run) gives aErrSize. Anything else gives
        // aErrPacket, including stream packets whose length does not fit their kind, such as a
        // 16-bit sample of 14 bytes, which needs 15.
        aErr want = c.sample ? aErrNone : c.kind == 4 ? aErrSize : aErrPacket;
        EXPECT_EQ(Link::getStreamSample(&p, nullptr, nullptr, nullptr), want) << c.what;
    }
    EXPECT_TRUE(Link::isSubindexType(5) && Link::isSubindexType(7));
    // Only kinds 5 to 7 carry a subindex; 4, 8 and 3 do not.
    EXPECT_FALSE(Link::isSubindexType(4) || Link::isSubindexType(8) || Link::isSubindexType(3));
    EXPECT_FALSE(Link::isStreamPacket(nullptr));
    EXPECT_EQ(Link::getStreamPacketType(nullptr, nullptr), aErrParam);
}

TEST(StreamPacket, SampleValuesAndTimeStamps) {
    struct Case {
        Bytes data;
        uint32_t value;
        uint8_t subindex;
    } cases[] = {
        {sSample(1, {0xFE}), 0xFE, 0},
        {sSample(2, {0xFE, 0xDC}), 0xFEDC, 0},
        {sSample(3, {0xFE, 0xDC, 0xBA, 0x98}), 0xFEDCBA98, 0},
        {sSample(5, {0x7F}, 9), 0x7F, 9},
        {sSample(6, {0x80, 0x01}, 0xFF), 0x8001, 0xFF},
        {sSample(7, {0, 0, 0, 1}, 3), 1, 3},
    };
    for (const Case& c : cases) {
        aPacket p = sPacket(c.data);
        uint64_t stamp = 0;
        uint32_t value = 0;
        uint8_t subindex = 0xEE;
        // Null outputs are allowed in other calls, but all three are passed here to check what
        // each one receives.
        ASSERT_EQ(Link::getStreamSample(&p, &stamp, &value, &subindex), aErrNone);
        EXPECT_EQ(stamp, 0x0000010203040506ull);
        // The value's bytes are read most significant first, so {0xFE, 0xDC} gives 0xFEDC.
        EXPECT_EQ(value, c.value);
        // A kind without a subindex writes 0 over the 0xEE preset, and a subindexed kind writes
        // the subindex byte, up to 0xFF.
        EXPECT_EQ(subindex, c.subindex);
    }
}

}  // namespace
