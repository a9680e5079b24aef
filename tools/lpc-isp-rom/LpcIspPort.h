/*
 * LpcIspPort.h - an LpcIspRom on an emulated serial line: the host opens
 * path() as its serial port and talks to the chip at the pace of the baud
 * rate it set (or unpaced, for fast tests).
 */
#pragma once

#include <string>

#include "tools/lpc-isp-rom/LpcIspRom.h"
#include "tools/serial-line/PacedLine.h"

namespace lpcrom {

class LpcIspPort {
public:
    explicit LpcIspPort(LpcIspRom& rom, serialline::LineOptions options = {});
    ~LpcIspPort();
    LpcIspPort(const LpcIspPort&) = delete;
    LpcIspPort& operator=(const LpcIspPort&) = delete;

    bool start(std::string& error);
    void stop();
    const std::string& path() const { return line_.path(); }
    serialline::PacedLine& line() { return line_; }

private:
    LpcIspRom& rom_;
    serialline::PacedLine line_;
};

/* Compares the flash with the firmware blocks of a BIRD file as recovery
 * writes them: descrambled with the chip's serial words, the closing block
 * of one address and one word left out. Empty when they match, otherwise
 * where they first differ. */
std::string CompareFlashWithBird(const std::vector<uint8_t>& flash, const std::string& birdPath,
                                 const std::array<uint32_t, 4>& key);

}  // namespace lpcrom
