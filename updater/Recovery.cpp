/*
 * Recovery.cpp - updater -N and -U -t RECOVER: the chip's fingerprint
 * through its boot ROM (an LPC17xx ISP boot ROM on the port, else the i.MX
 * serial download protocol with a recovery loader), the device and build
 * the update server names for it, and the firmware written back: through
 * ISP into the LPC flash, or through the running i.MX recovery loader.
 */
#include "updater/Recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/Entity.h"
#include "api/Link.h"
#include "common/Log.h"
#include "common/aError.h"
#include "common/aTime.h"
#include "common/aUEI.h"
#include "common/aUSB.h"
#include "firmware/UpdaterStore.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "server/UpdateServerRequest.h"
#include "updater/Discovery.h"
#include "updater/FirmwareTransfer.h"
#include "updater/Updater.h"

using Tarnwell::Quillcore::Module;
using Tarnwell::Quillcore::SystemClass;

namespace {

constexpr int kInfo = UpdaterDisplayInterface::INFO;
constexpr int kError = UpdaterDisplayInterface::ERROR;
constexpr uint8_t kAnyModel = 0;
constexpr uint32_t kAddressBytes = 4;

UpdateServerRequest::Fingerprint sWords(const Fingerprint& fingerprint) {
    return {fingerprint.words[0], fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]};
}

double sSecondsSince(uint64_t startMs) {
    return static_cast<double>(aTime_GetMonotonicMS() - startMs) / 1000.0;
}

/* Up to CONNECT_ATTEMPTS enumerations on USB, CONNECT_PAUSE_MS apart, for the
 * first serial number found; renew: the libusb context is renewed before
 * every third, for a device that came up since it was made. */
aErr sConnectUsb(Module& module, const std::vector<uint32_t>& serials, bool renew) {
    return _connect_retrying(module, renew, [&] {
        aErr err = aErrNotFound;
        for (uint32_t serial : serials) {
            if ((err = module.discoverAndConnect(LINKTYPE_USB, serial)) == aErrNone) break;
            module.disconnect();
        }
        return err;
    });
}

/* The serial number first, then the placeholder a loader without one enumerates with. */
std::vector<uint32_t> sLoaderSerials(uint32_t first, uint32_t second) {
    std::vector<uint32_t> serials = {first};
    if (second != first && second != 0) serials.push_back(second);
    return serials;
}

/* The stored image named by the device's LATEST_DOWNLOAD; false when there is none that reads. */
bool sStoredImage(UpdaterStoreItem& device, BirdFile& file) {
    const std::string name = device.Attributes().GetString("LATEST_DOWNLOAD");
    if (!device.IsValid() || name.empty()) return false;
    try {
        file = device.ReadBirdFile(name);
        return true;
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
}

/* The image that carries the recovery loader for the serial number: the
 * file given, the latest one downloaded, or the server's newest build. */
bool sRecoveryImage(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store, uint32_t serial,
                    const std::string& firmwareFile, BirdFile& file) {
    if (!firmwareFile.empty()) {
        if (serial == kPlaceholderSerial) {
            display.message(kError,
                            "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
        file = BirdFile(firmwareFile);
        return true;
    }
    UpdaterStoreItem device;
    store.FindDevice(serial, &device);
    if (sStoredImage(device, file)) return true;
    // A directory without a readable download (one that failed) gets the server's build too.
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serial, "", false, false);
    display.mute_messages(false);
    if (build != 0 && store.FindDevice(serial, &device) && sStoredImage(device, file)) return true;
    display.message(kError, "Could not obtain the recovery image for [%08X]", serial);
    return false;
}

/* Option 39 of the system entity, sub-index 0 into word 3 and so on. */
bool sReadUniqueIdentifier(Module& module, Fingerprint& fingerprint) {
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t sub = 0; sub < 4; sub++) {
        if (system.getUEI32(systemUniqueIdentifier, sub, &fingerprint.words[3 - sub]) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", sub);
            return false;
        }
    }
    return true;
}

/* The recovery loader found on USB, its identifier read and, when asked, the device reset. */
bool sIdentifyLoader(UpdaterDisplayInterface& display, uint32_t serial, Fingerprint& fingerprint,
                     bool reset) {
    Module module(0, kAnyModel);
    if (_disableNebra(module, display) != aErrNone) return false;
    if (sConnectUsb(module, sLoaderSerials(serial, kPlaceholderSerial), true) != aErrNone) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    Fingerprint read;
    bool ok = sReadUniqueIdentifier(module, read);
    if (ok) fingerprint = read;
    if (ok && reset) {
        SystemClass system;
        system.init(&module, 0);
        system.reset();
    }
    module.disconnect();
    return ok;
}

std::unique_ptr<SDPLoader_Interface> sBootRomTransport(const std::string& port) {
    if (port == RECOVERY_USB_PORT) return std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    return std::make_unique<Serial_SDPLoader>(port);
}

/* The first start-address block of at least four bytes, else the default. */
uint32_t sLoaderStart(const BirdFile& file) {
    for (const BirdBlock& block : file.FindBlocks(BLOCK_TYPE_LOADER_START)) {
        return block.length >= kAddressBytes ? aUEI_RetrieveInt(block.data)
                                             : IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    }
    return IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
}

}  // namespace

std::string _serial_port_problem(const std::string& port) {
    if (port.empty()) return "no serial port given";
    if (port == RECOVERY_USB_PORT) return {};
    struct stat info;
    if (stat(port.c_str(), &info) != 0) return strerror(errno);
    // Only a character device can be a terminal; opening anything else could wait or change it.
    if (!S_ISCHR(info.st_mode)) return "not a terminal";
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    const bool terminal = isatty(fd);
    close(fd);
    return terminal ? std::string() : "not a terminal";
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, const BirdFile& file, const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    loader.setLoader(sBootRomTransport(port));
    if (loader.init() != 0) return aErrNotReady;
    int number = 0;
    for (const BirdBlock& block : file.FindBlocks(BLOCK_TYPE_LOADER)) {
        if (block.length < kAddressBytes) return aErrConnection;
        const size_t size = block.length - kAddressBytes;
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, size,
                 static_cast<int>(block.loadAddress));
        if (loader.writeLoader(block.data + kAddressBytes, size, block.loadAddress) != 0)
            return aErrConnection;
        number++;
    }
    // A jump that did not go out would leave nothing to wait for.
    return loader.startLoader(sLoaderStart(file)) == 0 ? aErrNone : aErrConnection;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& firmwareFile, Fingerprint& fingerprint,
                          bool reset) {
    try {
        std::unique_ptr<UpdaterStore> store =
            _createUpdaterStore(display, updater.StorePath(), "_get_fingerprint_imx");
        if (!store) return false;
        if (serial == 0) serial = kPlaceholderSerial;
        BirdFile file;
        if (!sRecoveryImage(display, updater, *store, serial, firmwareFile, file)) return false;
        if (file.FindBlocks(BLOCK_TYPE_LOADER).empty()) {
            display.message(kError, "No recovery loader in %s", file.GetPath().c_str());
            return false;
        }
        if (_transfer_recovery_loader(display, file, port) != aErrNone) {
            Log::log(DEBUG_APP, "Error loading liveloader.\n");
            return false;
        }
        return sIdentifyLoader(display, serial, fingerprint, reset);
    } catch (const std::exception& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& file, uint32_t serial,
                           bool ueiBytesLoad) {
    Module module(0, kAnyModel);
    if (_disableNebra(module, display) != aErrNone) return false;
    if (sConnectUsb(module, sLoaderSerials(kPlaceholderSerial, serial), false) != aErrNone) {
        display.message(kError, "Could not connect to device");
        return false;
    }
    const aErr err = _transfer_firmware(display, module, file, false, ueiBytesLoad);
    module.disconnect();
    if (err == aErrNone) return true;
    display.message(kError, "Failed to transfer firmware");
    return false;
}

bool Updater::Check_SerialPort(const std::string& port) {
    const std::string problem = _serial_port_problem(port);
    if (problem.empty()) return true;
    if (port.empty()) {
        display_.message(kError, "Must specify the serial port used for connecting");
    } else {
        display_.message(kError, "Could not open serial port %s: %s", port.c_str(), problem.c_str());
    }
    return false;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& firmwareFile, uint32_t baud, bool reset) {
    chipKind_ = 0;
    const std::string problem = _serial_port_problem(port);
    if (!problem.empty()) {
        Log::log(DEBUG_APP, "Could not open serial port %s: %s\n", port.c_str(), problem.c_str());
        return false;
    }
    // Nothing but an i.MX boot ROM answers on USB.
    if (port != RECOVERY_USB_PORT && _get_fingerprint_lpc(port, baud, fingerprint)) {
        chipKind_ = CHIP_KIND_LPC;
        return true;
    }
    chipKind_ = CHIP_KIND_IMX;
    return _get_fingerprint_imx(display_, *this, port, serial, firmwareFile, fingerprint, reset);
}

uint32_t Updater::Download_Firmware(const Fingerprint& fingerprint, const std::string& build,
                                    bool override_) {
    uint32_t wanted = build.empty() ? 0 : _server_build_number(build);
    uint32_t serial = 0, serverBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(sWords(fingerprint), serial, serverBuild, serverUrl_) ||
        serial == 0) {
        display_.message(kError, "Failed to retrieve recovery information from Tarnwell update server");
        return 0;
    }
    if (wanted == 0) wanted = serverBuild;
    return Download_Firmware(serial, std::to_string(wanted), override_, false);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& firmwareFile, bool) {
    const uint64_t start = aTime_GetMonotonicMS();
    if (!Check_SerialPort(port)) return false;
    Fingerprint fingerprint;
    // The caller's rate from the start: the LPC boot ROM takes the rate it synchronised at.
    if (!Get_Fingerprint(fingerprint, port, serial, firmwareFile, baud, false)) {
        display_.message(kError, "Could not get Device Identifier");
        return false;
    }
    uint32_t recoverBuild = 0;
    if (firmwareFile.empty()) {
        uint32_t serverSerial = 0, serverBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(sWords(fingerprint), serverSerial, serverBuild,
                                                  serverUrl_) ||
            serverSerial == 0) {
            display_.message(kError, "Failed to retrieve recovery information from Tarnwell server");
            return false;
        }
        serial = serverSerial;
        recoverBuild = build != 0 ? build : serverBuild;
    }
    BirdFile file;
    if (!LoadRecoveryImage(firmwareFile, serial, recoverBuild, file)) return false;
    bool ok = false;
    if (chipKind_ == CHIP_KIND_IMX) {
        ok = _recover_firmware_imx(display_, file, serial, ueiBytesLoad_);
    } else if (chipKind_ == CHIP_KIND_LPC) {
        file.DecodeFirmwareBlocks(fingerprint.words);
        ok = _recover_firmware_lpc(display_, file, port, baud);
    } else {
        display_.message(kError, "Unknown device");
    }
    display_.message(kInfo, "Update time: %.4f sec", sSecondsSince(start));
    return ok;
}

bool Updater::LoadRecoveryImage(const std::string& firmwareFile, uint32_t serial, uint32_t build,
                                BirdFile& file) {
    if (!LoadFirmwareImage("Recovering", firmwareFile, serial, build, true, file)) return false;
    if (file.HasSerialOffsets()) {
        // A generic image, meant to be personalised on transfer: only images
        // the server prepared for this device may be recovered.
        display_.message(kError, "Updater does not support offline recovery");
        return false;
    }
    return true;
}
