#include "tools/emulator/I2CBus.h"

#include <algorithm>

namespace emulator {

namespace {

constexpr uint8_t kPullupAddress = 1;
constexpr uint8_t kMaxTransfer = 23;
constexpr uint8_t kStatusError = 0x80;

}  // namespace

I2CBus::I2CBus(DeviceModel& router) : router_(router) {
    router_.setCommandHandler(cmdI2C, [this](DeviceModel& m, const aPacket& p) { transfer(m, p); });
    router_.setUnroutedHandler([this](DeviceModel&, const aPacket& p) { route(p); });
}

I2CBus::~I2CBus() {
    router_.setUnroutedHandler(nullptr);
    router_.setCommandHandler(cmdI2C, nullptr);
    for (auto& [address, device] : devices_) device->setSink(nullptr);
}

bool I2CBus::attach(DeviceModel& device) {
    uint8_t address = device.moduleAddress();
    std::lock_guard<std::mutex> guard(lock_);
    if (address == router_.identity().moduleAddress || devices_.count(address)) return false;
    devices_[address] = &device;
    // Called with the router's lock held: the answer goes out on its link.
    device.setSink([this](const uint8_t* bytes, size_t count) { router_.forward(bytes, count); });
    return true;
}

I2CBusCounters I2CBus::counters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

/* Requests: index, bus address (odd: read), count, speed, then the bytes to
 * write; pull-ups: index, 1, on. Answers: command, index, bus address, bytes
 * read, status (bit 7: error, low bits: the code), then the bytes read. */
void I2CBus::transfer(DeviceModel& router, const aPacket& p) {
    if (p.length < 4) return;
    uint8_t index = p.data[1], bus = p.data[2];
    uint8_t reply[aPACKET_MAXDATA] = {cmdI2C, index, bus, 0, 0};
    if (index != 0) {
        reply[4] = kStatusError | aErrIndexRange;
        return router.reply(reply, 5);
    }
    if (bus == kPullupAddress) return router.reply(reply, 5);
    if (p.length < 5) return;
    bool read = bus & 1;
    bool present;
    {
        std::lock_guard<std::mutex> guard(lock_);
        present = devices_.count(static_cast<uint8_t>(bus & ~1)) != 0;
        (read ? counters_.reads : counters_.writes)++;
    }
    if (!present) {
        reply[4] = kStatusError | aErrNotFound;
        return router.reply(reply, 5);
    }
    // A device that is there reads as zeros.
    uint8_t count = read ? std::min(p.data[3], kMaxTransfer) : 0;
    reply[3] = count;
    router.reply(reply, static_cast<uint8_t>(5 + count));
}

void I2CBus::route(const aPacket& p) {
    DeviceModel* device = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = devices_.find(p.address);
        if (it == devices_.end()) return;
        device = it->second;
        counters_.routed++;
    }
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t count = 0;
    if (aPacket_GetBytes(&p, bytes, sizeof(bytes), &count) == aErrNone) device->receive(bytes, count);
}

}  // namespace emulator
