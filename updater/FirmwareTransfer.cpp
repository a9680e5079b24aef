/*
 * Runs the device-side steps of a firmware update on a module the caller supplies: checking a BIRD
 * file against the connected device, sending the loader blocks and starting the loader, and
 * sending the firmware blocks and rebooting. The check and the two transfer functions neither
 * connect nor disconnect the module. _connect_retrying is the only one that disconnects, after
 * each failed attempt. The transfer functions each build their own UpdaterEntity on the module and
 * report progress and errors through the display interface, and each returns the error of the
 * first step that failed.
 */
#include "updater/FirmwareTransfer.h"

#include <string>
#include <vector>

#include "api/Entity.h"
#include "common/Log.h"
#include "common/aError.h"
#include "common/aTime.h"
#include "common/aUSB.h"
#include "updater/UpdaterEntity.h"

using Tarnwell::Quillcore::Module;
using Tarnwell::Quillcore::SystemClass;

namespace {

constexpr int kInfo = UpdaterDisplayInterface::INFO;
constexpr int kError = UpdaterDisplayInterface::ERROR;

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& file, Module& module,
                        uint32_t serial) {
    // A file with no blocks is rejected before the device is even queried.
    if (file.GetBlocks().empty()) return false;
    // The file's own serial number must match only when the file has no serial offsets; otherwise
    // only the connected device's serial is checked.
    if (!file.HasSerialOffsets() && file.GetSerialNumber() != serial) return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t connected = 0;
    aErr err = system.getSerialNumber(&connected);
    if (err != aErrNone || connected != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    // The name is looked up even when getModel failed, so that the error message can still show a
    // model name next to the error.
    const char* name = aDefs_GetModelName(model);
    if (err != aErrNone || !file.ValidateModel(name)) {
        display.message(kError, "Connected device model and Bird file model do not match [%s] (%d)", name,
                        err);
        return false;
    }
    return true;
}

aErr _connect_retrying(Module& module, bool renewUsb, const std::function<aErr()>& connectOnce) {
    aErr err = aErrNotFound;
    for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; attempt++) {
        // With renewUsb set, the libusb context is exited before attempts 3, 6, 9, 12 and 15.
        if (renewUsb && attempt % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Quillcore_libusb_exit();
        }
        if ((err = connectOnce()) == aErrNone) return aErrNone;
        module.disconnect();
        // There is no pause after the last attempt, so a full failure waits 14 pauses of
        // CONNECT_PAUSE_MS, which is 14 seconds plus the connect attempts themselves.
        if (attempt < CONNECT_ATTEMPTS) aTime_MSSleep(CONNECT_PAUSE_MS);
    }
    return err;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& file) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
        return err;
    }
    display.message(kInfo, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_TYPE_LOADER);
    display.display_progress(true);
    int done = 0;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(kInfo, "Transferring loader block %d of %d, %d bytes", done + 1,
                        static_cast<int>(blocks.size()), static_cast<int>(block.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
        // A timeout while preparing is tolerated, and the block is still sent.
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            // Going on would start a loader that lacks this block.
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
            break;
        }
        total += block.length;
        done++;
    }
    // done and total count only whole blocks, so after a failure they report how far the transfer
    // got before it stopped.
    display.message(kInfo, "Transferred %d blocks, %d total bytes", done, static_cast<int>(total));
    display.display_progress(false);
    if (err != aErrNone) return err;
    display.message(kInfo, "Starting Load on Device");
    err = entity.LoaderStart();
    // A timeout from LoaderStart counts as success, and no error is shown for it.
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return aErrNone;
    }
    if (err != aErrNone)
        display.message(kError, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& file, bool indirect,
                        bool ueiBytesLoad) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, indirect);
    // Pooled packets are checked only when UEI data support is confirmed.
    if (ueiBytesLoad && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.GetPath().c_str());
    const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_TYPE_FIRMWARE);
    aErr err = aErrNone;
    unsigned done = 0;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        for (int attempt = 1; attempt <= BLOCK_RETRIES; attempt++) {
            display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", done + 1,
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 1) display.message(kInfo, "  Retry %d", attempt - 1);
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
            // A failed prepare ends the retry loop at once; only a failed FirmwareTransfer is
            // tried again, up to BLOCK_RETRIES sends in all.
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err,
                         aError_GetErrorText(err));
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (err == aErrNone) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
        done++;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", static_cast<int>(done),
                    static_cast<int>(total));
    // The device is rebooted only when every block arrived. With an empty block list err stays
    // aErrNone, so the reboot still happens after zero blocks.
    if (err != aErrNone) return err;
    return entity.LoaderReboot(display);
}
