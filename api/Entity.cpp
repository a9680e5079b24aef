/*
 * Implements the entity layer: each EntityClass names one command and index on one Module, and
 * turns get, set and call requests into UEI messages over that module's Link. Operations resolve
 * the link and address through target first, so an entity with no module, no link, or no state
 * object returns aErrResource. Integer gets consult the link's stream cache before sending
 * anything. Byte-run gets collect sequenced chunks through sByteRunFilter into the caller's
 * buffer. SystemClass and I2CClass bind the entity to the system and I2C commands, and I2CClass
 * uses raw packets in place of UEI messages.
 */
#include "api/Entity.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "common/aUEI.h"

namespace Tarnwell::Quillcore {

namespace {

// The store entity is addressed at index 0; the three sub-operations below are its options.
constexpr uint8_t kStoreIndex = 0;
enum : uint8_t { kStoreSave = 0, kStoreReset = 1, kStoreLoad = 2 };

/* The device's error code of an error reply. A reply that flags an error but
 * carries no code is still a failure. */
aErr sDeviceError(const uei& message) {
    // A code of aErrNone in an error reply is turned into aErrUnknown, so the caller never sees
    // success.
    return message.value != aErrNone ? static_cast<aErr>(message.value) : aErrUnknown;
}

bool sIsError(const uei& message) { return (message.index & aUEI_INDEX_ERROR) != 0; }

/* Chunks of a byte run, in sequence, into the message's buffer. An error
 * reply is taken as such; a chunk that does not fit ends the run as an error
 * reply of aErrMemory. */
uint8_t sByteRunFilter(const aPacket* packet, void* ref) {
    // Packet layout: command, option, index with flags, data from byte 3, and for chunk packets a
    // last byte holding the sequence and continue bits. For example, a 10-byte packet carries 6
    // data bytes in bytes 3 to 8, with the sequence in byte 9.
    auto* m = static_cast<uei*>(ref);
    const uint8_t* d = packet->data;
    uint8_t n = packet->length;
    // The index is compared without its flag bits, so error replies and chunk replies to the same
    // entity both pass this test.
    if (packet->address != m->module || n <= 2 || d[0] != m->command || d[1] != m->option ||
        (d[2] & aUEI_INDEX_MASK) != m->index) {
        return 0;
    }
    if (d[2] & aUEI_INDEX_ERROR) {
        m->index = d[2];
        m->value = n > 3 ? d[3] : 0;
        return 1;
    }
    // A chunk packet ends with its sequence byte; three bytes hold none.
    if (n < 4 || (d[n - 1] & aUEI_BYTES_SEQUENCE_MASK) != (m->run.sequence & aUEI_BYTES_SEQUENCE_MASK))
        return 0;
    size_t chunk = n - 4u;
    // run.received points at the caller's length, so the total accumulates across packets. Turning
    // the overflow into an error reply makes the receive loop stop instead of waiting for more.
    if (*m->run.received + chunk > m->run.length) {
        m->index = static_cast<uint8_t>(d[2] | aUEI_INDEX_ERROR);
        m->value = aErrMemory;
        return 1;
    }
    if (chunk) memcpy(m->run.buffer + *m->run.received, d + 3, chunk);
    *m->run.received += chunk;
    m->run.more = d[n - 1] & aUEI_BYTES_CONTINUE;
    return 1;
}

}  // namespace

struct EntityClass::impl {
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
};

// The nothrow allocation may leave zit null; every accessor and target check for that case instead
// of dereferencing it.
EntityClass::EntityClass() : zit(new (std::nothrow) impl) {}

EntityClass::~EntityClass() { delete zit; }

void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    // With no state object the entity stays unbound, and target keeps returning aErrResource.
    if (!zit) return;
    zit->module = module;
    zit->command = command;
    zit->index = index;
}

// Both accessors return 0 when the state object is missing.
uint8_t EntityClass::getIndex() const { return zit ? zit->index : 0; }

uint8_t EntityClass::command() const { return zit ? zit->command : 0; }

// The address is read only once a link exists, so a module without a link yields aErrResource and
// leaves *address unwritten.
aErr EntityClass::target(Link** link, uint8_t* address) const {
    *link = zit && zit->module ? zit->module->getLink() : nullptr;
    if (!*link) return aErrResource;
    *address = zit->module->getModuleAddress();
    return aErrNone;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link;
    uint8_t address;
    aErr err = target(&link, &address);
    return err == aErrNone ? link->sendPacket(address, command, length, data) : err;
}

aErr EntityClass::receivePacket(const uint8_t* filter, uint8_t* length, uint8_t* buffer) {
    Link* link;
    uint8_t address;
    aErr err = target(&link, &address);
    return err == aErrNone ? link->receivePacket(address, filter, length, buffer) : err;
}

/* One UEI request and its reply. subindex < 0: none. */
aErr EntityClass::exchange(uint8_t operation, uint8_t option, uei& message, int subindex) {
    Link* link;
    uint8_t address;
    aErr err = target(&link, &address);
    if (err != aErrNone) return err;
    // A get is answered from the link's stream cache when that cache holds the value. A stale
    // value is still written out but returned as aErrStreamStale; only aErrNotFound goes on to a
    // device request.
    if (operation == aUEI_OP_GET) {
        // For byte-typed gets the value field carries the subindex, as sGet fills it.
        uint8_t subindex = message.type == ueiTypeByte ? static_cast<uint8_t>(message.value) : 0;
        uint32_t cached = 0;
        err = link->getStreamValue(address, zit->command, option, zit->index, subindex, &cached);
        if (err == aErrNone || err == aErrStreamStale) message.value = cached;
        if (err != aErrNotFound) return err;
    }
    uei request = message;
    request.module = address;
    request.command = zit->command;
    // The operation is or-ed into the option byte and the request flag into the index byte; the
    // reply is then matched on the unflagged index.
    request.option = static_cast<uint8_t>(option | operation);
    request.index = static_cast<uint8_t>(zit->index | aUEI_INDEX_REQUEST);
    err = subindex < 0 ? link->sendUEI(request) : link->sendUEI(request, static_cast<uint8_t>(subindex));
    if (err != aErrNone) return err;
    // A get reply echoes the bare option, while a set reply carries the option with the
    // acknowledge bit.
    uint8_t answer = operation == aUEI_OP_GET ? option : static_cast<uint8_t>(option | aUEI_OP_ACK);
    // The reply overwrites message, so a get's value arrives there for the caller.
    err = link->receiveUEI(address, zit->command, answer, zit->index, &message);
    if (err != aErrNone) return err;
    return sIsError(message) ? sDeviceError(message) : aErrNone;
}

aErr EntityClass::getUEI(uint8_t option, uei& message) { return exchange(aUEI_OP_GET, option, message, -1); }

aErr EntityClass::setUEI(uint8_t option, uei& message) { return exchange(aUEI_OP_SET, option, message, -1); }

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei& message) {
    return exchange(aUEI_OP_SET, option, message, subindex);
}

aErr EntityClass::callUEI(uint8_t option) {
    // A call is a set that carries only a default message.
    uei message;
    return setUEI(option, message);
}

namespace {

uei sValue(uint8_t type, uint32_t value) {
    uei message;
    message.type = type;
    message.value = value;
    return message;
}

}  // namespace

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei message = sValue(ueiTypeByte, value);
    return setUEI(option, message);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei message = sValue(ueiTypeShort, value);
    return setUEI(option, message);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei message = sValue(ueiTypeInt, value);
    return setUEI(option, message);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    uei message = sValue(ueiTypeByte, value);
    return setUEI(option, subindex, message);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    uei message = sValue(ueiTypeShort, value);
    return setUEI(option, subindex, message);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    uei message = sValue(ueiTypeInt, value);
    return setUEI(option, subindex, message);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    // Empty data may have a null pointer; non-empty data may not.
    if (length && !data) return aErrParam;
    uei message;
    message.type = ueiTypeBytes;
    message.run.data = data;
    message.run.length = length;
    return setUEI(option, message);
}

namespace {

/* A get of an integer value; the output is written when the value came. */
template <typename T>
aErr sGet(EntityClass& entity, uint8_t option, int subindex, T* value) {
    if (!value) return aErrParam;
    // With a subindex, the message is byte-typed and carries the subindex in its value; exchange
    // reads it from there.
    uei message = subindex < 0 ? sValue(ueiTypeNone, 0) : sValue(ueiTypeByte, static_cast<uint8_t>(subindex));
    aErr err = entity.getUEI(option, message);
    // A stale cached value is still passed out, so the caller receives both the value and
    // aErrStreamStale.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<T>(message.value);
    return err;
}

}  // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) { return sGet(*this, option, -1, value); }

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) { return sGet(*this, option, -1, value); }

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) { return sGet(*this, option, -1, value); }

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return sGet(*this, option, subindex, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return sGet(*this, option, subindex, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return sGet(*this, option, subindex, value);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length) {
    // A zero capacity is refused because sByteRunFilter would turn any data into aErrMemory.
    if (!buffer || !length || capacity == 0) return aErrParam;
    *length = 0;
    Link* link;
    uint8_t address;
    aErr err = target(&link, &address);
    if (err != aErrNone) return err;
    uei request;
    request.module = address;
    request.command = zit->command;
    request.option = static_cast<uint8_t>(option | aUEI_OP_GET);
    request.index = static_cast<uint8_t>(zit->index | aUEI_INDEX_REQUEST);
    err = link->sendUEI(request);
    if (err != aErrNone) return err;
    uei reply;
    reply.run.buffer = buffer;
    reply.run.length = capacity;
    reply.run.received = length;
    for (;;) {
        // Each turn accepts one chunk. The loop ends on a receive error, an error reply (including
        // the aErrMemory overflow from the filter) or a chunk without the continue bit.
        err = link->receiveUEI(address, zit->command, option, zit->index, &reply, sByteRunFilter);
        if (err != aErrNone) return err;
        if (sIsError(reply)) return sDeviceError(reply);
        if (!reply.run.more) return aErrNone;
        // The next chunk must carry the next sequence number, which the filter compares under its
        // mask.
        reply.run.sequence++;
    }
}

// Converts a byte count into units in place. For example, 12 bytes with unit 4 become 3; 10 bytes
// give aErrMemory and leave the count unchanged.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
    if (!count || unit == 0) return aErrParam;
    if (*count % unit) return aErrMemory;
    *count /= unit;
    return aErrNone;
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t timeoutMs) {
    if (!value) return aErrParam;
    Link* link;
    uint8_t address;
    aErr err = target(&link, &address);
    if (err != aErrNone) return err;
    uei message;
    // No request is sent: the call only waits, up to timeoutMs, for a message the device sends on
    // its own for this option.
    err = link->receiveUEI(address, zit->command, option, zit->index, &message, nullptr, timeoutMs);
    if (err != aErrNone) return err;
    if (sIsError(message)) return sDeviceError(message);
    *value = message.value;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* link;
    uint8_t address;
    aErr err = target(&link, &address);
    if (err != aErrNone) return err;
    // Discards queued messages for this option, so a later awaitUEI32Val does not take an old one.
    link->dropMatchingUEIPackets(address, zit->command, option, zit->index);
    return aErrNone;
}

aErr EntityClass::storeRequest(uint8_t option) {
    if (!zit) return aErrResource;
    // A temporary entity bound to the store command on the same module carries the request.
    EntityClass store;
    store.init(zit->module, cmdSTORE, kStoreIndex);
    // The value packs this entity's command into the high byte and its index into the low byte;
    // for example, command 5 and index 2 give 0x0502.
    return store.setUEI32(option, static_cast<uint32_t>(zit->command) << 8 | zit->index);
}

aErr EntityClass::saveEntityToStore() { return storeRequest(kStoreSave); }

aErr EntityClass::resetEntityToFactoryDefaults() { return storeRequest(kStoreReset); }

aErr EntityClass::loadEntityFromStore() { return storeRequest(kStoreLoad); }

aErr EntityClass::setStreamEnabled(bool enable) {
    Link* link;
    uint8_t address;
    aErr err = target(&link, &address);
    if (err != aErrNone) return err;
    // STREAM_ANY covers every option of this entity.
    return link->enableStream(address, zit->command, Link::STREAM_ANY, zit->index, enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                                         void* context) {
    Link* link;
    uint8_t address;
    aErr err = target(&link, &address);
    if (err != aErrNone) return err;
    return link->registerStreamCallback(address, zit->command, option, zit->index, enable,
                                        std::move(callback), context);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
    Link* link;
    uint8_t address;
    aErr err = target(&link, &address);
    if (err != aErrNone) return err;
    // Status entries are asked for with any option and any subindex of this entity.
    return link->getStreamStatus(address, zit->command, Link::STREAM_ANY, zit->index, Link::STREAM_ANY,
                                 entries, capacity, count);
}

/* SystemClass */

namespace {

// Option numbers of the system entity; numbers missing from the sequence are not used here.
enum : uint8_t {
    kSysModule = 1,
    kSysRouter = 2,
    kSysHBInterval = 3,
    kSysLED = 4,
    kSysBootSlot = 6,
    kSysVersion = 7,
    kSysModel = 8,
    kSysSerialNumber = 9,
    kSysSave = 10,
    kSysReset = 11,
    kSysInputVoltage = 12,
    kSysHardwareOffset = 13,
    kSysBaseAddress = 14,
    kSysSoftwareOffset = 15,
    kSysRouterAddressSetting = 16,
    kSysRouteToMe = 20,
    kSysInputCurrent = 21,
    kSysUptime = 22,
    kSysMaximumTemperature = 23,
    kSysLogEvents = 24,
    kSysUnregulatedVoltage = 25,
    kSysUnregulatedCurrent = 26,
    kSysTemperature = 27,
    kSysMinimumTemperature = 28,
    kSysInputPowerSource = 29,
    kSysInputPowerBehavior = 30,
    kSysInputPowerBehaviorConfig = 31,
    kSysName = 32,
    kSysPowerLimit = 33,
    kSysPowerLimitMax = 34,
    kSysPowerLimitState = 35,
    kSysFactoryDefaults = 37,
    kSysLinkInterface = 38,
    kSysHardwareVersion = 40,
    kSysErrors = 41,
    kSysLEDMaxBrightness = 42,
    kSysBuild = 43,
    kSysProtocolFeatures = 45,
};

// Bytes per 32-bit word when configuration words travel as a byte run.
constexpr size_t kWordSize = sizeof(uint32_t);

}  // namespace

void SystemClass::init(Module* module, uint8_t index) { EntityClass::init(module, cmdSYSTEM, index); }

aErr SystemClass::getSigned(uint8_t option, int32_t* value) {
    if (!value) return aErrParam;
    uint32_t raw = 0;
    aErr err = getUEI32(option, &raw);
    // The raw 32-bit value is reinterpreted in two's complement; for example, 0xFFFFFFFF becomes
    // -1.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

aErr SystemClass::getModule(uint8_t* address) { return getUEI8(kSysModule, address); }
aErr SystemClass::getRouter(uint8_t* address) { return getUEI8(kSysRouter, address); }
aErr SystemClass::setRouter(uint8_t address) { return setUEI8(kSysRouter, address); }
aErr SystemClass::getHBInterval(uint8_t* interval) { return getUEI8(kSysHBInterval, interval); }
aErr SystemClass::setHBInterval(uint8_t interval) { return setUEI8(kSysHBInterval, interval); }
aErr SystemClass::getLED(uint8_t* state) { return getUEI8(kSysLED, state); }
aErr SystemClass::setLED(uint8_t state) { return setUEI8(kSysLED, state); }
aErr SystemClass::getBootSlot(uint8_t* slot) { return getUEI8(kSysBootSlot, slot); }
aErr SystemClass::setBootSlot(uint8_t slot) { return setUEI8(kSysBootSlot, slot); }
aErr SystemClass::getVersion(uint32_t* version) { return getUEI32(kSysVersion, version); }
aErr SystemClass::getModel(uint8_t* model) { return getUEI8(kSysModel, model); }
aErr SystemClass::getSerialNumber(uint32_t* serialNumber) { return getUEI32(kSysSerialNumber, serialNumber); }
aErr SystemClass::save() { return callUEI(kSysSave); }
aErr SystemClass::reset() { return callUEI(kSysReset); }
aErr SystemClass::getInputVoltage(uint32_t* microvolts) { return getUEI32(kSysInputVoltage, microvolts); }
aErr SystemClass::getModuleHardwareOffset(uint8_t* offset) { return getUEI8(kSysHardwareOffset, offset); }
aErr SystemClass::getModuleBaseAddress(uint8_t* address) { return getUEI8(kSysBaseAddress, address); }
aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset) { return getUEI8(kSysSoftwareOffset, offset); }
aErr SystemClass::setModuleSoftwareOffset(uint8_t offset) { return setUEI8(kSysSoftwareOffset, offset); }
aErr SystemClass::getRouterAddressSetting(uint8_t* address) {
    return getUEI8(kSysRouterAddressSetting, address);
}
aErr SystemClass::routeToMe(uint8_t on) { return setUEI8(kSysRouteToMe, on); }
aErr SystemClass::getInputCurrent(uint32_t* microamps) { return getUEI32(kSysInputCurrent, microamps); }
aErr SystemClass::getUptime(uint32_t* seconds) { return getUEI32(kSysUptime, seconds); }
aErr SystemClass::getMaximumTemperature(int32_t* microcelsius) {
    return getSigned(kSysMaximumTemperature, microcelsius);
}
aErr SystemClass::logEvents() { return callUEI(kSysLogEvents); }
aErr SystemClass::getUnregulatedVoltage(int32_t* microvolts) {
    return getSigned(kSysUnregulatedVoltage, microvolts);
}
aErr SystemClass::getUnregulatedCurrent(int32_t* microamps) {
    return getSigned(kSysUnregulatedCurrent, microamps);
}
aErr SystemClass::getTemperature(int32_t* microcelsius) { return getSigned(kSysTemperature, microcelsius); }
aErr SystemClass::getMinimumTemperature(int32_t* microcelsius) {
    return getSigned(kSysMinimumTemperature, microcelsius);
}
aErr SystemClass::getInputPowerSource(uint8_t* source) { return getUEI8(kSysInputPowerSource, source); }
aErr SystemClass::getInputPowerBehavior(uint8_t* behavior) {
    return getUEI8(kSysInputPowerBehavior, behavior);
}
aErr SystemClass::setInputPowerBehavior(uint8_t behavior) {
    return setUEI8(kSysInputPowerBehavior, behavior);
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
    // Capacity is counted in words. The guard keeps capacity * 4 from overflowing, and *count
    // comes back in bytes before it is converted to words.
    if (!words || !count || capacity > SIZE_MAX / kWordSize) return aErrParam;
    aErr err = getUEIBytes(kSysInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(words),
                           capacity * kWordSize, count);
    return err == aErrNone ? getUEIBytesCheck(count, kWordSize) : err;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
    if ((count && !words) || count > SIZE_MAX / kWordSize) return aErrParam;
    // The words are sent as bytes in the order they lie in memory.
    return setUEIBytes(kSysInputPowerBehaviorConfig, reinterpret_cast<const uint8_t*>(words),
                       count * kWordSize);
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* length) {
    aErr err = getUEIBytes(kSysName, buffer, capacity, length);
    // A unit of 1 leaves the byte count unchanged; the call only checks that length is non-null.
    return err == aErrNone ? getUEIBytesCheck(length, 1) : err;
}

aErr SystemClass::setName(const uint8_t* name, size_t length) { return setUEIBytes(kSysName, name, length); }
aErr SystemClass::getPowerLimit(uint32_t* milliwatts) { return getUEI32(kSysPowerLimit, milliwatts); }
aErr SystemClass::getPowerLimitMax(uint32_t* milliwatts) { return getUEI32(kSysPowerLimitMax, milliwatts); }
aErr SystemClass::setPowerLimitMax(uint32_t milliwatts) { return setUEI32(kSysPowerLimitMax, milliwatts); }
aErr SystemClass::getPowerLimitState(uint32_t* state) { return getUEI32(kSysPowerLimitState, state); }
aErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(kSysFactoryDefaults); }
aErr SystemClass::getLinkInterface(uint8_t* link) { return getUEI8(kSysLinkInterface, link); }
aErr SystemClass::setLinkInterface(uint8_t link) { return setUEI8(kSysLinkInterface, link); }
aErr SystemClass::getHardwareVersion(uint32_t* version) { return getUEI32(kSysHardwareVersion, version); }
aErr SystemClass::getErrors(uint32_t* errors) { return getUEI32(kSysErrors, errors); }
aErr SystemClass::getLEDMaxBrightness(uint8_t* brightness) {
    return getUEI8(kSysLEDMaxBrightness, brightness);
}
aErr SystemClass::setLEDMaxBrightness(uint8_t brightness) {
    return setUEI8(kSysLEDMaxBrightness, brightness);
}
aErr SystemClass::getBuild(uint32_t* build) { return getUEI32(kSysBuild, build); }
aErr SystemClass::getProtocolFeatures(uint32_t* features) { return getUEI32(kSysProtocolFeatures, features); }

/* I2CClass */

namespace {

// Most data bytes one I2C read or write carries; it sizes the write request buffer.
constexpr uint8_t kMaxTransfer = 23;
constexpr uint8_t kMaxSpeed = 3;
constexpr uint8_t kPullupAddress = 1;
// The status byte: bit 7 marks an error, and the low seven bits hold the device's code.
constexpr uint8_t kStatusError = 0x80;
constexpr uint8_t kStatusCode = 0x7F;
constexpr uint8_t kReplyHead = 5;  // command, index, address, count, status

aErr sBusStatus(uint8_t status) {
    if (!(status & kStatusError)) return aErrNone;
    uint8_t code = status & kStatusCode;
    // For example, status 0x85 gives code 5, while status 0x80 gives aErrUnknown.
    return code ? static_cast<aErr>(code) : aErrUnknown;
}

}  // namespace

void I2CClass::init(Module* module, uint8_t index) { EntityClass::init(module, cmdI2C, index); }

aErr I2CClass::transfer(const uint8_t* request, uint8_t length, const uint8_t* filter, uint8_t filterLength,
                        uint8_t* reply, uint8_t* replyLength) {
    aErr err = sendPacket(cmdI2C, length, request);
    if (err != aErrNone) return err;
    *replyLength = filterLength;
    err = receivePacket(filter, replyLength, reply);
    if (err != aErrNone) return err;
    // Status lives at byte 4, so a shorter reply cannot be judged.
    if (*replyLength < kReplyHead) return aErrPacket;
    return sBusStatus(reply[4]);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
    if (length > kMaxTransfer) return aErrSize;
    if (length && !buffer) return aErrParam;
    // Setting the low bit of the bus address marks a read, as in I2C addressing.
    uint8_t bus = static_cast<uint8_t>(address | 1);
    const uint8_t request[4] = {getIndex(), bus, length, speed_};
    const uint8_t filter[3] = {cmdI2C, getIndex(), bus};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    aErr err = transfer(request, sizeof(request), filter, sizeof(filter), reply, &replyLength);
    if (err != aErrNone) return err;
    // Never more than was asked for nor more than the reply holds.
    size_t count = reply[3];
    // For example, if 8 bytes are asked for, the device claims 10 and the reply holds 11 bytes,
    // only 6 are copied.
    if (count > length) count = length;
    if (count > static_cast<size_t>(replyLength - kReplyHead)) count = replyLength - kReplyHead;
    if (count) memcpy(buffer, reply + kReplyHead, count);
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > kMaxTransfer) return aErrSize;
    if (length && !data) return aErrParam;
    uint8_t request[4 + kMaxTransfer] = {getIndex(), address, length, speed_};
    if (length) memcpy(request + 4, data, length);
    // The filter also requires a zero in the reply's count position.
    const uint8_t filter[4] = {cmdI2C, getIndex(), address, 0};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    return transfer(request, static_cast<uint8_t>(4 + length), filter, sizeof(filter), reply, &replyLength);
}

aErr I2CClass::setPullup(bool enable) {
    // Address 1 is the pull-up control: the third byte turns it on or off.
    const uint8_t request[3] = {getIndex(), kPullupAddress, static_cast<uint8_t>(enable ? 1 : 0)};
    const uint8_t filter[3] = {cmdI2C, getIndex(), kPullupAddress};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    return transfer(request, sizeof(request), filter, sizeof(filter), reply, &replyLength);
}

aErr I2CClass::setSpeed(uint8_t speed) {
    // Speeds 0 to 3 are allowed. The value is only stored here and goes out in every later read
    // and write request.
    if (speed > kMaxSpeed) return aErrParam;
    speed_ = speed;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) {
    if (!speed) return aErrParam;
    *speed = speed_;
    return aErrNone;
}

}  // namespace Tarnwell::Quillcore
