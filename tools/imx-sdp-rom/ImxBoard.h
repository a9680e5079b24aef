/*
 * ImxBoard.h - an i.MX RT1050 board in serial download mode inside a
 * UsbTestbed: the boot ROM on USB HID or on a serial line, and, once the
 * host jumps to a loader it wrote, that loader running as a device of the
 * family on USB (a DeviceModel served by UsbTransport, with the loader's
 * serial number, 0xDEADDEAD unless configured, and the unique identifier it
 * reports as system option 39). On HID the ROM's device leaves the bus at
 * the jump, as the real one does. The loader takes firmware through the
 * upgrade protocol at once and leaves the bus and comes back when it
 * reboots into it. A reset of the loader through its system entity takes it
 * off the bus and brings the chip back into its boot ROM, as a chip without
 * firmware to run comes back.
 *
 * The hand-overs run on the board's own thread, joined by stop() or the
 * destructor; the testbed must outlive the board. A loader's model stays
 * valid until stop(), also after a reset.
 */
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/emulator/BusRestarter.h"
#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/UsbTestbed.h"
#include "tools/emulator/UsbTransport.h"
#include "tools/imx-sdp-rom/ImxHidDevice.h"
#include "tools/imx-sdp-rom/ImxSdpRom.h"
#include "tools/imx-sdp-rom/ImxSerialPort.h"

namespace imxrom {

constexpr uint32_t kDefaultLoaderSerial = 0xDEADDEAD;

struct ImxBoardOptions {
    ImxIdentity identity;
    bool serial = false;  // the ROM on a serial line instead of USB HID
    serialline::LineOptions line;
    uint32_t loaderSerial = kDefaultLoaderSerial;
    std::array<uint32_t, 4> uniqueIdentifier = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    emulator::UpgradeProfile loaderUpgrade;  // how the loader takes firmware (faults among it)
};

class ImxBoard {
public:
    ImxBoard(emulator::UsbTestbed& testbed, ImxBoardOptions options = {});
    ~ImxBoard();
    ImxBoard(const ImxBoard&) = delete;
    ImxBoard& operator=(const ImxBoard&) = delete;

    bool start(std::string& error);
    void stop();

    ImxSdpRom& rom() { return rom_; }
    ImxHidDevice* hid() { return hid_.get(); }
    ImxSerialPort* serial() { return serial_.get(); }
    /* What the host names as its port: "USB", or the serial line's path. */
    std::string port() const;

    /* True once the loader runs on USB; its model from then on. */
    bool loaderRunning() const;
    emulator::DeviceModel* loader();
    /* Resets of a running loader asked for by the host, and how many of
     * them brought the boot ROM back onto its port so far. */
    unsigned loaderResets() const;
    unsigned returnsToRom() const;
    /* Why the loader could not be brought up, empty when it could. */
    std::string loaderError() const;

private:
    void run();
    /* Waits for the flag, and takes it; false when the board stops. */
    bool await(bool ImxBoard::*flag);
    void startLoader();
    void resetToRom();

    emulator::UsbTestbed& testbed_;
    ImxBoardOptions options_;
    ImxSdpRom rom_;
    std::unique_ptr<ImxHidDevice> hid_;
    std::unique_ptr<ImxSerialPort> serial_;
    std::unique_ptr<emulator::DeviceModel> loaderModel_;
    std::unique_ptr<emulator::UsbTransport> loaderUsb_;
    std::unique_ptr<emulator::BusRestarter> loaderRestarts_;            // drives loaderUsb_: goes first
    std::vector<std::unique_ptr<emulator::DeviceModel>> resetLoaders_;  // models of loaders reset

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool jumped_ = false;
    bool reset_ = false;
    bool stopping_ = false;
    bool running_ = false;
    unsigned loaderResets_ = 0;
    unsigned returnsToRom_ = 0;
    std::string loaderError_;
    std::thread worker_;
};

/* Compares the loader's flash with the firmware blocks of a BIRD file.
 * Empty when they match, otherwise where they first differ. */
std::string CompareLoaderFlashWithBird(const emulator::UpgradeEntity& loader, const std::string& birdPath);

}  // namespace imxrom
