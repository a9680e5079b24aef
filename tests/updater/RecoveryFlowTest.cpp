/*
 * Updater::Get_Fingerprint and Updater::Recover_Firmware against the
 * boot-ROM emulators in the test process: the LPC17xx ISP boot ROM on a
 * pseudo-terminal, the i.MX RT1050 boot ROM on USB HID (umockdev, the real
 * hidapi and libusb) or on a pseudo-terminal, with the update mirror on
 * 127.0.0.1 naming the device and build of each fingerprint. The flash the
 * chip ends with is compared with the file recovery used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/MirrorProcess.h"
#include "tests/support/Process.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/Wait.h"
#include "tests/updater/UpdateTestSupport.h"
#include "tools/birdtool/BirdWriter.h"
#include "tools/emulator/EmulatedUsb.h"
#include "tools/imx-sdp-rom/ImxBoard.h"
#include "tools/lpc-isp-rom/LpcIspPort.h"
#include "updater/Recovery.h"
#include "updater/Updater.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;
using Words = std::array<uint32_t, 4>;

using updatetest::kSerial;
// Pieces are staged at this RAM address before each copy into flash, so the expected W and C lines
// in the tests use its decimal form.
constexpr uint32_t kRam = 0x10001000;  // where ISP pieces are staged
// The emulated LPC ROM answers with these words, builds are scrambled with them, and the mirror's
// recovery map is keyed by their hex text.
const Words kChip = {0x0A1B2C3D, 0x4E5F6071, 0x8293A4B5, 0xC6D7E8F9};

// Matches a whole line exactly, not a substring of one.
bool Contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Keeps only the lines that begin with "error: "; rfind at position 0 is a prefix test.
Lines Errors(const Lines& lines) {
    Lines errors;
    for (const std::string& line : lines)
        if (line.rfind("error: ", 0) == 0) errors.push_back(line);
    return errors;
}

// Eight uppercase hex digits, zero-padded: 0x0A1B2C3D gives "0A1B2C3D". Twelve bytes hold the
// eight digits and the terminating NUL.
std::string Hex8(uint32_t word) {
    char text[12];
    snprintf(text, sizeof(text), "%08X", word);
    return text;
}

/* A mirror whose mirror.json names the device and build of one fingerprint. */
void WriteRecoveryMap(const std::string& root, const Words& fingerprint, uint32_t serial, uint32_t build) {
    // The key joins the four words with single spaces in the order given, so kChip gives "0A1B2C3D
    // 4E5F6071 8293A4B5 C6D7E8F9".
    const std::string key = Hex8(fingerprint[0]) + " " + Hex8(fingerprint[1]) + " " + Hex8(fingerprint[2]) +
                            " " + Hex8(fingerprint[3]);
    // The file is overwritten each time, so the mirror knows exactly one fingerprint: the last one
    // written.
    qctest::WriteFile(root + "/mirror.json", "{\"recovery\": {\"" + key + "\": {\"serial\": \"" +
                                                 Hex8(serial) + "\", \"build\": " + std::to_string(build) +
                                                 "}}}");
}

// Every test's Updater shares one store directory and one RecordingDisplay, so results are read
// back from the store files and from display.lines.
class Recovery : public ::testing::Test {
protected:
    // Replacing the mirror or the updater destroys the previous one, so a test may call this again
    // after rewriting the mirror files. The ASSERT only leaves this helper, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void StartMirror() {
        mirror = std::make_unique<qctest::MirrorProcess>(std::vector<std::string>{"--root", dir / "mirror"});
        ASSERT_GT(mirror->port(), 0);
        updater = std::make_unique<Updater>("127.0.0.1:" + std::to_string(mirror->port()), store, display);
        updater->Set_UEIBytes_Load(true);
    }
    /* Nothing listens on the server's port. */
    void NoServer() {
        // Any step that needs the server fails, so tests built on this prove that nothing is
        // fetched.
        updater =
            std::make_unique<Updater>("127.0.0.1:" + std::to_string(qctest::UnusedPort()), store, display);
    }

    // Members are initialised in declaration order, so dir must come before store, whose
    // initialiser uses it.
    qctest::TempDir dir;
    std::string store = dir / "updater";
    qctest::RecordingDisplay display;
    std::unique_ptr<qctest::MirrorProcess> mirror;
    // Declared last, the updater is destroyed before the display, store and directory that it was
    // built with.
    std::unique_ptr<Updater> updater;
};

// ---------------------------------------------------------------- LPC17xx

/* Blocks of every shape: three pieces (4096, 4096, 1808), one short piece
 * padded to 1024, pieces whose copies cross from a 4 KB into a 32 KB
 * sector, and the closing block that is never written. */
BirdWriter LpcBuild(const Words& key = kChip) {
    // The 10000 bytes at 0 make three 4 KB copies, and the third carries the 1808-byte tail. The
    // 1001 bytes at 0x4000 are one 1024-byte copy. The 6000 bytes at 0xF800 make two copies. 10000
    // + 1001 + 6000 = 17001 is the total the updater reports, and the 4-byte block at 0x7FFF8 is
    // neither counted nor written.
    BirdWriter w;
    w.AddInfo(1300, "2.16.0", kSerial, "QC-Pwr");
    w.AddFirmware(0x0000, BirdWriter_NoiseImage(10000, 1));
    w.AddFirmware(0x4000, BirdWriter_NoiseImage(1001, 2));
    w.AddFirmware(0xF800, BirdWriter_NoiseImage(6000, 3));
    w.AddFirmware(0x7FFF8, {0, 0, 0, 0});
    // Scrambled with the chip's own words, so only descrambling with kChip gives back the images;
    // the flash comparisons pass kChip for the same reason.
    w.ScrambleFirmware(key.data());
    return w;
}

class LpcRecovery : public Recovery {
protected:
    void SetUp() override { Start(false); }
    void TearDown() override { port->stop(); }
    /* Paced: at the rate the host sets, which the chip must have synchronised at. */
    void Start(bool paced) {
        // The port is built over *rom, so it is released before rom is replaced. Each Start
        // therefore gives a fresh chip with erased flash, zeroed counters and no synchronisation.
        port.reset();  // it serves the old chip
        serialline::LineOptions line;
        line.paced = paced;
        rom = std::make_unique<lpcrom::LpcIspRom>(lpcrom::LpcIdentity{kChip});
        port = std::make_unique<lpcrom::LpcIspPort>(*rom, line);
        std::string error;
        ASSERT_TRUE(port->start(error)) << error;
    }
    void ServeBuild(const BirdWriter& build) {
        WriteRecoveryMap(dir / "mirror", kChip, kSerial, 1300);
        ASSERT_TRUE(updatetest::Write(build, dir / "mirror/40F5849A/1300.bird"));
        StartMirror();
    }
    // An empty file name makes the updater look the chip up on the mirror; a named file is used as
    // it is.
    bool Recover(uint32_t baud = 115200, const std::string& file = "") {
        return updater->Recover_Firmware(port->path(), 0, baud, 0, file, false);
    }
    /* The ISP commands that programmed the flash: RAM writes, prepares and copies after the erase. */
    Lines Programming() {
        // If no erase command appears, find_if returns end and the result is empty. Otherwise
        // every W, P or C line from the erase onward is kept, and all others are dropped.
        Lines lines, all = rom->commandLines();
        auto erase = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l[0] == 'E'; });
        for (auto it = erase; it != all.end(); ++it)
            if (std::string("WPC").find((*it)[0]) != std::string::npos) lines.push_back(*it);
        return lines;
    }

    std::unique_ptr<lpcrom::LpcIspRom> rom;
    std::unique_ptr<lpcrom::LpcIspPort> port;
};

// The fingerprint needs no server at all. Reading it twice with only one sync shows that the
// second read found the chip already synchronised.
TEST_F(LpcRecovery, TheFingerprintIsTheChipsSerialNumberAlsoWhenTheChipIsSynchronisedAlready) {
    NoServer();
    for (int run = 0; run < 2; run++) {
        Fingerprint fingerprint;
        ASSERT_TRUE(
            updater->Get_Fingerprint(fingerprint, port->path(), kPlaceholderSerial, "", 115200, true));
        EXPECT_EQ(
            Words({fingerprint.words[0], fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]}),
            kChip);
    }
    EXPECT_EQ(rom->counters().syncs, 1u);
    EXPECT_TRUE(display.lines.empty()) << ::testing::PrintToString(display.lines);
}

TEST_F(LpcRecovery, TheServersBuildForTheChipIsDescrambledAndWrittenPieceByPiece) {
    ASSERT_NO_FATAL_FAILURE(ServeBuild(LpcBuild()));
    ASSERT_TRUE(Recover()) << ::testing::PrintToString(display.lines);

    // The build downloaded from the mirror is kept in the store under its serial directory and
    // build number.
    const std::string stored = store + "/40F5849A/1300.bird";
    EXPECT_EQ(lpcrom::CompareFlashWithBird(rom->flash(), stored, kChip), "");
    const Bytes flash = rom->flash();
    // The piece covers 0x4000 to 0x4400, so the 1024 - 1001 = 23 bytes after the data stay 0xFF.
    EXPECT_EQ(Bytes(flash.begin() + 0x4000 + 1001, flash.begin() + 0x4400), Bytes(1024 - 1001, 0xFF))
        << "a short piece is padded with erased bytes";
    const std::string ram = std::to_string(kRam);
    // The sectors are 4 KB up to 0x10000 and 32 KB after it. The copy at 63488 (0xF800) lies in
    // sector 15 and ends at 67584, past 65536, so it prepares sectors 15 to 16. The copy at 67584
    // lies wholly in sector 16.
    EXPECT_EQ(Programming(), Lines({"W " + ram + " 4096", "P 0 0", "C 0 " + ram + " 4096",        //
                                    "W " + ram + " 4096", "P 1 1", "C 4096 " + ram + " 4096",     //
                                    "W " + ram + " 4096", "P 2 2", "C 8192 " + ram + " 4096",     //
                                    "W " + ram + " 1024", "P 4 4", "C 16384 " + ram + " 1024",    //
                                    "W " + ram + " 4096", "P 15 16", "C 63488 " + ram + " 4096",  //
                                    "W " + ram + " 4096", "P 16 16", "C 67584 " + ram + " 4096"}));
    // After programming, the ROM is told to run the image from address 0.
    EXPECT_TRUE(rom->running());
    EXPECT_EQ(rom->runAddress(), 0u);
    EXPECT_EQ(Errors(display.lines), Lines());
    for (const char* line :
         {"Recovering firmware with build: 1300", "Transferring firmware block 1 of 3, 10000 bytes",
          "Transferring firmware block 3 of 3, 6000 bytes", "Transferred 3 blocks, 17001 total bytes",
          "Rebooting Device"})
        EXPECT_TRUE(Contains(display.lines, line)) << line << ::testing::PrintToString(display.lines);
    EXPECT_EQ(display.lines.back().rfind("Update time: ", 0), 0u);
}

// With pacing on, the emulated line runs at the rate the host set. The chip's baud rate of 57600
// and zero garbled lines show that the rate asked for is used throughout.
TEST_F(LpcRecovery, TheRateAskedForIsTheOneTheChipSynchronisesAtAndIsProgrammedAt) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    BirdWriter build;
    build.AddInfo(1300, "2.16.0", kSerial, "QC-Pwr");
    build.AddFirmware(0x1000, BirdWriter_NoiseImage(600, 5));
    build.ScrambleFirmware(kChip.data());
    ASSERT_NO_FATAL_FAILURE(ServeBuild(build));
    ASSERT_TRUE(Recover(57600)) << ::testing::PrintToString(display.lines);
    EXPECT_EQ(rom->baudRate(), 57600u);
    EXPECT_EQ(rom->counters().garbled, 0u);
    EXPECT_EQ(lpcrom::CompareFlashWithBird(rom->flash(), store + "/40F5849A/1300.bird", kChip), "");
}

// Each case starts from a fresh LpcBuild and reads a local file without any server. The erase
// counter and the untouched flash show that every refusal happens before the chip is changed.
TEST_F(LpcRecovery, ImagesTheChipCannotTakeAreRefusedBeforeAnythingIsErased) {
    NoServer();
    struct Case {
        const char* name;
        std::function<void(BirdWriter&)> shape;
        std::string error;
    } cases[] = {
        {"serial offsets", [](BirdWriter& w) { w.AddSerialOffsets(0x200, 0); },
         "Updater does not support offline recovery"},
        {"off a boundary", [](BirdWriter& w) { w.blocks[1].data[3] = 0x80; },
         "Firmware block 1 at 0x00000080 does not begin on a 256-byte boundary"},
        {"past the flash",
         [](BirdWriter& w) {
             // 0x7F000 + 10000 = 0x81710, which runs past the end of the chip's flash.
             w.blocks[1].data[1] = 0x07, w.blocks[1].data[2] = 0xF0;  // 0x7F000 + 10000 bytes
         },
         "Firmware block 1 at 0x0007F000 does not fit in the chip's flash"},
        {"only the closing block",
         [](BirdWriter& w) { w.blocks.erase(w.blocks.begin() + 1, w.blocks.begin() + 4); },
         "No firmware to recover in " + (dir / "case.bird")},
        {"no firmware", [](BirdWriter& w) { w.blocks.resize(1); }, "Failed to load bird file"},
    };
    for (const Case& c : cases) {
        BirdWriter build = LpcBuild();
        c.shape(build);
        ASSERT_TRUE(updatetest::Write(build, dir / "case.bird"));
        // Cleared for each case so that the error check looks at this case's lines only.
        display.lines.clear();
        EXPECT_FALSE(Recover(115200, dir / "case.bird")) << c.name;
        EXPECT_TRUE(Contains(display.lines, "error: " + c.error))
            << c.name << ::testing::PrintToString(display.lines);
        EXPECT_EQ(rom->counters().erases, 0u) << c.name;
    }
    EXPECT_EQ(rom->flash(), Bytes(lpcrom::kFlashSize, 0xFF));
}

// The second A command fails. The blocks were already written by then, so Recover still succeeds,
// but the chip is not restarted and no reboot line is shown.
TEST_F(LpcRecovery, AChipThatDoesNotTakeEchoBackIsProgrammedButNotRestarted) {
    ASSERT_NO_FATAL_FAILURE(ServeBuild(LpcBuild()));
    rom->failCommand('A', 2, lpcrom::PARAM_ERROR);  // "A 0" before the blocks, then "A 1"
    EXPECT_TRUE(Recover()) << "the flash holds the firmware";
    EXPECT_EQ(lpcrom::CompareFlashWithBird(rom->flash(), store + "/40F5849A/1300.bird", kChip), "");
    EXPECT_FALSE(rom->running());
    EXPECT_EQ(Errors(display.lines),
              Lines({"error: Recovery Error transfering data to device ==> [2, aErrParam]"}));
    EXPECT_FALSE(Contains(display.lines, "Rebooting Device"));
}

TEST_F(LpcRecovery, FailuresOnTheWayAreShown) {
    ASSERT_NO_FATAL_FAILURE(ServeBuild(LpcBuild()));
    rom->corruptHostLines(1, 1000);  // every data line arrives damaged: RESEND until the host gives up
    EXPECT_FALSE(Recover());
    EXPECT_TRUE(Contains(display.lines, "error: Failed to transfer firmware"))
        << ::testing::PrintToString(display.lines);
    EXPECT_FALSE(rom->running());

    // Rewriting the map and restarting the mirror makes the lookup for kChip fail. Start(false)
    // gives a fresh chip, so the failure comes from the lookup and not from the damaged line.
    WriteRecoveryMap(dir / "mirror", {1, 2, 3, 4}, kSerial, 1300);  // the mirror knows another chip only
    ASSERT_NO_FATAL_FAILURE(StartMirror());
    ASSERT_NO_FATAL_FAILURE(Start(false));
    EXPECT_FALSE(Recover());
    EXPECT_EQ(display.lines.back(), "error: Failed to retrieve recovery information from Tarnwell server");
}

// ---------------------------------------------------------------- i.MX RT1050

constexpr uint32_t kLoaderAt = 0x20000000;
constexpr uint32_t kImageAt = 0x60002000;
const Words kUid = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};  // option 39, sub-indexes 0 to 3
// The fingerprint holds the UID words in reverse, sub-index 3 first: DDEEFF00 99AABBCC 55667788
// 11223344.
const Words kImxFingerprint = {kUid[3], kUid[2], kUid[1], kUid[0]};

/* An image with the recovery loader (the ROM jumps to its vector table). */
BirdWriter ImxLoaderImage(uint32_t serial) {
    BirdWriter w;
    w.AddInfo(100, "1.0.0", serial, "QC-Pwr");
    w.AddLoader(kLoaderAt, imxrom::ImxSdpRom::LoaderImage(3000));
    return w;
}

/* The device's own build, prepared by the server for it: no serial-number locations. */
BirdWriter ImxBuild() {
    // This starts from the loader image with the device's serial and adds the firmware at
    // kImageAt.
    BirdWriter w = ImxLoaderImage(kSerial);
    w.AddFirmware(kImageAt, BirdWriter_SyntheticImage(9000, 4));
    w.StampImageIdentity(0x02100000, 1300);
    return w;
}

class ImxRecovery : public Recovery, public ::testing::WithParamInterface<bool> {
protected:
    // options.serial picks the pty transport over HID. The mirror files are written here, but the
    // mirror is not started: each test chooses StartMirror or NoServer.
    void SetUp() override {
        ASSERT_TRUE(usb.ok()) << usb.error();
        imxrom::ImxBoardOptions options;
        options.serial = GetParam();
        options.line.paced = false;
        options.uniqueIdentifier = kUid;
        board = std::make_unique<imxrom::ImxBoard>(usb.testbed(), options);
        std::string error;
        ASSERT_TRUE(board->start(error)) << error;
        WriteRecoveryMap(dir / "mirror", kImxFingerprint, kSerial, 1300);
        // The default recovery image sits under DEADDEAD with the placeholder serial; its loader
        // is what the fingerprint step boots.
        ASSERT_TRUE(updatetest::Write(ImxLoaderImage(kPlaceholderSerial), dir / "mirror/DEADDEAD/100.bird"));
        ASSERT_TRUE(updatetest::Write(ImxBuild(), dir / "mirror/40F5849A/1300.bird"));
    }
    // The board is built over the USB testbed and is released in TearDown, before the fixture's
    // members are destroyed.
    void TearDown() override { board.reset(); }

    emulator::EmulatedUsb usb;
    std::unique_ptr<imxrom::ImxBoard> board;
};

TEST_P(ImxRecovery, TheFingerprintComesFromTheDefaultRecoveryImagesLoader) {
    ASSERT_NO_FATAL_FAILURE(StartMirror());
    Fingerprint fingerprint;
    ASSERT_TRUE(updater->Get_Fingerprint(fingerprint, board->port(), kPlaceholderSerial, "", 115200, true))
        << ::testing::PrintToString(display.lines);
    EXPECT_EQ(Words({fingerprint.words[0], fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]}),
              kImxFingerprint);
    // The settings file names 100.bird as the latest download, which shows that the default image
    // was fetched without writing anything to the display.
    EXPECT_TRUE(display.lines.empty()) << "the download is quiet" << ::testing::PrintToString(display.lines);
    EXPECT_NE(qctest::ReadFile(store + "/DEADDEAD/.settings").find("LATEST_DOWNLOAD=100.bird"),
              std::string::npos);
    const Bytes loader = imxrom::ImxSdpRom::LoaderImage(3000);
    EXPECT_EQ(board->rom().memory(kLoaderAt, loader.size()), loader);
    // 0x20000400 is kLoaderAt + 0x400, the loader's vector table, which is where the ROM jumps.
    EXPECT_EQ(board->rom().jumpAddress(), 0x20000400u);
    // Reset after reading: the loader leaves and the chip is back in its boot ROM.
    EXPECT_TRUE(qctest::WaitFor([&] { return board->returnsToRom() == 1; }));
    Fingerprint again;
    // The ROM is back in its boot state, so this second read goes through the ROM again. The write
    // count then covers both reads.
    ASSERT_TRUE(updater->Get_Fingerprint(again, board->port(), kPlaceholderSerial, "", 115200, false));
    EXPECT_EQ(again.words[0], kImxFingerprint[0]);
    EXPECT_EQ(board->rom().counters().writesCompleted, 2u);
}

TEST_P(ImxRecovery, TheRunningLoaderTakesTheServersBuildForTheChip) {
    ASSERT_NO_FATAL_FAILURE(StartMirror());
    ASSERT_TRUE(updater->Recover_Firmware(board->port(), 0, 115200, 0, "", false))
        << ::testing::PrintToString(display.lines);
    ASSERT_NE(board->loader(), nullptr);
    EXPECT_EQ(imxrom::CompareLoaderFlashWithBird(board->loader()->upgrade(), store + "/40F5849A/1300.bird"),
              "");
    EXPECT_EQ(board->loader()->upgrade().counters().of(emulator::UpgradeStep::Reboot), 1u);
    // Zero resets show that the one loader served every step until its Reboot step.
    EXPECT_EQ(board->loader()->snapshot().resets, 0u) << "the loader keeps running between the steps";
    EXPECT_EQ(Errors(display.lines), Lines());
    for (const char* line :
         {"Recovering firmware with build: 1300", "Transferred 1 blocks, 9004 total bytes"})
        EXPECT_TRUE(Contains(display.lines, line)) << line << ::testing::PrintToString(display.lines);
    EXPECT_EQ(display.lines.back().rfind("Update time: ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ImxRecovery, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Serial" : "Hid"; });

// Instantiated only with false, so these tests run on HID alone.
class ImxHidRecovery : public ImxRecovery {};

TEST_P(ImxHidRecovery, AFileOfTheDevicesOwnCarriesTheLoaderAndTheFirmware) {
    NoServer();
    ASSERT_TRUE(updatetest::Write(ImxBuild(), dir / "own.bird"));
    // A named file and an explicit serial number let recovery go ahead without the server: the
    // file supplies both the loader and the firmware.
    ASSERT_TRUE(updater->Recover_Firmware(RECOVERY_USB_PORT, 0, 115200, kSerial, dir / "own.bird", false))
        << ::testing::PrintToString(display.lines);
    EXPECT_EQ(imxrom::CompareLoaderFlashWithBird(board->loader()->upgrade(), dir / "own.bird"), "");
    EXPECT_EQ(Errors(display.lines), Lines());
}

TEST_P(ImxHidRecovery, AFileWithoutASerialNumberIsRefusedAndASilentRomFailsTheFingerprint) {
    NoServer();
    ASSERT_TRUE(updatetest::Write(ImxBuild(), dir / "own.bird"));
    Fingerprint fingerprint;
    // With serial 0, a file of the device's own is refused and a single error line is shown.
    EXPECT_FALSE(updater->Get_Fingerprint(fingerprint, RECOVERY_USB_PORT, 0, dir / "own.bird", 115200, true));
    EXPECT_EQ(display.lines, Lines({"error: Add serial number or remove the bird filename to use a default "
                                    "recovery image."}));

    // A silent ROM never gives the identifier, so recovery stops before any jump.
    board->rom().setSilent(true);
    display.lines.clear();
    EXPECT_FALSE(updater->Recover_Firmware(RECOVERY_USB_PORT, 0, 115200, kSerial, dir / "own.bird", false));
    EXPECT_EQ(display.lines, Lines({"error: Could not get Device Identifier"}));
    EXPECT_FALSE(board->rom().jumped());
}

INSTANTIATE_TEST_SUITE_P(Hid, ImxHidRecovery, ::testing::Values(false));

// display.lines is cleared only before Recover_Firmware, so a size of 1 after the fingerprint call
// means that call added no line of its own. An absent store means that nothing was downloaded.
TEST_F(Recovery, APortThatCannotBeUsedSaysSoOnce) {
    NoServer();
    qctest::WriteFile(dir / "file", "x");
    struct Case {
        std::string port, error;
    } cases[] = {
        {"", "Must specify the serial port used for connecting"},
        {dir / "missing", "Could not open serial port " + (dir / "missing") + ": No such file or directory"},
        {dir / "file", "Could not open serial port " + (dir / "file") + ": not a terminal"},
        {"/dev/null", "Could not open serial port /dev/null: not a terminal"}};
    for (const Case& c : cases) {
        display.lines.clear();
        EXPECT_FALSE(updater->Recover_Firmware(c.port, 0, 115200, 0, "", false)) << c.port;
        EXPECT_EQ(display.lines, Lines({"error: " + c.error})) << c.port;
        Fingerprint fingerprint;
        EXPECT_FALSE(updater->Get_Fingerprint(fingerprint, c.port, 0, "", 115200, true)) << c.port;
        EXPECT_EQ(display.lines.size(), 1u) << "fingerprint steps add nothing" << c.port;
    }
    EXPECT_FALSE(std::filesystem::exists(store)) << "nothing downloaded for a port that cannot be used";
}

}  // namespace
