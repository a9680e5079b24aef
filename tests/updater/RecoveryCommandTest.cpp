/*
 * updater -N and -U -t RECOVER as a user runs them: the program under the
 * boot-ROM emulator programs (the LPC17xx ISP ROM on a pty; the i.MX RT1050
 * ROM on emulated USB HID or a pty, its recovery loader on emulated USB)
 * with the update mirror on 127.0.0.1. The emulators compare the flash they
 * end with against the file (--check-bird) and fail the run when it differs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/MirrorProcess.h"
#include "tests/support/Process.h"
#include "tests/updater/UpdateTestSupport.h"
#include "tools/birdtool/BirdWriter.h"
#include "tools/imx-sdp-rom/ImxSdpRom.h"

namespace {

using qctest::ProcessResult;

const std::string kSerialText = "40F5849A";
using updatetest::kSerial;
/* The words the LPC ROM program answers to "N" unless told otherwise. */
const uint32_t kLpcChip[4] = {0x0A1B2C3D, 0x4E5F6071, 0x8293A4B5, 0xC6D7E8F9};
const std::string kLpcFingerprint = "[ 0A1B2C3D 4E5F6071 8293A4B5 C6D7E8F9 ]";
/* The i.MX loader's option 39, sub-indexes 0 to 3, and the fingerprint they make. */
const std::string kUid = "0x11223344,0x55667788,0x99AABBCC,0xDDEEFF00";
const std::string kImxFingerprint = "[ DDEEFF00 99AABBCC 55667788 11223344 ]";

std::string Program(const std::string& name) { return qctest::BuildProgram(name); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RecoveryCommand : public ::testing::Test {
protected:
    /* The mirror names the device and build 1300 for the fingerprint. */
    void Serve(const std::string& fingerprint, const BirdWriter& build) {
        qctest::WriteFile(dir / "mirror/mirror.json", "{\"recovery\": {\"" + fingerprint +
                                                          "\": {\"serial\": \"" + kSerialText +
                                                          "\", \"build\": 1300}}}");
        ASSERT_TRUE(updatetest::Write(build, dir / "mirror/40F5849A/1300.bird"));
        mirror = std::make_unique<qctest::MirrorProcess>(std::vector<std::string>{"--root", dir / "mirror"});
        ASSERT_GT(mirror->port(), 0);
    }
    /* updater with the store and the mirror of this test, then the words. */
    std::string Updater(const std::string& words) {
        return Program("updater") + " -i " + dir.path() + " -u 127.0.0.1:" + std::to_string(mirror->port()) +
               " " + words;
    }
    /* The emulator program with its options, running the script. */
    ProcessResult Under(std::vector<std::string> emulator, const std::string& script) {
        emulator.insert(emulator.end(), {"--", "bash", "-c", script});
        return qctest::RunProcess(emulator);
    }

    qctest::TempDir dir;
    std::unique_ptr<qctest::MirrorProcess> mirror;
};

TEST_F(RecoveryCommand, TheLpcChipsFingerprintThenItsFirmwareBack) {
    BirdWriter build;
    build.AddInfo(1300, "2.16.0", kSerial, "QC-Pwr");
    build.AddFirmware(0x0000, BirdWriter_NoiseImage(9000, 1));
    build.AddFirmware(0x3000, BirdWriter_NoiseImage(1001, 2));
    build.AddFirmware(0x7FFF8, {0, 0, 0, 0});
    build.ScrambleFirmware(kLpcChip);
    ASSERT_NO_FATAL_FAILURE(Serve("0A1B2C3D 4E5F6071 8293A4B5 C6D7E8F9", build));
    const std::string tty = dir / "ttyLPC";
    // Two runs: the chip stays synchronised from the first.
    ProcessResult r =
        Under({Program("lpc-isp-rom"), "-u", "-l", tty, "-c", dir / "mirror/40F5849A/1300.bird"},
              Updater("-N -s " + tty) + " && " + Updater("-U -t RECOVER -s " + tty));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "\n" + kLpcFingerprint + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Transferred 2 blocks, 10001 total bytes\nRebooting Device\nUpdate time: "))
        << r.out;
    EXPECT_TRUE(Has(r.err, "lpc-isp-rom: flash matches")) << r.err;
}

TEST_F(RecoveryCommand, AnImageForPersonalisingIsNotRecovered) {
    BirdWriter build;
    build.AddInfo(1300, "2.16.0", kSerial, "QC-Pwr");
    build.AddFirmware(0x0000, BirdWriter_NoiseImage(3000, 1));
    build.AddSerialOffsets(0x200, 0);
    ASSERT_NO_FATAL_FAILURE(Serve("0A1B2C3D 4E5F6071 8293A4B5 C6D7E8F9", build));
    const std::string tty = dir / "ttyLPC";
    ProcessResult r = Under({Program("lpc-isp-rom"), "-u", "-l", tty, "-o", dir / "flash"},
                            Updater("-U -t RECOVER -s " + tty));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "Updater does not support offline recovery\n")) << r.err;
    EXPECT_EQ(qctest::ReadFile(dir / "flash"), std::string(512 * 1024, '\xFF'))
        << "nothing erased or written";
}

/* The i.MX board: its recovery loader comes from the default recovery image
 * (DEADDEAD), the firmware from the device's build. */
class ImxRecoveryCommand : public RecoveryCommand, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        BirdWriter loader;
        loader.AddInfo(100, "1.0.0", 0xDEADDEAD, "QC-Pwr");
        loader.AddLoader(0x20000000, imxrom::ImxSdpRom::LoaderImage(3000));
        ASSERT_TRUE(updatetest::Write(loader, dir / "mirror/DEADDEAD/100.bird"));
        BirdWriter build;
        build.AddInfo(1300, "2.16.0", kSerial, "QC-Pwr");
        build.AddLoader(0x20000000, imxrom::ImxSdpRom::LoaderImage(3000));
        build.AddFirmware(0x60002000, BirdWriter_SyntheticImage(20000, 4));
        build.StampImageIdentity(0x02100000, 1300);
        ASSERT_NO_FATAL_FAILURE(Serve("DDEEFF00 99AABBCC 55667788 11223344", build));
    }
    /* With check, the loader's flash must end up holding that file's firmware. */
    std::vector<std::string> Board(const std::string& check = "") {
        std::vector<std::string> argv = {Program("imx-sdp-rom"), "-u", kUid};
        if (!check.empty()) argv.insert(argv.end(), {"-c", check});
        if (GetParam()) argv.insert(argv.end(), {"-t", "serial", "-U", "-l", dir / "ttyIMX"});
        return argv;
    }
    std::string Port() { return GetParam() ? dir / "ttyIMX" : std::string("USB"); }
};

TEST_P(ImxRecoveryCommand, TheFingerprintFromTheRecoveryLoader) {
    ProcessResult r = Under(Board(), Updater("-N -s " + Port()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "\n" + kImxFingerprint + "\n")) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "loader reset")) << r.err;
}

TEST_P(ImxRecoveryCommand, TheRecoveryLoaderTakesTheDevicesFirmware) {
    ProcessResult r = Under(Board(dir / "mirror/40F5849A/1300.bird"), Updater("-U -t RECOVER -s " + Port()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Recovering firmware with build: 1300\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Update time: ")) << r.out;
    EXPECT_TRUE(Has(r.err, "imx-sdp-rom: flash matches")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Transports, ImxRecoveryCommand, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Serial" : "Hid"; });

TEST(RecoveryCommandErrors, APortThatCannotBeUsedEndsAtOnceWithOneMessage) {
    qctest::TempDir dir;
    qctest::WriteFile(dir / "file", "x");
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"-N", "-s", "/dev/null"}, "Could not open serial port /dev/null: not a terminal\n"},
        {{"-U", "-t", "RECOVER", "-s", dir / "file"},
         "Could not open serial port " + (dir / "file") + ": not a terminal\n"},
        {{"-U", "-t", "RECOVER", "-s", dir / "none"},
         "Could not open serial port " + (dir / "none") + ": No such file or directory\n"},
        {{"-U", "-t", "RECOVER"}, "Must specify the serial port used for connecting\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {Program("updater"), "-i", dir.path(), "-u",
                                         "127.0.0.1:" + std::to_string(qctest::UnusedPort())};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        ProcessResult r = qctest::RunProcess(argv, {}, std::chrono::seconds(20));
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(r.err, c.error);
        EXPECT_FALSE(r.timedOut);
    }
}

}  // namespace
