/*
 * SharingTestSupport.h - a device shared through a device server of the
 * test process: an emulated device on TCP, its device link wrapped in a
 * server, and client links to that server; packet exchanges over a link;
 * a device that records what reaches it and can answer slowly or send
 * stream samples.
 *
 * Every test that makes a server runs inside a private network namespace
 * (the server answers the loopback multicast probe): it starts with
 * QC_RUN_IN_NETWORK_NAMESPACE() and makes the server only then.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aUEI.h"
#include "tests/support/NetNamespace.h"
#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/TcpTransport.h"

namespace sharetest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x5EA7C0DE;
constexpr uint8_t kAddress = 4;
constexpr uint8_t kModel = 19;
constexpr uint32_t kBuild = 4711;
/* A UEI command of no real entity, for byte runs the recorder acknowledges. */
constexpr uint8_t kRunCommand = 0x30;
/* Echo payloads that start with these make the device answer late (after
 * the server gave up), a little late, or send stream samples first. */
constexpr uint8_t kSlow = 'S';
constexpr uint8_t kHalting = 'H';
constexpr uint8_t kStream = 'T';
constexpr int kSlowMs = 2300;
constexpr int kHaltingMs = 250;

inline emulator::DeviceIdentity Identity() {
    emulator::DeviceIdentity identity;
    identity.serialNumber = kSerial;
    identity.moduleAddress = kAddress;
    identity.model = kModel;
    identity.build = kBuild;
    identity.heartbeatMs = 0;
    return identity;
}

/* A stream sample of the system entity's option 5 with the value. */
inline Bytes StreamSample(uint16_t value) {
    return {cmdSYSTEM, 5, aUEI_INDEX_STREAM, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

/* What reached the device, in order: (command, last data byte). */
class Recorder {
public:
    explicit Recorder(emulator::DeviceModel& model) {
        model.setCommandHandler(cmdDEBUG, [this](emulator::DeviceModel& m, const aPacket& p) { echo(m, p); });
        model.setCommandHandler(kRunCommand,
                                [this](emulator::DeviceModel& m, const aPacket& p) { run(m, p); });
        model.setCommandHandler(cmdSTREAM, [this](emulator::DeviceModel& m, const aPacket& p) {
            note(p);
            const uint8_t ack[3] = {cmdSTREAM, static_cast<uint8_t>(p.data[1] | aUEI_OP_ACK), p.data[2]};
            m.reply(ack, sizeof(ack));
        });
    }
    std::vector<std::pair<uint8_t, uint8_t>> log() const {
        std::lock_guard<std::mutex> guard(lock_);
        return log_;
    }

private:
    void note(const aPacket& p) {
        std::lock_guard<std::mutex> guard(lock_);
        log_.emplace_back(p.data[0], p.data[p.length - 1]);
    }
    void echo(emulator::DeviceModel& m, const aPacket& p) {
        note(p);
        if (p.length > 1 && p.data[1] == kSlow)
            std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
        if (p.length > 1 && p.data[1] == kHalting)
            std::this_thread::sleep_for(std::chrono::milliseconds(kHaltingMs));
        if (p.length > 1 && p.data[1] == kStream) {
            for (uint16_t v = 0; v < p.data[2]; v++) {
                Bytes sample = StreamSample(v);
                m.reply(sample.data(), static_cast<uint8_t>(sample.size()));
            }
        }
        m.reply(p.data, p.length);
    }
    /* Acknowledges a byte run at its last packet. */
    void run(emulator::DeviceModel& m, const aPacket& p) {
        note(p);
        if (aUEI_getBytesContinue(&p)) return;
        const uint8_t ack[3] = {kRunCommand, static_cast<uint8_t>(p.data[1] | aUEI_OP_ACK), p.data[2]};
        m.reply(ack, sizeof(ack));
    }

    mutable std::mutex lock_;
    std::vector<std::pair<uint8_t, uint8_t>> log_;
};

inline aErr Put(uint32_t id, uint8_t address, const Bytes& data) {
    aPacket* p = aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
    aErr err = p ? aLink_PutPacket(id, p) : aErrMemory;
    aPacket_Destroy(p);
    return err;
}

struct Leading {
    Bytes bytes;
};

inline uint8_t MatchLeading(const aPacket* p, void* ref) {
    const Bytes& want = static_cast<Leading*>(ref)->bytes;
    return p->length >= want.size() && memcmp(p->data, want.data(), want.size()) == 0;
}

/* The data of the first packet that begins with the bytes; empty when none came. */
inline Bytes Await(uint32_t id, const Bytes& leading, uint32_t ms = 3000) {
    Leading want{leading};
    aPacket* p = aLink_AwaitFirst(id, MatchLeading, &want, ms);
    Bytes data = p ? Bytes(p->data, p->data + p->length) : Bytes();
    aPacket_Destroy(p);
    return data;
}

/* The device's echo of the payload; empty when none came. */
inline Bytes Echo(uint32_t id, const Bytes& payload, uint32_t ms = 3000) {
    Bytes request = {cmdDEBUG};
    request.insert(request.end(), payload.begin(), payload.end());
    if (Put(id, kAddress, request) != aErrNone) return {};
    return Await(id, request, ms);
}

/* A device on TCP whose device link a server of this process serves. */
class ServedDevice : public ::testing::Test {
protected:
    void TearDown() override {
        if (owner) aLink_Destroy(owner);
        transport.stop();
    }

    /* The device link wrapped in a server and its owner's client link. */
    void Serve(bool localOnly = true) {
        std::string error;
        ASSERT_TRUE(transport.start(0, error)) << error;
        uint32_t device =
            aLink_CreateTCPIP(kSerial, emulator::TcpTransport::loopbackAddress(), transport.port());
        ASSERT_NE(device, 0u);
        owner = aLink_CreateServer(device, &port, &interfaceAddress, localOnly);
        if (!owner) aLink_Destroy(device);
        ASSERT_NE(owner, 0u);
    }
    uint32_t NewClient() { return aLink_CreateClient(interfaceAddress, port, 0); }

    emulator::DeviceModel model{Identity()};
    emulator::TcpTransport transport{model};
    Recorder recorder{model};
    uint32_t owner = 0;
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
};

}  // namespace sharetest
