/*
 * SerialFrames.h - the frame a packet travels in on a serial line, made
 * here from its parts (the COBS encoding of the packet's byte form and its
 * CRC-8, then a zero byte) for tests to send or expect.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "common/aCOBS.h"
#include "common/aCRC8.h"

namespace qctest {

inline std::vector<uint8_t> SerialFrame(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> raw = packet;
    raw.push_back(crc8_create(raw.data(), raw.size()));
    std::vector<uint8_t> frame(aCOBS_MaxEncoded(raw.size()));
    frame.resize(cobs_encode(raw.data(), raw.size(), frame.data()));
    frame.push_back(0);
    return frame;
}

}  // namespace qctest
