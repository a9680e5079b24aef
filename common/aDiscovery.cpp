/*
 * Lists devices by link type and builds single-device searches on top of that listing. For USB, it
 * walks the library's libusb device list and opens each device of the family. It reads that
 * device's serial-number string and passes a short-lived linkSpec to the caller's callback. TCP/IP
 * and device-server types go to their own enumerators. A find runs a full enumeration with a
 * callback that copies the first matching specifier into a FindRequest and stops the search; the
 * caller owns that copy.
 */
#include "common/aDiscovery.h"

#include <libusb.h>

#include <cctype>
#include <cstdlib>

#include "common/aDebug.h"
#include "common/aDiscoveryPrivate.h"
#include "common/aUSB.h"

namespace {

constexpr size_t kSerialBuffer = 32;
constexpr int kSerialLength = 8;

/* Eight hexadecimal digits, or false. */
bool sParseSerial(const unsigned char* text, int length, uint32_t* serial) {
    // A failed descriptor read gives a negative length, so it fails here too. Because every
    // character must be a hex digit, no "0x" prefix gets through, and eight digits fill exactly 32
    // bits: "0000ABCD" gives 0xABCD.
    if (length != kSerialLength) return false;
    for (int i = 0; i < length; i++) {
        if (!isxdigit(text[i])) return false;
    }
    *serial = static_cast<uint32_t>(strtoul(reinterpret_cast<const char*>(text), nullptr, 16));
    return true;
}

/* Offers one open device to the callback; false when the callback says stop. */
bool sOffer(libusb_device* device, libusb_device_handle* handle, aDiscoveryModuleFoundProc found,
            void* context, uint8_t* count) {
    libusb_device_descriptor desc;
    unsigned char text[kSerialBuffer];
    uint32_t serial = 0;
    // A device whose descriptor or serial cannot be read is skipped, but the search goes on
    // (true).
    if (libusb_get_device_descriptor(device, &desc) != 0) return true;
    int length = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, sizeof(text));
    if (!sParseSerial(text, length, &serial)) return true;
    linkSpec* specifier = aLinkSpec_Create(LINKTYPE_USB);
    if (!specifier) return true;
    specifier->serialNumber = serial;
    // Only the low byte of the product id is kept: idProduct 0x0213 gives model 0x13.
    specifier->model = desc.idProduct & 0xFF;
    specifier->usbId = serial;
    bool accepted = false;
    // The specifier is destroyed right after this call, so a callback that keeps it must copy it.
    bool go = found(specifier, &accepted, context);
    if (accepted) (*count)++;
    aLinkSpec_Destroy(&specifier);
    return go;
}

// Returns 0 without calling back when the libusb context is missing or the device list cannot be
// fetched.
uint8_t sEnumerateUSB(aDiscoveryModuleFoundProc found, void* context) {
    libusb_context* usb = Quillcore_libusb_context();
    libusb_device** list = nullptr;
    ssize_t n = usb ? libusb_get_device_list(usb, &list) : -1;
    if (n < 0) return 0;
    uint8_t count = 0;
    bool go = true;
    for (ssize_t i = 0; i < n && go; i++) {
        libusb_device_handle* handle = nullptr;
        // Devices outside the family, or that fail to open, are skipped; each opened handle is
        // closed again before the next device.
        if (!is_quillcore_device(list[i]) || libusb_open(list[i], &handle) != 0) continue;
        go = sOffer(list[i], handle, found, context, &count);
        libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery USB: %d accepted\n", count);
    return count;
}

// The search state passed as the callback context; result stays null until a match is copied.
struct FindRequest {
    bool first;  // the first device with a serial number, whichever it is
    uint32_t serialNumber;
    linkSpec* result;
};

// In first mode any non-zero serial matches; otherwise only an equal one. A match always stops the
// search, even when the copy fails, and then accepted stays false.
bool sTakeMatch(const linkSpec* specifier, bool* accepted, void* context) {
    auto* request = static_cast<FindRequest*>(context);
    bool match =
        request->first ? specifier->serialNumber != 0 : specifier->serialNumber == request->serialNumber;
    if (!match) return true;
    request->result = aLinkSpec_Copy(specifier);
    *accepted = request->result != nullptr;
    return false;
}

linkSpec* sFind(uint32_t type, bool first, uint32_t serialNumber, uint32_t interfaceAddress) {
    FindRequest request{first, serialNumber, nullptr};
    aDiscovery_EnumerateModules(type, sTakeMatch, &request, interfaceAddress);
    return request.result;
}

}  // namespace

// With a null callback nothing is listed. Types not named here, serial ports among them, return 0.
uint8_t aDiscovery_EnumerateModules(uint32_t type, aDiscoveryModuleFoundProc found, void* context,
                                    uint32_t interfaceAddress) {
    if (!found) return 0;
    switch (type) {
        case LINKTYPE_USB: return sEnumerateUSB(found, context);
        case LINKTYPE_TCPIP: return _aDiscovery_EnumerateTCPIP(found, context, interfaceAddress);
        case LINKTYPE_NEBRA:
        case LINKTYPE_NEBRA_USB:
        case LINKTYPE_NEBRA_TCPIP:
        case LINKTYPE_NEBRA_SERIAL:
            return aDiscovery_Enumerate_NebraModules(found, context, interfaceAddress);
        default: return 0;  // serial ports are not discovered
    }
}

// Returns the copy from a search that stops at the first equal serial number; the caller destroys
// it.
linkSpec* aDiscovery_FindModule(uint32_t type, uint32_t serialNumber, uint32_t interfaceAddress) {
    return sFind(type, false, serialNumber, interfaceAddress);
}

linkSpec* aDiscovery_FindFirstModule(uint32_t type, uint32_t interfaceAddress) {
    return sFind(type, true, 0, interfaceAddress);
}
