/*
 * The boot-ROM emulators as programs: usage, the command they run and its
 * exit status, the LPC flash loaded, saved and compared with a BIRD file,
 * and the i.MX ROM visible to a command under the testbed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tools/birdtool/BirdWriter.h"
#include "tools/lpc-isp-rom/LpcIspRom.h"

namespace {

using qctest::BuildProgram;
using qctest::ProcessResult;
using qctest::RunProcess;

// For --help, each emulator prints usage text starting with "usage: " and its name, and exits 0. A
// bad option value exits with status 2 and "bad value" on stderr.
TEST(RomPrograms, PrintUsageAndRefuseBadOptions) {
    struct Case {
        const char* program;
        const char* option;
        const char* value;
    } cases[] = {{"lpc-isp-rom", "--serial", "1,2"}, {"imx-sdp-rom", "--cfg0", "x"}};
    for (const Case& c : cases) {
        ProcessResult help = RunProcess({BuildProgram(c.program), "--help"});
        EXPECT_EQ(help.status, 0) << c.program;
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + c.program, 0), 0u) << help.out;
        ProcessResult bad = RunProcess({BuildProgram(c.program), c.option, c.value});
        EXPECT_EQ(bad.status, 2) << c.program;
        EXPECT_NE(bad.err.find("bad value"), std::string::npos) << bad.err;
    }
    EXPECT_EQ(RunProcess({BuildProgram("imx-sdp-rom"), "--link", "/tmp/x"}).status, 2);  // serial only
}

// lpc-isp-rom loads the input flash, publishes its port at the -l link, runs the command after
// "--" and exits with that command's status. The shell command exits 7 only if the link is a
// character device.
TEST(RomPrograms, TheLpcRomServesItsPortToTheCommandAndKeepsItsFlash) {
    qctest::TempDir dir;
    std::vector<uint8_t> image = BirdWriter_NoiseImage(6000, 3);
    qctest::WriteFile(dir / "in", std::string(image.begin(), image.end()));
    ProcessResult r =
        RunProcess({BuildProgram("lpc-isp-rom"), "-u", "-l", dir / "tty", "-i", dir / "in", "-o", dir / "out",
                    "--", "sh", "-c", "test -c \"$0\" && exit 7", dir / "tty"});
    EXPECT_EQ(r.status, 7) << r.err;
    // Stdout announces the port by its link path.
    EXPECT_EQ(r.out, "port " + (dir / "tty") + "\n");
    const std::string out = qctest::ReadFile(dir / "out");
    // The saved flash is the full flash size: the image first, then 0xFF for the rest.
    ASSERT_EQ(out.size(), lpcrom::kFlashSize);
    EXPECT_EQ(out.substr(0, image.size()), std::string(image.begin(), image.end()));
    EXPECT_EQ(out.substr(image.size()), std::string(lpcrom::kFlashSize - image.size(), '\xFF'));
    // After the run the link no longer exists.
    EXPECT_EQ(access((dir / "tty").c_str(), F_OK), -1);  // the link goes with the port
}

// A BIRD file with an info record and scrambled firmware is compared with the loaded flash, using
// the key given to -s. A match exits 0 and reports on stderr. A mismatch exits 1 and names the
// first differing address.
TEST(RomPrograms, TheLpcRomComparesItsFlashWithTheFirmwareOfABirdFile) {
    qctest::TempDir dir;
    const uint32_t key[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    const std::vector<uint8_t> image = BirdWriter_NoiseImage(5000, 4);
    BirdWriter bird;
    bird.AddInfo(1234, "2.12.2", 0x40F5849A, "QCHUB");
    bird.AddFirmware(0x2000, image);
    bird.AddFirmware(0x7FFF8, {0, 0, 0, 0});  // the closing block, never written
    bird.ScrambleFirmware(key);
    ASSERT_TRUE(bird.Write(dir / "image.bird"));
    // Flash is 0xFF up to 0x2000, where AddFirmware placed the image.
    std::string flash(0x2000, '\xFF');
    flash.append(image.begin(), image.end());
    qctest::WriteFile(dir / "flash", flash);
    const std::vector<std::string> base = {
        BuildProgram("lpc-isp-rom"), "-u", "-s", "0x01020304,0x05060708,0x090A0B0C,0x0D0E0F10", "-c",
        dir / "image.bird"};

    std::vector<std::string> matching = base;
    matching.insert(matching.end(), {"-i", dir / "flash", "--", "true"});
    ProcessResult r = RunProcess(matching);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "lpc-isp-rom: flash matches " + (dir / "image.bird") + "\n");

    // One bit is flipped at 0x2000 + 4321 = 0x2000 + 0x10E1 = 0x30E1, the address the report must
    // name.
    flash[0x2000 + 4321] ^= 0x40;
    qctest::WriteFile(dir / "flash", flash);
    r = RunProcess(matching);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("flash does not match: flash differs at 0x030E1"), std::string::npos) << r.err;
}

// imx-sdp-rom presents itself under a umockdev testbed. The command finds exactly one hidraw node
// in $UMOCKDEV_DIR/dev, and its exit status 5 is passed through. Since nothing talked to the ROM,
// the summary reports no commands.
TEST(RomPrograms, TheImxRomIsOnUsbForTheCommand) {
    ProcessResult r = RunProcess(
        {BuildProgram("imx-sdp-rom"), "--", "sh", "-c", "ls \"$UMOCKDEV_DIR/dev\" | grep -c hidraw; exit 5"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.out, "1\n");
    EXPECT_NE(r.err.find("imx-sdp-rom: 0 commands, 0 data bytes, loader not started"), std::string::npos)
        << r.err;
}

}  // namespace
