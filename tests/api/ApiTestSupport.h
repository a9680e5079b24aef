/*
 * ApiTestSupport.h - an emulated device on 127.0.0.1 for the api tests, a
 * module connected to it over TCP (no discovery involved), and a scripted
 * command whose requests are recorded and answered with the packets a test
 * queues.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/Entity.h"
#include "api/Link.h"
#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/TcpTransport.h"

namespace apitest {

using Bytes = std::vector<uint8_t>;
using namespace Tarnwell::Quillcore;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 4;  // the device's own module address
constexpr uint32_t kBuild = 4711;

inline linkSpec TcpSpecifier(uint16_t port, uint32_t serial = kSerial) {
    linkSpec s{};
    s.type = LINKTYPE_TCPIP;
    s.serialNumber = serial;
    s.ipAddress = emulator::TcpTransport::loopbackAddress();
    s.ipPort = port;
    return s;
}

/* What the update layer gives every module: direct links, no fallback. */
inline NebraConfig Direct() {
    NebraConfig config;
    config.sharingEnabled = false;
    config.fallbackEnabled = false;
    return config;
}

inline emulator::DeviceIdentity Identity() {
    emulator::DeviceIdentity identity;
    identity.serialNumber = kSerial;
    identity.moduleAddress = kAddress;
    identity.build = kBuild;
    identity.heartbeatMs = 0;
    return identity;
}

/* Requests of one command, recorded; each is answered by the replies queued
 * for it (data bytes from the device's address), or not at all. */
class Scripted {
public:
    Scripted(emulator::DeviceModel& model, uint8_t command) : model_(model), command_(command) {
        model.setCommandHandler(command, [this](emulator::DeviceModel& m, const aPacket& p) {
            std::vector<Bytes> replies;
            {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.emplace_back(p.data, p.data + p.length);
                if (!answers_.empty()) {
                    replies = answers_.front();
                    answers_.pop_front();
                }
            }
            for (const Bytes& r : replies) m.reply(r.data(), static_cast<uint8_t>(r.size()));
        });
    }
    ~Scripted() { model_.setCommandHandler(command_, nullptr); }
    Scripted(const Scripted&) = delete;
    Scripted& operator=(const Scripted&) = delete;

    /* The replies to the next request that is not answered yet. */
    void answer(std::vector<Bytes> replies) {
        std::lock_guard<std::mutex> guard(lock_);
        answers_.push_back(std::move(replies));
    }
    /* A request that gets no reply. */
    void ignoreNext() { answer({}); }
    std::vector<Bytes> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    emulator::DeviceModel& model_;
    uint8_t command_;
    mutable std::mutex lock_;
    std::vector<Bytes> requests_;
    std::deque<std::vector<Bytes>> answers_;
};

/* An emulated device on TCP and a module for it. */
class TcpDevice : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(transport.start(0, error)) << error;
    }

    /* The module connects with the direct-link configuration. */
    aErr Connect(Module& module) {
        module.setConfig(Direct());
        return module.connectFromSpec(TcpSpecifier(transport.port()));
    }

    emulator::DeviceModel model{Identity()};
    emulator::TcpTransport transport{model};
};

/* The device on TCP with a module connected to it. */
class ConnectedDevice : public TcpDevice {
protected:
    void SetUp() override {
        TcpDevice::SetUp();
        ASSERT_EQ(Connect(module), aErrNone);
        link = module.getLink();
    }

    Module module{2, 0};
    Link* link = nullptr;
};

}  // namespace apitest
