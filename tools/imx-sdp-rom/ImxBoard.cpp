/*
 * Emulates an i.MX board whose host boots from the ROM into a recovery loader and, after a reset,
 * comes back to the ROM. start exposes the ROM either as a HID device on the USB testbed or as a
 * serial port, then starts a worker thread. The ROM's jump handler sets jumped_, and the worker
 * then plugs an emulated loader DeviceModel over USB. The loader's reset handler sets reset_,
 * after which the worker waits kResetMs, tears down the loader's transport, power-cycles the ROM
 * and plugs it back in. lock_ and wake_ guard every flag, pointer and counter that the worker, the
 * handlers and the accessors share.
 */
#include "tools/imx-sdp-rom/ImxBoard.h"

#include <chrono>
#include <cstdio>

#include "firmware/BirdFile.h"
#include "tools/emulator/EmulatedUsb.h"

namespace imxrom {

namespace {

constexpr int kResetMs = 50;  // from the loader's answer to a reset to the ROM

}  // namespace

ImxBoard::ImxBoard(emulator::UsbTestbed& testbed, ImxBoardOptions options)
    : testbed_(testbed), options_(options), rom_(options.identity) {}

ImxBoard::~ImxBoard() { stop(); }

bool ImxBoard::start(std::string& error) {
    // A second start while the worker runs changes nothing and reports success.
    if (worker_.joinable()) return true;
    // The handler runs outside the worker and only sets the flag under the lock, leaving the
    // loader to be started by run.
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
    // stopping_ is cleared before the thread starts, so start works again after stop.
    stopping_ = false;
    worker_ = std::thread([this] { run(); });
    return true;
}

void ImxBoard::stop() {
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> g(lock_);
            // The flag is set under the lock, so await's predicate cannot miss the notification.
            stopping_ = true;
            wake_.notify_all();
        }
        worker_.join();
    }
    if (serial_) serial_->stop();
    if (hid_) hid_->unplug();
    loaderRestarts_.reset();  // it drives the transport
    loaderUsb_.reset();       // the transport before its model
    loaderModel_.reset();
    resetLoaders_.clear();
    // Clearing the handler keeps a later jump from touching the flags of a stopped board.
    rom_.setJumpHandler(nullptr);
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
}

/* Jump, loader, reset, boot ROM again: as often as the host goes round. */
void ImxBoard::run() {
    // await returns false once stop is called, which ends the loop at whichever wait the worker is
    // in.
    while (await(&ImxBoard::jumped_)) {
        startLoader();
        if (!await(&ImxBoard::reset_)) return;
        resetToRom();
    }
}

// The flag is consumed by setting it back to false, so each jump or reset is handled once; a flag
// set before the wait began is still seen. stopping_ wins even if the flag was also set.
bool ImxBoard::await(bool ImxBoard::*flag) {
    std::unique_lock<std::mutex> g(lock_);
    wake_.wait(g, [&] { return this->*flag || stopping_; });
    this->*flag = false;
    return !stopping_;
}

/* Takes the ROM off the bus and plugs in the loader. */
void ImxBoard::startLoader() {
    if (hid_) hid_->unplug();
    emulator::DeviceIdentity identity;
    identity.serialNumber = options_.loaderSerial;
    identity.uniqueIdentifier = options_.uniqueIdentifier;
    identity.heartbeatMs = 0;
    identity.name = "Recovery loader";
    identity.upgrade = options_.loaderUpgrade;
    identity.upgrade.startInLoader = true;  // it is the loader: firmware goes straight to flash
    auto model = std::make_unique<emulator::DeviceModel>(identity);
    auto usb = std::make_unique<emulator::UsbTransport>(testbed_, *model);
    auto restarts = emulator::UsbRestarts(usb.get(), nullptr);
    model->upgrade().setRestartHandler(restarts->handler());
    // Each reset is counted, and setting reset_ lets run continue into resetToRom.
    model->setResetHandler([this] {
        std::lock_guard<std::mutex> g(lock_);
        reset_ = true;
        loaderResets_++;
        wake_.notify_all();
    });
    std::string error;
    // The plug happens outside the lock; a failure shows up only as running_ being false and as
    // loaderError_.
    const bool plugged = usb->plug(error);
    std::lock_guard<std::mutex> g(lock_);
    // The new objects are published under the lock because loader() and the other accessors read
    // them from other threads.
    loaderModel_ = std::move(model);
    loaderUsb_ = std::move(usb);
    loaderRestarts_ = std::move(restarts);
    running_ = plugged;
    loaderError_ = error;
}

/* The loader leaves the bus once its answer to the reset is out; the chip
 * comes back in its boot ROM. */
void ImxBoard::resetToRom() {
    std::unique_ptr<emulator::BusRestarter> restarts;
    std::unique_ptr<emulator::UsbTransport> usb;
    {
        std::unique_lock<std::mutex> g(lock_);
        // wait_for returns true only when stop was requested during the kResetMs delay; otherwise
        // the loader is taken down once the delay has passed.
        if (wake_.wait_for(g, std::chrono::milliseconds(kResetMs), [this] { return stopping_; })) return;
        running_ = false;
        // The objects are moved out under the lock and destroyed outside it, restarts before the
        // transport, in the same order stop uses.
        restarts = std::move(loaderRestarts_);
        usb = std::move(loaderUsb_);
    }
    restarts.reset();
    usb.reset();
    {
        std::lock_guard<std::mutex> g(lock_);
        // The model is kept rather than destroyed, so a pointer handed out earlier by loader()
        // stays valid until stop clears the list.
        resetLoaders_.push_back(std::move(loaderModel_));
    }
    rom_.powerCycle();
    std::string ignored;  // a ROM that cannot come back stays away
    // A serial board has no HID device and only power-cycles. returnsToRom_ counts only a ROM that
    // came back.
    if (hid_ && !hid_->plug(ignored)) return;
    std::lock_guard<std::mutex> g(lock_);
    returnsToRom_++;
}

std::string ImxBoard::port() const { return serial_ ? serial_->path() : "USB"; }

bool ImxBoard::loaderRunning() const {
    std::lock_guard<std::mutex> g(lock_);
    return running_;
}

unsigned ImxBoard::loaderResets() const {
    std::lock_guard<std::mutex> g(lock_);
    return loaderResets_;
}

unsigned ImxBoard::returnsToRom() const {
    std::lock_guard<std::mutex> g(lock_);
    return returnsToRom_;
}

emulator::DeviceModel* ImxBoard::loader() {
    std::lock_guard<std::mutex> g(lock_);
    // Null unless the last loader plugged in and has not been reset away.
    return running_ ? loaderModel_.get() : nullptr;
}

std::string ImxBoard::loaderError() const {
    std::lock_guard<std::mutex> g(lock_);
    return loaderError_;
}

// Returns an empty string when every firmware block matches the loader's flash, and otherwise a
// message. Each block's data begins with 4 bytes before its payload, so a block of length 260
// compares 256 bytes from data[4] against flash at loadAddress.
std::string CompareLoaderFlashWithBird(const emulator::UpgradeEntity& loader, const std::string& birdPath) {
    BirdFile bird;
    if (!bird.Load(birdPath)) return "cannot load " + birdPath + ": " + bird.GetLoadError();
    size_t compared = 0;
    for (const BirdBlock& block : bird.FindBlocks(BLOCK_TYPE_FIRMWARE)) {
        if (block.length < 4) return "a firmware block shorter than its address";
        const uint32_t size = block.length - 4;
        const std::vector<uint8_t> flash = loader.readFlash(block.loadAddress, size);
        for (uint32_t i = 0; i < size; i++) {
            if (flash[i] == block.data[4 + i]) continue;
            char text[96];
            snprintf(text, sizeof(text), "flash differs at 0x%08X: %02X, the file has %02X",
                     block.loadAddress + i, flash[i], block.data[4 + i]);
            return text;
        }
        compared += size;
    }
    // compared counts payload bytes, so a file whose firmware blocks are all exactly 4 bytes long
    // is also reported as having no firmware.
    return compared ? "" : "the file has no firmware to compare";
}

}  // namespace imxrom
