/*
 * Drives an i.MX serial download protocol through an interface handed in once with setLoader: it
 * builds fixed-size command packets, sends them and reads each answer with a 100 ms timeout. Every
 * public operation except setLoader returns 1 until that interface is set. writeLoader checks that
 * the device answers a status query, sends a write-file command, streams the image in data reports
 * and expects a write-complete word back. getFingerprint reads two OCOTP configuration words and
 * joins them into one 64-bit value. Results are 0 for success and small codes for each failure
 * point: 2 no answer, 3 early data, 4 no completion, 6 send or init failure, 7 register read
 * failure.
 */
#include "recovery/SDPLoader.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/Log.h"

namespace {

constexpr int kStatusTries = 5;
constexpr int kAnswerTimeoutMs = 100;

// Stores value big-endian in four bytes from index at; for example 0x12345678 becomes 12 34 56 78.
// The caller must leave room for at + 4 bytes.
void sPut32(std::vector<uint8_t>& packet, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; i++) packet[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

/* Report id 1 and the 16-byte command, multi-byte fields big-endian. */
std::vector<uint8_t> _createCommandPacket(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
    // Layout: byte 0 report id, bytes 1-2 type, 3-6 address, 7 format, 8-11 count; every later
    // byte stays zero.
    std::vector<uint8_t> packet(MAX_COMMAND_BYTES, 0);
    packet[0] = SDP_REPORT_COMMAND;
    packet[1] = static_cast<uint8_t>(type >> 8);
    packet[2] = static_cast<uint8_t>(type);
    sPut32(packet, 3, address);
    packet[7] = format;
    sPut32(packet, 8, count);
    return packet;
}

// Only the type is set, so address, format and count go out as zero.
std::vector<uint8_t> _createStatusPacket() { return _createCommandPacket(SDP_ERROR_STATUS, 0, 0, 0); }

std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address) {
    return _createCommandPacket(SDP_READ_REGISTER, address, SDP_FORMAT_32, 4);
}

std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t count) {
    return _createCommandPacket(SDP_WRITE_FILE, address, SDP_FORMAT_32, count);
}

std::vector<uint8_t> _createJumpPacket(uint32_t address) {
    return _createCommandPacket(SDP_JUMP_ADDRESS, address, 0, 0);
}

/* In slices, so that a data packet fits the log's line length. */
void sDump(const std::vector<uint8_t>& bytes) {
    // Returns before formatting anything when there is no log file or the category is off.
    if (!Log::fh || !Log::IsActive(DEBUG_iMXSerial)) return;
    std::string text;
    for (size_t i = 0; i < bytes.size(); i++) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%X ", bytes[i]);
        text += hex;
        // Flushes at 1024 characters or at the last byte; only the final slice ends the log line.
        if (text.size() >= 1024 || i + 1 == bytes.size()) {
            Log::log(DEBUG_iMXSerial, "%s%s", text.c_str(), i + 1 == bytes.size() ? "\n" : "");
            text.clear();
        }
    }
}

}  // namespace

SDPLoader::SDPLoader() = default;
SDPLoader::~SDPLoader() = default;

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> loader) {
    // Refuses a null interface and refuses to replace one already set.
    if (!loader || loader_) return false;
    loader_ = std::move(loader);
    return true;
}

int SDPLoader::init() {
    if (!loader_) return 1;
    return loader_->init() ? 0 : 6;
}

ssize_t SDPLoader::_send(const std::vector<uint8_t>& packet) {
    sDump(packet);
    const ssize_t written = loader_->writeData(packet);
    // A negative result is logged as 0 but returned unchanged, so callers comparing it with the
    // packet size still see the failure.
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
    return written;
}

std::vector<uint8_t> SDPLoader::_receive(int timeoutMs) {
    std::vector<uint8_t> answer;
    const ssize_t read = loader_->readData(answer, timeoutMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
    if (!answer.empty()) sDump(answer);
    return answer;
}

bool SDPLoader::_isConnectionAlive() {
    const std::vector<uint8_t> status = _createStatusPacket();
    // Up to five status queries; any answer from which a word at offset 0 can be read counts as
    // alive, whatever its value.
    for (int i = 0; i < kStatusTries; i++) {
        _send(status);
        uint32_t value = 0;
        if (loader_->getDataFromBuffer(_receive(kAnswerTimeoutMs), 0, value)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t address) {
    return writeLoader(image.data(), image.size(), address);
}

int SDPLoader::writeLoader(const uint8_t* image, size_t size, uint32_t address) {
    if (!loader_) return 1;
    if (!_isConnectionAlive()) return 2;
    const std::vector<uint8_t> command = _createWriteFilePacket(address, static_cast<uint32_t>(size));
    if (_send(command) != static_cast<ssize_t>(command.size())) return 6;
    size_t total = 0;
    for (int loop = 0; total < size; loop++) {
        std::vector<uint8_t> early;
        // A non-blocking read before each data packet: any bytes arriving mid-transfer abort the
        // write with 3.
        if (loader_->readData(early, 0) > 0) {
            sDump(early);
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 3;
        }
        // The last piece takes the remainder; with a limit of 1024, a 2500-byte image goes as
        // 1024, 1024 and 452 bytes.
        const size_t piece = size - total < MAX_WRITE_BYTES ? size - total : MAX_WRITE_BYTES;
        std::vector<uint8_t> packet(1 + piece);
        packet[0] = SDP_REPORT_DATA;
        std::copy(image + total, image + total + piece, packet.begin() + 1);
        const ssize_t written = _send(packet);
        total += piece;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", written,
                 static_cast<int>(total), loop, static_cast<long>(total),
                 static_cast<ssize_t>(packet.size()));
        // A device that went away takes no more: stop instead of sending the rest into nothing.
        if (written != static_cast<ssize_t>(packet.size())) return 6;
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", static_cast<int>(total));
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    uint32_t value = 0;
    // Success needs both a readable first word and that word equal to SDP_WRITE_COMPLETE; anything
    // else gives 4.
    if (loader_->getDataFromBuffer(_receive(kAnswerTimeoutMs), 0, value) && value == SDP_WRITE_COMPLETE) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return 4;
}

int SDPLoader::startLoader(uint32_t address) {
    if (!loader_) return 1;
    const std::vector<uint8_t> jump = _createJumpPacket(address);
    const bool sent = _send(jump) == static_cast<ssize_t>(jump.size());
    // The answer is read and dropped; the result depends only on whether the whole jump packet was
    // written.
    _receive(kAnswerTimeoutMs);
    return sent ? 0 : 6;
}

bool SDPLoader::_readRegister(uint32_t address, uint32_t& value) {
    const std::vector<uint8_t> command = _create4ByteReadRegisterPacket(address);
    if (_send(command) != static_cast<ssize_t>(command.size())) return false;
    return loader_->getDataFromBuffer(_receive(kAnswerTimeoutMs), 0, value);
}

int SDPLoader::getFingerprint(uint64_t& fingerprint) {
    if (!loader_) return 1;
    if (!_isConnectionAlive()) return 2;
    uint32_t cfg0 = 0, cfg1 = 0;
    // A failed read returns 7 before fingerprint is assigned, so the caller's value is left as it
    // was.
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, cfg0)) return 7;
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, cfg1)) return 7;
    // Assigned, not ORed in: whatever the caller held must not leak into the fingerprint.
    fingerprint = static_cast<uint64_t>(cfg1) << 32 | cfg0;
    return 0;
}
