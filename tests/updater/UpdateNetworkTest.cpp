/*
 * Updates of devices reached over TCP/IP, found by the network discovery:
 * every test runs inside a private network namespace (scripts/netns-run),
 * where the emulated devices listen on the namespace's second address and
 * answer the discovery query there; where no namespace can be made the tests
 * are skipped. The update server is the mirror or a closed port on the
 * namespace's own 127.0.0.1.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Log.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/updater/UpdateTestSupport.h"
#include "tools/emulator/DeviceRack.h"
#include "updater/Updater.h"

namespace {

using namespace emulator;

using namespace updatetest;

// Serial of the router used for the device behind it.
constexpr uint32_t kRouter = 0xD272031D;

// A personalised QC-Pwr build with a 20000-byte firmware image.
bool WriteBuild(const std::string& path) { return Write(Build({kSerial, true, "QC-Pwr", 20000}), path); }

/* A device on the namespace's network (or on the bus of one there). */
RackDevice OnNetwork(uint32_t serial, uint8_t model = 19) {
    // Heartbeats are off, and the device answers discovery by multicast on the namespace's address
    // NamespaceAddress(1).
    RackDevice d;
    d.identity.serialNumber = serial;
    d.identity.model = model;
    d.identity.heartbeatMs = 0;
    d.multicast = true;
    d.multicastInterface = qctest::NamespaceAddress(1);
    return d;
}

// Compares the file's personalised images with the emulated device's flash, read through its
// upgrade entity.
void ExpectFlashHolds(UpgradeEntity& device, const std::string& path) {
    updatetest::ExpectFlashHolds([&](uint32_t at, size_t n) { return device.readFlash(at, n); }, path);
}

class UpdateOverTcpIp : public ::testing::Test {
protected:
    UpdateOverTcpIp() : updater("http://127.0.0.1:9", dir / "updater", display) {
        updater.Set_UEIBytes_Load(true);
    }
    qctest::TempDir dir;
    qctest::RecordingDisplay display;
    Updater updater;
    DeviceRack rack;
};

TEST_F(UpdateOverTcpIp, ADeviceIsFoundOnTheNetworkAndFoundThereAgainWhenItsLoaderStaysAway) {
    // Moves the test into a private network namespace, or skips it if none can be made.
    QC_RUN_IN_NETWORK_NAMESPACE();
    RackDevice device = OnNetwork(kSerial);
    device.identity.upgrade.reenumerateOnLoad = true;
    device.identity.upgrade.loadAwayMs = 9000;  // past the loader start's own reconnects
    std::string error;
    ASSERT_TRUE(rack.start({device}, error)) << error;
    ASSERT_TRUE(WriteBuild(dir / "fw.bird"));
    LogCapture log(DEBUG_Network);
    ASSERT_TRUE(updater.Update_Firmware(kSerial, 0, dir / "fw.bird", 0, 0, false))
        << ::testing::PrintToString(display.lines);
    ExpectFlashHolds(rack.model(kSerial)->upgrade(), dir / "fw.bird");
    // The fifth of five reconnect attempts in the log shows the loader stayed away past every
    // reconnect and was found again by discovery.
    EXPECT_NE(log.text().find("Attempt: 5 of 5"), std::string::npos) << log.text();
}

TEST_F(UpdateOverTcpIp, ADeviceBehindARouterOnTheNetwork) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    RackDevice behind = OnNetwork(kSerial);
    // Does not answer discovery itself, so it is reachable only through the router at module
    // address 6.
    behind.multicast = false;
    behind.identity.moduleAddress = 6;
    behind.behind = kRouter;
    std::string error;
    ASSERT_TRUE(rack.start({OnNetwork(kRouter, 15), behind}, error)) << error;
    ASSERT_TRUE(WriteBuild(dir / "fw.bird"));
    ASSERT_TRUE(updater.Update_Firmware(kSerial, 0, dir / "fw.bird", 0, kRouter, false))
        << ::testing::PrintToString(display.lines);
    ExpectFlashHolds(rack.model(kSerial)->upgrade(), dir / "fw.bird");
}

TEST_F(UpdateOverTcpIp, ADeviceOrRouterFoundNowhere) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(WriteBuild(dir / "fw.bird"));
    // Nothing is in the rack, so the direct search finds no device.
    EXPECT_FALSE(updater.Update_Firmware(kSerial, 0, dir / "fw.bird", 0, 0, false));
    EXPECT_EQ(display.lines.back(), "error: Failed to connect to module [40F5849A]");
    EXPECT_FALSE(updater.Update_Firmware(kSerial, 0, dir / "fw.bird", 0, kRouter, false));
    EXPECT_EQ(display.lines.back(), "error: Unable to find modules on Network");
    // With the module address known the router is looked for at once.
    EXPECT_FALSE(updater.Update_Firmware(kSerial, 0, dir / "fw.bird", 6, kRouter, false));
    EXPECT_EQ(display.lines.back(), "error: Failed to connect to link module [D272031D]");
    // Three failed attempts leave no store folder for the device.
    EXPECT_FALSE(std::filesystem::exists(dir / "updater/40F5849A"));
}

TEST(UpdateCommandOverTcpIp, GetAndUpdate) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    qctest::TempDir dir;
    ASSERT_TRUE(WriteBuild(dir / "mirror/40F5849A/1300.bird"));
    qctest::MirrorProcess mirror({"--root", dir / "mirror"});
    ASSERT_GT(mirror.port(), 0);
    qctest::BackgroundProcess device({qctest::BuildProgram("quillcore-emulator"), "--multicast",
                                      qctest::NamespaceAddressText(1), "-s", "0x40F5849A", "-H", "0",
                                      "--load-reenumerates", "--flash-dump", dir / "flash"});
    // Blocks until the emulator prints its first line, which must announce that it is listening.
    // Otherwise the updater could search before the device exists.
    ASSERT_EQ(device.line().rfind("listening on ", 0), 0u);
    qctest::ProcessResult r =
        qctest::RunProcess({qctest::BuildProgram("updater"), "-G", "-U", "-d", "40F5849A", "-u",
                            "127.0.0.1:" + std::to_string(mirror.port()), "-i", dir.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    // Stopping the emulator must succeed before its flash dump is checked.
    EXPECT_EQ(device.stop(), 0);
    // Only the dump's existence is checked here; its contents are not compared.
    EXPECT_TRUE(std::filesystem::exists(dir / "flash"));
    EXPECT_NE(qctest::ReadFile(dir / "updater/40F5849A/.settings").find("LATEST_TRANSFER=1300.bird\n"),
              std::string::npos);
}

}  // namespace
