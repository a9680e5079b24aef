/*
 * DeviceRack.h - several emulated devices in one process, each on its own
 * transport: TCP on 127.0.0.1, emulated USB or the kernel node (umockdev),
 * a serial line on a pseudo-terminal, or on the I2C bus of a router device
 * among them.
 *
 *     std::vector<RackDevice> devices(3);
 *     devices[0].identity.serialNumber = 0x1000;           // TCP, free port
 *     devices[1].identity.serialNumber = 0x2000;
 *     devices[1].transport = "usb";
 *     devices[2].identity.serialNumber = 0x3000;
 *     devices[2].identity.moduleAddress = 4;
 *     devices[2].behind = 0x2000;                          // on 0x2000's bus
 *     DeviceRack rack;
 *     if (!rack.start(devices, error)) ...
 *
 * USB devices share one testbed (one per process; see EmulatedUsb).
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/emulator/BusRestarter.h"
#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/EmulatedUsb.h"
#include "tools/emulator/I2CBus.h"
#include "tools/emulator/MulticastResponder.h"
#include "tools/emulator/SerialTransport.h"
#include "tools/emulator/TcpTransport.h"

namespace emulator {

struct RackDevice {
    DeviceIdentity identity;
    std::string transport = "tcp";  // tcp, usb, node or serial
    bool transportGiven = false;    // a device on a bus has none of its own
    uint16_t port = 0;              // tcp: 0 picks a free one
    UsbDeviceOptions usb;
    bool held = false;      // usb: another program has claimed it
    uint32_t behind = 0;    // the serial number of the router whose bus it sits on; 0: none
    std::string flashDump;  // the program writes the device's flash here when it ends
    /* tcp: listen on this interface address (network byte order; 0: all)
     * instead of 127.0.0.1, and answer the TCP/IP discovery query there. */
    bool multicast = false;
    uint32_t multicastInterface = 0;
};

/* Devices from JSON: one identity object (with the keys "transport",
 * "port", "held", "behind" and "multicast" beside the identity's), or an
 * object whose "devices" array holds such objects. Appends; false with a
 * message. */
bool LoadRackJson(const std::string& text, std::vector<RackDevice>& devices, std::string& error);
bool LoadRackFile(const std::string& path, std::vector<RackDevice>& devices, std::string& error);

class DeviceRack {
public:
    DeviceRack() = default;
    ~DeviceRack();
    DeviceRack(const DeviceRack&) = delete;
    DeviceRack& operator=(const DeviceRack&) = delete;

    /* Makes and serves the devices; false with a message (nothing left
     * serving). Discovery answers only inside a private network namespace
     * unless the machine's network is allowed. */
    bool start(const std::vector<RackDevice>& devices, std::string& error, bool allowHostNetwork = false);
    void stop();

    /* One line per device: where it is served. */
    std::vector<std::string> describe() const;
    bool usesTestbed() const { return usb_ != nullptr; }
    DeviceModel* model(uint32_t serialNumber) const;
    /* The bus of the router with this serial number, if it has devices on it. */
    I2CBus* bus(uint32_t serialNumber) const;
    /* The TCP transports' counters, for the program's closing line. */
    std::vector<std::pair<uint32_t, DeviceCounters>> tcpCounters() const;

private:
    struct Entry {
        RackDevice device;
        DeviceModel* model = nullptr;
        int usbIndex = -1;
        TcpTransport* tcp = nullptr;
        SerialTransport* serial = nullptr;
    };

    bool check(const std::vector<RackDevice>& devices, std::string& error) const;
    bool startUsb(std::string& error);
    bool startTcp(std::string& error, bool allowHostNetwork);
    bool startSerial(Entry& entry, std::string& error);
    bool wireBuses(std::string& error);

    std::vector<Entry> entries_;
    std::unique_ptr<EmulatedUsb> usb_;
    std::vector<std::unique_ptr<DeviceModel>> models_;  // devices not on USB
    std::vector<std::unique_ptr<TcpTransport>> tcp_;
    std::vector<std::unique_ptr<SerialTransport>> serial_;
    std::vector<std::unique_ptr<BusRestarter>> restarts_;  // of the TCP devices; go before them
    std::vector<std::unique_ptr<MulticastResponder>> responders_;
    std::vector<std::pair<uint32_t, std::unique_ptr<I2CBus>>> buses_;  // by router serial number
};

}  // namespace emulator
