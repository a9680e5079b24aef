/*
 * updater -U and -G -U as a user runs them: the program under the emulator
 * program, which serves an emulated USB device (umockdev) to it, with the
 * update mirror on 127.0.0.1. The flash the device ends with is read from
 * the emulator's dump and compared with the file's personalised firmware.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/MirrorProcess.h"
#include "tests/support/Process.h"
#include "tests/updater/UpdateTestSupport.h"

namespace {

using namespace updatetest;

// Hex text of kSerial (0x40F5849A). It is used on command lines, as the emulator's -s value and as
// the store folder name updater/40F5849A.
const std::string kSerialText = "40F5849A";

std::string Program(const std::string& name) { return qctest::BuildProgram(name); }

// A personalised QC-Pwr build for kSerial whose firmware image is 40000 bytes instead of the
// default 5000, so the transfer runs over many chunks.
bool WriteBuild(const std::string& path) { return Write(Build({kSerial, true, "QC-Pwr", 40000}), path); }

/* The emulator's dump: per region its address and length, then the bytes. */
Bytes FlashAt(const std::string& dump, uint32_t address, size_t length) {
    // The dump is a run of records, each an 8-byte header followed by the region's bytes. The
    // header holds the start address, then the length, both as big-endian 32-bit words.
    const std::string bytes = qctest::ReadFile(dump);
    // Stops once fewer than 8 bytes remain, since no whole header fits.
    for (size_t at = 0; at + 8 <= bytes.size();) {
        auto word = [&](size_t i) {
            uint32_t w = 0;
            // Big-endian assembly: the bytes 08 00 40 00 give 0x08004000.
            for (size_t k = 0; k < 4; k++) w = w << 8 | uint8_t(bytes[i + k]);
            return w;
        };
        uint32_t start = word(at), size = word(at + 4);
        // The end is compared in 64 bits, so start + size cannot wrap for a region near the top of
        // the 32-bit space. Only a region that holds the whole requested range answers.
        if (address >= start && address + length <= uint64_t(start) + size) {
            const char* p = bytes.data() + at + 8 + (address - start);
            return Bytes(p, p + length);
        }
        // Skips this record's header and body to reach the next header.
        at += 8 + size;
    }
    // No region covers the range: the empty result makes the comparison in ExpectFlashHolds fail
    // instead of reading past a region.
    return {};
}

void ExpectFlashHolds(const std::string& dump, const std::string& path) {
    // Adapts the dump reader to the shared checker, which asks for each firmware image by load
    // address and length.
    updatetest::ExpectFlashHolds([&](uint32_t at, size_t n) { return FlashAt(dump, at, n); }, path);
}

/* The command under an emulated USB device with the given emulator options. */
qctest::ProcessResult UnderDevice(const std::vector<std::string>& device, const std::string& script) {
    // The emulator serves one USB device with serial kSerial. The test's own options go next, and
    // the shell script after "--" runs under it, so every command in the script sees the same
    // device.
    std::vector<std::string> argv = {Program("quillcore-emulator"), "-t", "usb", "-s", "0x" + kSerialText};
    argv.insert(argv.end(), device.begin(), device.end());
    argv.insert(argv.end(), {"--", "bash", "-c", script});
    return qctest::RunProcess(argv);
}

TEST(UpdateCommand, GetAndUpdateBringsTheServersNewestBuildIntoTheDevice) {
    qctest::TempDir dir;
    ASSERT_TRUE(WriteBuild(dir / "mirror/40F5849A/1300.bird"));
    qctest::MirrorProcess mirror({"--root", dir / "mirror"});
    ASSERT_GT(mirror.port(), 0);
    // -i makes dir the updater's store, which is why its records appear under
    // dir/updater/40F5849A. The mirror has only build 1300, so -G must fetch it before -U can
    // flash it.
    qctest::ProcessResult r =
        UnderDevice({"-f", "0x80000000", "--load-reenumerates", "--flash-dump", dir / "flash"},
                    Program("updater") + " -G -U -d " + kSerialText +
                        " -u 127.0.0.1:" + std::to_string(mirror.port()) + " -i " + dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Updating firmware with build: 1300\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos);
    ExpectFlashHolds(dir / "flash", dir / "mirror/40F5849A/1300.bird");
    const std::string attributes = qctest::ReadFile(dir / "updater/40F5849A/.settings");
    EXPECT_NE(attributes.find("LATEST_DOWNLOAD=1300.bird\n"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("LATEST_TRANSFER=1300.bird\n"), std::string::npos) << attributes;
}

TEST(UpdateCommand, AFailedUpdateExitsWith1AndLeavesTheStoreAndTheNextRunEndsIt) {
    qctest::TempDir dir;
    ASSERT_TRUE(WriteBuild(dir / "fw.bird"));
    const std::string settings = dir / "updater/40F5849A/.settings";
    // A download record that exists before the first run, so the test can show that the failed run
    // leaves it as it was.
    qctest::WriteFile(settings, "LATEST_DOWNLOAD=1300.bird\n");
    const std::string update =
        Program("updater") + " -U -d " + kSerialText + " -f " + (dir / "fw.bird") + " -i " + dir.path();
    // The firmware's sums are wrong on every try of the first run.
    qctest::ProcessResult r =
        UnderDevice({"--fault", "sum:2:wrong-sum:5", "--flash-dump", dir / "flash"},
                    update + "; echo \"first $?\"; cat " + settings + "; " + update + "; echo \"second $?\"");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The settings file, printed right after the failed run, still starts with the download line
    // that was written before it.
    EXPECT_NE(r.out.find("first 1\nLATEST_DOWNLOAD=1300.bird\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("second 0\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("NETWORK: Unable to validate transfer"), std::string::npos)
        << "logged whatever the mask";
    ExpectFlashHolds(dir / "flash", dir / "fw.bird");
    // Updating from a file given with -f records the file's full path, not a build name.
    EXPECT_NE(qctest::ReadFile(settings).find("LATEST_TRANSFER=" + (dir / "fw.bird") + "\n"),
              std::string::npos);
}

TEST(UpdateCommand, ErrorsBeforeAnyDeviceIsReached) {
    qctest::TempDir dir;
    // A port reported unused, so any request to the server fails at once instead of hanging.
    const std::string server = "127.0.0.1:" + std::to_string(qctest::UnusedPort());
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // Each case fails during argument or file checks: no -d, a missing -f file, no stored build,
    // and a -b build that is not stored.
    const Case cases[] = {
        {{"-U"}, "Must specify the specific device to be updated"},
        {{"-U", "-d", kSerialText, "-f", dir / "missing.bird"}, "Failed to load bird file"},
        {{"-U", "-d", kSerialText}, "Could not find valid build for this device."},
        {{"-U", "-d", kSerialText, "-b", "1234"}, "Failed to load bird file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {Program("updater"), "-i", dir.path(), "-u", server};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        qctest::ProcessResult r = qctest::RunProcess(argv);
        EXPECT_EQ(r.status, 1) << c.error;
        // The message must end its line, so a longer message that merely begins the same way does
        // not match.
        EXPECT_NE((r.out + r.err).find(c.error + "\n"), std::string::npos) << r.out << r.err;
        // None of these failures may create the device's store folder.
        EXPECT_FALSE(std::filesystem::exists(dir / "updater/40F5849A")) << "nothing stored for the device";
    }
}

}  // namespace
