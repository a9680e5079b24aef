/*
 * Owns the process's one USB testbed and a DeviceModel per emulated device, each served by a
 * UsbTransport or a KernelNodeTransport, with a BusRestarter wired into the model's upgrade entity
 * for the device's own restarts. A process-wide flag refuses a second live instance, and only the
 * instance that set it resets libusb, tears down the testbed and clears the flag on destruction.
 */
#include "tools/emulator/EmulatedUsb.h"

#include <atomic>
#include <cerrno>

#include "common/aUSB.h"

namespace emulator {

namespace {

// Set by the first constructor that finds it clear; only the destructor of that owner clears it.
std::atomic<bool> sInUse{false};

EmulatedDevice sDevice(uint32_t serialNumber, uint8_t model, uint32_t heartbeatMs, bool kernelNode) {
    EmulatedDevice d;
    d.identity.serialNumber = serialNumber;
    d.identity.model = model;
    d.identity.heartbeatMs = heartbeatMs;
    d.kernelNode = kernelNode;
    return d;
}

}  // namespace

EmulatedDevice UsbDevice(uint32_t serialNumber, uint8_t model, uint32_t heartbeatMs) {
    return sDevice(serialNumber, model, heartbeatMs, false);
}

EmulatedDevice KernelNodeDevice(uint32_t serialNumber, uint8_t model, uint32_t heartbeatMs) {
    return sDevice(serialNumber, model, heartbeatMs, true);
}

std::unique_ptr<BusRestarter> UsbRestarts(UsbTransport* usb, KernelNodeTransport* node) {
    return std::make_unique<BusRestarter>(
        [usb, node] {
            if (usb) usb->unplug();
            if (node) node->unplug();
        },
        [usb, node] {
            std::string ignored;  // a device that cannot come back stays away
            if (usb) usb->plug(ignored);
            if (node) node->plug(ignored);
        });
}

EmulatedUsb::EmulatedUsb(std::vector<EmulatedDevice> devices) {
    // A refused instance keeps owner_ false, so its destructor leaves the flag and the live
    // testbed alone.
    if (sInUse.exchange(true)) {
        error_ = "another EmulatedUsb is alive in this process";
        return;
    }
    owner_ = true;
    // A context made before this testbed would not see its devices.
    Quillcore_libusb_exit();
    testbed_ = std::make_unique<UsbTestbed>();
    if (!testbed_->ok()) {
        error_ = testbed_->error();
        return;
    }
    for (const EmulatedDevice& d : devices) {
        // attach sets error_ on failure, so stopping here leaves ok() false and the later devices
        // unmade.
        if (attach(d) < 0) return;
    }
}

EmulatedUsb::~EmulatedUsb() {
    if (!owner_) return;
    Quillcore_libusb_exit();
    devices_.clear();  // transports before their models, all before the testbed
    testbed_.reset();
    sInUse = false;
}

// Returns -1 without a working testbed; a device marked as not plugged is still added and its
// index returned.
int EmulatedUsb::attach(const EmulatedDevice& device) {
    if (!testbed_ || !testbed_->ok()) return -1;
    auto d = std::make_unique<Device>();
    d->model = std::make_unique<DeviceModel>(device.identity);
    std::string error;
    bool plugged = true;
    if (device.kernelNode) {
        d->node = std::make_unique<KernelNodeTransport>(*testbed_, *d->model);
        if (device.plugged) plugged = d->node->plug(error);
    } else {
        d->usb = std::make_unique<UsbTransport>(*testbed_, *d->model, device.usb);
        // A held device answers claims with EBUSY, as one another program has claimed would.
        if (device.held) d->usb->setClaimError(EBUSY);
        if (device.plugged) plugged = d->usb->plug(error);
    }
    if (!plugged) {
        error_ = error;
        return -1;
    }
    d->restarts = UsbRestarts(d->usb.get(), d->node.get());
    d->model->upgrade().setRestartHandler(d->restarts->handler());
    devices_.push_back(std::move(d));
    return static_cast<int>(devices_.size() - 1);
}

EmulatedUsb::Device::~Device() {
    // The upgrade entity drops its handler before the restarter that handler belongs to is
    // destroyed.
    if (model) model->upgrade().setRestartHandler(nullptr);
    restarts.reset();
}

bool EmulatedUsb::replug(size_t i) {
    Device& d = *devices_.at(i);
    std::string error;
    if (d.usb) {
        d.usb->unplug();
        if (d.usb->plug(error)) return true;
    } else {
        d.node->unplug();
        if (d.node->plug(error)) return true;
    }
    // A failed plug returns false with the transport's message in error_.
    error_ = error;
    return false;
}

}  // namespace emulator
