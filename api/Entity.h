/*
 * Entity.h - the entities of a device module: an entity class (command
 * byte) and instance (index) reached through a connected Module, with its
 * UEI get, set and call exchanges and byte runs; the system entity (3) with
 * its option table; and the I2C bus entity (8).
 *
 * Entities keep no device state and may be made and dropped freely around a
 * connected module; every exchange goes to the module's current address.
 * No module or no link: aErrResource.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/Link.h"

namespace Tarnwell::Quillcore {

class EntityClass {
public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    /* Raw exchanges with the module (Link::sendPacket, Link::receivePacket). */
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* filter, uint8_t* length, uint8_t* buffer);

    /* A get or set of the option; the message carries the value both ways.
     * A device's error reply gives its error code. A get of a streamed value
     * takes the cached sample instead: aErrNone the first time, then
     * aErrStreamStale until the next sample. */
    aErr getUEI(uint8_t option, uei& message);
    aErr setUEI(uint8_t option, uei& message);
    aErr setUEI(uint8_t option, uint8_t subindex, uei& message);
    aErr callUEI(uint8_t option);

    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);

    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    /* A byte run of at most capacity bytes; *length gets its size. */
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length);
    /* count := count / unit; 1 when count is no multiple of unit. */
    aErr getUEIBytesCheck(size_t* count, size_t unit);

    /* Waits for one value of the option that the device sends unasked; the
     * wait is timeoutMs, or 1000 ms for 0. */
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t timeoutMs);
    /* Drops waiting replies of the option. */
    aErr drainUEI(uint8_t option);

    aErr saveEntityToStore();
    aErr resetEntityToFactoryDefaults();
    aErr loadEntityFromStore();

    /* Streams of this entity (Link::registerStreamCallback): every option
     * cached, or one option to a callback; and the cached values. */
    aErr setStreamEnabled(bool enable);
    aErr registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback, void* context);
    aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

protected:
    /* The link and address of an exchange; aErrResource without them. */
    aErr target(Link** link, uint8_t* address) const;
    uint8_t command() const;

private:
    struct impl;
    aErr exchange(uint8_t operation, uint8_t option, uei& message, int subindex);
    aErr storeRequest(uint8_t option);

    impl* zit;
};

class SystemClass : public EntityClass {
public:
    void init(Module* module, uint8_t index);

    aErr getModule(uint8_t* address);
    aErr getRouter(uint8_t* address);
    aErr setRouter(uint8_t address);
    aErr getHBInterval(uint8_t* interval);
    aErr setHBInterval(uint8_t interval);
    aErr getLED(uint8_t* state);
    aErr setLED(uint8_t state);
    aErr getBootSlot(uint8_t* slot);
    aErr setBootSlot(uint8_t slot);
    aErr getVersion(uint32_t* version);
    aErr getModel(uint8_t* model);
    aErr getSerialNumber(uint32_t* serialNumber);
    aErr save();
    aErr reset();
    aErr getInputVoltage(uint32_t* microvolts);
    aErr getModuleHardwareOffset(uint8_t* offset);
    aErr getModuleBaseAddress(uint8_t* address);
    aErr getModuleSoftwareOffset(uint8_t* offset);
    aErr setModuleSoftwareOffset(uint8_t offset);
    aErr getRouterAddressSetting(uint8_t* address);
    aErr routeToMe(uint8_t on);
    aErr getInputCurrent(uint32_t* microamps);
    aErr getUptime(uint32_t* seconds);
    aErr getMaximumTemperature(int32_t* microcelsius);
    aErr logEvents();
    aErr getUnregulatedVoltage(int32_t* microvolts);
    aErr getUnregulatedCurrent(int32_t* microamps);
    aErr getTemperature(int32_t* microcelsius);
    aErr getMinimumTemperature(int32_t* microcelsius);
    aErr getInputPowerSource(uint8_t* source);
    aErr getInputPowerBehavior(uint8_t* behavior);
    aErr setInputPowerBehavior(uint8_t behavior);
    /* Words in host memory order, both ways, as the device keeps them. */
    aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
    aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
    aErr getName(uint8_t* buffer, size_t capacity, size_t* length);
    aErr setName(const uint8_t* name, size_t length);
    aErr getPowerLimit(uint32_t* milliwatts);
    aErr getPowerLimitMax(uint32_t* milliwatts);
    aErr setPowerLimitMax(uint32_t milliwatts);
    aErr getPowerLimitState(uint32_t* state);
    aErr resetDeviceToFactoryDefaults();
    aErr getLinkInterface(uint8_t* link);
    aErr setLinkInterface(uint8_t link);
    aErr getHardwareVersion(uint32_t* version);
    aErr getErrors(uint32_t* errors);
    aErr getLEDMaxBrightness(uint8_t* brightness);
    aErr setLEDMaxBrightness(uint8_t brightness);
    aErr getBuild(uint32_t* build);
    aErr getProtocolFeatures(uint32_t* features);

private:
    aErr getSigned(uint8_t option, int32_t* value);
};

class I2CClass : public EntityClass {
public:
    void init(Module* module, uint8_t index);

    /* At most 23 bytes a transfer; the bus's status comes back as the error. */
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    aErr setPullup(bool enable);
    /* 0 to 3, sent with every later transfer. */
    aErr setSpeed(uint8_t speed);
    aErr getSpeed(uint8_t* speed);

private:
    aErr transfer(const uint8_t* request, uint8_t length, const uint8_t* filter, uint8_t filterLength,
                  uint8_t* reply, uint8_t* replyLength);

    uint8_t speed_ = 0;
};

}  // namespace Tarnwell::Quillcore
