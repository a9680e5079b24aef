/*
 * ImxHidDevice.h - serves an ImxSdpRom as the boot ROM's USB HID device
 * (vendor 0x1FC9, product 0x0130) on a UsbTestbed, so that the real hidapi
 * (hidraw back end) finds it, opens /dev/hidrawN and moves reports through
 * it: output report 1 (a command) and 2 (data), input report 3 (the
 * security state) and 4 (status or data, 64 bytes).
 *
 * The node is a pty slave: a byte written to the master per queued input
 * report makes poll() report it readable exactly while a report waits; the
 * reads and writes themselves are answered on umockdev's worker thread.
 *
 * Faults for tests: report 4 shorter or longer, a stray report after each answer.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/emulator/UsbTestbed.h"
#include "tools/imx-sdp-rom/ImxSdpRom.h"

namespace imxrom {

constexpr uint16_t kHidVendorId = 0x1FC9;
constexpr uint16_t kHidProductId = 0x0130;

class ImxHidDevice {
public:
    ImxHidDevice(emulator::UsbTestbed& testbed, ImxSdpRom& rom);
    ~ImxHidDevice();
    ImxHidDevice(const ImxHidDevice&) = delete;
    ImxHidDevice& operator=(const ImxHidDevice&) = delete;

    /* Attaches the device; false with a message. */
    bool plug(std::string& error);
    /* Detaches it: an open handle reads errors from then on. */
    void unplug();
    bool plugged() const;
    std::string devnode() const;

    /* Every output report the host wrote, report id first. */
    std::vector<std::vector<uint8_t>> reports() const;
    /* Report 4 goes out this many bytes longer (or shorter, negative). */
    void setStatusReportDelta(int delta);
    /* Each answer is followed by a report of one byte (id 5). */
    void setStrayReport(bool stray);

    struct Core;

private:
    emulator::UsbTestbed& testbed_;
    ImxSdpRom& rom_;
    std::shared_ptr<Core> core_;
};

}  // namespace imxrom
