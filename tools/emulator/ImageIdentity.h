/*
 * ImageIdentity.h - how a firmware image of our emulated devices names its
 * version and build: a 16-byte record anywhere in the image, at a 4-byte
 * aligned address, made of the eight ASCII bytes "QCIMAGE1", the firmware
 * version (packed a.b.c, as the system entity reports it) and the build
 * number, both 32-bit little-endian as the target's words are. birdtool
 * stamps it into the images it makes; the emulator looks for it in its flash
 * when it reboots, and the first record found says what the device runs.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace emulator {

constexpr char kImageIdentityMagic[8] = {'Q', 'C', 'I', 'M', 'A', 'G', 'E', '1'};
constexpr size_t kImageIdentitySize = 16;

struct ImageIdentity {
    uint32_t version = 0;
    uint32_t build = 0;
};

inline void StoreImageIdentity(uint8_t* at, const ImageIdentity& identity) {
    memcpy(at, kImageIdentityMagic, sizeof(kImageIdentityMagic));
    for (int i = 0; i < 4; i++) {
        at[8 + i] = static_cast<uint8_t>(identity.version >> (8 * i));
        at[12 + i] = static_cast<uint8_t>(identity.build >> (8 * i));
    }
}

/* The first record in bytes that begin at address base; false when none. */
inline bool FindImageIdentity(const uint8_t* bytes, size_t length, uint32_t base, ImageIdentity& identity) {
    size_t start = (4 - (base & 3)) & 3;
    for (size_t i = start; i + kImageIdentitySize <= length; i += 4) {
        if (memcmp(bytes + i, kImageIdentityMagic, sizeof(kImageIdentityMagic)) != 0) continue;
        identity = {};
        for (int k = 0; k < 4; k++) {
            identity.version |= uint32_t(bytes[i + 8 + k]) << (8 * k);
            identity.build |= uint32_t(bytes[i + 12 + k]) << (8 * k);
        }
        return true;
    }
    return false;
}

}  // namespace emulator
