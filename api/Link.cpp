/*
 * Connects a Link handle from the aLink library to a device and exchanges raw packets and UEI
 * messages over it, and lets a Module drive that link. A connection starts from a linkSpec, either
 * set directly or found through aDiscovery. connectHelper then creates the handle under a
 * process-wide mutex, wraps it in a server when sharing is on, and polls until it runs. Every
 * exchange first passes impl::ready. Replies are then picked from the link by filter functions,
 * and sUEIFilter also writes the reply's value into the caller's uei. Module owns its Link,
 * connects through it, then asks the link for the module's address when networking mode is on; its
 * queries go through impl::query and echoQuery. The config and specifier can only be set while the
 * link is not connected.
 */
#include "api/Link.h"

#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "api/PacketLog.h"
#include "api/StreamSubscriptions.h"
#include "common/aDebug.h"
#include "common/aDiscovery.h"
#include "common/aLink.h"
#include "common/aTime.h"
#include "common/aUEI.h"

namespace Tarnwell::Quillcore {

namespace {

// Names are cut to 1024 characters; the extra byte in impl::name keeps the terminator.
constexpr size_t kMaxName = 1024;
// waitForLink gets at most 200 polls of 10 ms, so a link has about 2 s to reach running.
constexpr int kConnectPolls = 200;
constexpr int kPollMs = 10;
constexpr uint32_t kReplyMs = 1000;
constexpr uint32_t kLargeReplyMs = 4000;
// A UEI byte run longer than 1000 bytes, received with no explicit timeout, gets 4000 ms instead
// of 1000 ms.
constexpr uint64_t kLargeRun = 1000;
// The command byte takes the first data byte of a packet, so at most aPACKET_MAXDATA - 1 bytes of
// command data fit.
constexpr uint8_t kMaxCommandData = aPACKET_MAXDATA - 1;

/* Every link creation of the process, device-server creation included, one at
 * a time: two modules asking for one device at once then share its link. */
std::mutex linkCreateHelperSerializer;

// Module addresses are nonzero and even: 2 passes, while 0 and 3 make ready() return aErrPacket.
bool sModuleAddress(uint8_t address) { return address != 0 && (address & 1) == 0; }

// Only errors meaning "not found or not reachable", on USB, TCP/IP or NEBRA types, lead to a retry
// on the other type; serial links never fall back.
bool sFallsBack(aErr err, uint32_t type) {
    bool missing = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
    return missing && (type == LINKTYPE_USB || type == LINKTYPE_TCPIP || isNEBRA(type));
}

// Enumeration state; found holds a copy that the caller must destroy.
struct ModelSearch {
    uint8_t model;
    linkSpec* found;
};

// Model 0 accepts any module, otherwise only the spec's low byte is compared. Returning true keeps
// the enumeration going; the first match is copied and stops it.
bool cbModelCallback(const linkSpec* specifier, bool* accepted, void* context) {
    auto* search = static_cast<ModelSearch*>(context);
    if (search->model != 0 && (specifier->model & 0xFF) != search->model) return true;
    search->found = aLinkSpec_Copy(specifier);
    *accepted = search->found != nullptr;
    return false;
}

// Matches any empty packet, which is the reply to the empty sync packet that getModuleAddress
// sends; the sender's address is not checked.
uint8_t MatchMagic(const aPacket* packet, void*) { return packet->length == 0; }

struct LeadingBytes {
    const uint8_t* bytes;
    uint8_t count;
};

// Matches packets whose data begin with the count filter bytes; a count of 0 matches every packet.
// The packet's address is not checked.
uint8_t sMatchLeading(const aPacket* packet, void* ref) {
    auto* want = static_cast<const LeadingBytes*>(ref);
    return packet->length >= want->count && memcmp(packet->data, want->bytes, want->count) == 0;
}

/* The UEI reply of the message's entity; takes its value, or its error. */
uint8_t sUEIFilter(const aPacket* packet, void* ref) {
    // The uei is both the pattern and the result: the filter writes the reply's value into it
    // while it is still matching.
    auto* message = static_cast<uei*>(ref);
    const uint8_t* d = packet->data;
    // A reply needs at least command, option and index bytes, and the index is compared without
    // its flag bits.
    if (packet->address != message->module || packet->length <= 2 || d[0] != message->command ||
        d[1] != message->option || (d[2] & aUEI_INDEX_MASK) != message->index) {
        return 0;
    }
    if (d[2] & aUEI_INDEX_ERROR) {
        // On an error reply, index keeps the whole byte so the caller can see the error flag, and
        // value takes the error code or 0.
        message->index = d[2];
        message->value = packet->length > 3 ? d[3] : 0;
        return 1;
    }
    // Lengths 4, 5 and 7 carry a byte, short or int; any other length above 3, such as 6, is still
    // accepted but leaves value unchanged.
    switch (packet->length) {
        case 3: message->type = ueiTypeNone; break;
        case 4: message->value = d[3]; break;
        case 5: message->value = aUEI_RetrieveShort(d + 3); break;
        case 7: message->value = aUEI_RetrieveInt(d + 3); break;
        default: break;
    }
    return 1;
}

// The type code is used directly as the value's byte count; a byte run has no fixed size here.
uint8_t sValueSize(uint8_t type) { return type == ueiTypeBytes ? 0 : type; }

bool sKnownType(uint8_t type) {
    return type == ueiTypeNone || type == ueiTypeByte || type == ueiTypeShort || type == ueiTypeInt ||
           type == ueiTypeBytes;
}

// Writes the value at the width of its type; a type without a value writes nothing.
void sStoreValue(uint8_t* at, uint8_t type, uint32_t value) {
    if (type == ueiTypeByte) at[0] = static_cast<uint8_t>(value);
    if (type == ueiTypeShort) aUEI_StoreShort(at, static_cast<uint16_t>(value));
    if (type == ueiTypeInt) aUEI_StoreInt(at, value);
}

}  // namespace

struct Link::impl {
    Link* owner;
    // 0 means no handle; every exchange and status call checks for it.
    uint32_t linkId = 0;
    NebraConfig config;
    char name[kMaxName + 1] = {};
    // Empty until a specifier is set; connectHelper refuses to connect with aErrConfiguration
    // while it is empty.
    std::optional<linkSpec> linkSpecifier;
    PacketLogFile packetLogger;
    StreamSubscriptions streams;

    impl(Link* link, const char* text) : owner(link) {
        // name starts zeroed and strncpy copies at most kMaxName bytes, so the last byte stays a
        // terminator.
        if (text) strncpy(name, text, kMaxName);
    }

    bool connected() const { return linkId != 0 && aLink_GetStatus(linkId) == aLINK_RUNNING; }

    /* The connected link's checks for an exchange with the module at the address. */
    aErr ready(uint8_t address) const {
        if (!connected()) return aErrConnection;
        return sModuleAddress(address) ? aErrNone : aErrPacket;
    }

    // A zero length still needs a valid data pointer, hence kNone. The packet is destroyed here
    // whether or not the put succeeds.
    aErr put(uint8_t address, uint8_t length, const uint8_t* data) const {
        static const uint8_t kNone = 0;
        aPacket* packet = aPacket_CreateWithData(address, length, length ? data : &kNone);
        if (!packet) return aErrMemory;
        aErr err = aLink_PutPacket(linkId, packet);
        aPacket_Destroy(packet);
        return err;
    }

    aErr connectHelper() {
        if (!linkSpecifier) return aErrConfiguration;
        // connectThroughLinkModule places the other link's handle in linkId before this runs, so
        // borrowed is the handle that must not be kept on failure.
        uint32_t borrowed = linkId;
        aErr err = linkCreateHelper();
        // A handle taken from another link was never ours to release.
        if (err != aErrNone && linkId == borrowed) linkId = 0;
        if (err != aErrNone) return err;
        // Creation can succeed yet return a 0 handle; that case is reported as a connection error.
        if (linkId == 0) return aErrConnection;
        return waitForLink(kConnectPolls);
    }

    aErr linkCreateHelper() {
        // Holds the process-wide lock for the whole creation, server wrap included.
        std::lock_guard<std::mutex> serial(linkCreateHelperSerializer);
        const linkSpec& s = *linkSpecifier;
        switch (s.type) {
            // Non-NEBRA types overwrite linkId, so a borrowed handle is replaced by a new one.
            case LINKTYPE_USB: linkId = aLink_CreateUSB(s.serialNumber); break;
            case LINKTYPE_TCPIP:
                linkId = aLink_CreateTCPIP(s.serialNumber, s.ipAddress, static_cast<uint16_t>(s.ipPort));
                break;
            case LINKTYPE_SERIAL: linkId = createSerial(s); break;
            case LINKTYPE_NEBRA:
            case LINKTYPE_NEBRA_USB:
            case LINKTYPE_NEBRA_TCPIP:
            case LINKTYPE_NEBRA_SERIAL:
                // A NEBRA client needs sharing on; it receives the current linkId, which may be a
                // borrowed handle.
                if (!config.sharingEnabled) return aErrConfiguration;
                linkId = aLink_CreateClient(s.ipAddress, static_cast<uint16_t>(s.ipPort), linkId);
                break;
            default: return aErrMode;
        }
        // With sharing on, a device link is wrapped in a server; a module connecting through this
        // one then comes in as a NEBRA client at interfaceAddress and serverPort.
        if (linkId != 0 && !isNEBRA(s.type) && config.sharingEnabled) wrapInServer();
        return aErrNone;
    }

    static uint32_t createSerial(const linkSpec& s) {
        // portName may fill its array with no terminator; copying into a zeroed buffer one byte
        // longer ends the string.
        char port[sizeof(s.portName) + 1] = {};
        memcpy(port, s.portName, sizeof(s.portName));
        return aLink_CreateSerial(s.serialNumber, port, s.baudRate);
    }

    void wrapInServer() {
        // linkId switches from the device link to the server's client link. If the server fails,
        // the device link is destroyed and linkId stays 0, which connectHelper reports as
        // aErrConnection.
        uint32_t device = linkId;
        aDEBUG_PRINTF(aDEBUG_LINK, "linkCreateHelper: device link %d\n", device);
        linkId = aLink_CreateServer(device, &config.serverPort, &config.interfaceAddress, config.localOnly);
        aDEBUG_PRINTF(aDEBUG_LINK, "linkCreateHelper: server client link %d\n", linkId);
        if (linkId == 0) {
            aLink_Destroy(device);
            aDEBUG_PRINTF(aDEBUG_LINK, "Failed to create server\n");
        }
    }

    // Running returns at once and stopping gives aErrBusy. Stopped, starting and syncing are
    // polled, at most 200 times 10 ms from connectHelper; any other status gives aErrConnection.
    aErr waitForLink(int polls) const {
        uint8_t status = aLink_GetStatus(linkId);
        switch (status) {
            case aLINK_RUNNING: return aErrNone;
            case aLINK_STOPPING: return aErrBusy;
            case aLINK_STOPPED:
            case aLINK_STARTING:
            case aLINK_SYNCING: break;
            default: return aErrConnection;
        }
        for (int i = 0; i < polls && status != aLINK_RUNNING; i++) {
            aTime_MSSleep(kPollMs);
            status = aLink_GetStatus(linkId);
        }
        return status == aLINK_RUNNING ? aErrNone : aErrConnection;
    }

    aErr discoveryAndConnectHelper(uint32_t type, uint32_t serialNumber, uint8_t model) {
        linkSpec* found = nullptr;
        // A nonzero serial number finds that one module; otherwise the first module of the model,
        // or of any model for 0, is taken.
        if (serialNumber != 0) {
            found = aDiscovery_FindModule(type, serialNumber, config.interfaceAddress);
        } else {
            ModelSearch search{model, nullptr};
            aDiscovery_EnumerateModules(type, cbModelCallback, &search, config.interfaceAddress);
            found = search.found;
        }
        if (!found) return aErrNotFound;
        // The found spec is copied into the link and then destroyed, and connection goes through
        // the public connect, which refuses a link that already has a handle.
        owner->setLinkSpecifier(*found);
        aLinkSpec_Destroy(&found);
        return owner->connect();
    }
};

// The nothrow allocation can leave zit null; every method checks it before use.
Link::Link(const char* name) : zit(new (std::nothrow) impl(this, name)) {}

Link::Link(const linkSpec& specifier, const char* name) : Link(name) {
    if (zit) zit->linkSpecifier = specifier;
}

Link::~Link() {
    if (!zit) return;
    // Streams stop first, then the packet log is written out, and only then is the handle
    // destroyed.
    stopStreams();
    zit->packetLogger.stop();  // writes out what the link recorded while it still has it
    if (zit->linkId) aLink_Destroy(zit->linkId);
    delete zit;
}

aErr Link::discoverAndConnect(uint32_t type, uint32_t serialNumber, uint8_t model) {
    if (!zit) return aErrInitialization;
    aErr err = zit->discoveryAndConnectHelper(type, serialNumber, model);
    if (!sFallsBack(err, type) || !zit->config.fallbackEnabled) return err;
    // USB or TCP/IP fall back to NEBRA and NEBRA falls back to USB, with the same serial number
    // and model. The fallback's result replaces the first error.
    uint32_t fallback = isNEBRA(type) ? LINKTYPE_USB : LINKTYPE_NEBRA;
    aDEBUG_PRINTF(aDEBUG_LINK, "Executing Fallback - old type: %d - new type: %d\n", type, fallback);
    return zit->discoveryAndConnectHelper(fallback, serialNumber, model);
}

aErr Link::connect() {
    if (!zit) return aErrInitialization;
    // Any handle, running or not, blocks a new connect.
    if (zit->linkId != 0) return aErrConnection;
    return zit->connectHelper();
}

aErr Link::connectThroughLinkModule(Link* other) {
    if (!zit) return aErrInitialization;
    if (!other || !other->zit || other->zit->linkId == 0) return aErrInitialization;
    if (zit->linkId != 0) return aErrConnection;
    // Borrows the other link's handle; connectHelper clears it again if creation fails without
    // replacing it.
    zit->linkId = other->zit->linkId;
    return zit->connectHelper();
}

aErr Link::disconnect() {
    if (!zit) return aErrNone;
    // Streams stop even when no handle exists; every path returns aErrNone.
    stopStreams();
    if (!zit->linkId) return aErrNone;
    zit->packetLogger.stop();
    aLink_Destroy(zit->linkId);
    return aErrNone;
}

aErr Link::reset() {
    // Always reports aErrNone, with or without a link.
    if (zit && zit->linkId) aLink_Reset(zit->linkId);
    return aErrNone;
}

bool Link::isConnected() const { return zit && zit->connected(); }

uint8_t Link::getStatus() const {
    // With no handle, aLINK_FILEERROR stands as the status.
    return zit && zit->linkId ? aLink_GetStatus(zit->linkId) : static_cast<uint8_t>(aLINK_FILEERROR);
}

// Sends an empty packet to aPACKET_ADDR_SYNC and takes the address of the first empty reply within
// 1000 ms. Every failure after the parameter check maps to aErrNotReady, the only error
// _autoNetwork retries, and leaves *address at 0.
aErr Link::getModuleAddress(uint8_t* address) {
    if (!address) return aErrParam;
    *address = 0;
    if (!isConnected()) return aErrNotReady;
    aDEBUG_PRINTF(aDEBUG_LINK, "getModuleAddress\n");
    aErr err = zit->put(aPACKET_ADDR_SYNC, 0, nullptr);
    if (err != aErrNone) return aErrNotReady;
    aDEBUG_PRINTF(aDEBUG_LINK, "getModuleAddress wait\n");
    aPacket* reply = aLink_AwaitFirst(zit->linkId, MatchMagic, nullptr, kReplyMs);
    if (!reply) return aErrNotReady;
    *address = reply->address;
    aPacket_Destroy(reply);
    return aErrNone;
}

aErr Link::getConfig(NebraConfig* config) const {
    if (!config) return aErrParam;
    if (!zit) return aErrNotReady;
    *config = zit->config;
    return aErrNone;
}

aErr Link::setConfig(const NebraConfig& config) {
    if (!zit) return aErrNotReady;
    // Config can only change while the link is not running; setLinkSpecifier has the same rule but
    // answers aErrBusy.
    if (isConnected()) return aErrMode;
    zit->config = config;
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* specifier) const {
    if (!specifier) return aErrParam;
    if (!zit || !zit->linkSpecifier) return aErrNotFound;
    *specifier = *zit->linkSpecifier;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& specifier) {
    if (!zit) return aErrNotReady;
    if (isConnected()) return aErrBusy;
    zit->linkSpecifier = specifier;
    return aErrNone;
}

// An empty string stands in for the name when allocation failed.
const char* Link::getName() const { return zit ? zit->name : ""; }

uint32_t Link::linkHandle() const { return zit ? zit->linkId : 0; }

StreamSubscriptions* Link::streams() const { return zit ? &zit->streams : nullptr; }

// Prefixes the command byte to the data: a length of 3 becomes a 4-byte packet, and 23 would be
// rejected if aPACKET_MAXDATA were 23, since the limit is one less than the packet size.
aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    if (!zit) return aErrConnection;
    aErr err = zit->ready(address);
    if (err != aErrNone) return err;
    if (length > kMaxCommandData) return aErrParam;
    if (length && !data) return aErrParam;
    uint8_t bytes[aPACKET_MAXDATA] = {command};
    if (length) memcpy(bytes + 1, data, length);
    return zit->put(address, static_cast<uint8_t>(length + 1), bytes);
}

aErr Link::receivePacket(uint8_t address, const uint8_t* filter, uint8_t* length, uint8_t* buffer) {
    if (!zit) return aErrConnection;
    aErr err = zit->ready(address);
    if (err != aErrNone) return err;
    // On entry *length is the filter's length, and on return it is the reply's length. buffer must
    // hold aPACKET_MAXDATA bytes, since the whole reply is copied.
    if (!length || !buffer || *length > aPACKET_MAXDATA || (*length && !filter)) return aErrParam;
    LeadingBytes want{filter, *length};
    aPacket* reply = aLink_AwaitFirst(zit->linkId, sMatchLeading, &want, kReplyMs);
    if (!reply) return aErrTimeout;
    *length = reply->length;
    memcpy(buffer, reply->data, reply->length);
    aPacket_Destroy(reply);
    return aErrNone;
}

aErr Link::dropMatchingPackets(uint8_t address, const uint8_t* filter, uint8_t length) {
    if (!zit) return aErrConnection;
    aErr err = zit->ready(address);
    if (err != aErrNone) return err;
    if (length > aPACKET_MAXDATA || (length && !filter)) return aErrParam;
    LeadingBytes want{filter, length};
    // Drops every waiting packet that starts with the filter bytes, from any sender.
    aLink_DrainPackets(zit->linkId, sMatchLeading, &want);
    return aErrNone;
}

aErr Link::sendUEI(const uei& message) {
    if (!zit) return aErrConnection;
    aErr err = zit->ready(message.module);
    if (err != aErrNone) return err;
    if (!sKnownType(message.type)) return aErrParam;
    // A scalar goes as one packet: command, option, index, then the value, so a short makes a
    // 5-byte packet.
    if (message.type != ueiTypeBytes) {
        uint8_t data[7] = {message.command, message.option, message.index};
        sStoreValue(data + 3, message.type, message.value);
        return zit->put(message.module, static_cast<uint8_t>(3 + sValueSize(message.type)), data);
    }
    if (message.run.length && !message.run.data) return aErrParam;
    // A byte run is split into numbered packets by aUEI; sending stops at the first failed put or
    // allocation and returns that error.
    size_t packets = aUEI_BytesPacketCount(message.run.length);
    for (size_t n = 0; n < packets && err == aErrNone; n++) {
        aPacket* packet = aUEI_CreateBytesPacket(message.module, message.command, message.option,
                                                 message.index, message.run.data, message.run.length, n);
        err = packet ? aLink_PutPacket(zit->linkId, packet) : aErrMemory;
        aPacket_Destroy(packet);
    }
    return err;
}

aErr Link::sendUEI(const uei& message, uint8_t subindex) {
    if (!zit) return aErrConnection;
    aErr err = zit->ready(message.module);
    if (err != aErrNone) return err;
    if (!sKnownType(message.type) || message.type == ueiTypeBytes) return aErrParam;
    // The subindex goes after the index and before the value; byte runs cannot be sent with a
    // subindex.
    uint8_t data[8] = {message.command, message.option, message.index, subindex};
    sStoreValue(data + 4, message.type, message.value);
    return zit->put(message.module, static_cast<uint8_t>(4 + sValueSize(message.type)), data);
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* message) {
    // Uses sUEIFilter and the default wait.
    return receiveUEI(address, command, option, index, message, nullptr);
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* message,
                      aPacketFilter filter, uint32_t timeoutMs) {
    if (!zit) return aErrConnection;
    aErr err = zit->ready(address);
    if (err != aErrNone) return err;
    if (!message) return aErrParam;
    // The pattern fields are filled before the wait so the filter can match the reply. The caller
    // must set message->type first, because it decides the timeout.
    message->module = address;
    message->command = command;
    message->option = option;
    message->index = index;
    uint32_t wait = timeoutMs ? timeoutMs : kReplyMs;
    if (!timeoutMs && message->type == ueiTypeBytes && message->run.length > kLargeRun) {
        wait = kLargeReplyMs;
        aDEBUG_PRINTF(aDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n",
                      static_cast<unsigned long>(wait));
    }
    // Any custom filter also gets the message as its reference. The reply packet is dropped, since
    // the filter has already written its result into the message.
    aPacket* reply = aLink_AwaitFirst(zit->linkId, filter ? filter : sUEIFilter, message, wait);
    if (!reply) return aErrTimeout;
    aPacket_Destroy(reply);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index) {
    if (!zit) return aErrConnection;
    aErr err = zit->ready(address);
    if (err != aErrNone) return err;
    // The filter writes into this local copy while matching; only the drained packets matter.
    uei match;
    match.module = address;
    match.command = command;
    match.option = option;
    match.index = index;
    aLink_DrainPackets(zit->linkId, sUEIFilter, &match);
    return aErrNone;
}

aErr Link::enablePacketLog(const char* path) {
    // Logging needs a link handle, running or not.
    if (!zit || !zit->linkId) return aErrConfiguration;
    return zit->packetLogger.enable(zit->linkId, path);
}

aErr Link::disablePacketLog() {
    if (!zit || !zit->linkId) return aErrConfiguration;
    return zit->packetLogger.disable(zit->linkId);
}

aErr Link::enablePooledPackets(bool enable) {
    if (!isConnected()) return aErrConnection;
    return aLink_EnablePooledPackets(zit->linkId, enable);
}

/* Module */

struct Module::impl {
    // Owned by the Module and deleted in its destructor.
    Link* link;
    // Destination of every module query; _autoNetwork may replace it with the address the link
    // reports.
    uint8_t moduleAddress;
    // When true, _autoNetwork asks the link for the module's address after each connect.
    bool networkingMode;
    uint8_t model;

    /* A module query: the request goes to the module, the first reply that
     * begins with the filter bytes comes back. */
    aErr query(const uint8_t* request, uint8_t requestLength, const uint8_t* filter, uint8_t filterLength,
               uint8_t* reply, uint8_t* replyLength) const {
        // request[0] is the command and the rest is its data, so requestLength must be at least 1.
        if (!link || !link->isConnected()) return aErrConnection;
        aErr err =
            link->sendPacket(moduleAddress, request[0], static_cast<uint8_t>(requestLength - 1), request + 1);
        if (err != aErrNone) return err;
        *replyLength = filterLength;
        return link->receivePacket(moduleAddress, filter, replyLength, reply);
    }

    /* A 0x49 query whose reply repeats the first `echoed` request bytes and
     * adds one result byte. */
    aErr echoQuery(const uint8_t* request, uint8_t length, uint8_t echoed, uint8_t* result) const {
        // The result is zeroed before any exchange. A reply whose length is not echoed + 1, or
        // whose echoed bytes differ, gives aErrUnknown: for classQuantity the 3 request bytes must
        // come back followed by a fourth, the count.
        if (!result) return aErrParam;
        *result = 0;
        const uint8_t filter[1] = {cmdMODULE};
        uint8_t reply[aPACKET_MAXDATA];
        uint8_t replyLength = 0;
        aErr err = query(request, length, filter, sizeof(filter), reply, &replyLength);
        if (err != aErrNone) return err;
        if (replyLength != echoed + 1 || memcmp(reply, request, echoed) != 0) return aErrUnknown;
        *result = reply[echoed];
        return aErrNone;
    }
};

namespace {

// Up to 4 address queries, with a 5 ms pause after each failure.
constexpr int kAutoNetworkAttempts = 4;
constexpr int kAutoNetworkPauseMs = 5;

enum : uint8_t {
    kQueryUEI = 0x01,
    kQueryClassQuantity = 0x04,
    kQuerySubClassQuantity = 0x05,
    kQueryEntityGroup = 0x06,
    kQueryBuild = 0xFF,
};

// The low six flag bits are reserved, and hasUEI rejects any of them being set.
constexpr uint8_t kFlagsReserved = 0x3F;

}  // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

// Each Module makes its own Link; if either allocation fails, getLink is null and calls report an
// initialization or connection error.
Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : zit(new (std::nothrow) impl{nullptr, address, networkingMode, model}) {
    if (zit) zit->link = new (std::nothrow) Link("Link");
}

Module::~Module() {
    if (!zit) return;
    delete zit->link;
    delete zit;
}

aErr Module::connect(uint32_t type, uint32_t serialNumber) {
    // A serial number is required here; discoverAndConnect with 0 takes the first module of the
    // model.
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(uint32_t type, uint32_t serialNumber) {
    Link* link = getLink();
    if (!link) return aErrInitialization;
    aErr err = link->discoverAndConnect(type, serialNumber, zit->model);
    // The address is learned only after a successful connect.
    return err == aErrNone ? _autoNetwork() : err;
}

aErr Module::connectFromSpec(const linkSpec& specifier) {
    Link* link = getLink();
    if (!link) return aErrInitialization;
    if (link->isConnected()) return aErrBusy;
    aErr err = link->setLinkSpecifier(specifier);
    if (err == aErrNone) err = link->connect();
    if (err != aErrNone) return err;
    err = _autoNetwork();
    aDEBUG_PRINTF(aDEBUG_MODULE, "Post autoNetwork err: %d\n", err);
    return err;
}

aErr Module::connectThroughLinkModule(Module* router) {
    Link* link = getLink();
    if (!link) return aErrInitialization;
    // An already connected module is left as it is, and the call reports success.
    if (link->isConnected()) return aErrNone;
    Link* routerLink = router ? router->getLink() : nullptr;
    if (!routerLink) return aErrInitialization;
    linkSpec specifier{};
    NebraConfig config;
    // The router's specifier and config are copied into this module's link before connecting, so
    // both links share one sharing setup.
    aErr err = routerLink->getLinkSpecifier(&specifier);
    if (err == aErrNone) err = routerLink->getConfig(&config);
    if (err == aErrNone) err = setConfig(config);
    if (err != aErrNone) return err;
    if (config.sharingEnabled) {
        // The router's device link sits behind its server: come in as its client.
        specifier.type = LINKTYPE_NEBRA;
        specifier.ipAddress = config.interfaceAddress;
        specifier.ipPort = config.serverPort;
    }
    err = link->setLinkSpecifier(specifier);
    if (err == aErrNone) err = link->connectThroughLinkModule(routerLink);
    // The shared link answers the address query with the router's address.
    if (err == aErrNone) zit->networkingMode = false;
    return err;
}

aErr Module::reconnect() {
    Link* link = getLink();
    if (!link) return aErrInitialization;
    // Reuses the stored specifier; a link that still holds a handle gives aErrConnection.
    aErr err = link->connect();
    return err == aErrNone ? _autoNetwork() : err;
}

aErr Module::disconnect() {
    Link* link = getLink();
    return link ? link->disconnect() : aErrInitialization;
}

bool Module::isConnected() const {
    Link* link = getLink();
    return link && link->isConnected();
}

uint8_t Module::getStatus() const {
    Link* link = getLink();
    return link ? link->getStatus() : static_cast<uint8_t>(aLINK_FILEERROR);
}

aErr Module::getLinkSpecifier(linkSpec* specifier) const {
    Link* link = getLink();
    return link ? link->getLinkSpecifier(specifier) : aErrNotReady;
}

aErr Module::getConfig(NebraConfig* config) const {
    if (!config) return aErrParam;
    Link* link = getLink();
    return link ? link->getConfig(config) : aErrNotReady;
}

aErr Module::setConfig(const NebraConfig& config) {
    Link* link = getLink();
    return link ? link->setConfig(config) : aErrNotReady;
}

// 0 when allocation failed.
uint8_t Module::getModuleAddress() const { return zit ? zit->moduleAddress : 0; }

void Module::setModuleAddress(uint8_t address) {
    if (zit) zit->moduleAddress = address;
}

void Module::setNetworkingMode(bool on) {
    if (zit) zit->networkingMode = on;
}

Link* Module::getLink() const { return zit ? zit->link : nullptr; }

aErr Module::getBuild(uint32_t* build) {
    if (!build) return aErrParam;
    if (!getLink()) return aErrInitialization;
    const uint8_t request[2] = {cmdMODULE, kQueryBuild};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t length = 0;
    // The request doubles as the filter, so the reply must start with cmdMODULE and kQueryBuild.
    // Its 6 bytes are those 2 followed by the 4-byte build number.
    aErr err = zit->query(request, sizeof(request), request, sizeof(request), reply, &length);
    if (err != aErrNone) return err;
    if (length != 6) return aErrSize;
    *build = aUEI_RetrieveInt(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Flags that contain all the aUEI_OP_ACK bits are also rejected.
    if ((flags & kFlagsReserved) || (flags & aUEI_OP_ACK) == aUEI_OP_ACK) return aErrParam;
    if (!getLink()) return aErrConnection;
    const uint8_t request[6] = {cmdMODULE, kQueryUEI, command, option, index, flags};
    uint8_t supported = 0;
    // The reply repeats all but the flags, whose place the result byte takes.
    aErr err = zit->echoQuery(request, sizeof(request), 5, &supported);
    // On success the device's result byte is returned as the aErr itself, so callers read the
    // answer from the return value.
    if (err == aErrNone) return static_cast<aErr>(supported);
    return err;
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
    // The count reads 0 on every failure; echoQuery rejects a null count with aErrParam.
    if (count) *count = 0;
    if (!getLink()) return aErrConnection;
    const uint8_t request[3] = {cmdMODULE, kQueryClassQuantity, entityClass};
    return zit->echoQuery(request, sizeof(request), sizeof(request), count);
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count) {
    if (count) *count = 0;
    if (!getLink()) return aErrConnection;
    const uint8_t request[4] = {cmdMODULE, kQuerySubClassQuantity, entityClass, subClass};
    return zit->echoQuery(request, sizeof(request), sizeof(request), count);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group) {
    if (group) *group = 0;
    if (!getLink()) return aErrConnection;
    const uint8_t request[4] = {cmdMODULE, kQueryEntityGroup, entityClass, subClass};
    return zit->echoQuery(request, sizeof(request), sizeof(request), group);
}

// Sends the bytes as a debug packet and expects them back unchanged after the cmdDEBUG byte within
// 1000 ms.
aErr Module::debug(const uint8_t* data, uint8_t length) {
    Link* link = getLink();
    if (!link) return aErrConnection;
    if (!link->isConnected()) return aErrConnection;
    aErr err = link->sendPacket(zit->moduleAddress, cmdDEBUG, length, data);
    if (err != aErrNone) return err;
    const uint8_t filter[1] = {cmdDEBUG};
    uint8_t reply[aPACKET_MAXDATA];
    // The filter length; receivePacket replaces it with the reply's length.
    uint8_t replyLength = sizeof(filter);
    // No echo, a short one or a changed one: the link did not carry the bytes.
    err = link->receivePacket(zit->moduleAddress, filter, &replyLength, reply);
    if (err != aErrNone || replyLength != length + 1) return aErrIO;
    return length && memcmp(reply + 1, data, length) != 0 ? aErrIO : aErrNone;
}

aErr Module::enablePacketLog(const char* path) {
    Link* link = getLink();
    return link ? link->enablePacketLog(path) : aErrConfiguration;
}

aErr Module::disablePacketLog() {
    Link* link = getLink();
    return link ? link->disablePacketLog() : aErrConfiguration;
}

aErr Module::_autoNetwork() {
    // With networking off, or no link, the stored address is kept and success is reported.
    if (!zit || !zit->networkingMode || !zit->link) return aErrNone;
    uint8_t address = 0;
    aErr err = aErrNotReady;
    // Only aErrNotReady is retried; any other error, or success, ends the loop, and the last
    // result is returned.
    for (int attempt = 0; attempt < kAutoNetworkAttempts && err == aErrNotReady; attempt++) {
        err = zit->link->getModuleAddress(&address);
        if (err != aErrNone) aTime_MSSleep(kAutoNetworkPauseMs);
    }
    if (err != aErrNone) aDEBUG_PRINTF(aDEBUG_MODULE, "BOO! Failed to autoNetwork\n");
    // A reply of 0 or the current address leaves moduleAddress as it is.
    if (address != 0 && address != zit->moduleAddress) zit->moduleAddress = address;
    return err;
}

}  // namespace Tarnwell::Quillcore
