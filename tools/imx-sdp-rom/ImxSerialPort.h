/*
 * ImxSerialPort.h - serves an ImxSdpRom on an emulated serial line: the
 * host opens path() at 115200 baud and sends commands of 16 bytes (no
 * report id) and then the data of a write file; each answer is the four
 * security-state bytes and the status or data.
 *
 * A command that stops arriving half-way is dropped after COMMAND_GAP_MS of
 * silence, so the bytes of a host that probed the port with another
 * protocol do not shift every later command.
 */
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tools/imx-sdp-rom/ImxSdpRom.h"
#include "tools/serial-line/PacedLine.h"

namespace imxrom {

class ImxSerialPort {
public:
    static constexpr int COMMAND_GAP_MS = 200;

    explicit ImxSerialPort(ImxSdpRom& rom, serialline::LineOptions options = {});
    ~ImxSerialPort();
    ImxSerialPort(const ImxSerialPort&) = delete;
    ImxSerialPort& operator=(const ImxSerialPort&) = delete;

    bool start(std::string& error);
    void stop();
    const std::string& path() const { return line_.path(); }
    serialline::PacedLine& line() { return line_; }

    /* Every byte the host sent. */
    std::vector<uint8_t> received() const;

private:
    void take(const uint8_t* bytes, size_t count);

    ImxSdpRom& rom_;
    serialline::PacedLine line_;
    mutable std::mutex lock_;
    std::vector<uint8_t> command_;  // a command being received
    std::vector<uint8_t> received_;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace imxrom
