/*
 * Emulates a device on the packet protocol. receive() assembles bytes into packets under lock_ and
 * routes each one by address and first data byte to a command handler; replies go out through the
 * sink set by setSink. Each entity added at construction gets both an entry in entities_ and a
 * handler for its command byte, and module queries read them back. tick() sends heartbeats and
 * runs tickers, and returns the delay to the next due work. Command handlers and tickers run with
 * lock_ already held by receive() or tick(); send, reply, forward and the settings and reset calls
 * take no lock themselves.
 */
#include "tools/emulator/DeviceModel.h"

#include "common/aTime.h"
#include "common/aUEI.h"
#include "tools/emulator/FactoryData.h"
#include "tools/emulator/SensorEntity.h"
#include "tools/emulator/SlotStores.h"
#include "tools/emulator/StreamSource.h"
#include "tools/emulator/SystemEntity.h"

namespace emulator {

namespace {

enum : uint8_t {
    kQueryUEI = 0x01,
    kQueryClassQuantity = 0x04,
    kQuerySubclassQuantity = 0x05,
    kQueryEntityGroup = 0x06,
    kQueryBuild = 0xFF,
};

}  // namespace

DeviceModel::DeviceModel(const DeviceIdentity& identity)
    : identity_(identity), assembly_(aPacket_Create()), startMs_(aTime_GetMonotonicMS()) {
    settings_.routerAddress = identity.routerAddress;
    settings_.heartbeatMs = identity.heartbeatMs;
    settings_.name = identity.name;
    // saved_ and factory_ both start equal to the identity's settings. saveSettings later moves
    // only saved_.
    saved_ = factory_ = settings_;
    commands_[cmdHEARTBEAT] = [](DeviceModel& m, const aPacket& p) {
        // Only a two-byte heartbeat whose second byte is 2 or 3 is counted as an answer; other
        // heartbeats are ignored.
        if (p.length == 2 && (p.data[1] == 2 || p.data[1] == 3)) m.counters_.heartbeatAnswers++;
    };
    commands_[cmdDEBUG] = [](DeviceModel& m, const aPacket& p) {
        m.counters_.echoes++;
        m.reply(p.data, p.length);
    };
    commands_[cmdMODULE] = [](DeviceModel& m, const aPacket& p) { m.handleModuleQuery(p); };
    // addEntity replaces any handler already set for the same command byte, so an entity whose
    // command matches one of the handlers above would take it over.
    addEntity(std::make_shared<SystemEntity>(*this));
    upgrade_ = std::make_shared<UpgradeEntity>(identity.upgrade);
    addEntity(upgrade_);
    addEntity(std::make_shared<SensorEntity>());
    streams_ = std::make_unique<StreamSource>(*this);
    stores_ = std::make_unique<SlotStores>(*this);
    factoryData_ = std::make_unique<FactoryData>(*this);
}

DeviceModel::~DeviceModel() { aPacket_Destroy(assembly_); }

void DeviceModel::setSink(Sink sink) {
    std::lock_guard<std::mutex> guard(lock_);
    sink_ = std::move(sink);
}

void DeviceModel::connectionOpened(uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(lock_);
    // A fresh connection drops any half-assembled packet left by the previous one.
    aPacket_Reset(assembly_);
    counters_.connections++;
    nextHeartbeatMs_ = nowMs + settings_.heartbeatMs;
}

void DeviceModel::connectionClosed() {
    std::lock_guard<std::mutex> guard(lock_);
    // With no sink, tick() returns -1 at once, so heartbeats and tickers stop until setSink is
    // called again.
    sink_ = nullptr;
    aPacket_Reset(assembly_);
}

void DeviceModel::receive(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    counters_.bytesReceived += count;
    for (size_t i = 0; i < count; i++) {
        // On a framing error the partial packet is dropped and assembly starts again at the next
        // byte, so one bad byte costs at most the packet around it.
        if (aPacket_AddByte(assembly_, bytes[i]) != aErrNone) {
            counters_.framingErrors++;
            aPacket_Reset(assembly_);
            continue;
        }
        if (!aPacket_IsComplete(assembly_)) continue;
        counters_.packetsReceived++;
        handlePacket(*assembly_);
        aPacket_Reset(assembly_);
    }
}

void DeviceModel::handlePacket(const aPacket& packet) {
    // Checked in this order: an empty sync packet, then a force-route, then any address other than
    // the module's own. Only packets for this module reach the command table, looked up by their
    // first data byte.
    if (packet.address == aPACKET_ADDR_SYNC && packet.length == 0) {
        counters_.syncRequests++;
        if (answerSync_) reply(nullptr, 0);
        return;
    }
    if (packet.address == aPACKET_ADDR_FORCEROUTE) {
        counters_.forceRoutes++;
        // A force-route with any length other than one byte is recorded as -1.
        counters_.lastForceRoute = packet.length == 1 ? packet.data[0] : -1;
        return;
    }
    if (packet.address != identity_.moduleAddress) {
        counters_.unrouted++;
        if (unrouted_) unrouted_(*this, packet);
        return;
    }
    auto it = packet.length ? commands_.find(packet.data[0]) : commands_.end();
    if (it == commands_.end()) {
        counters_.unhandled++;
        return;
    }
    it->second(*this, packet);
}

void DeviceModel::handleModuleQuery(const aPacket& p) {
    if (p.length < 2) return;
    // The first two reply bytes echo the command and the query code, and the other bytes start as
    // zero.
    uint8_t reply[6] = {cmdMODULE, p.data[1]};
    const UeiEntity* e = p.length >= 3 ? entity(p.data[2]) : nullptr;
    switch (p.data[1]) {
        // The build fills reply bytes 2 to 5.
        case kQueryBuild: aUEI_StoreInt(reply + 2, identity_.build); return this->reply(reply, 6);
        case kQueryUEI:
            // A UEI query carries the entity's command byte and three more bytes, which go to
            // supports(). The reply echoes the first three of these and puts the result code in
            // byte 5, aErrInvalidEntity when no entity has that command.
            if (p.length != 6) return;
            reply[2] = p.data[2], reply[3] = p.data[3], reply[4] = p.data[4];
            reply[5] =
                static_cast<uint8_t>(e ? e->supports(p.data[3], p.data[4], p.data[5]) : aErrInvalidEntity);
            return this->reply(reply, 6);
        case kQueryClassQuantity:
            if (p.length != 3) return;
            reply[2] = p.data[2];
            reply[3] = e ? e->indexCount() : 0;
            return this->reply(reply, 4);
        case kQuerySubclassQuantity:
        case kQueryEntityGroup:
            if (p.length != 4) return;
            reply[2] = p.data[2], reply[3] = p.data[3];
            // A missing entity answers 0. Otherwise one case serves both queries, and the query
            // code picks entityGroup or subclassQuantity.
            reply[4] = !e                               ? 0
                       : p.data[1] == kQueryEntityGroup ? e->entityGroup(p.data[3])
                                                        : e->subclassQuantity(p.data[3]);
            return this->reply(reply, 5);
        default: counters_.unhandled++; return;
    }
}

int DeviceModel::tick(uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!sink_) return -1;
    // The result is the number of milliseconds until the next heartbeat or ticker is due, or -1
    // when neither has anything scheduled. For example, heartbeats every 1000 ms, one sent now,
    // and a ticker due in 250 ms give 250.
    int due = -1;
    if (settings_.heartbeatMs != 0) {
        if (nowMs >= nextHeartbeatMs_) {
            sendHeartbeat();
            // The next beat is set from now, not from the old due time, so a late tick delays
            // every beat after it. nextHeartbeatMs_ is then ahead of nowMs, so due is positive.
            nextHeartbeatMs_ = nowMs + settings_.heartbeatMs;
        }
        due = static_cast<int>(nextHeartbeatMs_ - nowMs);
    }
    for (Ticker& ticker : tickers_) {
        int next = ticker(*this, nowMs);
        // A negative value from a ticker means it has nothing scheduled and does not shorten the
        // wait.
        if (next >= 0 && (due < 0 || next < due)) due = next;
    }
    return due;
}

void DeviceModel::sendHeartbeat() {
    const uint8_t beat[2] = {cmdHEARTBEAT, 0};  // 0: up
    counters_.heartbeatsSent++;
    reply(beat, 2);
}

void DeviceModel::setCommandHandler(uint8_t command, CommandHandler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    // An empty handler removes the command, so packets for it are then counted as unhandled.
    if (handler) {
        commands_[command] = std::move(handler);
    } else {
        commands_.erase(command);
    }
}

void DeviceModel::addEntity(std::shared_ptr<UeiEntity> entity) {
    uint8_t command = entity->command();
    entities_[command] = entity;
    commands_[command] = [entity](DeviceModel& m, const aPacket& p) { entity->handle(m, p); };
}

void DeviceModel::setUnroutedHandler(CommandHandler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    unrouted_ = std::move(handler);
}

void DeviceModel::addTicker(Ticker ticker) {
    std::lock_guard<std::mutex> guard(lock_);
    tickers_.push_back(std::move(ticker));
}

void DeviceModel::setAnswerSync(bool answer) {
    std::lock_guard<std::mutex> guard(lock_);
    answerSync_ = answer;
}

void DeviceModel::send(const aPacket& packet) {
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t count = 0;
    // Without a sink, or when the packet does not fit the byte buffer, nothing is sent and the
    // packet is silently dropped.
    if (sink_ && aPacket_GetBytes(&packet, bytes, sizeof(bytes), &count) == aErrNone) sink_(bytes, count);
}

void DeviceModel::forward(const uint8_t* bytes, size_t count) {
    if (sink_) sink_(bytes, count);
}

void DeviceModel::reply(const uint8_t* data, uint8_t length) {
    const uint8_t none = 0;
    // A null data pointer is replaced by a one-byte zero so the packet call always gets a valid
    // pointer; with length 0 no data byte is sent, as for the sync answer.
    aPacket* p = aPacket_CreateWithData(identity_.moduleAddress, length, data ? data : &none);
    if (p) send(*p);
    aPacket_Destroy(p);
}

const UeiEntity* DeviceModel::entity(uint8_t command) const {
    auto it = entities_.find(command);
    return it == entities_.end() ? nullptr : it->second.get();
}

uint64_t DeviceModel::uptimeMs() const { return aTime_GetMonotonicMS() - startMs_; }

void DeviceModel::saveSettings() {
    saved_ = settings_;
    counters_.saves++;
}

// false restores the last saved settings, true the factory ones; neither touches the counters.
void DeviceModel::restoreSettings(bool factory) { settings_ = factory ? factory_ : saved_; }

void DeviceModel::systemReset() {
    counters_.resets++;
    // A reset goes back to the saved settings, not the factory ones, before the reset handler
    // runs.
    restoreSettings(false);
    if (resetHandler_) resetHandler_();
}

void DeviceModel::setResetHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(lock_);
    resetHandler_ = std::move(handler);
}

void DeviceModel::runImage(uint32_t version, uint32_t build) {
    // From then on the build query answers with the new build, and the identity reports the new
    // version.
    identity_.firmwareVersion = version;
    identity_.build = build;
}

DeviceCounters DeviceModel::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

DeviceSettings DeviceModel::settingsSnapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return settings_;
}

// nextHeartbeatMs_ is left as it is, so the new period only takes effect after the next beat is
// sent.
void DeviceModel::setHeartbeatMs(uint32_t ms) {
    std::lock_guard<std::mutex> guard(lock_);
    settings_.heartbeatMs = ms;
}

}  // namespace emulator
