/*
 * Updater.h - the one object through which the command line reaches every
 * update operation. It binds the update server URL, the store root and the
 * display; it owns nothing else, and each operation opens the store afresh.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/UpdaterDisplay.h"
#include "common/aDefs.h"
#include "firmware/BirdFile.h"
#include "updater/Fingerprint.h"

struct DeviceInfo;
class BuildDownload;
class UpdaterStore;
class UpdaterStoreItem;
namespace Tarnwell::Quillcore {
class Module;
}

/* Build number text to version text. */
using BuildList = std::map<std::string, std::string>;

class Updater {
public:
    Updater(const std::string& serverUrl, const std::string& storePath, UpdaterDisplayInterface& display);

    void Set_UEIBytes_Load(bool load) { ueiBytesLoad_ = load; }

    std::vector<DeviceInfo> Discover_Devices(uint32_t linkType);
    std::vector<DeviceInfo> Discover_QCNetwork_Devices(uint32_t routerSerial, uint32_t linkType);
    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& firmwareFile,
                         uint8_t moduleAddress, uint32_t routerSerial, bool override_);
    /* The file given, or build NNNN from the device's store directory
     * (downloaded first when allowed and missing); verb begins the message
     * shown. Throws std::runtime_error when it cannot be read; without a
     * store, an empty file. */
    BirdFile load_bird(const std::string& verb, const std::string& firmwareFile, uint32_t serial,
                       uint32_t build, bool mayDownload);
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override_, bool quiet);
    BuildList Get_BuildList(uint32_t serial);
    BuildList Get_BuildListLocal(uint32_t serial);
    std::string Get_JWT(uint32_t serial);
    /* The device's stored attributes; false when the store has no directory for it. */
    bool Get_StoredAttributes(uint32_t serial, std::map<std::string, std::string>& attributes);
    /* Reads the chip's fingerprint through its boot ROM on the port (a
     * serial device path, or "USB" for the i.MX boot ROM on USB HID) and
     * records which kind of chip answered; serial 0 stands for the default
     * recovery image. */
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                         const std::string& firmwareFile, uint32_t baud, bool reset);
    /* Brings a device whose firmware no longer runs back through its boot
     * ROM, with the device and build the server names for its fingerprint
     * (or the file given). */
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& firmwareFile, bool override_);
    /* The build the server names for the fingerprint (or the one given) into
     * the store of the device it names; the build stored, 0 on failure. */
    uint32_t Download_Firmware(const Fingerprint& fingerprint, const std::string& build, bool override_);
    /* True when the port can be used for recovery; otherwise shows why. */
    bool Check_SerialPort(const std::string& port);

    const std::string& ServerUrl() const { return serverUrl_; }
    const std::string& StorePath() const { return storePath_; }

private:
    bool FetchBuild(uint32_t serial, const std::string& firmware, uint32_t build, bool noCalibration,
                    BuildDownload& download);
    bool StoreBuild(BuildDownload& download, UpdaterStoreItem& device, uint32_t build);
    /* The update's build when none was given: the server's newest if it is
     * stored, else the latest download, else the latest transfer; 0 for none. */
    uint32_t ChooseBuild(uint32_t serial, UpdaterStoreItem& device);
    /* Directly (USB, else TCP/IP) or through the router; shows why it failed. */
    aErr ConnectDevice(Tarnwell::Quillcore::Module& device, uint32_t serial, uint32_t routerSerial);
    /* Connects, checks the file, moves loader and firmware. told: a failure
     * has already been shown to the user. */
    aErr TransferToDevice(const BirdFile& file, uint32_t serial, uint8_t moduleAddress, uint32_t routerSerial,
                          bool override_, bool& told);
    /* LATEST_TRANSFER and LAST_TRANSFER_DATE in the device's directory (made
     * for a device met for the first time). */
    void RecordTransfer(UpdaterStore& store, UpdaterStoreItem& device, uint32_t serial,
                        const std::string& transferred);

    /* The image to recover with; shows why when there is none fit for recovery. */
    bool LoadRecoveryImage(const std::string& firmwareFile, uint32_t serial, uint32_t build, BirdFile& file);
    /* load_bird, told as "Failed to load bird file" when it fails or the file
     * has no firmware to write (the device would be rebooted for nothing). */
    bool LoadFirmwareImage(const std::string& verb, const std::string& firmwareFile, uint32_t serial,
                           uint32_t build, bool recovery, BirdFile& file);

    std::string serverUrl_;
    std::string storePath_;
    UpdaterDisplayInterface& display_;
    uint8_t chipKind_ = 0;
    bool ueiBytesLoad_ = false;
};

/* A build text from the server as a number; logged and 0 when it is none. */
uint32_t _server_build_number(const std::string& text);

/* True when the server's build list for the device holds the build. */
bool _valid_build(uint32_t serial, uint32_t build, const std::string& url);
