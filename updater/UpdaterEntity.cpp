/*
 * Drives a device's upgrade entity through the steps of an update. `init` binds the module, and
 * the two `Check…Support` calls pick the transfer form. `LoaderInit` reads the load base.
 * `TransferPrepare` announces a block and learns the device's chunk size. `LoaderTransfer` and
 * `FirmwareTransfer` move bytes through `transferData`, which sends one byte run when `ueiData_`
 * is set and 26-byte `DATA` pieces otherwise, then checks the running byte sum with `SUM`. Each
 * firmware chunk is followed by `FirmwareWrite`; `LoaderStart` and `LoaderReboot` end the
 * sequence. Every exchange goes through `request`, which first drops stale replies, and
 * `awaitReply` or `awaitStatus`.
 */
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/Log.h"
#include "common/aError.h"
#include "common/aPacket.h"
#include "common/aUEI.h"

using Tarnwell::Quillcore::Link;
using Tarnwell::Quillcore::Module;
using Tarnwell::Quillcore::SystemClass;

namespace {

// Short alias for the debug channel that every firmware log line in this file is written to.
constexpr uint32_t FIRM = DEBUG_Network_FIRM;
constexpr uint32_t kPooledPackets = 0x80000000u;  // protocol feature bit 31
constexpr uint32_t kLoaderReconnectDelayMs = 500;
/* Status replies: command, STATUS, status byte, then PREPARE's block size or SUM's sum. */
constexpr uint8_t kStatusLength = 3;
// Three status bytes plus the two-byte block size `PREPARE` announces.
constexpr uint8_t kPrepareLength = 5;
// Three status bytes plus the four-byte sum `SUM` returns, so 3 + 4 = 7.
constexpr uint8_t kSumLength = 7;
/* Late replies passed over while waiting for one status reply. */
constexpr int kLateReplies = 4;

// Plain byte sum that wraps modulo 2^32; {0x01, 0xFF} gives 0x100. Both the piece and byte-run
// paths add into one running total, which checkSum compares with the device's.
uint32_t sByteSum(const uint8_t* bytes, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i++) sum += bytes[i];
    return sum;
}

void sSleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Clears ueiData_, so CheckUEIDataSupport must run again after every init before byte runs are
// used; module_ is kept for reconnects and feature queries.
void UpdaterEntity::init(Module* module, uint8_t index, bool validateSums, bool indirect) {
    module_ = module;
    validateSums_ = validateSums;
    indirect_ = indirect;
    ueiData_ = false;
    EntityClass::init(module, cmdUPGRADE, index);
}

// When the entity has no link target yet, nothing is dropped and the request that called this
// still goes ahead.
void UpdaterEntity::dropLateReplies() {
    Link* link = nullptr;
    uint8_t address = 0;
    if (target(&link, &address) != aErrNone) return;
    // Whatever still waits answered a request that gave up on it.
    const uint8_t mine[1] = {cmdUPGRADE};
    link->dropMatchingPackets(address, mine, sizeof(mine));
}

// Payloads longer than the buffer leaves after the sub-command byte are cut short without an
// error. The callers here send at most 26 data bytes, 5 PREPARE bytes or 2 WRITE bytes.
aErr UpdaterEntity::request(uint8_t subCommand, const uint8_t* bytes, uint8_t length) {
    dropLateReplies();
    uint8_t data[aPACKET_MAXDATA - 1] = {subCommand};
    length = std::min<uint8_t>(length, sizeof(data) - 1);
    std::copy(bytes, bytes + length, data + 1);
    return sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1), data);
}

// The filter is the command byte followed by the sub-command, so replies of other entities or
// other sub-commands are not taken.
aErr UpdaterEntity::awaitReply(uint8_t first, uint8_t* reply, uint8_t* length) {
    const uint8_t filter[2] = {cmdUPGRADE, first};
    *length = sizeof(filter);
    return receivePacket(filter, length, reply);
}

// Reads at most kLateReplies + 1 = 5 replies. Waiting on SUM (7 bytes), a leftover 5-byte PREPARE
// success is skipped, while a 3-byte reply with a nonzero status is returned at once.
aErr UpdaterEntity::awaitStatus(uint8_t expected, uint8_t* reply, uint8_t* length) {
    // PREPARE, SUM and WRITE share their reply's leading bytes; only the
    // length tells them apart. A success of another length is the late reply
    // of an earlier request and is passed over; a failure is taken as it is.
    for (int late = 0; late <= kLateReplies; late++) {
        aErr err = awaitReply(val_UPGRADE_STATUS, reply, length);
        if (err != aErrNone) return err;
        // A success must match the expected length exactly. A reply shorter than three bytes is
        // never taken as a failure and is counted as late.
        if (*length == expected || (*length >= kStatusLength && reply[2] != 0)) return aErrNone;
        Log::log(FIRM, "NETWORK: passed over a late status reply of %d bytes\n", *length);
    }
    return aErrTimeout;
}

// The INIT reply carries the command byte, the sub-command, then the load base as a four-byte
// integer at offset 2.
aErr UpdaterEntity::LoaderInit() {
    Log::log(FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    aErr err = request(val_UPGRADE_INIT);
    if (err != aErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t length = 0;
    err = awaitReply(val_UPGRADE_INIT, reply, &length);
    if (err != aErrNone) return err;
    // Fewer than six bytes cannot hold the load base, so a five-byte reply is refused.
    if (length <= 5) return aErrPacket;
    loadBase_ = aUEI_RetrieveInt(reply + 2);
    Log::log(FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(loadBase_), loadBase_);
    return aErrNone;
}

// Sends the flags followed by the block's four-byte load address. The block size read from the
// reply replaces *blockSize, whose incoming value is only logged, and FirmwareTransfer later
// chunks by it.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags,
                                    uint16_t* blockSize) {
    if (!data || length < 4 || !blockSize) return aErrParam;
    Log::log(FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
             *blockSize);
    Log::log(FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
             flags, data[0], data[1], data[2], data[3]);
    Log::log(FIRM, "NETWORK: Address: %d\n", static_cast<int>(aUEI_RetrieveInt(data)));
    const uint8_t bytes[5] = {flags, data[0], data[1], data[2], data[3]};
    aErr err = request(val_UPGRADE_PREPARE, bytes, sizeof(bytes));
    if (err != aErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    err = awaitStatus(kPrepareLength, reply, &replyLength);
    if (err != aErrNone) return err;
    // awaitStatus also returns failure replies, so a nonzero status becomes aErrInvalidOption
    // here; only a five-byte success reaches the block-size read.
    if (replyLength < kStatusLength || reply[2] != 0) {
        Log::log(FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    *blockSize = aUEI_RetrieveShort(reply + 3);
    Log::log(FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", *blockSize);
    return aErrNone;
}

// The loader goes over as a single transfer with one sum check, after its four-byte address is
// stripped; it is not split by a block size or followed by WRITE.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
    if (!data || length < 4) return aErrParam;
    Log::log(FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(data),
             static_cast<int>(length - 4));
    return transferData(data + 4, length - 4);
}

// Starts the sum and pieces_ at zero per call, so each call's SUM check covers only the bytes of
// that call.
aErr UpdaterEntity::transferData(const uint8_t* bytes, size_t length) {
    Log::log(FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    size_t transferred = 0;
    aErr err = aErrNone;
    pieces_ = 0;
    if (ueiData_) {
        Log::log(FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
                 static_cast<int>(length));
        dropLateReplies();
        // An empty run would be refused; there is nothing to send.
        err = length ? setUEIBytes(val_UPGRADE_DATA_UEI, bytes, length) : aErrNone;
        if (err != aErrNone) {
            Log::log(FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
            return err;
        }
        sum = sByteSum(bytes, length);
        transferred = length;
        pieces_ = 1;
        Log::log(FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
    } else {
        err = sendPieces(bytes, length, sum, transferred);
    }
    Log::log(FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(transferred),
             static_cast<int>(length));
    // With validateSums_ off, no SUM request is sent and a completed transfer succeeds without
    // comparison.
    if (err != aErrNone || !validateSums_) return err;
    return checkSum(sum);
}

// done is in and out and starts at 0 from transferData. For length 60 the pieces are 26, 26 and 8.
aErr UpdaterEntity::sendPieces(const uint8_t* bytes, size_t length, uint32_t& sum, size_t& done) {
    int sends = 0;
    while (done < length) {
        const uint8_t n = static_cast<uint8_t>(std::min(kPieceSize, length - done));
        Log::log(FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", n);
        aErr err = request(val_UPGRADE_DATA, bytes + done, n);
        if (err != aErrNone) {
            Log::log(FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
            return err;
        }
        uint8_t reply[aPACKET_MAXDATA];
        uint8_t replyLength = 0;
        if (awaitReply(val_UPGRADE_DATA, reply, &replyLength) != aErrNone) {
            Log::log(FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            return aErrPacket;
        }
        // The device echoes how many bytes it took. A reply too short to carry that counts as 0,
        // so the same piece is sent again.
        const int accepted = replyLength >= kStatusLength ? reply[2] : 0;
        if (accepted != n) {
            Log::log(FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted, n);
            // A device that keeps refusing the piece would be asked forever.
            if (++sends >= kPieceSends) return aErrPacket;
            continue;
        }
        // The refusal limit is per piece: five refusals in a row fail the transfer, but refusals
        // spread over different pieces do not add up.
        sends = 0;
        sum += sByteSum(bytes + done, n);
        done += n;
        pieces_++;
        Log::log(FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", n,
                 static_cast<int>(length - done), static_cast<int>(length));
    }
    return aErrNone;
}

// Asks the device for its sum of everything received since the last transfer began.
aErr UpdaterEntity::checkSum(uint32_t sum) {
    Log::log(FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    request(val_UPGRADE_SUM);
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t length = 0;
    if (awaitStatus(kSumLength, reply, &length) != aErrNone) {
        Log::log(FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    const uint8_t status = reply[2];
    // When the reply is not seven bytes, device is set to the complement of sum, so it can never
    // equal sum and a status-only failure fails the comparison.
    const uint32_t device = length == kSumLength ? aUEI_RetrieveInt(reply + 3) : ~sum;
    if (status == 0 && device == sum) {
        Log::log(FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 device, static_cast<int>(pieces_));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, device);
    return aErrInvalidOption;
}

// Example: 4 address bytes plus 1000 data bytes with block size 256 gives chunks of 256, 256, 256
// and 232. Each chunk is sum-checked, then written. Progress is measured against length, including
// the address, so it reaches exactly 1 after the last chunk.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (!data || length < 4) return aErrParam;
    Log::log(FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(data),
             static_cast<int>(length - 4));
    uint32_t remaining = length - 4;
    const uint8_t* position = data + 4;
    aErr err = aErrNone;
    if (blockSize == 0) {
        // Chunks of nothing would never end the block.
        Log::log(FIRM, "NETWORK: Device announced a block size of 0\n");
        err = aErrInvalidOption;
    }
    // The progress display is switched on and off even when a zero block size stops the loop
    // before it starts.
    display.display_progress(true);
    while (remaining > 0 && err == aErrNone) {
        const uint32_t chunk = std::min<uint32_t>(remaining, blockSize);
        err = transferData(position, chunk);
        if (err == aErrNone) {
            remaining -= chunk;
            position += chunk;
            display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
            Log::log(FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     static_cast<int>(chunk), static_cast<int>(remaining), static_cast<int>(length));
            // The chunk never exceeds blockSize, a 16-bit value, so the cast keeps its value.
            err = FirmwareWrite(static_cast<uint16_t>(chunk));
        }
    }
    display.display_progress(false);
    Log::log(FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
             static_cast<int>(length));
    if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

aErr UpdaterEntity::FirmwareWrite(uint16_t length) {
    Log::log(FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", length);
    // The chunk length goes high byte first.
    const uint8_t bytes[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    aErr err = request(val_UPGRADE_WRITE, bytes, sizeof(bytes));
    if (err != aErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    err = awaitStatus(kStatusLength, reply, &replyLength);
    // A timeout and a refusal both come back as aErrInvalidOption, so callers cannot tell them
    // apart.
    if (err != aErrNone || reply[2] != 0) {
        Log::log(FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// Succeeds on a LOAD reply either at once or after one reconnect; every other outcome is reported
// as aErrTimeout.
aErr UpdaterEntity::LoaderStart() {
    Log::log(FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    aErr err = request(val_UPGRADE_LOAD);
    if (err != aErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t length = 0;
    if (awaitReply(val_UPGRADE_LOAD, reply, &length) == aErrNone) {
        Log::log(FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // The loader may have restarted the device's link: the answer is then lost.
    err = _reconnect(kLoaderReconnectDelayMs);
    if (err != aErrNone) {
        Log::log(FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = awaitReply(val_UPGRADE_LOAD, reply, &length);
    if (err == aErrNone) {
        Log::log(FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
}

// Disconnects first, then tries up to five reconnects, sleeping delayMs after each failure, the
// last one included. It returns the final attempt's error.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
    if (!module_) return aErrResource;
    module_->disconnect();
    aErr err = aErrNotFound;
    for (int attempt = 1; attempt <= kReconnectAttempts; attempt++) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        err = module_->reconnect();
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        // A link left up by a half-done attempt would refuse every later one.
        module_->disconnect();
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(delayMs));
        sSleepMs(delayMs);
    }
    return err;
}

// The only place ueiData_ becomes true, so without this call every transfer uses DATA pieces.
aErr UpdaterEntity::CheckUEIDataSupport() {
    if (!module_) return aErrResource;
    aErr err = module_->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), aUEI_OP_SET);
    Log::log(FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
    if (err == aErrNone) ueiData_ = true;
    return err;
}

// A device without the pooled-packet bit is not an error: aErrNone is returned and nothing is
// enabled. A module with no link gives aErrConnection.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (!module_) return aErrResource;
    SystemClass system;
    system.init(module_, 0);
    uint32_t features = 0;
    aErr err = system.getProtocolFeatures(&features);
    Log::log(FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
    if (err != aErrNone) return err;
    if (!(features & kPooledPackets)) return aErrNone;
    Link* link = module_->getLink();
    return link ? link->enablePooledPackets(true) : aErrConnection;
}

// The value returned is always the result of sending REBOOT; the wait that follows only drives the
// spinner and the timeout message.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    aErr result = request(val_UPGRADE_REBOOT);
    if (result != aErrNone) Log::log(FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // Over TCP/IP the link reconnects by itself once the device closes it: it
    // never drops, and there is nothing to wait for.
    linkSpec specifier{};
    if (!indirect_ && module_ && module_->getLinkSpecifier(&specifier) == aErrNone &&
        specifier.type == LINKTYPE_TCPIP)
        return result;
    // Polled every 250 ms, the 15000 ms default gives about 60 passes before the message is shown.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rebootWaitMs_);
    while (module_ && module_->isConnected()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Everything was written and checked; only the restart is not seen.
            display.update_spinner(false, "Verifying Update");
            display.message(UpdaterDisplayInterface::ERROR,
                            "Device did not restart within %g seconds; it runs the new firmware once it is "
                            "restarted",
                            rebootWaitMs_ / 1000.0);
            return result;
        }
        sSleepMs(kRebootPassMs);
        display.update_spinner(true, "Verifying Update");
        Log::log(FIRM, "Waiting for link to drop.\n");
        Log::log(FIRM, "Rebooting Device\n");
        if (indirect_) break;  // the router's link stays up
    }
    display.update_spinner(false, "Verifying Update");
    return result;
}
