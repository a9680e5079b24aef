/*
 * Tests the byte-stuffing encoder and decoder and the CRC-8 routines they frame packets with. The
 * helpers wrap each C call in a vector that is sized first and then shrunk to the count the call
 * returns, so each table case runs through both the copying and the in-place variants. Decoders
 * report failure by returning 0, so an empty plain input can never be told apart on decode. Random
 * round trips check that encoded output holds no zero byte and stays within aCOBS_MaxEncoded, and
 * a length test pins where in-place encoding starts to refuse.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/aCOBS.h"
#include "common/aCRC8.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const Bytes& in) {
    // The output is sized to the worst case before encoding; cobs_encode returns the bytes it
    // wrote and the resize trims the rest.
    Bytes out(aCOBS_MaxEncoded(in.size()));
    out.resize(cobs_encode(in.data(), in.size(), out.data()));
    return out;
}

Bytes EncodeInPlace(const Bytes& in) {
    Bytes buffer = in;
    // In-place encoding writes its longer result over the input, so the buffer grows to the bound
    // first while only the first in.size() bytes count as input. A refusal returns 0 and leaves
    // the vector empty.
    buffer.resize(aCOBS_MaxEncoded(in.size()));
    buffer.resize(cobs_encode_inplace(buffer.data(), in.size()));
    return buffer;
}

Bytes Decode(const Bytes& in) {
    // Every encoding here is longer than its plain form (Empty is 1 byte against 0, 254NonZero is
    // 256 against 254), so the input size is room enough.
    Bytes out(in.size());
    out.resize(cobs_decode(in.data(), in.size(), out.data()));
    return out;
}

Bytes DecodeInPlace(const Bytes& in) {
    Bytes buffer = in;
    buffer.resize(cobs_decode_inplace(buffer.data(), buffer.size()));
    return buffer;
}

TEST(CRC8, CheckValueAndFrameCRCs) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The expected value for the nine ASCII digits and for the two-byte frame are fixed results
    // this CRC must keep producing.
    EXPECT_EQ(crc8_create(digits, sizeof(digits)), 0xA1);
    const uint8_t sync[] = {0xAD, 0x00};
    EXPECT_EQ(crc8_create(sync, 2), 0x67);
    EXPECT_TRUE(crc8_check(sync, 2, 0x67));
    EXPECT_FALSE(crc8_check(sync, 2, 0x66));
    // A null buffer gives 0 whatever the length, so no byte is read.
    EXPECT_EQ(crc8_create(nullptr, 5), 0);
    uint8_t crc = 0;
    // Folding each byte into a running value that starts at 0 reproduces crc8_create, so a CRC can
    // be built byte by byte as frames arrive.
    for (uint8_t b : digits) crc = crc8_update(crc, b);
    EXPECT_EQ(crc, 0xA1);
}

TEST(COBS, EncodesAndDecodesBothWaysAlike) {
    struct Case {
        const char* name;
        Bytes plain;
        Bytes encoded;
    };
    Bytes full(254);
    // i % 255 + 1 gives 1..254 for these indexes, so the block holds no zero at all.
    for (size_t i = 0; i < full.size(); i++) full[i] = static_cast<uint8_t>(i % 255 + 1);
    // A full block of 254 non-zero bytes takes code 0xFF with no implied zero, then a closing code
    // 0x01 for the empty tail: 1 + 254 + 1 = 256 bytes.
    Bytes fullEncoded = {0xFF};
    fullEncoded.insert(fullEncoded.end(), full.begin(), full.end());
    fullEncoded.push_back(0x01);
    // Each code byte counts itself plus the data up to an implied zero. For Packet04 {04 00 3B},
    // 0x02 covers 0x04 and stands for the zero, and the next 0x02 covers 0x3B up to the end. For
    // TrailingZero, the final 0x01 marks the empty group after the zero.
    const Case cases[] = {
        {"Empty", {}, {0x01}},
        {"OneZero", {0x00}, {0x01, 0x01}},
        {"Packet04", {0x04, 0x00, 0x3B}, {0x02, 0x04, 0x02, 0x3B}},
        {"Sync", {0xAD, 0x00, 0x67}, {0x02, 0xAD, 0x02, 0x67}},
        {"NoZeros", {0x06, 0x03, 0x03, 0x48, 0x20, 0x3E}, {0x07, 0x06, 0x03, 0x03, 0x48, 0x20, 0x3E}},
        {"TrailingZero", {0x04, 0x00}, {0x02, 0x04, 0x01}},
        {"Zeros", {0x00, 0x00, 0x11, 0x00}, {0x01, 0x01, 0x02, 0x11, 0x01}},
        {"254NonZero", full, fullEncoded},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.plain), c.encoded) << c.name;
        EXPECT_EQ(EncodeInPlace(c.plain), c.encoded) << c.name;
        if (c.plain.empty()) continue;  // an empty decode cannot be told from a failure
        EXPECT_EQ(Decode(c.encoded), c.plain) << c.name;
        EXPECT_EQ(DecodeInPlace(c.encoded), c.plain) << c.name;
    }
    EXPECT_EQ(fullEncoded.size(), 256u);
}

TEST(COBS, UndecodableInputIsZero) {
    const Bytes cases[] = {
        {},                  // nothing
        {0x03, 0x11},        // code runs past the end
        {0x02, 0x11, 0x05},  // the last code runs past the end
        {0x02, 0x00, 0x01},  // a zero inside
        {0xFF, 0x01, 0x02},  // a full block cut short
    };
    for (const Bytes& in : cases) {
        // One spare byte of output, so a 0 return can only come from the input itself.
        Bytes out(in.size() + 1);
        EXPECT_EQ(cobs_decode(in.data(), in.size(), out.data()), 0u);
        Bytes buffer = in;
        EXPECT_EQ(cobs_decode_inplace(buffer.data(), buffer.size()), 0u);
    }
    // A closing code of 0x01 after a group decodes to that group's implied zero: {02 11 01} gives
    // {11 00}.
    const Bytes endsWithCodeOne = {0x02, 0x11, 0x01};
    EXPECT_EQ(Decode(endsWithCodeOne), (Bytes{0x11, 0x00}));
}

TEST(COBS, RandomRunsSurviveTheRoundTrip) {
    // A fixed seed makes every run draw the same 300 inputs.
    std::mt19937 random(7);
    for (int round = 0; round < 300; round++) {
        Bytes plain(random() % 700);
        int zeroOneIn = 1 + static_cast<int>(random() % 300);
        // zeroOneIn sets how often zeros appear, from every byte (1) down to about one in 300;
        // every other byte is 1..255.
        for (uint8_t& b : plain) b = random() % zeroOneIn == 0 ? 0 : static_cast<uint8_t>(1 + random() % 255);
        Bytes encoded = Encode(plain);
        ASSERT_LE(encoded.size(), aCOBS_MaxEncoded(plain.size()));
        for (uint8_t b : encoded) ASSERT_NE(b, 0);
        ASSERT_EQ(EncodeInPlace(plain), encoded);
        // Empty input is skipped because its decode returns 0, the failure value.
        if (!plain.empty()) {
            ASSERT_EQ(DecodeInPlace(encoded), plain);
        }
    }
}

TEST(COBS, InPlaceEncodingRefusesWhatWouldOvertakeItsInput) {
    // Every 254 bytes without a zero put the output one more byte ahead of
    // the input; the ten bytes read ahead cover that up to 2550 bytes.
    Bytes fits(2550, 0x42);
    EXPECT_EQ(EncodeInPlace(fits), Encode(fits));
    Bytes tooLong(2551, 0x42);
    Bytes buffer = tooLong;
    buffer.resize(aCOBS_MaxEncoded(tooLong.size()));
    // One byte past the limit makes the in-place encoder return 0 rather than write over input it
    // has not read yet.
    EXPECT_EQ(cobs_encode_inplace(buffer.data(), tooLong.size()), 0u);
    Bytes withZeros(5000, 0x42);
    // With a zero every 200 bytes, no run reaches 254 bytes, so the output never gains on the
    // input and 5000 bytes still encode in place.
    for (size_t i = 0; i < withZeros.size(); i += 200) withZeros[i] = 0;
    EXPECT_EQ(EncodeInPlace(withZeros), Encode(withZeros));
}

}  // namespace
