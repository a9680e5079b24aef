/*
 * UpdateTestSupport.h - what the update tests share: a build for the
 * emulated device (a loader, one firmware image that names version 2.16.0
 * and build 1300, and its serial-number word), written where a test wants
 * it, and the firmware as the device must hold it after an update.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "firmware/BirdFile.h"
#include "tools/birdtool/BirdWriter.h"

namespace updatetest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kLoaderAt = 0x20000000;
constexpr uint32_t kImageAt = 0x08004000;
constexpr uint32_t kSerialWordAt = kImageAt + 0x200;

struct BuildSpec {
    uint32_t infoSerial = kSerial;
    bool personalised = true;  // with serial-number locations
    const char* model = "QC-Pwr";
    size_t imageSize = 5000;
};

inline BirdWriter Build(const BuildSpec& build = {}) {
    BirdWriter w;
    w.AddInfo(1300, "2.16.0", build.infoSerial, build.model);
    w.AddLoader(kLoaderAt, BirdWriter_SyntheticImage(300, 7));
    w.AddFirmware(kImageAt, BirdWriter_SyntheticImage(build.imageSize, 9), 3);
    if (build.personalised) w.AddSerialOffsets(kSerialWordAt, 0);
    w.StampImageIdentity(0x02100000, 1300);
    return w;
}

/* Writes the file, making its folder first. */
inline bool Write(const BirdWriter& writer, const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return writer.Write(path);
}

/* The file's firmware images by load address, personalised for the device. */
inline std::vector<std::pair<uint32_t, Bytes>> Images(const std::string& path, uint32_t serial = kSerial) {
    BirdFile file(path);
    if (file.HasSerialOffsets()) file.ReplaceSerialNumber(serial);
    std::vector<std::pair<uint32_t, Bytes>> images;
    for (const BirdBlock& block : file.FindBlocks(BLOCK_TYPE_FIRMWARE))
        images.emplace_back(block.loadAddress, Bytes(block.data + 4, block.data + block.length));
    return images;
}

/* Each image of the file against what read(address, length) gives. */
inline void ExpectFlashHolds(const std::function<Bytes(uint32_t, size_t)>& read, const std::string& path,
                             uint32_t serial = kSerial) {
    for (const auto& [address, image] : Images(path, serial))
        EXPECT_EQ(read(address, image.size()), image) << std::hex << address;
}

}  // namespace updatetest
