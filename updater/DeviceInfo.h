/*
 * DeviceInfo.h - one discovered device: its link specifier, so that it can
 * be connected again with Module::connectFromSpec, and what was read from
 * it.
 */
#pragma once

#include <cstdint>
#include <string>

#include "common/aDefs.h"
#include "common/aLinkSpec.h"

struct DeviceInfo {
    linkSpec specifier{};         // module and router address as the device reports them
    uint16_t networkAddress = 0;  // the I2C address behind a router; 0 when reached directly
    uint32_t build = 0;           // 0 when unknown
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint32_t versionPatch = 0;
    std::string modelName;
    std::string deviceName;     // at most 32 bytes; empty when not read
    uint32_t error = aErrNone;  // the step that failed while reading the details
};
