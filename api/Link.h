/*
 * Link.h - a device module and the connection it owns.
 *
 * A Module turns a device's identity (transport and serial number, or a
 * whole linkSpec) into a running link of the link table, learns its address
 * on the devices' I2C network and answers the module-level queries. Its Link
 * holds the link id, the sharing configuration and the specifier, and runs
 * the packet and UEI exchanges that the entity classes (api/Entity.h) build
 * on. Every operation returns an aErr and nothing throws.
 */
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/aDefs.h"
#include "common/aLinkSpec.h"
#include "common/aPacket.h"

namespace Tarnwell::Quillcore {

/* 127.0.0.1 as an IPv4 address in network byte order. */
constexpr uint32_t kLoopbackInterface = std::endian::native == std::endian::little ? 0x0100007F : 0x7F000001;

/* How a link shares its device through a local device server. */
struct NebraConfig {
    bool sharingEnabled = true;   // wrap device links in a server; allow server client links
    bool fallbackEnabled = true;  // discoverAndConnect may try another transport
    bool localOnly = true;        // a server made for the link listens on loopback only
    uint16_t serverPort = 0;      // the server's port once one was made
    uint32_t interfaceAddress = kLoopbackInterface;  // network byte order
};

enum ueiType : uint8_t {
    ueiTypeNone = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5,
};

/* A UEI message in memory: the addressed entity, and a value of 0, 1, 2 or 4
 * bytes or a byte run. */
struct uei {
    uint8_t module = 0;
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    uint32_t value = 0;  // 8-, 16- or 32-bit value; a device's error code in an error reply
    struct Run {
        const uint8_t* data = nullptr;  // sending: the bytes
        uint8_t* buffer = nullptr;      // receiving: where chunks go
        uint64_t length = 0;            // sending: the run's length; receiving: the capacity
        uint8_t sequence = 0;           // receiving: the sequence number expected next
        uint8_t more = 0;               // receiving: the last chunk's "more" flag
        size_t* received = nullptr;     // receiving: bytes received so far
    } run;
    uint8_t type = ueiTypeNone;
};

class Link {
public:
    explicit Link(const char* name);
    Link(const linkSpec& specifier, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    /* Finds the device (serial number 0: the first of the model, 0 for any)
     * and connects; may fall back to another transport (NebraConfig). */
    aErr discoverAndConnect(uint32_t type, uint32_t serialNumber, uint8_t model);
    /* Connects to the stored specifier; aErrConnection while a handle is held. */
    aErr connect();
    /* Shares the other link's device link. */
    aErr connectThroughLinkModule(Link* other);
    aErr disconnect();
    aErr reset();
    bool isConnected() const;
    uint8_t getStatus() const;
    /* Asks which module answers at the other end of the link. */
    aErr getModuleAddress(uint8_t* address);

    aErr getConfig(NebraConfig* config) const;
    aErr setConfig(const NebraConfig& config);
    aErr getLinkSpecifier(linkSpec* specifier) const;
    aErr setLinkSpecifier(const linkSpec& specifier);
    const char* getName() const;

    /* Packet exchanges with the module at an even, non-zero address. */
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    /* Waits 1000 ms for the first packet whose leading *length data bytes
     * equal the filter; then *length and buffer (28 bytes) hold the reply. */
    aErr receivePacket(uint8_t address, const uint8_t* filter, uint8_t* length, uint8_t* buffer);

    aErr sendUEI(const uei& message);
    aErr sendUEI(const uei& message, uint8_t subindex);
    /* Waits for the UEI reply of the entity; the message takes its value (or
     * the error bit and the device's code). The wait is 1000 ms, 4000 ms for
     * a byte run longer than 1000 bytes, or timeoutMs when given. A caller's
     * filter gets the packet and the message; what it accepts is consumed. */
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* message);
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* message,
                    aPacketFilter filter, uint32_t timeoutMs = 0);
    /* Removes the waiting replies that the UEI filter accepts. */
    aErr dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index);
    /* Removes the waiting packets whose leading length data bytes equal the
     * filter (the sender's address is not compared, as in receivePacket). */
    aErr dropMatchingPackets(uint8_t address, const uint8_t* filter, uint8_t length);
    aErr enablePooledPackets(bool enable);

    /* Records the link's packets into a text file (appended to), one line
     * each, while enabled; aErrConfiguration without a link. */
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

private:
    struct impl;
    impl* zit;
};

class Module {
public:
    /* Networking mode on: a connect learns the module's address. */
    Module(uint8_t address, uint8_t model);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    aErr connect(uint32_t type, uint32_t serialNumber);
    aErr discoverAndConnect(uint32_t type, uint32_t serialNumber);
    aErr connectFromSpec(const linkSpec& specifier);
    /* Reaches this module through the router module's link. */
    aErr connectThroughLinkModule(Module* router);
    aErr reconnect();
    aErr disconnect();
    bool isConnected() const;
    uint8_t getStatus() const;
    aErr getLinkSpecifier(linkSpec* specifier) const;
    aErr getConfig(NebraConfig* config) const;
    aErr setConfig(const NebraConfig& config);

    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    void setNetworkingMode(bool on);
    Link* getLink() const;

    /* Module queries (command 0x49) and the echo test (0x17). */
    aErr getBuild(uint32_t* build);
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr classQuantity(uint8_t entityClass, uint8_t* count);
    aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count);
    aErr entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group);
    aErr debug(const uint8_t* data, uint8_t length);

    /* The link's packet log (Link::enablePacketLog). */
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

private:
    struct impl;
    aErr _autoNetwork();

    impl* zit;
};

}  // namespace Tarnwell::Quillcore
