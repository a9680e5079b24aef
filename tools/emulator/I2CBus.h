/*
 * I2CBus.h - the devices' I2C network behind a router device.
 *
 * The router's I2C entity (command 8) acknowledges a transfer where a device
 * sits at the bus address and reports an error where none does. Packets on
 * the router's link for a device's module address are answered by that
 * device, under its own address; the address query of the link stays the
 * router's. Devices on the bus have no transport of their own and send
 * nothing unasked.
 *
 * The bus installs its handlers on the router and removes them when it
 * goes; it must not outlive the router or the devices attached to it.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "tools/emulator/DeviceModel.h"

namespace emulator {

struct I2CBusCounters {
    uint64_t writes = 0;  // bus writes, acknowledged or not
    uint64_t reads = 0;
    uint64_t routed = 0;  // packets handed to a device on the bus
};

class I2CBus {
public:
    explicit I2CBus(DeviceModel& router);
    ~I2CBus();
    I2CBus(const I2CBus&) = delete;
    I2CBus& operator=(const I2CBus&) = delete;

    /* Puts the device on the bus at its module address; false when the
     * address is taken (by the router or another device). */
    bool attach(DeviceModel& device);

    I2CBusCounters counters() const;

private:
    void transfer(DeviceModel& router, const aPacket& packet);
    void route(const aPacket& packet);

    DeviceModel& router_;
    mutable std::mutex lock_;
    std::map<uint8_t, DeviceModel*> devices_;  // by module address
    I2CBusCounters counters_;
};

}  // namespace emulator
