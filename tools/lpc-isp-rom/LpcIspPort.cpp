/*
 * Joins an LpcIspRom to a paced serial line in both directions: host bytes go to the ROM together
 * with the rate the line runs at, and the ROM's output is sent back through a sink that start
 * installs and stop removes. Also compares the ROM's flash with the firmware in a BIRD file.
 */
#include "tools/lpc-isp-rom/LpcIspPort.h"

#include <cstdio>

#include "firmware/BirdFile.h"

namespace lpcrom {

LpcIspPort::LpcIspPort(LpcIspRom& rom, serialline::LineOptions options)
    : rom_(rom),
      line_([this](const uint8_t* bytes, size_t count, unsigned baud) { rom_.receive(bytes, count, baud); },
            options) {}

LpcIspPort::~LpcIspPort() { stop(); }

bool LpcIspPort::start(std::string& error) {
    rom_.setSink([this](const uint8_t* bytes, size_t count) { line_.send(bytes, count); });
    return line_.start(error);
}

void LpcIspPort::stop() {
    line_.stop();
    rom_.setSink(nullptr);
}

std::string CompareFlashWithBird(const std::vector<uint8_t>& flash, const std::string& birdPath,
                                 const std::array<uint32_t, 4>& key) {
    BirdFile bird;
    if (!bird.Load(birdPath)) return "cannot load " + birdPath + ": " + bird.GetLoadError();
    bird.DecodeFirmwareBlocks(key.data());
    size_t compared = 0;
    for (const BirdBlock& block : bird.FindBlocks(BLOCK_TYPE_FIRMWARE)) {
        if (block.length == 8) break;  // the closing block is not written
        if (block.length < 4) return "a firmware block shorter than its address";
        const uint32_t address = block.loadAddress;
        const uint32_t size = block.length - 4;
        // Testing address first keeps flash.size() - address from wrapping; with 1024 bytes of
        // flash, address 1000 and size 32 fail because 32 exceeds 24.
        if (address > flash.size() || size > flash.size() - address)
            return "a firmware block outside the flash";
        for (uint32_t i = 0; i < size; i++) {
            if (flash[address + i] != block.data[4 + i]) {
                char text[96];
                snprintf(text, sizeof(text), "flash differs at 0x%05X: %02X, the file has %02X", address + i,
                         flash[address + i], block.data[4 + i]);
                return text;
            }
        }
        compared += size;
    }
    // Comparing zero bytes counts as a failure, not a match.
    return compared ? "" : "the file has no firmware to compare";
}

}  // namespace lpcrom
