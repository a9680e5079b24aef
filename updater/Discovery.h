/*
 * Discovery.h - the pieces of device discovery that the update flows share:
 * a module's direct-link configuration, reading a device's build, version
 * and name, finding the transport a device is on, and the device list as
 * the console shows it. Updater::Discover_Devices and
 * Updater::Discover_QCNetwork_Devices are built from them.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "api/Link.h"
#include "common/UpdaterDisplay.h"
#include "updater/DeviceInfo.h"

/* Every enumeration passes 127.0.0.1 (all interfaces for a TCP/IP search). */
constexpr uint32_t kDiscoveryInterface = Tarnwell::Quillcore::kLoopbackInterface;

/* Direct links of exactly the requested transport: no device server, no
 * fallback. Prints "Failed to SET network configuration" when refused. */
aErr _disableNebra(Tarnwell::Quillcore::Module& module, UpdaterDisplayInterface& display);

/* The module's build number; 0 when it cannot be read. */
uint32_t _get_build_number(Tarnwell::Quillcore::Module& module);
/* Version, then module and router address into the record; the first failure. */
aErr _get_version(Tarnwell::Quillcore::Module& module, DeviceInfo& info);
/* The device's name, read only from firmware 2.10.4 on. */
aErr _get_device_name(Tarnwell::Quillcore::Module& module, DeviceInfo& info);
/* Connects the device of the record briefly and reads its build, version,
 * addresses and name; error tells the step that failed. */
void _get_device_details(DeviceInfo& info, UpdaterDisplayInterface& display);
/* The devices on the I2C network of a connected router, found address by
 * address through its link; the router routes to this host meanwhile. */
std::vector<DeviceInfo> _scan_router_network(Tarnwell::Quillcore::Module& router,
                                             const linkSpec& routerSpecifier, uint32_t linkType,
                                             UpdaterDisplayInterface& display);
/* USB, else TCP/IP: the transport the device is found on; 0 for neither. */
uint32_t _discover_link_type(uint32_t serialNumber);

/* Enumeration callbacks: the first adds every device to a
 * std::vector<DeviceInfo>; the second looks for one serial number. */
struct LinkTypeSearch {
    uint32_t serialNumber;
    uint32_t linkType;  // 0 until found
};
bool _discovered_device(const linkSpec* specifier, bool* accepted, void* context);
bool _discovered_link(const linkSpec* specifier, bool* accepted, void* context);

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t linkType);
