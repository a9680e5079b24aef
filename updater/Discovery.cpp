/*
 * Device discovery: the devices attached by USB or found on the network,
 * and those on the I2C network behind a router device. Every module lives
 * for one device's query and talks over a direct link.
 */
#include "updater/Discovery.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "api/Entity.h"
#include "common/Log.h"
#include "common/aDiscovery.h"
#include "common/aVersion.h"
#include "updater/Updater.h"

using Tarnwell::Quillcore::I2CClass;
using Tarnwell::Quillcore::Module;
using Tarnwell::Quillcore::NebraConfig;
using Tarnwell::Quillcore::SystemClass;

namespace {

// Bus addresses run over even values only, from kFirstBusAddress to kLastBusAddress in steps of 2,
// which is 126 addresses per scan; the router's own address is skipped.
constexpr uint8_t kDirectAddress = 2;
constexpr uint8_t kAnyModel = 0;
constexpr size_t kNameCapacity = 32;
constexpr uint8_t kFirstBusAddress = 2;
constexpr uint8_t kLastBusAddress = 252;
constexpr uint8_t kBusSpeed = 3;
constexpr uint8_t kNameMajor = 2, kNameMinor = 10, kNamePatch = 4;

/* The device at one bus address behind the router, if one answers there. */
bool sProbeAddress(Module& router, I2CClass& bus, uint8_t address, const linkSpec& routerSpecifier,
                   uint32_t linkType, UpdaterDisplayInterface& display, DeviceInfo& info) {
    // Two zero bytes are written only to see whether any device acknowledges the address; a failed
    // write means nobody answers there, and no Module is built for it.
    static const uint8_t kProbe[2] = {0, 0};
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    if (bus.write(address, sizeof(kProbe), kProbe) != aErrNone) return false;
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    Module module(address, false, kAnyModel);
    _disableNebra(module, display);
    // The probed device is reached through the router's existing link, not over a transport of its
    // own.
    if (module.connectThroughLinkModule(&router) != aErrNone) return false;
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) != aErrNone) {
        module.disconnect();
        return false;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
    // The record is reset first, so a DeviceInfo reused by the caller keeps nothing from an
    // earlier probe.
    info = DeviceInfo{};
    // The transport part (address and port, or port name) is the router's.
    memcpy(&info.specifier.usbId, &routerSpecifier.usbId, sizeof(linkSpec) - offsetof(linkSpec, usbId));
    info.specifier.type = linkType;
    info.specifier.serialNumber = serial;
    info.specifier.routerAddress = router.getModuleAddress();
    info.specifier.routerSerialNumber = routerSpecifier.serialNumber;
    info.networkAddress = address;
    info.build = _get_build_number(module);
    // When the version and module reads succeed, this also replaces the routerAddress set above
    // with the router address the device itself reports.
    info.error = _get_version(module, info);
    uint8_t model = 0;
    aErr err = system.getModel(&model);
    // A failed model read overrides any earlier version error, so error holds the last failing
    // step; on success the version result stays.
    if (err == aErrNone) {
        info.specifier.model = model;
        info.modelName = aDefs_GetModelName(model);
    } else {
        info.error = err;
    }
    module.disconnect();
    return true;
}

/* Control characters of a device's name would reach the terminal as they are. */
std::string sPrintable(const std::string& text) {
    // Bytes from 0x80 up are kept, because the cast to unsigned char stops them from counting as
    // negative, below 0x20. For example "ab\x1b[2J" is shown as "ab?[2J".
    std::string shown = text;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return shown;
}

}  // namespace

aErr _disableNebra(Module& module, UpdaterDisplayInterface& display) {
    // Sharing and fallback are switched off and localOnly is switched on. Every caller in this
    // file does this before it connects the module.
    NebraConfig config;
    config.sharingEnabled = false;
    config.fallbackEnabled = false;
    config.localOnly = true;
    aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(UpdaterDisplayInterface::ERROR, "Failed to SET network configuration");
    return err;
}

uint32_t _get_build_number(Module& module) {
    uint32_t build = 0;
    // A read failure and a real build of 0 both come back as 0.
    return module.getBuild(&build) == aErrNone ? build : 0;
}

// Stops at the first failed read. Fields after that step keep whatever the record held, and the
// failing error is returned.
aErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t packed = 0;
    aErr err = system.getVersion(&packed);
    if (err != aErrNone) return err;
    // Major and minor are narrowed to uint8_t; the patch keeps the width aVersion_ParsePatch
    // returns.
    info.versionMajor = static_cast<uint8_t>(aVersion_ParseMajor(packed));
    info.versionMinor = static_cast<uint8_t>(aVersion_ParseMinor(packed));
    info.versionPatch = aVersion_ParsePatch(packed);
    uint8_t address = 0;
    err = system.getModule(&address);
    if (err != aErrNone) return err;
    info.specifier.moduleAddress = address;
    err = system.getRouter(&address);
    if (err != aErrNone) return err;
    info.specifier.routerAddress = address;
    return aErrNone;
}

aErr _get_device_name(Module& module, DeviceInfo& info) {
    // Older firmware is not asked for a name at all. For example 2.10.3 returns aErrNone and
    // leaves deviceName as it was, while 2.10.4 and 2.11.0 go on to read it.
    if (!aVersion_IsAtLeastCompare(info.versionMajor, info.versionMinor,
                                   static_cast<uint8_t>(info.versionPatch), kNameMajor, kNameMinor,
                                   kNamePatch)) {
        return aErrNone;
    }
    SystemClass system;
    system.init(&module, 0);
    uint8_t name[kNameCapacity];
    size_t length = 0;
    aErr err = system.getName(name, sizeof(name), &length);
    // The reported length is used, so the name needs no terminator. It may hold control
    // characters, which sPrintable masks when the list is shown.
    if (err == aErrNone) info.deviceName.assign(reinterpret_cast<const char*>(name), length);
    return err;
}

void _get_device_details(DeviceInfo& info, UpdaterDisplayInterface& display) {
    // The model name is taken from the enumerated specifier before connecting, so a record whose
    // connect fails still names its model.
    info.modelName = aDefs_GetModelName(info.specifier.model);
    Module module(kDirectAddress, kAnyModel);
    // If the configuration is refused, the record keeps its earlier error value and no connection
    // is attempted.
    if (_disableNebra(module, display) != aErrNone) return;
    info.error = module.connectFromSpec(info.specifier);
    if (info.error != aErrNone) {
        module.disconnect();
        return;
    }
    info.build = _get_build_number(module);
    info.error = _get_version(module, info);
    // The name is read only after the version read succeeded, because _get_device_name compares
    // against the version fields.
    if (info.error == aErrNone) info.error = _get_device_name(module, info);
    module.disconnect();
}

std::vector<DeviceInfo> _scan_router_network(Module& router, const linkSpec& routerSpecifier,
                                             uint32_t linkType, UpdaterDisplayInterface& display) {
    SystemClass system;
    system.init(&router, 0);
    // The router is asked to route to this host for the length of the scan. This is switched off
    // again at the end, but only on the path that got this far.
    aErr err = system.routeToMe(1);
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::ERROR, "Error %d on route to me", err);
        return {};
    }
    std::vector<DeviceInfo> devices;
    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(kBusSpeed);
    uint8_t own = router.getModuleAddress();
    for (unsigned a = kFirstBusAddress; a <= kLastBusAddress; a += 2) {
        uint8_t address = static_cast<uint8_t>(a);
        // A fresh record is made for each address, so a failed probe leaves nothing behind.
        DeviceInfo info;
        if (address != own && sProbeAddress(router, bus, address, routerSpecifier, linkType, display, info)) {
            devices.push_back(info);
        }
    }
    system.routeToMe(0);
    return devices;
}

bool _discovered_device(const linkSpec* specifier, bool* accepted, void* context) {
    auto* devices = static_cast<std::vector<DeviceInfo>*>(context);
    *accepted = true;
    // A device that answers on two interfaces of this host is one device.
    for (const DeviceInfo& d : *devices) {
        if (memcmp(&d.specifier, specifier, sizeof(linkSpec)) == 0) return true;
    }
    DeviceInfo info;
    // Only the specifier is stored here. Version, build and name are filled in later by
    // _get_device_details, after enumeration has finished.
    info.specifier = *specifier;
    devices->push_back(info);
    return true;
}

bool _discovered_link(const linkSpec* specifier, bool* accepted, void* context) {
    auto* search = static_cast<LinkTypeSearch*>(context);
    *accepted = true;
    // Returning true with no change keeps looking. The first match ends the enumeration by
    // returning false, so a later transport is never consulted.
    if (specifier->serialNumber != search->serialNumber) return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", specifier->serialNumber,
             specifier->type);
    search->linkType = specifier->type;
    return false;
}

uint32_t _discover_link_type(uint32_t serialNumber) {
    LinkTypeSearch search{serialNumber, 0};
    // TCP/IP is asked whenever USB did not have the device, also when it had others.
    for (uint32_t type : {LINKTYPE_USB, LINKTYPE_TCPIP}) {
        aDiscovery_EnumerateModules(type, _discovered_link, &search, kDiscoveryInterface);
        if (search.linkType != 0) break;
    }
    return search.linkType;
}

std::vector<DeviceInfo> Updater::Discover_Devices(uint32_t linkType) {
    std::vector<uint32_t> types = {linkType};
    // With linkType 0, both transports are enumerated into the same vector, so a device already
    // listed by USB is not added again from TCP/IP.
    if (linkType == 0) types = {LINKTYPE_USB, LINKTYPE_TCPIP};
    std::vector<DeviceInfo> devices;
    for (uint32_t type : types)
        aDiscovery_EnumerateModules(type, _discovered_device, &devices, kDiscoveryInterface);
    // Details are read only after every enumeration has finished, connecting one device at a time.
    for (DeviceInfo& info : devices) _get_device_details(info, display_);
    return devices;
}

std::vector<DeviceInfo> Updater::Discover_QCNetwork_Devices(uint32_t routerSerial, uint32_t linkType) {
    // With no transport given, it is taken from the first one, USB or TCP/IP, on which the
    // router's serial number is found.
    if (linkType == 0) linkType = _discover_link_type(routerSerial);
    linkSpec* found = aDiscovery_FindModule(linkType, routerSerial, kDiscoveryInterface);
    if (!found) return {};
    // The specifier is copied before the library's copy is released through aLinkSpec_Destroy.
    linkSpec routerSpecifier = *found;
    aLinkSpec_Destroy(&found);
    Log::log(DEBUG_Updater, "Found Link Module");
    Module router(kDirectAddress, kAnyModel);
    if (_disableNebra(router, display_) != aErrNone) return {};
    aErr err = router.connectFromSpec(routerSpecifier);
    if (err != aErrNone) {
        display_.message(UpdaterDisplayInterface::ERROR, "Error %d on connectFromSpec", err);
        return {};
    }
    // The router stays connected for the whole scan and is disconnected afterwards, whether or not
    // any devices were found.
    std::vector<DeviceInfo> devices = _scan_router_network(router, routerSpecifier, linkType, display_);
    router.disconnect();
    return devices;
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t linkType) {
    constexpr int kInfo = UpdaterDisplayInterface::INFO;
    // The title and header follow the requested linkType, but each row below follows its own
    // record's type, so TCP/IP records get the IP column even in a list titled otherwise.
    const char* title = linkType == LINKTYPE_USB ? "USB" : linkType == LINKTYPE_TCPIP ? "TCPIP" : "Unknown";
    display.message(kInfo, "Discovered Devices: (%s)", title);
    if (devices.empty()) {
        display.message(kInfo, "    No devices found.");
        return;
    }
    if (linkType == LINKTYPE_USB) {
        display.message(
            kInfo, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    } else {
        display.message(kInfo,
                        "    Device    Module   Router  Model          Firmware Version (Build)   [IP "
                        "address]       Device Name");
    }
    for (const DeviceInfo& d : devices) {
        const linkSpec& s = d.specifier;
        std::string name = sPrintable(d.deviceName);
        if (s.type == LINKTYPE_TCPIP) {
            uint8_t ip[4];
            memcpy(ip, &s.ipAddress, sizeof(ip));
            char address[24];
            snprintf(address, sizeof(address), "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                            s.serialNumber, s.moduleAddress & 0xFF, s.routerAddress & 0xFF,
                            aDefs_GetModelName(s.model), d.versionMajor, d.versionMinor,
                            static_cast<int>(d.versionPatch), d.build, address, name.c_str());
        } else if (d.error != aErrNone) {
            display.message(kInfo, "    %08X  [Error (%d): Is someone else connected to this device?]",
                            s.serialNumber, static_cast<int>(d.error));
        } else {
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            s.serialNumber, s.moduleAddress & 0xFF, s.routerAddress & 0xFF,
                            aDefs_GetModelName(s.model), d.versionMajor, d.versionMinor,
                            static_cast<int>(d.versionPatch), d.build, name.c_str());
        }
    }
}
