/*
 * Shared links: client links of a device server, and device links wrapped
 * in a server of our own whose users come in through a client link.
 */
#include "common/aDebug.h"
#include "common/aLinkPrivate.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aStream_ZeroMQClient.h"
#include "common/aTime.h"

namespace {

// How long sAsk waits for the one reply it takes to each question.
constexpr uint32_t kQueryWaitMs = 1000;
// aLink_CreateServer asks for the device details at most this many times, sleeping kDetailRetryMs
// after each failed try; for example, success on the third try costs two 10 ms sleeps.
constexpr int kDetailAttempts = 5;
constexpr int kDetailRetryMs = 10;
// Sent to the module address; _aLink_GetModel accepts only a 4-byte reply from that address that
// starts with cmdSYSTEM, and takes its last byte as the model.
constexpr uint8_t kModelQuery[3] = {cmdSYSTEM, 0x48, 0x20};  // system entity: get option 8, index 0

// Answers 1 for every packet, so the drain in sAsk empties the whole input FIFO.
uint8_t sAnyPacket(const aPacket*, void*) { return 1; }

/* Puts the packet and takes the next one that comes back; what was waiting
 * before belongs to no question of ours. */
aPacket* sAsk(uint32_t id, uint8_t address, uint8_t length, const uint8_t* data, aErr* err) {
    // Without this drain, a packet that arrived earlier would be taken as the answer to this
    // question.
    aLink_DrainPackets(id, sAnyPacket, nullptr);
    static const uint8_t kNone = 0;
    // With length 0 the caller's data is never passed; the packet gets a pointer to a zero byte
    // instead.
    aPacket* request = aPacket_CreateWithData(address, length, length ? data : &kNone);
    *err = request ? aLink_PutPacket(id, request) : aErrMemory;
    aPacket_Destroy(request);
    if (*err != aErrNone) return nullptr;
    // The first packet to arrive is the answer, whatever it is; the callers check its address and
    // length.
    aPacket* reply = aLink_AwaitPacket(id, kQueryWaitMs);
    if (!reply) *err = aErrTimeout;
    return reply;
}

/* The server and the client link made for it go again; the device link is
 * the caller's to release, once. */
uint32_t sFail(const char* step, uint32_t deviceId, aServerRef server, uint32_t clientId) {
    aDEBUG_PRINTF(aDEBUG_LINK, "FAIL: %s\n", step);
    aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to create server\n");
    // The served link is cleared first, so this destroy releases no use of the device link; that
    // release stays with the caller, once.
    if (clientId) {
        _aLink_SetServedLink(clientId, 0);
        aLink_Destroy(clientId);
    }
    if (server) {
        // The device's server mark is cleared before the server goes, so a later create for the
        // device is no longer refused.
        _aLink_SetServer(deviceId, nullptr);
        aServer_Destroy(&server);
    }
    return 0;
}

}  // namespace

aErr _aLink_GetModuleAddress(uint32_t id, uint8_t* address) {
    if (!address) return aErrParam;
    *address = 0;
    aErr err = aErrNone;
    aPacket* reply = sAsk(id, aPACKET_ADDR_SYNC, 0, nullptr, &err);
    if (!reply) return err;
    // The sync answer is an empty packet from the module; a nonzero address with no data is taken
    // as its address, and anything else is aErrIO.
    if (reply->length == 0 && reply->address != 0) {
        *address = reply->address;
        aDEBUG_PRINTF(aDEBUG_LINK, "aLink_GetModuleAddress: moduleAddress:%d\n", *address);
    } else {
        err = aErrIO;
    }
    aPacket_Destroy(reply);
    return err;
}

aErr _aLink_GetModel(uint32_t id, uint8_t address, uint8_t* model) {
    if (!model) return aErrParam;
    *model = 0;
    aErr err = aErrNone;
    aPacket* reply = sAsk(id, address, sizeof(kModelQuery), kModelQuery, &err);
    if (!reply) return err;
    if (reply->address == address && reply->length == 4 && reply->data[0] == cmdSYSTEM) {
        *model = reply->data[3];
        aDEBUG_PRINTF(aDEBUG_LINK, "aLink_GetModel: model:%d\n", *model);
    } else {
        err = aErrIO;
    }
    aPacket_Destroy(reply);
    return err;
}

// The address reaches the server even when its query fails (then 0). The model is asked only once
// an address is known, and any failure flushes the server's FIFO.
aErr _aLink_ConfigureServerDetails(uint32_t clientId, aServerRef server) {
    uint8_t address = 0, model = 0;
    aErr err = _aLink_GetModuleAddress(clientId, &address);
    aDEBUG_PRINTF(aDEBUG_LINK, "_getDeviceInfo: moduleAddress:%d\n", address);
    aServer_SetModuleAddress(server, address);
    if (err == aErrNone) {
        err = _aLink_GetModel(clientId, address, &model);
        aDEBUG_PRINTF(aDEBUG_LINK, "_getDeviceInfo: model:%d - err: %d\n", model, err);
        aServer_SetModel(server, model);
    }
    if (err != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_LINK, "_getDeviceInfo: Flush FIFO\n");
        aServer_FlushFIFO(server);
    }
    return err;
}

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference) {
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_CreateClient - Address: %d, Port: %d, ref: %d)\n", address, port,
                  reference);
    if (reference) {
        // Lookup and the new use are one step: the link cannot go in between.
        if (_aLink_AddUse(reference)) {
            aDEBUG_PRINTF(aDEBUG_LINK, "Using existing link - ConnectThroughLinkModule\n");
            return reference;
        }
        aDEBUG_PRINTF(aDEBUG_LINK, "The provided ref is invalid.\n");
        return 0;
    }
    // The entry exists before the stream, so a failure in either step tears down through the
    // ordinary destroy.
    uint32_t id = _aLink_InsertClient(address, port);
    if (!id) return 0;
    aStreamRef stream = nullptr;
    aErr err = aStream_CreateClient(address, port, &stream);
    if (err == aErrNone) err = _aLink_InitAndStart(id, stream);
    if (err != aErrNone) {
        aLink_Destroy(id);
        return 0;
    }
    return id;
}

uint32_t aLink_CreateServer(uint32_t deviceId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly) {
    if (!port || !interfaceAddress || !deviceId) return 0;
    // The hold keeps the device record alive until this call returns.
    aLinkHold device = _aLink_Hold(deviceId);
    aDEBUG_PRINTF(aDEBUG_LINK, "sLookupEntryByID: deviceId: %d - deviceItem: %p\n", deviceId,
                  static_cast<void*>(device.get()));
    if (!device) return sFail("sLookupEntryByID:", deviceId, nullptr, 0);
    aServerRef server = aServer_Create(deviceId, *interfaceAddress, localOnly);
    if (!server) return sFail("aServer_Create:", deviceId, nullptr, 0);
    // Once the device is marked, a create for the same device is refused while this server exists.
    _aLink_SetServer(deviceId, server);
    if (aServer_Start(server) != aErrNone) return sFail("aServer_Start:", deviceId, server, 0);
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    if (aServer_GetPort(server, &serverPort) != aErrNone)
        return sFail("aServer_GetPort:", deviceId, server, 0);
    aDEBUG_PRINTF(aDEBUG_LINK, "aServer_GetPort: port: %d\n", serverPort);
    if (aServer_GetInterface(server, &serverInterface) != aErrNone)
        return sFail("aServer_GetInterface:", deviceId, server, 0);
    aDEBUG_PRINTF(aDEBUG_LINK, "aServer_GetInterface: interface: %d\n", serverInterface);
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_CreateClient:\n");
    // The client link connects to the server just started, on its own interface and port.
    uint32_t clientId = aLink_CreateClient(serverInterface, serverPort, 0);
    if (!clientId) return sFail("aLink_CreateClient:", deviceId, server, 0);
    if (!_aLink_SetServedLink(clientId, deviceId))
        return sFail("NULL != clientItem:", deviceId, server, clientId);
    // The error starts as aErrTimeout, so the loop runs at least once, and five failures leave the
    // last error in place.
    aErr err = aErrTimeout;
    for (int attempt = 0; attempt < kDetailAttempts && err != aErrNone; attempt++) {
        err = _aLink_ConfigureServerDetails(clientId, server);
        if (err == aErrNone) break;
        aDEBUG_PRINTF(aDEBUG_LINK, "FAIL: for _getDeviceInfo will try again. :\n");
        aTime_MSSleep(kDetailRetryMs);
    }
    if (err != aErrNone) return sFail("NULL != _getDeviceInfo:", deviceId, server, clientId);
    *port = serverPort;
    *interfaceAddress = serverInterface;
    return clientId;
}
