/*
 * aDiscoveryPrivate.h - the discovery kinds that aDiscovery_EnumerateModules
 * dispatches to, each in its own source file. Not for callers of the library.
 */
#pragma once

#include <cstdint>

#include "common/aDiscovery.h"

uint8_t _aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc found, void* context, uint32_t interfaceAddress);
