/*
 * RecoveryLpc.cpp - recovery of an NXP LPC17xx through its ISP boot ROM:
 * the fingerprint is the chip's serial number; programming unlocks, erases
 * the whole flash and writes every firmware block in pieces of up to 4 KB,
 * each staged in RAM and copied into flash, then restarts the chip.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/aError.h"
#include "recovery/NXPSerialClass.h"
#include "updater/Recovery.h"

namespace {

constexpr int kInfo = UpdaterDisplayInterface::INFO;
constexpr int kError = UpdaterDisplayInterface::ERROR;
constexpr uint32_t kPieceBytes = 4096;
/* A block of an address and one word closes the firmware; it is not written. */
constexpr uint32_t kClosingBlockLength = 8;
constexpr uint32_t kAddressBytes = 4;
constexpr uint32_t kCopyBoundary = 256;
constexpr uint8_t kErased = 0xFF;
constexpr uint32_t kLastSector = NXP_LPC17XX_SECTOR_COUNT - 1;
const uint64_t kFlashEnd =
    uint64_t(NXP_LPC17XX_sectors[kLastSector].start) + NXP_LPC17XX_sectors[kLastSector].size;

/* The blocks recovery writes: the firmware blocks before the closing one. */
std::vector<BirdBlock> sBlocksToWrite(const BirdFile& file) {
    std::vector<BirdBlock> blocks;
    for (const BirdBlock& block : file.FindBlocks(BLOCK_TYPE_FIRMWARE)) {
        if (block.length == kClosingBlockLength) break;
        blocks.push_back(block);
    }
    return blocks;
}

/* The end of a block's copies: whole pieces, the last one rounded up to its copy length. */
uint64_t sCopyEnd(const BirdBlock& block) {
    const uint32_t size = block.length - kAddressBytes;
    const uint32_t rest = size % kPieceBytes;
    return uint64_t(block.loadAddress) + (size - rest) + (rest ? NXPSerialClass::CopyLength(rest) : 0);
}

/* Every block must be one the chip can take, or nothing is erased: a copy
 * goes to a 256-byte boundary and stays inside the flash. */
bool sBlocksFit(UpdaterDisplayInterface& display, const BirdFile& file,
                const std::vector<BirdBlock>& blocks) {
    if (blocks.empty()) {
        display.message(kError, "No firmware to recover in %s", file.GetPath().c_str());
        return false;
    }
    for (size_t i = 0; i < blocks.size(); i++) {
        const BirdBlock& block = blocks[i];
        const int number = static_cast<int>(i + 1);
        if (block.length < kAddressBytes || block.loadAddress % kCopyBoundary != 0) {
            display.message(kError, "Firmware block %d at 0x%08X does not begin on a 256-byte boundary",
                            number, block.loadAddress);
            return false;
        }
        if (sCopyEnd(block) > kFlashEnd) {
            display.message(kError, "Firmware block %d at 0x%08X does not fit in the chip's flash", number,
                            block.loadAddress);
            return false;
        }
    }
    return true;
}

/* One piece: staged in RAM padded with erased bytes to its copy length, so
 * the copy takes nothing but the piece; every sector the copy covers is
 * prepared. */
bool sWritePiece(NXPSerialClass& isp, uint32_t address, const uint8_t* piece, uint32_t length) {
    const uint32_t copy = NXPSerialClass::CopyLength(length);
    std::vector<uint8_t> staged(copy, kErased);
    memcpy(staged.data(), piece, length);
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(length),
             address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy), WRITE_ADDRESS);
    if (isp.Write(WRITE_ADDRESS, copy, staged.data()) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
    }
    const int first = NXPSerialClass::SectorFromAddress(address);
    const int last = NXPSerialClass::SectorFromAddress(address + copy - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
    if (isp.Prepare(first, last) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy), WRITE_ADDRESS,
             address);
    if (isp.CopyToFlash(address, WRITE_ADDRESS, copy) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return false;
    }
    return true;
}

bool sWriteBlock(UpdaterDisplayInterface& display, NXPSerialClass& isp, const BirdBlock& block, int number,
                 int count, uint32_t& written) {
    const uint32_t size = block.length - kAddressBytes;
    display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", number, count,
                    static_cast<int>(size));
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
             static_cast<int>(size), block.loadAddress);
    bool ok = true;
    for (uint32_t offset = 0; ok && offset < size;) {
        const uint32_t length = std::min(kPieceBytes, size - offset);
        ok = sWritePiece(isp, block.loadAddress + offset, block.data + kAddressBytes + offset, length);
        if (!ok) break;
        offset += length;
        written += length;
        display.update_progress(static_cast<double>(offset) / size, nullptr);
    }
    display.display_progress(false);
    return ok;
}

/* Unlocked, every sector prepared and erased. */
bool sEraseChip(NXPSerialClass& isp) {
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }
    return true;
}

/* Every block, then the chip restarted into the new firmware. */
bool sWriteFirmware(UpdaterDisplayInterface& display, NXPSerialClass& isp, const BirdFile& file,
                    const std::vector<BirdBlock>& blocks) {
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.GetPath().c_str());
    const int count = static_cast<int>(blocks.size());
    uint32_t written = 0;
    for (int i = 0; i < count; i++) {
        if (!sWriteBlock(display, isp, blocks[i], i + 1, count, written)) return false;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", count, static_cast<int>(written));
    aErr err = isp.SetEcho(true);
    if (err != aErrNone) {
        // The flash holds the firmware; the chip just is not restarted.
        display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", err,
                        aError_GetErrorText(err));
        return true;
    }
    display.message(kInfo, "Rebooting Device");
    isp.ExecuteFrom(0);
    return true;
}

}  // namespace

bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint) {
    NXPSerialClass isp;
    aErr err = isp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if ((err = isp.Sync()) != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    memcpy(fingerprint.words, isp.DeviceID(), sizeof(fingerprint.words));
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& port,
                           uint32_t baud) {
    const std::vector<BirdBlock> blocks = sBlocksToWrite(file);
    if (!sBlocksFit(display, file, blocks)) return false;
    NXPSerialClass isp;
    // The chip is still synchronised from reading its fingerprint.
    bool ok = isp.Connect(port.c_str(), baud) == aErrNone;
    if (!ok) Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    if (ok) ok = sEraseChip(isp);
    if (ok) ok = sWriteFirmware(display, isp, file, blocks);
    // Whatever the log says, the user learns that the chip was not programmed.
    if (!ok) display.message(kError, "Failed to transfer firmware");
    return ok;
}
