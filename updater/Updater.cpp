#include "updater/Updater.h"

#include "updater/DeviceInfo.h"

Updater::Updater(const std::string& serverUrl, const std::string& storePath, UpdaterDisplayInterface& display)
    : serverUrl_(serverUrl), storePath_(storePath), display_(display) {}

void Updater::NotAvailable(const char* operation) {
    display_.message(UpdaterDisplayInterface::ERROR, "%s is not available in this build", operation);
}

// TODO(recovery): read the chip fingerprint through the boot ROM.
bool Updater::Get_Fingerprint(Fingerprint&, const std::string&, uint32_t, const std::string&, uint32_t,
                              bool) {
    chipKind_ = 0;
    NotAvailable("Chip fingerprint");
    return false;
}

// TODO(recovery): restore the firmware through the boot ROM.
bool Updater::Recover_Firmware(const std::string&, uint32_t, uint32_t, uint32_t, const std::string&, bool) {
    (void)chipKind_;
    (void)ueiBytesLoad_;
    NotAvailable("Recovery");
    return false;
}
