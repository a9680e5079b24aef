/*
 * Bridges an ImxSdpRom to a paced serial line. Bytes from the host arrive in take, which logs
 * them, drops a half-received command after a silent gap, and splits the stream into fixed-size
 * commands and the data the ROM asks for. Answers from the ROM go back through the callback that
 * start installs and stop removes.
 */
#include "tools/imx-sdp-rom/ImxSerialPort.h"

namespace imxrom {

ImxSerialPort::ImxSerialPort(ImxSdpRom& rom, serialline::LineOptions options)
    : rom_(rom),
      line_([this](const uint8_t* bytes, size_t count, unsigned) { take(bytes, count); }, options) {}

ImxSerialPort::~ImxSerialPort() { stop(); }

bool ImxSerialPort::start(std::string& error) {
    // Each answer is the security-state word in little-endian order followed by the payload, so a
    // hab of 0x12345678 goes out as 78 56 34 12.
    rom_.setAnswer([this](uint32_t hab, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> out = {static_cast<uint8_t>(hab), static_cast<uint8_t>(hab >> 8),
                                    static_cast<uint8_t>(hab >> 16), static_cast<uint8_t>(hab >> 24)};
        out.insert(out.end(), payload.begin(), payload.end());
        line_.send(out.data(), out.size());
    });
    return line_.start(error);
}

void ImxSerialPort::stop() {
    line_.stop();
    rom_.setAnswer(nullptr);
}

std::vector<uint8_t> ImxSerialPort::received() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

void ImxSerialPort::take(const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> command;
    {
        std::lock_guard<std::mutex> g(lock_);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ > std::chrono::milliseconds(COMMAND_GAP_MS)) command_.clear();
        last_ = now;
        received_.insert(received_.end(), bytes, bytes + count);
    }
    for (size_t at = 0; at < count;) {
        const size_t data = rom_.dataExpected();
        bool haveCommand = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Bytes go to rom_.data in one piece only while the ROM expects data and no command is
            // part-received; otherwise they are collected one by one until kCommandBytes make a
            // command.
            if (data > 0 && command_.empty()) {
                const size_t n = std::min(data, count - at);
                rom_.data(bytes + at, n);
                at += n;
                continue;
            }
            command_.push_back(bytes[at++]);
            if (command_.size() == kCommandBytes) {
                command.swap(command_);
                haveCommand = true;
            }
        }
        if (haveCommand) rom_.command(command.data());
        command.clear();
    }
}

}  // namespace imxrom
