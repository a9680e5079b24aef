/*
 * Update.cpp - updater -U: choose the BIRD file, load and personalise it,
 * connect to the device (directly or through a router), check the file
 * against it, move the loader and the firmware, find the device again when
 * the loader restarted it, and record the transfer in the store.
 */
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/Link.h"
#include "common/Log.h"
#include "common/aError.h"
#include "common/aUSB.h"
#include "firmware/BirdFile.h"
#include "firmware/UpdaterStore.h"
#include "server/UpdateServerRequest.h"
#include "updater/DeviceInfo.h"
#include "updater/Discovery.h"
#include "updater/FirmwareTransfer.h"
#include "updater/Updater.h"

using Tarnwell::Quillcore::Module;

namespace {

constexpr int kInfo = UpdaterDisplayInterface::INFO;
constexpr int kError = UpdaterDisplayInterface::ERROR;
constexpr uint8_t kAnyModel = 0;

// Store files are named by build alone, so build 1234 is read as "1234.bird" in the device's
// directory.
std::string sBirdName(uint32_t build) { return std::to_string(build) + ".bird"; }

/* A build named by an attribute ("1234.bird" reads as 1234); 0 for none. */
uint32_t sAttributeBuild(UpdaterStoreItem& device, const char* key) {
    // A missing key gives the default 0, and any value at or below zero also gives 0, which
    // callers read as "no build".
    int build = device.Attributes().GetInt(key, 0);
    return build > 0 ? static_cast<uint32_t>(build) : 0;
}

// True only when the device has a valid directory and the build's file reads without throwing; the
// file itself is discarded. Only std::runtime_error is caught, so other exceptions still reach the
// caller.
bool sStoredBuildLoads(const UpdaterStoreItem& device, uint32_t build) {
    if (!device.IsValid()) return false;
    try {
        device.ReadBirdFile(sBirdName(build));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

/* USB, else TCP/IP. */
aErr sConnect(Module& module, uint32_t serial) {
    // Only aErrNotFound on USB leads to a TCP/IP attempt; any other USB error is returned as it
    // is.
    aErr err = module.connect(LINKTYPE_USB, serial);
    if (err == aErrNotFound) err = module.connect(LINKTYPE_TCPIP, serial);
    return err;
}

/* The device behind the router, through a router module that lives only
 * while connecting; the device keeps the shared link. */
aErr sConnectThroughRouter(UpdaterDisplayInterface& display, Module& device, uint32_t routerSerial,
                           bool& routerFound) {
    Module router(0, kAnyModel);
    // Cleared first so that a failure of _disableNebra or of the router's own connect reports that
    // no router was reached; it is set only once the router is connected, so callers can tell
    // which connection failed.
    routerFound = false;
    // Any failure here is reported as aErrConfiguration, whatever _disableNebra returned.
    if (_disableNebra(router, display) != aErrNone) return aErrConfiguration;
    aErr err = sConnect(router, routerSerial);
    if (err != aErrNone) return err;
    routerFound = true;
    return device.connectThroughLinkModule(&router);
}

/* Finds the device again after its loader restarted it, on the transport it
 * was reached over (or through its router). */
aErr sFindAgain(UpdaterDisplayInterface& display, Module& device, uint32_t serial, uint32_t routerSerial,
                uint32_t linkType) {
    // The old link is dropped before retrying, since the loader's restart left it stale.
    device.disconnect();
    // Renewal of the USB context is asked for only when the device was reached over USB.
    return _connect_retrying(device, linkType == LINKTYPE_USB, [&] {
        bool routerFound = false;
        // With a router serial, the device is reached again through a new router connection;
        // otherwise it is rediscovered by serial on the given link type.
        return routerSerial ? sConnectThroughRouter(display, device, routerSerial, routerFound)
                            : device.discoverAndConnect(linkType, serial);
    });
}

}  // namespace

bool Updater::LoadFirmwareImage(const std::string& verb, const std::string& firmwareFile, uint32_t serial,
                                uint32_t build, bool recovery, BirdFile& file) {
    try {
        // Any std::runtime_error from loading, such as a missing store file that could not be
        // downloaded, gives the same message as a file without firmware.
        file = load_bird(verb, firmwareFile, serial, build, recovery);
    } catch (const std::runtime_error&) {
        display_.message(UpdaterDisplayInterface::ERROR, "Failed to load bird file");
        return false;
    }
    // A file that opens but has no firmware blocks is refused too, so callers always get at least
    // one firmware block.
    if (!file.FindBlocks(BLOCK_TYPE_FIRMWARE).empty()) return true;
    display_.message(UpdaterDisplayInterface::ERROR, "Failed to load bird file");
    return false;
}

BirdFile Updater::load_bird(const std::string& verb, const std::string& firmwareFile, uint32_t serial,
                            uint32_t build, bool mayDownload) {
    // Without a store, an empty BirdFile is returned and is left for the caller's block check.
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display_, storePath_, "load_bird");
    if (!store) return BirdFile();
    // An explicit file name skips the store entirely, so serial and build are ignored.
    if (!firmwareFile.empty()) {
        display_.message(kInfo, "%s from Birdfile: %s", verb.c_str(), firmwareFile.c_str());
        return BirdFile(firmwareFile);
    }
    // Only a download needs the device's directory; reading alone creates nothing.
    UpdaterStoreItem device;
    if (!store->FindDevice(serial, &device)) {
        if (!mayDownload) throw std::runtime_error("Error reading birdfile");
        // The directory is created only when a download may follow, so it has somewhere to land.
        device = store->AddDevice(serial);
    }
    display_.message(kInfo, "%s firmware with build: %u", verb.c_str(), build);
    try {
        return device.ReadBirdFile(sBirdName(build));
    } catch (const std::runtime_error&) {
        // When downloading is not allowed, a missing build ends here; otherwise control falls
        // through to the download.
        if (!mayDownload) throw std::runtime_error("Error reading birdfile");
    }
    display_.message(kInfo, "Downloading firmware build %u", build);
    // The download's result is not checked; the read that follows throws if no file arrived. For
    // example, build 1234 absent locally is downloaded, then "1234.bird" is read again.
    Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(sBirdName(build));
}

// The order of preference is: the server's latest build, but only if it already reads locally;
// then LATEST_DOWNLOAD; then LATEST_TRANSFER; else 0.
uint32_t Updater::ChooseBuild(uint32_t serial, UpdaterStoreItem& device) {
    std::string latest, firmware;
    UpdateServerRequest::QueryBuild(serial, latest, firmware, serverUrl_);
    uint32_t build = _server_build_number(latest);
    // A newer server build that is not stored is dropped rather than downloaded, so an update
    // never fetches it here.
    if (build != 0 && !sStoredBuildLoads(device, build)) {
        build = 0;
        display_.message(
            kInfo, "New firmware is available.  Updater will proceed if valid firmware is found locally.");
    }
    if (build == 0 && (build = sAttributeBuild(device, "LATEST_DOWNLOAD")) != 0)
        display_.message(kInfo, "Updating with the Latest Download");
    if (build == 0 && (build = sAttributeBuild(device, "LATEST_TRANSFER")) != 0)
        display_.message(kInfo, "Updating with the Latest Transfer");
    return build;
}

aErr Updater::ConnectDevice(Module& device, uint32_t serial, uint32_t routerSerial) {
    if (routerSerial == 0) {
        aErr err = sConnect(device, serial);
        if (err != aErrNone) display_.message(kError, "Failed to connect to module [%08X]", serial);
        return err;
    }
    // Address 0 means none was given, so it is looked up in the router's network listing by serial
    // number.
    if (device.getModuleAddress() == 0) {
        std::vector<DeviceInfo> devices = Discover_QCNetwork_Devices(routerSerial, 0);
        if (devices.empty()) {
            display_.message(kError, "Unable to find modules on Network");
            return aErrNotFound;
        }
        uint8_t address = 0;
        // If the serial appears more than once, the last match wins; a match at network address 0
        // cannot be told from no match.
        for (const DeviceInfo& d : devices) {
            if (d.specifier.serialNumber == serial) address = static_cast<uint8_t>(d.networkAddress);
        }
        if (address == 0) {
            display_.message(kError,
                             "Module address required for indirect firmware update, could not find serial "
                             "number [0x%08X] on network",
                             serial);
            return aErrNotFound;
        }
        device.setModuleAddress(address);
    }
    bool routerFound = false;
    aErr err = sConnectThroughRouter(display_, device, routerSerial, routerFound);
    if (err == aErrNone) return aErrNone;
    // routerFound tells whether the router or the device behind it refused the connection.
    if (routerFound) {
        display_.message(kError, "Failed to connect to module [%08X]", serial);
    } else {
        display_.message(kError, "Failed to connect to link module [%08X]", routerSerial);
    }
    return err;
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& firmwareFile,
                              uint8_t moduleAddress, uint32_t routerSerial, bool override_) {
    // Serial 0 is refused because both the store lookup and the connection need one specific
    // device.
    if (serial == 0) {
        display_.message(kError, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display_, storePath_, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem device;
    // The result is ignored on purpose: a device without a directory stays invalid, and
    // RecordTransfer creates its directory after a successful transfer.
    store->FindDevice(serial, &device);
    // Timing starts after the store opens, so any download and the whole transfer are included.
    const auto start = std::chrono::steady_clock::now();

    // A build is needed only when no file is named; build 0 asks ChooseBuild for one.
    if (firmwareFile.empty()) {
        if (build == 0) build = ChooseBuild(serial, device);
        if (build == 0) {
            display_.message(kError, "Could not find valid build for this device.");
            return false;
        }
    }
    BirdFile file;
    if (!LoadFirmwareImage("Updating", firmwareFile, serial, build, false, file)) return false;
    // A generic image carries serial-number offsets, and the device's serial is written into the
    // loaded copy before it is transferred.
    if (file.HasSerialOffsets()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!file.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    // TransferToDevice sets this when it has already shown a message, so the generic failure text
    // is not shown twice.
    bool told = false;
    aErr err = TransferToDevice(file, serial, moduleAddress, routerSerial, override_, told);
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        if (!told) display_.message(kError, "Firmware update failed [%d, %s]", err, aError_GetErrorText(err));
        return false;
    }
    // The record names the file given, or the build's store name such as "1234.bird".
    RecordTransfer(*store, device, serial, firmwareFile.empty() ? sBirdName(build) : firmwareFile);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    display_.message(kInfo, "Update time: %.4f sec", ms / 1000.0);
    return true;
}

aErr Updater::TransferToDevice(const BirdFile& file, uint32_t serial, uint8_t moduleAddress,
                               uint32_t routerSerial, bool override_, bool& told) {
    Module device(moduleAddress, kAnyModel);
    told = true;  // until the transfer starts, every failure has shown its message
    aErr err = _disableNebra(device, display_);
    if (err == aErrNone) err = ConnectDevice(device, serial, routerSerial);
    if (err != aErrNone) return err;
    // override_ skips the check of the file against the connected device.
    if (!override_ && !_validate_birdfile(display_, file, device, serial)) {
        display_.message(kError, "Birdfile failed validation");
        return aErrInvalidEntity;
    }
    // The link type is taken before the loader moves, because the loader may restart the device
    // and drop the connection.
    linkSpec specifier{};
    device.getLinkSpecifier(&specifier);
    // From here on, a failure has shown no message of its own, so Update_Firmware shows the
    // generic one.
    told = false;
    err = _transfer_loader(display_, device, file);
    // A successful loader transfer that leaves the device disconnected means it restarted, so it
    // is found again before the firmware goes out.
    if (err == aErrNone && !device.isConnected()) {
        // Any link type other than TCP/IP is looked for again over USB.
        const uint32_t type = specifier.type == LINKTYPE_TCPIP ? LINKTYPE_TCPIP : LINKTYPE_USB;
        err = sFindAgain(display_, device, serial, routerSerial, type);
        if (err != aErrNone) display_.message(kError, "Failed to connect to module [%08X]", serial);
        // Only a failed reconnection has shown its own message.
        told = err != aErrNone;
    }
    if (err == aErrNone) err = _transfer_firmware(display_, device, file, routerSerial != 0, ueiBytesLoad_);
    // The device is disconnected on every path once it was connected, whether the transfer
    // succeeded or not.
    device.disconnect();
    return err;
}

void Updater::RecordTransfer(UpdaterStore& store, UpdaterStoreItem& device, uint32_t serial,
                             const std::string& transferred) {
    try {
        // A device met for the first time gets its directory, not a file in the current one.
        if (!device.IsValid()) device = store.AddDevice(serial);
        KeyValueStore& attributes = device.Attributes();
        attributes.Add("LATEST_TRANSFER", transferred);
        attributes.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
        attributes.Save();
        if (!attributes.IsDirty()) return;
    } catch (const std::runtime_error&) {
    }
    display_.message(kError, "Could not record the transfer in the store for device [%08X]", serial);
}
