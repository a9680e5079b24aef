/*
 * HID_SDPLoader.h - the i.MX boot ROM's serial download protocol over USB
 * HID through hidapi (hidraw back end). Commands and data go out as output
 * reports 1 and 2; the ROM answers with report 3 (security state, 4 bytes)
 * and report 4 (status or data, 64 bytes).
 */
#pragma once

#include <cstdint>

#include "recovery/SDPLoader.h"

typedef struct hid_device_ hid_device;

class HID_SDPLoader : public SDPLoader_Interface {
public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    /* Reads reports until one read brings nothing, so it lasts at least the
     * time-out; report 3 contributes its id and four bytes. */
    ssize_t readData(std::vector<uint8_t>& answer, int timeoutMs) override;
    /* Exactly report 3 (5 bytes) and a whole report 4 (65 bytes). */
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& value) override;

private:
    uint16_t vendorId_;
    uint16_t productId_;
    hid_device* handle_ = nullptr;
    bool hidInitialised_ = false;
};
