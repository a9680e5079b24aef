/*
 * The LPC17xx ISP host against the emulated boot ROM, in process (straight
 * stream, no line) and over a paced pseudo-terminal: the wire byte for
 * byte, the chip's return codes and rules, checksums and RESEND, refusals
 * that send nothing, and a whole programming run compared with the flash.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "recovery/IspCodec.h"
#include "recovery/NXPSerialClass.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Process.h"
#include "tools/lpc-isp-rom/LpcIspPort.h"
#include "tools/serial-line/LoopbackStream.h"

namespace {

using lpcrom::LpcIspRom;

/* The host's bytes cut at every CR LF. */
std::vector<std::string> Records(const std::string& wire) {
    // Splits the host's output at each CR LF; a tail without CR LF becomes the last record, so "?"
    // gives {"?"}, "a\r\nb" gives {"a", "b"} and an empty string gives no records.
    std::vector<std::string> records;
    size_t at = 0;
    // at skips the two-byte terminator, so two CR LF pairs in a row yield an empty record instead
    // of being merged.
    for (size_t end; (end = wire.find("\r\n", at)) != std::string::npos; at = end + 2)
        records.push_back(wire.substr(at, end - at));
    if (at < wire.size()) records.push_back(wire.substr(at));
    return records;
}

// Deterministic test bytes. i * 131 alone repeats every 256 bytes because 131 is odd. The added i
// >> 8 shifts each later 256-byte run by one, so data landing at the wrong 256-byte offset still
// shows as a mismatch. The seed gives each test its own image.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 7) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return bytes;
}

// Checksum of a slice of the test data using the codec's isp::sum, so expected checksum records do
// not depend on the wire text.
uint32_t Sum(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    return isp::sum(bytes.data() + from, count);
}

class OnEmulatedChip : public ::testing::Test {
protected:
    void SetUp() override {
        rom.setSink([this](const uint8_t* bytes, size_t count) { peer.fromChip(bytes, count); });
        ASSERT_EQ(host.Attach(peer.createStream(), 115200), aErrNone);
    }
    void TearDown() override {
        host.Disconnect();
        rom.setSink(nullptr);
    }
    // Puts the chip in the state most commands need, synchronised and unlocked. It then empties
    // the record of sent bytes so a test's assertions see only its own traffic.
    void Ready() {
        ASSERT_EQ(host.Sync(), aErrNone);
        ASSERT_EQ(host.Unlock(), aErrNone);
        peer.clearSent();
    }

    // Members are built in declaration order, so rom exists before peer's callback can reach it.
    // They are destroyed in reverse, host first.
    LpcIspRom rom;
    serialline::LoopbackPeer peer{[this](const uint8_t* bytes, size_t count) { rom.receive(bytes, count); }};
    NXPSerialClass host;
};

// RateFor returns the first table rate at or above the request, and its table index in code. A
// request above the top rate, such as 300000, falls back to 9600 with code 2. The cases show 2400
// at index 0, 9600 at 2, 115200 at 6 and 230400 at 7, so 100000 and 57601 both round up to 115200.
TEST(NXPSerialStatics, PicksTheFirstRateNotBelowTheRequestElse9600) {
    struct Case {
        uint32_t asked, rate;
        int code;
    } cases[] = {{115200, 115200, 6}, {100000, 115200, 6}, {300000, 9600, 2},
                 {1, 2400, 0},        {230400, 230400, 7}, {57601, 115200, 6}};
    for (const Case& c : cases) {
        int code = -1;
        EXPECT_EQ(NXPSerialClass::RateFor(c.asked, &code), c.rate) << c.asked;
        EXPECT_EQ(code, c.code) << c.asked;
    }
}

// Sectors are 4 KiB up to 0xFFFF (sectors 0 to 15) and 32 KiB from 0x10000. So 0x18000 is 16 +
// 0x8000 / 0x8000 = 17, and 0x7FFFF is 16 + 0x6FFFF / 0x8000 = 29. Any address past the flash, up
// to 0xFFFFFFFF, maps to 30.
TEST(NXPSerialStatics, SectorsAndCopyLengths) {
    struct Sector {
        uint32_t address;
        int sector;
    } sectors[] = {{0x0, 0},      {0x0FFF, 0},   {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
                   {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (const Sector& s : sectors)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.address), s.sector) << s.address;

    LogCapture log(DEBUG_NXPSerial);
    struct Length {
        uint32_t n, length;
    } lengths[] = {{0, 256},     {1, 256},     {256, 256},   {257, 512},
                   {1000, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
    // CopyLength rounds up to 256, 512, 1024 or 4096. 2048 is skipped, so 1025 becomes 4096, and 0
    // becomes 256. Above 4096 it returns the count unchanged and logs.
    for (const Length& l : lengths) EXPECT_EQ(NXPSerialClass::CopyLength(l.n), l.length) << l.n;
    // Only the 5000 case logs, and exactly once.
    EXPECT_EQ(log.text(), "Copy length is too large. 5000 > 4096.\n");
}

// GetErrorText reads the numeric code from the reply, with or without CR LF, and also in hex:
// "0x0F" is 15, CMD_LOCKED. Codes 0 to 19 have names; 20, 25, negative numbers and non-numbers all
// give "Unknown error".
TEST(NXPSerialStatics, ErrorTextsOfReturnCodes) {
    struct Case {
        const char* line;
        const char* text;
    } cases[] = {{"0\r\n", "CMD_SUCCESS"},
                 {"19", "CODE_READ_PROTECTION_ENABLED"},
                 {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
                 {"20", "Unknown error"},
                 {"25", "Unknown error"},
                 {"-1", "Unknown error"},
                 {"OK", "Unknown error"},
                 {"0x0F", "CMD_LOCKED"}};
    for (const Case& c : cases) EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << c.line;
}

// Connect checks the path before using it as a line. A missing path gives aErrNotFound. A regular
// file or a directory gives aErrMode. /dev/null, a character device that is no terminal, gives
// aErrIO. In every case the host stays disconnected and Sync reports aErrNotReady.
TEST(NXPSerialConnect, PathsThatAreNoSerialPortFailAtOnce) {
    qctest::TempDir dir;
    qctest::WriteFile(dir / "file", "not a port");
    struct Case {
        std::string path;
        aErr err;
    } cases[] = {{dir / "missing", aErrNotFound},
                 {dir / "file", aErrMode},
                 {dir.path(), aErrMode},
                 {"/dev/null", aErrIO}};
    for (const Case& c : cases) {
        NXPSerialClass host;
        EXPECT_EQ(host.Connect(c.path.c_str(), 115200), c.err) << c.path;
        EXPECT_FALSE(host.Connected());
        EXPECT_EQ(host.Sync(), aErrNotReady);
    }
    // The refused file must be unchanged, showing that Connect wrote nothing to it.
    EXPECT_EQ(qctest::ReadFile(dir / "file"), "not a port");
}

// The sync sends "?" with no line end, then answers the chip's "Synchronized" with the same word,
// then gives the crystal as 14746 kHz. The ROM counts one completed sync.
TEST_F(OnEmulatedChip, SynchronisesAnnouncingTheCrystalInKilohertz) {
    ASSERT_EQ(host.Sync(), aErrNone);
    EXPECT_EQ(peer.sent(), "?Synchronized\r\n14746\r\n");
    EXPECT_TRUE(rom.synchronised());
    EXPECT_EQ(rom.counters().syncs, 1u);
}

// A second host attaches to a chip that is already synchronised. Sync succeeds without a new
// handshake, the chip's last command line is the bare "?", and the ROM's sync counter stays at 1.
TEST_F(OnEmulatedChip, AChipSynchronisedByAnEarlierConnectionIsTakenAsItIs) {
    ASSERT_EQ(host.Sync(), aErrNone);
    NXPSerialClass again;
    ASSERT_EQ(again.Attach(peer.createStream(), 115200), aErrNone);
    peer.clearSent();
    ASSERT_EQ(again.Sync(), aErrNone);
    EXPECT_EQ(peer.sent(), "?\r\n");  // the probe's line ended, which the chip refuses
    EXPECT_EQ(rom.commandLines().back(), "?");
    // Reading the ID proves the second host can talk to the chip without its own handshake.
    ASSERT_EQ(again.GetDeviceID(), aErrNone);
    EXPECT_EQ(again.DeviceID()[3], rom.identity().serial[3]);
    EXPECT_EQ(rom.counters().syncs, 1u);
}

// Covers both a chip that answers but never synchronises and one that says nothing. In both cases
// the host gives up after the bare "?".
TEST_F(OnEmulatedChip, AChipThatNeverSynchronisesOrIsSilentFailsTheSync) {
    for (bool silent : {false, true}) {
        rom.powerCycle();
        rom.setNeverSync(!silent);
        rom.setSilent(silent);
        peer.clearSent();
        EXPECT_NE(host.Sync(), aErrNone);
        EXPECT_EQ(peer.sent(), "?");  // nothing more after an unanswered "?"
        EXPECT_FALSE(rom.synchronised());
    }
}

// The part number 0x26013F37 is logged in decimal as 637615927. The boot loader version reply is
// split into major 4 and minor 1.
TEST_F(OnEmulatedChip, ReadsTheIdentification) {
    ASSERT_EQ(host.Sync(), aErrNone);
    LogCapture log(DEBUG_NXPSerial);
    ASSERT_EQ(host.GetDeviceID(), aErrNone);
    EXPECT_EQ(std::vector<uint32_t>(host.DeviceID(), host.DeviceID() + 4),
              std::vector<uint32_t>(rom.identity().serial.begin(), rom.identity().serial.end()));
    uint32_t part = 0, major = 0, minor = 0;
    ASSERT_EQ(host.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, 0x26013F37u);
    ASSERT_EQ(host.GetBootLoaderVersion(major, minor), aErrNone);
    EXPECT_EQ(major, 4u);
    EXPECT_EQ(minor, 1u);
    EXPECT_EQ(log.text(),
              "Device responded with part number: 637615927\n"
              "Device responded with version: 4.1\n");
}

// Write sends "W address count", then the data in lines of up to 45 bytes, then a decimal checksum
// after every 20 lines or at the end. Each line starts with a length character of 32 plus its byte
// count, as in uuencoding: 'M' = 77 for 45 bytes, '#' = 35 for 3.
TEST_F(OnEmulatedChip, WritesLinesOf45BytesWithAChecksumEvery20Lines) {
    Ready();
    // 46 bytes are no whole words: refused before anything is sent.
    const std::vector<uint8_t> data = Pattern(900);
    // 46 is not a multiple of 4, so Write refuses it with aErrParam before any byte goes out.
    EXPECT_EQ(host.Write(WRITE_ADDRESS, 46, data.data()), aErrParam);
    EXPECT_EQ(peer.sent(), "");

    ASSERT_EQ(host.Write(WRITE_ADDRESS, 48, data.data()), aErrNone);
    std::vector<std::string> r = Records(peer.sent());
    ASSERT_EQ(r.size(), 4u);
    // WRITE_ADDRESS goes out in decimal: 268439552 is 0x10001000.
    EXPECT_EQ(r[0], "W 268439552 48");
    // 45 bytes encode to 60 characters, plus the length character: 61.
    EXPECT_EQ(r[1].size(), 61u);
    EXPECT_EQ(r[1][0], 'M');  // 45 bytes
    // The remaining 3 bytes take 4 characters, plus the length character: 5.
    EXPECT_EQ(r[2].size(), 5u);
    EXPECT_EQ(r[2][0], '#');  // 3 bytes
    EXPECT_EQ(r[3], std::to_string(Sum(data, 0, 48)));
    EXPECT_EQ(rom.ram(WRITE_ADDRESS, 48), std::vector<uint8_t>(data.begin(), data.begin() + 48));

    peer.clearSent();
    ASSERT_EQ(host.Write(WRITE_ADDRESS, 900, data.data()), aErrNone);
    r = Records(peer.sent());
    // 900 bytes are exactly 20 lines of 45, so one checksum closes the only block and no empty
    // block follows.
    ASSERT_EQ(r.size(), 22u);  // the command, 20 lines, one checksum and nothing after
    EXPECT_EQ(r[0], "W 268439552 900");
    for (size_t i = 1; i <= 20; i++) EXPECT_EQ(r[i][0], 'M') << i;
    EXPECT_EQ(r[21], std::to_string(Sum(data, 0, 900)));
    EXPECT_EQ(rom.ram(WRITE_ADDRESS, 900), data);
}

// The 4096 bytes are blocked as 20, 20, 20, 20 and 12 lines. The chip must accept each block's
// checksum, five in all.
TEST_F(OnEmulatedChip, WritesOfManyBlocksAreConfirmedBlockByBlock) {
    Ready();
    ASSERT_EQ(host.SetEcho(false), aErrNone);
    peer.clearSent();
    const std::vector<uint8_t> data = Pattern(4096, 3);
    ASSERT_EQ(host.Write(WRITE_ADDRESS, 4096, data.data()), aErrNone);
    const std::vector<std::string> r = Records(peer.sent());
    // 92 lines (91 of 45 bytes, one of 1) in blocks of 20: five checksums.
    ASSERT_EQ(r.size(), 1u + 92u + 5u);
    // r[1] to r[20] are the first 20 lines, so r[21] is the checksum of bytes 0 to 899.
    EXPECT_EQ(r[21], std::to_string(Sum(data, 0, 900)));
    // The last block starts at byte 4 * 900 = 3600 and holds 4096 - 3600 = 496 bytes. With 1 + 92
    // + 5 = 98 records, its checksum is r[97].
    EXPECT_EQ(r[97], std::to_string(Sum(data, 3600, 496)));
    EXPECT_EQ(rom.counters().checksumsOk, 5u);
    EXPECT_EQ(rom.ram(WRITE_ADDRESS, 4096), data);
}

// A resend request makes the host repeat the whole block, so r[4] and r[6] must equal the first
// send's r[1] and r[3]. The ROM counts one request.
TEST_F(OnEmulatedChip, ABlockTheChipAsksForAgainIsResentAndTheThirdRequestEndsTheWrite) {
    Ready();
    LogCapture log(DEBUG_NXPSerial);
    const std::vector<uint8_t> data = Pattern(48, 9);
    rom.corruptHostLines(1, 1);
    ASSERT_EQ(host.Write(WRITE_ADDRESS, 48, data.data()), aErrNone);
    std::vector<std::string> r = Records(peer.sent());
    ASSERT_EQ(r.size(), 7u);  // command, two lines and the checksum, twice the block
    EXPECT_EQ(r[4], r[1]);
    EXPECT_EQ(r[6], r[3]);
    EXPECT_EQ(rom.counters().resendsAsked, 1u);
    EXPECT_EQ(rom.ram(WRITE_ADDRESS, 48), data);

    peer.clearSent();
    // Now every send fails, and the third resend request ends the write with aErrTimeout: the
    // command plus three sends of three records makes 10.
    rom.corruptHostLines(1, 6);  // three sends of two lines
    EXPECT_EQ(host.Write(WRITE_ADDRESS, 48, data.data()), aErrTimeout);
    EXPECT_EQ(Records(peer.sent()).size(), 10u);  // no fourth send
    EXPECT_NE(log.text().find("Write() exceeded retries\n"), std::string::npos);
}

// Each call breaks an argument rule the host checks on its own side. The cases are: a length not a
// multiple of 4, a zero length, a null buffer, a sector range whose end comes before its start, a
// copy length CopyLength never yields (2048), a destination 0x1080 that is off a 256-byte
// boundary, and a zero copy length.
TEST_F(OnEmulatedChip, RefusedArgumentsAreSentNowhere) {
    Ready();
    uint8_t buffer[16] = {};
    const std::function<aErr()> refused[] = {
        [&] { return host.Write(WRITE_ADDRESS, 6, buffer); },
        [&] { return host.Write(WRITE_ADDRESS, 0, buffer); },
        [&] { return host.Write(WRITE_ADDRESS, 8, nullptr); },
        [&] { return host.Read(0, 6, buffer); },
        [&] { return host.Read(0, 8, nullptr); },
        [&] { return host.Prepare(3, 2); },
        [&] { return host.Erase(29, 0); },
        [&] { return host.CopyToFlash(0x1000, WRITE_ADDRESS, 2048); },
        [&] { return host.CopyToFlash(0x1080, WRITE_ADDRESS, 4096); },
        [&] { return host.CopyToFlash(0x1000, WRITE_ADDRESS, 0); },
    };
    for (size_t i = 0; i < std::size(refused); i++) EXPECT_EQ(refused[i](), aErrParam) << i;
    // None of the refused calls reaches the wire.
    EXPECT_EQ(peer.sent(), "");
}

/* The chip's rules, each seen through the host as aErrParam with the code's text logged. */
TEST_F(OnEmulatedChip, TheChipsRulesComeBackAsReturnCodes) {
    // Only Sync, not Ready, because the first case needs the chip still locked.
    ASSERT_EQ(host.Sync(), aErrNone);
    uint8_t buffer[256] = {};
    // The cases run in order on one chip and build on each other. The unlock, the preparation of
    // sector 2 and the copy that uses it up all change what later cases get. A null text marks a
    // step that must succeed.
    struct Case {
        const char* what;
        std::function<aErr()> op;
        const char* text;
    } cases[] = {
        {"erase while locked", [&] { return host.Erase(0, 0); }, "CMD_LOCKED"},
        {"unlock", [&] { return host.Unlock(); }, nullptr},
        {"erase unprepared", [&] { return host.Erase(0, 0); }, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
        {"prepare past the flash", [&] { return host.Prepare(29, 30); }, "INVALID_SECTOR"},
        {"write into flash", [&] { return host.Write(0x1000, 8, buffer); }, "ADDR_NOT_MAPPED"},
        {"write misaligned", [&] { return host.Write(WRITE_ADDRESS + 2, 8, buffer); }, "ADDR_ERROR"},
        {"copy unprepared", [&] { return host.CopyToFlash(0x2000, WRITE_ADDRESS, 256); },
         "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
        {"prepare 2", [&] { return host.Prepare(2, 2); }, nullptr},
        {"copy from a misaligned source", [&] { return host.CopyToFlash(0x2000, WRITE_ADDRESS + 2, 256); },
         "SRC_ADDR_ERROR"},
        {"copy past the flash", [&] { return host.CopyToFlash(0x7FF00, WRITE_ADDRESS, 4096); },
         "DST_ADDR_NOT_MAPPED"},
        {"copy from flash", [&] { return host.CopyToFlash(0x2000, 0x3000, 256); }, "SRC_ADDR_NOT_MAPPED"},
        {"copy prepared", [&] { return host.CopyToFlash(0x2000, WRITE_ADDRESS, 256); }, nullptr},
        {"the copy used the preparation", [&] { return host.CopyToFlash(0x2100, WRITE_ADDRESS, 256); },
         "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
        {"read past the flash", [&] { return host.Read(0x7FFFC, 8, buffer); }, "ADDR_NOT_MAPPED"},
        {"baud rate", [&] { return host.SetBaudRate(12345); }, "INVALID_BAUD_RATE"},
    };
    // A fresh capture per case, so the "[text]" being searched for comes from that case's own
    // error log.
    for (const Case& c : cases) {
        LogCapture log(DEBUG_NXPSerial);
        const aErr err = c.op();
        if (!c.text) {
            EXPECT_EQ(err, aErrNone) << c.what;
            continue;
        }
        EXPECT_EQ(err, aErrParam) << c.what;
        EXPECT_NE(log.text().find(std::string("[") + c.text + "]"), std::string::npos)
            << c.what << ": " << log.text();
    }
}

// Feeds the ROM directly, bypassing the host, and captures its raw output. A line of spaces is
// echoed and then answered with code 1.
TEST_F(OnEmulatedChip, ALineOfBlanksIsAnInvalidCommand) {
    ASSERT_EQ(host.Sync(), aErrNone);
    std::string answered;
    // Replaces the fixture's sink, so the reply goes into answered and not to the host.
    rom.setSink([&](const uint8_t* bytes, size_t count) { answered.append(bytes, bytes + count); });
    const std::string blanks = "  \r\n";
    rom.receive(reinterpret_cast<const uint8_t*>(blanks.data()), blanks.size());
    EXPECT_EQ(answered, blanks + "1\r\n");  // echoed, then INVALID_COMMAND
}

// Copying into flash that was not erased ANDs the new bytes into the old ones. Only erasing the
// prepared sector brings back 0xFF.
TEST_F(OnEmulatedChip, FlashOnlyLosesBitsUntilErased) {
    Ready();
    const std::vector<uint8_t> ones(256, 0xF0), other(256, 0x3C);
    // Each copy needs its own Prepare, because a copy uses up the preparation.
    for (const auto* data : {&ones, &other}) {
        ASSERT_EQ(host.Write(WRITE_ADDRESS, 256, data->data()), aErrNone);
        ASSERT_EQ(host.Prepare(1, 1), aErrNone);
        ASSERT_EQ(host.CopyToFlash(0x1000, WRITE_ADDRESS, 256), aErrNone);
    }
    std::vector<uint8_t> flash = rom.flash();
    // 0xF0 AND 0x3C = 0x30.
    EXPECT_EQ(flash[0x1000], 0x30);  // F0 programmed over 3C: the AND of both
    ASSERT_EQ(host.Prepare(1, 1), aErrNone);
    ASSERT_EQ(host.Erase(1, 1), aErrNone);
    EXPECT_EQ(rom.flash()[0x1000], 0xFF);
    // 0x0FFF lies in sector 0, which was never written, so it still reads 0xFF.
    EXPECT_EQ(rom.flash()[0x0FFF], 0xFF);
}

// The image is placed at 0x10000 straight into the ROM's flash, then read back through the host.
// One corrupted chip line makes the host ask for that line again once.
TEST_F(OnEmulatedChip, ReadsBackWithChecksumsAndAsksAgainForCorruptedLines) {
    Ready();
    const std::vector<uint8_t> image = Pattern(4096, 5);
    rom.loadFlash(image, 0x10000);
    std::vector<uint8_t> back(4096);
    rom.corruptChipLines(3, 1);
    ASSERT_EQ(host.Read(0x10000, 4096, back.data()), aErrNone);
    EXPECT_EQ(back, image);
    EXPECT_EQ(rom.counters().resendsTaken, 1u);

    ASSERT_EQ(host.SetEcho(false), aErrNone);
    // With every chip line corrupted, the read can never check out and ends with aErrTimeout after
    // its retries.
    rom.corruptChipLines(1, 1000);
    LogCapture log(DEBUG_NXPSerial);
    EXPECT_EQ(host.Read(0x10000, 100, back.data()), aErrTimeout);
    EXPECT_NE(log.text().find("Read() exceeded retries\n"), std::string::npos);
}

// The word 0x12345678, stored little-endian at the protection address and taken up by the power
// cycle, sets protection level 1.
TEST_F(OnEmulatedChip, CodeReadProtectionRefusesReadsAndTheJump) {
    std::vector<uint8_t> crp1 = {0x78, 0x56, 0x34, 0x12};
    rom.loadFlash(crp1, lpcrom::kCrpAddress);
    rom.powerCycle();
    ASSERT_EQ(rom.crpLevel(), 1u);
    Ready();
    LogCapture log(DEBUG_NXPSerial);
    uint8_t buffer[8];
    // Under protection, reads are refused and the logged code text says why.
    EXPECT_EQ(host.Read(0, 8, buffer), aErrParam);
    EXPECT_NE(log.text().find("Error response ==>[CODE_READ_PROTECTION_ENABLED]"), std::string::npos);
    // Sector 0 can only go with all the others.
    ASSERT_EQ(host.Prepare(0, 29), aErrNone);
    // An erase of part of the flash that includes sector 0 is refused; the full range 0 to 29 is
    // accepted.
    EXPECT_EQ(host.Erase(0, 3), aErrParam);
    EXPECT_EQ(host.Erase(0, 29), aErrNone);
}

/* Programs a 10000-byte image at 0x10000 the way recovery does: pieces of
 * 4096 staged in RAM, padded to the copy length, copied sector by sector. */
TEST_F(OnEmulatedChip, ProgramsAnImageThatReadsBackAndStartsIt) {
    ASSERT_EQ(host.Sync(), aErrNone);
    ASSERT_EQ(host.GetDeviceID(), aErrNone);
    ASSERT_EQ(host.Unlock(), aErrNone);
    // The whole flash is erased first, so copies land on 0xFF and the AND rule leaves the data
    // exact.
    ASSERT_EQ(host.Prepare(0, 29), aErrNone);
    ASSERT_EQ(host.Erase(0, 29), aErrNone);
    host.SetEcho(false);
    const std::vector<uint8_t> image = Pattern(10000, 11);
    const uint32_t base = 0x10000;
    std::vector<uint32_t> copies;
    // The 10000 bytes go as pieces of 4096, 4096 and 1808. CopyLength(1808) is 4096, so the last
    // piece is padded with 0xFF to 4096 before staging.
    for (uint32_t offset = 0; offset < image.size(); offset += 4096) {
        const uint32_t length = std::min<uint32_t>(4096, static_cast<uint32_t>(image.size()) - offset);
        const uint32_t copy = NXPSerialClass::CopyLength(length);
        std::vector<uint8_t> piece(image.begin() + offset, image.begin() + offset + length);
        piece.resize(copy, 0xFF);
        ASSERT_EQ(host.Write(WRITE_ADDRESS, copy, piece.data()), aErrNone);
        const uint32_t address = base + offset;
        // The sector range spans the copy's first and last byte. 0x10000 to 0x12FFF all lie in
        // sector 16, which is prepared again for each copy.
        ASSERT_EQ(host.Prepare(NXPSerialClass::SectorFromAddress(address),
                               NXPSerialClass::SectorFromAddress(address + copy - 1)),
                  aErrNone);
        ASSERT_EQ(host.CopyToFlash(address, WRITE_ADDRESS, copy), aErrNone);
        copies.push_back(copy);
    }
    EXPECT_EQ(copies, (std::vector<uint32_t>{4096, 4096, 4096}));
    const std::vector<uint8_t> flash = rom.flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + base));
    // The byte just after the image is padding or erased flash, either way 0xFF.
    EXPECT_EQ(flash[base + image.size()], 0xFF);
    std::vector<uint8_t> back(image.size());
    ASSERT_EQ(host.Read(base, static_cast<uint32_t>(back.size()), back.data()), aErrNone);
    EXPECT_EQ(back, image);
    // Echo is turned back on before the jump. The chip records "G 0 T" as its last command and
    // then counts as running.
    ASSERT_EQ(host.SetEcho(true), aErrNone);
    ASSERT_EQ(host.ExecuteFrom(0), aErrNone);
    EXPECT_TRUE(rom.running());
    EXPECT_EQ(rom.commandLines().back(), "G 0 T");
}

/* A chip that answers from a script: each line from the host gets its echo
 * and the scripted answer. */
class OnScriptedChip : public ::testing::Test {
protected:
    // Unlike OnEmulatedChip there is no ROM: each line the host finishes gets its reply from Take.
    void SetUp() override { ASSERT_EQ(host.Attach(peer.createStream(), 115200), aErrNone); }
    // Collects host bytes until a line feed, then replies with the line itself if echo is on,
    // followed by answer's text. Bytes with no final '\n', such as the sync "?", get no reply at
    // all.
    void Take(const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; i++) {
            line += static_cast<char>(bytes[i]);
            if (bytes[i] != '\n') continue;
            // An unset answer gives an empty reply.
            std::string out = (echo ? line : "") + (answer ? answer(line) : "");
            peer.fromChip(reinterpret_cast<const uint8_t*>(out.data()), out.size());
            line.clear();
        }
    }

    bool echo = true;
    std::string line;
    std::function<std::string(const std::string&)> answer;
    serialline::LoopbackPeer peer{[this](const uint8_t* bytes, size_t count) { Take(bytes, count); }};
    NXPSerialClass host;
};

// With echo on, the host must skip its echoed command before reading the code. Only "0" is
// success; other codes, codes past the known range and non-numbers all give aErrParam.
TEST_F(OnScriptedChip, OnlyACodeOfZeroIsSuccessAlsoWithEchoOn) {
    struct Case {
        std::string reply;
        aErr err;
    } cases[] = {{"0\r\n", aErrNone},
                 {"10\r\n", aErrParam},
                 {"20\r\n", aErrParam},
                 {"1\r\n", aErrParam},
                 {"x\r\n", aErrParam}};
    for (const Case& c : cases) {
        answer = [&](const std::string&) { return c.reply; };
        EXPECT_EQ(host.Prepare(0, 1), c.err) << c.reply;
    }
}

TEST_F(OnScriptedChip, AnswersThatAreNotUnderstoodFail) {
    // The line starting with 'N' gets words that include "0x10" and "abc", so GetDeviceID fails
    // with aErrParse. For the write, the command gets "0" and the data lines get nothing. The
    // checksum line, digits longer than 4 characters with CR LF, is answered "DONE" instead of
    // "OK", so the write ends with aErrIO.
    answer = [](const std::string& l) -> std::string {
        if (l[0] == 'N') return "0\r\n123\r\n0x10\r\nabc\r\n4\r\n";
        if (l[0] == 'W') return "0\r\n";
        if (isdigit(l[0]) && l.size() > 4) return "DONE\r\n";
        return "";
    };
    EXPECT_EQ(host.GetDeviceID(), aErrParse);
    const std::vector<uint8_t> data = Pattern(8);
    EXPECT_EQ(host.Write(WRITE_ADDRESS, 8, data.data()), aErrIO);
}

TEST_F(OnScriptedChip, ASyncWhoseCrystalIsNotConfirmedFails) {
    // Echo is off, so the scripted answers carry their own echo where one is wanted.
    echo = false;
    for (const char* last : {"OK\r\n", "ERR\r\n"}) {
        answer = [&](const std::string& l) -> std::string {
            if (l == "Synchronized\r\n") return l + "OK\r\n";
            return l + last;
        };
        // "Synchronized\r\n" is placed in the host's input ahead of time, because the "?" has no
        // line feed and Take never answers it. The host's "Synchronized" line then gets its echo
        // and "OK", and the crystal line gets its echo and either OK or ERR.
        peer.fromChip(reinterpret_cast<const uint8_t*>("Synchronized\r\n"), 14);
        // Only an OK after the crystal line makes Sync succeed; ERR gives aErrParam.
        EXPECT_EQ(host.Sync(), std::string(last) == "OK\r\n" ? aErrNone : aErrParam) << last;
    }
}

// Only the W command is answered, and the chip stays silent after the data lines. The write ends
// with aErrNotReady, and the Unlock that follows, also unanswered, fails the same way.
TEST_F(OnScriptedChip, AChipThatFallsSilentEndsTheWaitForItsAnswer) {
    echo = false;
    answer = [](const std::string& l) -> std::string { return l[0] == 'W' ? "0\r\n" : ""; };
    const std::vector<uint8_t> data = Pattern(900);
    EXPECT_EQ(host.Write(WRITE_ADDRESS, 900, data.data()), aErrNotReady);
    EXPECT_EQ(host.Unlock(), aErrNotReady);
}

// When every write to the port fails, both Unlock and Sync return aErrIO.
TEST_F(OnScriptedChip, AWriteErrorOfThePortIsReturned) {
    peer.breakWrites(true);
    EXPECT_EQ(host.Unlock(), aErrIO);
    EXPECT_EQ(host.Sync(), aErrIO);
}

/* Over a pseudo-terminal paced at the line's rate, through the real serial stream. */
class OnSerialPort : public ::testing::Test {
protected:
    // The port must start, which gives a pseudo-terminal whose path the host connects to.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(port.start(error)) << error;
    }
    LpcIspRom rom;
    // port is built after rom, which it takes by reference, and destroyed before it.
    lpcrom::LpcIspPort port{rom};
};

// Runs the full flow on a real serial stream: sync at 115200, erase sector 16, program it from RAM
// with echo on, then read it back with echo off.
TEST_F(OnSerialPort, ProgramsAndReadsBackAtTheLinesPace) {
    NXPSerialClass host;
    ASSERT_EQ(host.Connect(port.path().c_str(), 115200), aErrNone);
    EXPECT_EQ(host.PortName(), port.path());
    ASSERT_EQ(host.Sync(), aErrNone);
    EXPECT_EQ(rom.baudRate(), 115200u);
    ASSERT_EQ(host.GetDeviceID(), aErrNone);
    EXPECT_EQ(host.DeviceID()[3], rom.identity().serial[3]);
    ASSERT_EQ(host.Unlock(), aErrNone);
    // 0x10000 starts sector 16, which holds all 4096 bytes.
    ASSERT_EQ(host.Prepare(16, 16), aErrNone);
    ASSERT_EQ(host.Erase(16, 16), aErrNone);
    const std::vector<uint8_t> data = Pattern(4096, 21);
    ASSERT_EQ(host.Write(WRITE_ADDRESS, 4096, data.data()), aErrNone);  // with echo
    ASSERT_EQ(host.Prepare(16, 16), aErrNone);
    ASSERT_EQ(host.CopyToFlash(0x10000, WRITE_ADDRESS, 4096), aErrNone);
    ASSERT_EQ(host.SetEcho(false), aErrNone);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(host.Read(0x10000, 4096, back.data()), aErrNone);
    EXPECT_EQ(back, data);
    // The chip stays synchronised for a second connection, as recovery relies on.
    ASSERT_EQ(host.Connect(port.path().c_str(), 115200), aErrNone);
    uint32_t part = 0;
    EXPECT_EQ(host.GetPartNumber(part), aErrNone);
}

// After SetBaudRate(57600) the chip listens at the new rate while the host's line stays at 115200,
// so the next command arrives garbled. Only reconnecting at 57600 restores the exchange.
TEST_F(OnSerialPort, ANewBaudRateNeedsTheHostToFollow) {
    NXPSerialClass host;
    ASSERT_EQ(host.Connect(port.path().c_str(), 115200), aErrNone);
    ASSERT_EQ(host.Sync(), aErrNone);
    ASSERT_EQ(host.SetBaudRate(57600), aErrNone);
    uint32_t part = 0;
    EXPECT_NE(host.GetPartNumber(part), aErrNone);  // still at 115200: noise to the chip
    EXPECT_GT(rom.counters().garbled, 0u);
    ASSERT_EQ(host.Connect(port.path().c_str(), 57600), aErrNone);
    EXPECT_EQ(host.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, rom.identity().partId);
}

}  // namespace
