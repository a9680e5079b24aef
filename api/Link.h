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
#include <functional>
#include <vector>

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

class StreamSubscriptions;

class Link {
public:
    /* Elements of a stream key (getStreamKeyElement). */
    enum STREAM_KEY : uint8_t {
        STREAM_KEY_ADDRESS = 0,
        STREAM_KEY_COMMAND = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    /* Kinds of stream packet: samples of 8, 16 or 32 bits, without or with
     * a subindex, and byte runs (not samples). */
    enum STREAM_PACKET : uint8_t {
        STREAM_PACKET_NONE = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_U8_SUBINDEX = 5,
        STREAM_PACKET_U16_SUBINDEX = 6,
        STREAM_PACKET_U32_SUBINDEX = 7,
    };
    /* A key element that matches anything in a subscription or a filter. */
    static constexpr uint8_t STREAM_ANY = 0xFF;

    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };
    /* Runs on the link's stream worker, one call at a time in arrival order,
     * with the stream packet and the subscriber's context. Its return value
     * is not used. It must not destroy the Link that calls it. */
    using StreamCallback = std::function<uint8_t(const aPacket* packet, void* context)>;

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

    /* Stream subscriptions. A subscription names an address, command,
     * option and index, each of the last three possibly STREAM_ANY; the
     * device is asked to stream (command 0x5D) and each stream packet that
     * matches is handed to the callback on the link's worker thread. The
     * latest sample of every streamed value is kept: a get of it returns it
     * once with aErrNone, then with aErrStreamStale until the next sample.
     * Disabling drops every subscription and cached value of the address,
     * command, option and index; a failed request undoes the subscription.
     * Disconnecting ends all subscriptions and asks the device to stop. */
    aErr registerStreamCallback(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                StreamCallback callback, void* context);
    /* Values are cached, no callback runs. */
    aErr enableStream(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable);
    /* Asks the module whether it streams anything. */
    aErr isLinkStreaming(uint8_t address, uint8_t* streaming);
    /* The cached sample: aErrNotFound when there is none. */
    aErr getStreamValue(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);
    /* The cached values that the filter (STREAM_ANY elements match anything)
     * selects; aErrSize after filling capacity entries when there are more. */
    aErr getStreamStatus(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         StreamStatusEntry* entries, size_t capacity, size_t* count);
    /* Keys of subscriptions and cached values that the filter selects. lock
     * false is only for a caller that holds the stream lock already. */
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t address, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock = true);

    static uint64_t createStreamKey(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    /* 0 for an element that is not a STREAM_KEY. */
    static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
    static bool isStreamPacket(const aPacket* packet);
    /* A stream packet that is a whole sample of its kind. */
    static bool isStreamSample(const aPacket* packet);
    /* STREAM_PACKET_NONE and aErrPacket for a packet that is no stream packet. */
    static aErr getStreamPacketType(const aPacket* packet, uint8_t* kind);
    static bool isSubindexType(uint8_t kind);
    /* Time stamp, value (zero-extended) and subindex (0 without one) of a
     * sample; any output may be null. aErrSize for a byte run, aErrPacket for
     * anything else that is no sample. */
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    /* Store slots of a module (command 4): 16-bit capacity and size, and the
     * slot's bytes written and read in checked chunks of 25. A slot that was
     * opened is always closed again. aErrMedia when it cannot be opened,
     * aErrIO for a wrong write sum or close reply, aErrOverrun when the
     * buffer holds only the slot's first bytes. */
    aErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity);
    aErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size);
    aErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    aErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                         size_t* length);
    /* Factory data blocks (command 0x5E, block 0 to 15) in chunks of 26
     * bytes. The buffer must be longer than the block (else aErrOverrun);
     * at most 65535 bytes. */
    aErr getFactoryData(uint8_t address, uint8_t block, uint8_t* buffer, size_t capacity, size_t* length);
    aErr setFactoryData(uint8_t address, uint8_t block, const uint8_t* data, size_t length);

private:
    struct impl;
    /* For the stream and store operations (their own source files). */
    uint32_t linkHandle() const;
    StreamSubscriptions* streams() const;
    aErr tellDevice(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable, bool wait);
    void stopStreams();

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
