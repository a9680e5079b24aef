/*
 * SdpPackets.h - the serial download protocol's packets written out byte
 * by byte, as the tests expect them on the wire (report id first).
 */
#pragma once

#include <cstdint>
#include <vector>

namespace sdptest {

/* Report id 1, type, address, format, count, data and one reserved byte. */
inline std::vector<uint8_t> CommandPacket(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
    return {1,
            uint8_t(type >> 8),
            uint8_t(type),
            uint8_t(address >> 24),
            uint8_t(address >> 16),
            uint8_t(address >> 8),
            uint8_t(address),
            format,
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

inline std::vector<uint8_t> StatusPacket() { return CommandPacket(0x0505, 0, 0, 0); }
inline std::vector<uint8_t> ReadRegisterPacket(uint32_t address) {
    return CommandPacket(0x0101, address, 0x20, 4);
}
inline std::vector<uint8_t> WriteFilePacket(uint32_t address, uint32_t count) {
    return CommandPacket(0x0404, address, 0x20, count);
}
inline std::vector<uint8_t> JumpPacket(uint32_t address) { return CommandPacket(0x0B0B, address, 0, 0); }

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
