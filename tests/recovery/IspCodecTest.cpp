/*
 * The data lines of the ISP protocol: uuencoding, decoding with its
 * refusals, and the checksum sums.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recovery/IspCodec.h"
#include "tests/support/LogCapture.h"

namespace {

// uuencode returns the number of characters written, and 0 when it refuses, which gives an empty
// string.
std::string Encode(const std::vector<uint8_t>& bytes) {
    char line[isp::MAX_LINE_CHARS + 1];
    return std::string(line, isp::uuencode(bytes.data(), bytes.size(), line, sizeof(line)));
}

TEST(IspCodec, EncodesLinesWithTheGraveAccentForZero) {
    // The first character is the byte count plus 0x20, with a count of zero written as the grave
    // accent. For example, 3 bytes give '#', 1 gives '!', 5 give '%' and none gives '`'.
    struct Case {
        std::vector<uint8_t> bytes;
        std::string line;
    } cases[] = {
        {{0x00, 0x00, 0x00}, "#````"},
        {{'C', 'a', 't'}, "#0V%T"},
        {{0xFF}, "!_P``"},
        {{}, "`"},
        {{'h', 'e', 'l', 'l', 'o'}, "%:&5L;&\\`"},
    };
    for (const Case& c : cases) EXPECT_EQ(Encode(c.bytes), c.line);
    // 45 bytes make 15 groups of four characters, plus the length character 'M' (45 + 32 = 77),
    // for 61 characters.
    const std::string full = Encode(std::vector<uint8_t>(45, 0xA5));
    EXPECT_EQ(full.size(), 61u);
    EXPECT_EQ(full[0], 'M');
    char small[4];
    const uint8_t three[3] = {1, 2, 3};
    // Three bytes need the 5 characters of "#...." and the buffer holds 4.
    EXPECT_EQ(isp::uuencode(three, 3, small, sizeof(small)), 0u);  // no room
    const std::vector<uint8_t> tooMany(46, 1);
    char room[128];
    // More than 45 bytes do not fit one line and are refused.
    EXPECT_EQ(isp::uuencode(tooMany.data(), tooMany.size(), room, sizeof(room)), 0u);
}

TEST(IspCodec, DecodesWhatItEncodesWithOrWithoutTheTerminator) {
    for (size_t n : {1, 2, 3, 4, 44, 45}) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
        // A trailing CR LF changes neither the count nor the bytes decoded.
        for (const std::string& line : {Encode(bytes), Encode(bytes) + "\r\n"}) {
            uint8_t out[45];
            bool complete = false;
            ASSERT_EQ(isp::uudecode(line.data(), line.size(), out, sizeof(out), &complete), n);
            EXPECT_TRUE(complete);
            EXPECT_EQ(std::vector<uint8_t>(out, out + n), bytes);
        }
    }
    uint8_t out[3];
    // The complete flag may be left out by passing nullptr.
    EXPECT_EQ(isp::uudecode("#````", 5, out, 3, nullptr), 3u);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
}

TEST(IspCodec, RefusesLinesLongerThanTheRoomAndReportsShortOnes) {
    LogCapture log(DEBUG_NXPSerial);
    uint8_t out[45] = {};
    bool complete = true;
    const std::string line = Encode(std::vector<uint8_t>(9, 0x42));
    // The line announces 9 bytes but there is room for only 8, so nothing is decoded and nothing
    // is logged.
    EXPECT_EQ(isp::uudecode(line.data(), line.size(), out, 8, &complete), 0u);  // announces 9
    EXPECT_FALSE(complete);
    EXPECT_EQ(log.text(), "");
    // Two groups of four characters are missing: one group (3 bytes) decodes.
    EXPECT_EQ(isp::uudecode(line.data(), line.size() - 8, out, sizeof(out), &complete), 3u);
    EXPECT_FALSE(complete);
    // Only the cut-short line is logged as an overrun on the NXPSerial channel.
    EXPECT_EQ(log.text(), "Error buffer overrun\n");
    // An empty line and a bare CR LF both decode to no bytes.
    EXPECT_EQ(isp::uudecode("", 0, out, sizeof(out), &complete), 0u);
    EXPECT_EQ(isp::uudecode("\r\n", 2, out, sizeof(out), &complete), 0u);
}

TEST(IspCodec, SumsTheBytesAsUnsignedValues) {
    const uint8_t bytes[] = {1, 2, 3, 0xFF};
    // 1 + 2 + 3 + 255 = 261, so 0xFF counts as 255 and not as −1.
    EXPECT_EQ(isp::sum(bytes, sizeof(bytes)), 261u);
    EXPECT_EQ(isp::sum(nullptr, 0), 0u);
}

}  // namespace
