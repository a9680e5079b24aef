/*
 * Updater::Update_Firmware against emulated USB devices in the test process
 * (umockdev, the real libusb): the flash after an update equals the file's
 * personalised firmware, the store records it, every fault the device can
 * show ends in failure with the store as it was and is mended by a second
 * run, the device is found again after its loader restarted it, and a
 * device behind a router is updated through it. Nothing here searches the
 * network: every device is found on USB, and the update server is a closed
 * port or the mirror on 127.0.0.1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Log.h"
#include "firmware/BirdFile.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorProcess.h"
#include "tests/support/Process.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/Wait.h"
#include "tests/updater/UpdateTestSupport.h"
#include "tools/emulator/EmulatedUsb.h"
#include "tools/emulator/I2CBus.h"
#include "updater/Discovery.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"

namespace {

using namespace emulator;
using Lines = std::vector<std::string>;

using namespace updatetest;

// Serial of the router in the RouterUpdate tests.
constexpr uint32_t kRouter = 0xD272031D;
constexpr uint8_t kModel = 19;  // QC-Pwr

// Every device made here transfers in 1024-byte blocks, whatever block size the given profile
// holds.
EmulatedDevice Device(const UpgradeProfile& profile = {}) {
    EmulatedDevice d = UsbDevice(kSerial, kModel);
    d.identity.upgrade = profile;
    d.identity.upgrade.blockSize = 1024;
    return d;
}

/* Every file under the directory: attribute files with their text, others by size. */
std::map<std::string, std::string> Snapshot(const std::string& root) {
    // Snapshots compare equal only if no file was added, removed, resized or had its .settings
    // text changed. This is how the tests prove that a failed update left the store alone.
    std::map<std::string, std::string> files;
    // A store that was never created gives an empty map, the same result as an empty folder.
    if (!std::filesystem::exists(root)) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = e.path().string();
        // Anything that is not a regular file, folders included, is recorded only by its path.
        if (!e.is_regular_file()) {
            files[name] = "<dir>";
        } else if (e.path().filename() == ".settings") {
            files[name] = qctest::ReadFile(name);
        } else {
            files[name] = std::to_string(e.file_size()) + " bytes";
        }
    }
    return files;
}

bool Contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class UpdateFlow : public ::testing::Test {
protected:
    /* Nothing listens on the update server's port: asking it fails at once. */
    UpdateFlow() : updater("http://127.0.0.1:" + std::to_string(qctest::UnusedPort()), store, display) {
        updater.Set_UEIBytes_Load(true);  // as the command line does unless -m says otherwise
    }

    // ASSERT inside a helper returns only from the helper. The calling test goes on unless it
    // checks for the fatal failure.
    void Attach(const EmulatedDevice& device) { ASSERT_GE(usb.attach(device), 0) << usb.error(); }

    /* The file as the device must hold it: its firmware blocks personalised. */
    void ExpectFlashHolds(UpgradeEntity& device, const std::string& path, uint32_t serial = kSerial) {
        BirdFile file(path);
        // The device receives a copy with its own serial written at the serial offsets, so the
        // expected bytes must be personalised the same way.
        if (file.HasSerialOffsets()) file.ReplaceSerialNumber(serial);
        for (const BirdBlock& block : file.FindBlocks(BLOCK_TYPE_FIRMWARE)) {
            // A block's data starts with its 4-byte load address, which is skipped. A 5004-byte
            // block therefore leaves 5000 bytes of image.
            Bytes want(block.data + 4, block.data + block.length);
            EXPECT_EQ(device.readFlash(block.loadAddress, want.size()), want)
                << std::hex << block.loadAddress;
        }
    }

    /* One update; afterwards the device is back on the bus, so that the next
     * one finds it on USB (and never looks further). */
    bool Update(const std::string& file, uint32_t build = 0, bool override_ = false, size_t device = 0) {
        // The two zeros are the module address and the router serial. A router of 0 means the
        // device is looked for directly.
        bool ok = updater.Update_Firmware(kSerial, build, file, 0, 0, override_);
        // Waits for the restart only if the indexed device exists. Otherwise the next update could
        // start while the device is still off the bus.
        if (usb.size() > device) {
            EXPECT_TRUE(qctest::WaitFor([&] { return usb.restarts(device).idle(); }));
        }
        return ok;
    }

    std::string Attributes() { return qctest::ReadFile(store + "/40F5849A/.settings"); }

    // Declared first, because store and path are built from it.
    qctest::TempDir dir;
    std::string store = dir / "updater";
    std::string path = dir / "fw.bird";
    qctest::RecordingDisplay display;
    Updater updater;
    EmulatedUsb usb;
};

TEST_F(UpdateFlow, AFileGoesIntoTheDeviceAndTheTransferIsRecorded) {
    Attach(Device());
    ASSERT_TRUE(Write(Build(), path));
    ASSERT_TRUE(Update(path)) << ::testing::PrintToString(display.lines);
    ExpectFlashHolds(usb.model(0).upgrade(), path);
    Bytes serialWord = usb.model(0).upgrade().readFlash(kSerialWordAt, 4);
    // 0x40F5849A stored low byte first gives 9A 84 F5 40.
    EXPECT_EQ(serialWord, Bytes({0x9A, 0x84, 0xF5, 0x40}));  // personalised, little-endian
    UpgradeCounters c = usb.model(0).upgrade().counters();
    EXPECT_EQ(c.of(UpgradeStep::Load), 1u);
    EXPECT_EQ(c.of(UpgradeStep::Reboot), 1u);
    EXPECT_EQ(c.lastFlags, 3);  // the block's flags reach the device

    // A device met for the first time gets its store directory for the record.
    std::string attributes = Attributes();
    EXPECT_NE(attributes.find("LATEST_TRANSFER=" + path + "\n"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("LAST_TRANSFER_DATE="), std::string::npos);
    EXPECT_EQ(display.lines.front(), "Updating from Birdfile: " + path);
    // 304 bytes is the 4-byte load address plus the 300-byte loader image.
    EXPECT_TRUE(Contains(display.lines, "Transferring loader block 1 of 1, 304 bytes"));
    // 5004 is the 4-byte load address plus the 5000-byte default image.
    EXPECT_TRUE(Contains(display.lines, "Transferring firmware block 1 of 1, 5004 bytes"));
    // rfind(..., 0) == 0 tests that the last line begins with the text.
    EXPECT_EQ(display.lines.back().rfind("Update time: ", 0), 0u) << display.lines.back();
}

// The order checked here: the latest download, then the latest transfer, with an explicit build
// number overriding both.
TEST_F(UpdateFlow, TheStoredBuildsAreTakenInTheirOrder) {
    Attach(Device());
    // The server names 1300, which is not stored; the latest download is.
    qctest::TempDir mirrorRoot;
    ASSERT_TRUE(Write(Build(), mirrorRoot / "40F5849A/1300.bird"));
    qctest::MirrorProcess mirror({"--root", mirrorRoot.path()});
    ASSERT_GT(mirror.port(), 0);
    // The fixture's updater points at a closed port. This one reaches the mirror, so the "new
    // firmware is available" path runs.
    Updater withServer("http://127.0.0.1:" + std::to_string(mirror.port()), store, display);
    withServer.Set_UEIBytes_Load(true);
    // Build 1234 exists only in the local store. Because the update uses it, the name comes from
    // the local record, not from the server's 1300.
    ASSERT_TRUE(Write(Build(), store + "/40F5849A/1234.bird"));
    qctest::WriteFile(store + "/40F5849A/.settings", "LATEST_DOWNLOAD=1234.bird\n");

    ASSERT_TRUE(withServer.Update_Firmware(kSerial, 0, "", 0, 0, false));
    // This call bypasses Update(), so the wait for the device's restart is done here.
    ASSERT_TRUE(qctest::WaitFor([&] { return usb.restarts(0).idle(); }));
    EXPECT_EQ(Lines(display.lines.begin(), display.lines.begin() + 3),
              (Lines{"New firmware is available.  Updater will proceed if valid firmware is found locally.",
                     "Updating with the Latest Download", "Updating firmware with build: 1234"}));
    EXPECT_NE(Attributes().find("LATEST_TRANSFER=1234.bird\n"), std::string::npos);

    // Without a download the latest transfer is taken; with -b the build given.
    display.lines.clear();
    // Replaces the whole file, which removes the download record so that only the transfer record
    // remains.
    qctest::WriteFile(store + "/40F5849A/.settings", "LATEST_TRANSFER=1234.bird\n");
    ASSERT_TRUE(Update("")) << ::testing::PrintToString(display.lines);
    EXPECT_EQ(display.lines.front(), "Updating with the Latest Transfer");
    display.lines.clear();
    // With an explicit build, neither stored record is consulted.
    ASSERT_TRUE(Update("", 1234));
    EXPECT_EQ(display.lines.front(), "Updating firmware with build: 1234");
}

TEST_F(UpdateFlow, UserVisibleErrors) {
    Attach(Device());
    ASSERT_TRUE(Write(Build(), path));
    // Names another serial and has no serial offsets, so validation against the connected device
    // fails.
    ASSERT_TRUE(Write(Build({0x12345678, false}), dir / "other.bird"));
    // Matches the serial but names another model, which fails the model check.
    ASSERT_TRUE(Write(Build({kSerial, true, "QC-Hub8"}), dir / "hub.bird"));
    struct Case {
        const char* name;
        std::function<bool()> run;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no serial number", [&] { return updater.Update_Firmware(0, 0, path, 0, 0, false); },
         "Update command must specify the specific device"},
        {"nothing stored", [&] { return Update(""); }, "Could not find valid build for this device."},
        {"a build not stored", [&] { return Update("", 1234); }, "Failed to load bird file"},
        {"no such file", [&] { return Update(dir / "missing.bird"); }, "Failed to load bird file"},
        {"not a BIRD file", [&] { return Update(dir / "other.bird.txt"); }, "Failed to load bird file"},
        {"another device's file", [&] { return Update(dir / "other.bird"); }, "Birdfile failed validation"},
        {"another model's file", [&] { return Update(dir / "hub.bird"); },
         "Connected device model and Bird file model do not match [QC-Pwr] (0)"},
    };
    // Written after the cases are built but before any runs. The lambdas capture by reference and
    // only read the path when they are called.
    qctest::WriteFile(dir / "other.bird.txt", "not a bird file");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        display.lines.clear();
        EXPECT_FALSE(c.run());
        EXPECT_TRUE(Contains(display.lines, "error: " + c.error)) << ::testing::PrintToString(display.lines);
        // The store folder is never created by these failures, so the snapshot stays empty on
        // every case.
        EXPECT_TRUE(Snapshot(store).empty()) << "the store is left as it was";
    }
    // No case reached the device's upgrade entity: every error happened before INIT.
    EXPECT_EQ(usb.model(0).upgrade().counters().of(UpgradeStep::Init), 0u);
    // -OVERRIDE skips the check of the file against the device.
    EXPECT_TRUE(Update(dir / "other.bird", 0, true));
}

struct FaultCase {
    const char* name;
    UpgradeFaultPlan fault;
    // Data goes as byte runs unless a case turns this off.
    bool ueiData = true;
};

/* Counted from the device's start: the loader's requests come first (INIT,
 * one PREPARE, 12 DATA pieces and one SUM), then the firmware's, in five
 * chunks of 1024 bytes or fewer. */
TEST_F(UpdateFlow, AFaultFailsTheUpdateLeavesTheStoreAndASecondRunMendsIt) {
    // Each entry is step, nth request of that step, fault and, where given, how many times it
    // repeats. For example, Sum 1 is the loader's SUM and Prepare 2 is the firmware's PREPARE.
    const std::vector<FaultCase> cases = {
        {"init refused", {UpgradeStep::Init, 1, UpgradeFault::Refuse}},
        {"loader sum wrong", {UpgradeStep::Sum, 1, UpgradeFault::WrongSum}},
        {"loader piece lost", {UpgradeStep::Data, 5, UpgradeFault::NoReply}},
        {"firmware prepare refused", {UpgradeStep::Prepare, 2, UpgradeFault::Refuse}},
        {"firmware sums wrong five times", {UpgradeStep::Sum, 3, UpgradeFault::WrongSum, 5}},
        {"writes refused five times", {UpgradeStep::Write, 2, UpgradeFault::Refuse, 5}},
        {"link drops in a block", {UpgradeStep::DataUei, 3, UpgradeFault::DropLink, 5}},
        {"link drops in a block of pieces", {UpgradeStep::Data, 40, UpgradeFault::DropLink, 5}, false},
    };
    ASSERT_TRUE(Write(Build(), path));
    // Update("") finds nothing to load except this stored build, which is named by the download
    // record below.
    ASSERT_TRUE(Write(Build(), store + "/40F5849A/1300.bird"));
    qctest::WriteFile(store + "/40F5849A/.settings", "LATEST_DOWNLOAD=1300.bird\n");
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeProfile profile;
        profile.ueiData = c.ueiData;
        profile.faults = {c.fault};
        profile.rebootAwayMs = 100;
        // A fresh device for each case; the one before is gone from the bus.
        int i = usb.attach(Device(profile));
        ASSERT_GE(i, 0) << usb.error();
        const auto before = Snapshot(store);
        // Passes the case's index so that Update waits for this device's restart and not for
        // device 0's.
        EXPECT_FALSE(Update("", 0, false, size_t(i)));
        EXPECT_EQ(Snapshot(store), before);
        UpgradeEntity& device = usb.model(size_t(i)).upgrade();
        EXPECT_GE(device.counters().faults, 1u);
        // A wrong loader SUM must stop the update before LOAD is ever sent.
        if (c.fault.step == UpgradeStep::Sum && c.fault.nth == 1) {
            EXPECT_EQ(device.counters().of(UpgradeStep::Load), 0u)
                << "a loader missing a block is never started";
        }
        // The same device, now without faults, must be fully updated by a second run from the
        // unchanged store.
        device.clearFaults();
        EXPECT_TRUE(Update("", 0, false, size_t(i))) << ::testing::PrintToString(display.lines);
        ExpectFlashHolds(device, path);
        EXPECT_NE(Attributes().find("LATEST_TRANSFER=1300.bird\n"), std::string::npos);
        // A good run adds LATEST_TRANSFER. Resetting the file gives each case the same starting
        // store.
        qctest::WriteFile(store + "/40F5849A/.settings", "LATEST_DOWNLOAD=1300.bird\n");
        // Unplugged, so that the next case's update finds the fresh device.
        usb.usb(size_t(i)).unplug();
    }
}

TEST_F(UpdateFlow, ASumThatFailsFourTimesPassesTheFifth) {
    UpgradeProfile profile;
    // The firmware's SUM answers wrong on four tries in a row. The test expects the fifth try to
    // succeed.
    profile.faults = {{UpgradeStep::Sum, 3, UpgradeFault::WrongSum, 4}};
    Attach(Device(profile));
    ASSERT_TRUE(Write(Build(), path));
    ASSERT_TRUE(Update(path));
    // Exactly one "  Retry 4" line shows the fourth retry was made once and no retry followed it.
    EXPECT_EQ(std::count(display.lines.begin(), display.lines.end(), "  Retry 4"), 1);
    ExpectFlashHolds(usb.model(0).upgrade(), path);
}

TEST_F(UpdateFlow, ASlowDeviceAndALateAnswerStillEndInAGoodUpdate) {
    UpgradeProfile profile;
    profile.replyDelayMs = 2;
    // One late SUM answer on a device that delays every reply by 2 ms.
    profile.faults = {{UpgradeStep::Sum, 3, UpgradeFault::Late}};
    Attach(Device(profile));
    ASSERT_TRUE(Write(Build(), path));
    ASSERT_TRUE(Update(path)) << ::testing::PrintToString(display.lines);
    ExpectFlashHolds(usb.model(0).upgrade(), path);
}

TEST_F(UpdateFlow, ALoaderThatRestartsUsbIsFoundAgain) {
    UpgradeProfile profile;
    profile.reenumerateOnLoad = true;
    profile.loadAwayMs = 200;  // back before the reconnect gives up
    Attach(Device(profile));
    ASSERT_TRUE(Write(Build(), path));
    // A changed USB device number afterwards proves the device really left the bus and came back.
    uint8_t before = usb.usb(0).deviceNumber();
    ASSERT_TRUE(Update(path)) << ::testing::PrintToString(display.lines);
    EXPECT_NE(usb.usb(0).deviceNumber(), before);
    ExpectFlashHolds(usb.model(0).upgrade(), path);
}

TEST_F(UpdateFlow, ALoaderThatStaysAwayLongerIsLookedForOnUsb) {
    UpgradeProfile profile;
    profile.reenumerateOnLoad = true;
    profile.loadAwayMs = 5500;  // past the reconnect, into the third enumeration
    Attach(Device(profile));
    ASSERT_TRUE(Write(Build(), path));
    // Captures app-level debug output, where the refresh of the libusb context is logged.
    LogCapture log(DEBUG_APP);
    ASSERT_TRUE(Update(path)) << ::testing::PrintToString(display.lines);
    EXPECT_NE(log.text().find("Failed enumeration after 3 tries, refreshing libusb context.\n"),
              std::string::npos);
    ExpectFlashHolds(usb.model(0).upgrade(), path);
}

TEST_F(UpdateFlow, ADeviceThatNeverComesBackAfterLoadFailsTheUpdateUntilItIsBack) {
    UpgradeProfile profile;
    // The device leaves the bus at LOAD and stays away, so the update cannot reach the loader.
    profile.faults = {{UpgradeStep::Load, 1, UpgradeFault::Vanish}};
    Attach(Device(profile));
    ASSERT_TRUE(Write(Build(), path));
    EXPECT_FALSE(Update(path));
    EXPECT_EQ(display.lines.back(), "error: Failed to connect to module [40F5849A]");
    // A failure after LOAD still writes nothing to the store.
    EXPECT_TRUE(Snapshot(store).empty());
    std::string error;
    // Re-plugging the same device makes the next update succeed from the start.
    ASSERT_TRUE(usb.usb(0).plug(error)) << error;
    EXPECT_TRUE(Update(path));
    ExpectFlashHolds(usb.model(0).upgrade(), path);
}

TEST_F(UpdateFlow, TheRebootWaitOfAUsbLinkIsBounded) {
    UpgradeProfile profile;
    // The device ignores REBOOT, so the host's wait for it to drop off USB can only end by
    // time-out.
    profile.faults = {{UpgradeStep::Reboot, 1, UpgradeFault::Ignore}};
    Attach(Device(profile));
    Tarnwell::Quillcore::Module module(0, 0);
    // Must succeed before the module connects over USB.
    ASSERT_EQ(_disableNebra(module, display), aErrNone);
    ASSERT_EQ(module.connect(LINKTYPE_USB, kSerial), aErrNone);
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    // 500 ms, shown to the user as 0.5 seconds in the message below.
    entity.SetRebootWaitMs(500);
    // A device that did not restart still counts as success. Only a message is shown, and the link
    // stays up.
    EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
    EXPECT_EQ(display.lines,
              Lines({"error: Device did not restart within 0.5 seconds; it runs the new firmware "
                     "once it is restarted"}));
    EXPECT_TRUE(module.isConnected());
}

class RouterUpdate : public UpdateFlow {
protected:
    void SetUp() override {
        // The router is USB device 0, model 15. The device to update sits at address 6 on an I2C
        // bus hung off the router's model.
        EmulatedDevice router = UsbDevice(kRouter, 15);
        Attach(router);
        bus = std::make_unique<I2CBus>(usb.model(0));
        DeviceIdentity child;
        child.serialNumber = kSerial;
        child.model = kModel;
        child.moduleAddress = 6;
        child.heartbeatMs = 0;
        child.upgrade.blockSize = 512;
        // Created but not attached. Each test decides whether it is on the bus.
        behind = std::make_unique<DeviceModel>(child);
    }
    void TearDown() override { bus.reset(); }

    std::unique_ptr<DeviceModel> behind;
    std::unique_ptr<I2CBus> bus;
};

TEST_F(RouterUpdate, ADeviceBehindTheRouterIsUpdatedThroughIt) {
    ASSERT_TRUE(bus->attach(*behind));
    ASSERT_TRUE(Write(Build(), path));
    // Module address 0 with a router serial: the device is looked for by serial on the router's
    // network.
    ASSERT_TRUE(updater.Update_Firmware(kSerial, 0, path, 0, kRouter, false))
        << ::testing::PrintToString(display.lines);
    ExpectFlashHolds(behind->upgrade(), path);
    EXPECT_EQ(behind->upgrade().counters().of(UpgradeStep::Reboot), 1u);
    // Only the device behind the router gets an INIT; the router's own upgrade entity is never
    // started.
    EXPECT_EQ(usb.model(0).upgrade().counters().of(UpgradeStep::Init), 0u)
        << "the router itself is left alone";
}

TEST_F(RouterUpdate, TheDeviceMustBeOnTheRoutersNetwork) {
    ASSERT_TRUE(Write(Build(), path));
    // The bus is still empty at this point, so the router reports no modules at all.
    EXPECT_FALSE(updater.Update_Firmware(kSerial, 0, path, 0, kRouter, false));
    EXPECT_EQ(display.lines.back(), "error: Unable to find modules on Network");

    // A device at address 6 whose serial differs from kSerial. The network is no longer empty, but
    // kSerial is still not on it.
    behind = std::make_unique<DeviceModel>([] {
        DeviceIdentity other;
        other.serialNumber = 0x11112222;
        other.moduleAddress = 6;
        other.heartbeatMs = 0;
        return other;
    }());
    ASSERT_TRUE(bus->attach(*behind));
    display.lines.clear();
    EXPECT_FALSE(updater.Update_Firmware(kSerial, 0, path, 0, kRouter, false));
    EXPECT_EQ(display.lines.back(),
              "error: Module address required for indirect firmware update, could not find serial number "
              "[0x40F5849A] on network");
    // Neither failure creates anything in the store.
    EXPECT_TRUE(Snapshot(store).empty());
}

}  // namespace
