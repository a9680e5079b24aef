#include "tools/imx-sdp-rom/ImxBoard.h"

namespace imxrom {

ImxBoard::ImxBoard(emulator::UsbTestbed& testbed, ImxBoardOptions options)
    : testbed_(testbed), options_(options), rom_(options.identity) {}

ImxBoard::~ImxBoard() { stop(); }

bool ImxBoard::start(std::string& error) {
    if (worker_.joinable()) return true;
    rom_.setJumpHandler([this](uint32_t) {
        std::lock_guard<std::mutex> g(lock_);
        jumped_ = true;
        wake_.notify_all();
    });
    bool started;
    if (options_.serial) {
        serial_ = std::make_unique<ImxSerialPort>(rom_, options_.line);
        started = serial_->start(error);
    } else {
        hid_ = std::make_unique<ImxHidDevice>(testbed_, rom_);
        started = hid_->plug(error);
    }
    if (!started) return false;
    stopping_ = false;
    worker_ = std::thread([this] { handOver(); });
    return true;
}

void ImxBoard::stop() {
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
            wake_.notify_all();
        }
        worker_.join();
    }
    if (serial_) serial_->stop();
    if (hid_) hid_->unplug();
    loaderUsb_.reset();  // the transport before its model
    loaderModel_.reset();
    rom_.setJumpHandler(nullptr);
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
}

/* Waits for the jump, then takes the ROM off the bus and plugs in the loader. */
void ImxBoard::handOver() {
    {
        std::unique_lock<std::mutex> g(lock_);
        wake_.wait(g, [this] { return jumped_ || stopping_; });
        if (stopping_) return;
    }
    if (hid_) hid_->unplug();
    emulator::DeviceIdentity identity;
    identity.serialNumber = options_.loaderSerial;
    identity.uniqueIdentifier = options_.uniqueIdentifier;
    identity.heartbeatMs = 0;
    identity.name = "Recovery loader";
    auto model = std::make_unique<emulator::DeviceModel>(identity);
    auto usb = std::make_unique<emulator::UsbTransport>(testbed_, *model);
    std::string error;
    const bool plugged = usb->plug(error);
    std::lock_guard<std::mutex> g(lock_);
    loaderModel_ = std::move(model);
    loaderUsb_ = std::move(usb);
    running_ = plugged;
    loaderError_ = error;
}

std::string ImxBoard::port() const { return serial_ ? serial_->path() : "USB"; }

bool ImxBoard::loaderRunning() const {
    std::lock_guard<std::mutex> g(lock_);
    return running_;
}

emulator::DeviceModel* ImxBoard::loader() {
    std::lock_guard<std::mutex> g(lock_);
    return running_ ? loaderModel_.get() : nullptr;
}

std::string ImxBoard::loaderError() const {
    std::lock_guard<std::mutex> g(lock_);
    return loaderError_;
}

}  // namespace imxrom
