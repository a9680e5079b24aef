/*
 * Drives the serial download protocol over hidapi: init opens the device by vendor and product id,
 * writeData sends each packet as one HID write, readData gathers reports into one answer, and
 * getDataFromBuffer reads a little-endian word from an answer of the expected size. Both transfers
 * return -1 until init has opened a handle.
 */
#include "recovery/HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include "common/Log.h"

namespace {

constexpr size_t kHabReportBytes = 5;
constexpr size_t kAnswerBytes = kHabReportBytes + MAX_READ_BYTES;
constexpr unsigned kMaxIndex = 15;
/* A device that never stops sending cannot keep a read going for ever. */
constexpr int kMaxReports = 64;

uint32_t sLittleEndian(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId)
    : vendorId_(vendorId), productId_(productId) {}

// hid_exit runs only when hid_init succeeded, so a failed init leaves nothing to undo here.
HID_SDPLoader::~HID_SDPLoader() {
    if (handle_) hid_close(handle_);
    if (hidInitialised_) hid_exit();
}

bool HID_SDPLoader::init() {
    if (handle_) return true;
    // A failed hid_init is tried again on the next call, while an already open handle makes init
    // return true at once.
    if (!hidInitialised_) hidInitialised_ = hid_init() == 0;
    if (!hidInitialised_) return false;
    handle_ = hid_open(vendorId_, productId_, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
    return handle_ != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    if (!handle_ || packet.empty()) return -1;
    return hid_write(handle_, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& answer, int timeoutMs) {
    if (!handle_) return -1;
    const size_t before = answer.size();
    for (int reports = 0; reports < kMaxReports; reports++) {
        uint8_t report[MAX_READ_BYTES];
        const int n = hid_read_timeout(handle_, report, sizeof(report), timeoutMs);
        if (n <= 0) break;
        // A HAB report is cut to kHabReportBytes so that report 4 always starts at the same offset
        // in the answer; every other report is kept whole.
        const size_t keep = report[0] == SDP_REPORT_HAB && static_cast<size_t>(n) > kHabReportBytes
                                ? kHabReportBytes
                                : static_cast<size_t>(n);
        answer.insert(answer.end(), report, report + keep);
    }
    return static_cast<ssize_t>(answer.size() - before);
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& value) {
    if (answer.size() != kAnswerBytes || index > kMaxIndex) return false;
    // index is a byte offset into report 4's payload: the extra 1 skips its report id, so index 0
    // reads answer bytes 6 to 9.
    value = sLittleEndian(answer.data() + index + kHabReportBytes + 1);
    return true;
}
