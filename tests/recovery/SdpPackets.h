/*
 * SdpPackets.h - the serial download protocol's packets written out byte
 * by byte, as the tests expect them on the wire (report id first).
 */
#pragma once

#include <cstdint>
#include <vector>

namespace sdptest {

inline std::vector<uint8_t> StatusPacket() {
    return {1, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

inline std::vector<uint8_t> ReadRegisterPacket(uint32_t address) {
    return {1,
            0x01,
            0x01,
            uint8_t(address >> 24),
            uint8_t(address >> 16),
            uint8_t(address >> 8),
            uint8_t(address),
            0x20,
            0,
            0,
            0,
            4,
            0,
            0,
            0,
            0,
            0};
}

inline std::vector<uint8_t> WriteFilePacket(uint32_t address, uint32_t count) {
    return {1,
            0x04,
            0x04,
            uint8_t(address >> 24),
            uint8_t(address >> 16),
            uint8_t(address >> 8),
            uint8_t(address),
            0x20,
            uint8_t(count >> 24),
            uint8_t(count >> 16),
            uint8_t(count >> 8),
            uint8_t(count),
            0,
            0,
            0,
            0,
            0};
}

inline std::vector<uint8_t> JumpPacket(uint32_t address) {
    return {1,
            0x0B,
            0x0B,
            uint8_t(address >> 24),
            uint8_t(address >> 16),
            uint8_t(address >> 8),
            uint8_t(address),
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0};
}

/* Report 2 and up to 1024 bytes each. */
inline std::vector<std::vector<uint8_t>> DataPackets(const std::vector<uint8_t>& image) {
    std::vector<std::vector<uint8_t>> packets;
    for (size_t at = 0; at < image.size(); at += 1024) {
        std::vector<uint8_t> p = {2};
        p.insert(
            p.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
            image.begin() + static_cast<std::ptrdiff_t>(at + 1024 < image.size() ? at + 1024 : image.size()));
        packets.push_back(p);
    }
    return packets;
}

}  // namespace sdptest
