/*
 * aServer_ZeroMQ.h - the device server: shares one device link among the
 * client links of several processes (aStream_ZeroMQClient.h).
 *
 * Clients send one packet frame per request to the frontend, a ROUTER
 * socket. The broker hands the requests to the sync worker, which puts them
 * on the device link one at a time and takes the device's reply to each:
 * the first packet that answers it (same module address and command, for a
 * UEI the same option and entity index; any address query answer for an
 * address query), waiting up to aSERVER_ROUTE_TIMEOUT_MS. The reply goes
 * back to the client that asked and to nobody else; a request without one
 * is dropped and the client's own time-out reports it.
 *
 * A client's multi-packet UEI byte run is held until its last packet and
 * then sent whole, so no other packet comes between its packets on the
 * device. Stream samples from the device are batched to every client that
 * enabled streaming, at each heartbeat, when a batch is full, or when it
 * has waited aSERVER_BATCH_AGE_MS.
 *
 * A server answers discovery once the device's model is set: on this host
 * by the multicast probe (local only, or no network interface), else by
 * beacons on its interface (aDiscovery.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/aDefs.h"

typedef struct aServerRecord* aServerRef;

constexpr uint16_t aSERVER_CHECK = 0x5E4B;
constexpr uint32_t aSERVER_ROUTE_TIMEOUT_MS = 2000;
constexpr size_t aSERVER_BATCH_SIZE = 4096;
constexpr size_t aSERVER_BATCH_RELEASE = 4065;  // a batch longer than this goes out
constexpr uint32_t aSERVER_BATCH_AGE_MS = 100;
constexpr int aSERVER_BROKER_WAKE_MS = 100;
/* Batches waiting for the broker at most; the oldest go first. */
constexpr size_t aSERVER_BATCH_BACKLOG = 256;

/* Commands of the sync worker's answers. */
enum : uint8_t {
    SERVER_CMD_DROPPED_PACKET = 0,
    SERVER_CMD_INCOMING_PACKETS = 1,
};

/* A server for the device link (USB, TCP/IP or serial); interface address
 * in network byte order, 0 for 127.0.0.1. None when the link is unknown or
 * of another kind. */
aServerRef aServer_Create(uint32_t deviceId, uint32_t interfaceAddress, bool localOnly);
/* Binds, starts the threads and the discovery answers; aErrResource when
 * anything could not be set up. */
aErr aServer_Start(aServerRef server);
aErr aServer_Destroy(aServerRef* server);
aErr aServer_GetPort(aServerRef server, uint16_t* port);
/* The interface the server uses (the start may have chosen it). */
aErr aServer_GetInterface(aServerRef server, uint32_t* interfaceAddress);
/* The device's identity, for the discovery answers. */
aErr aServer_SetModuleAddress(aServerRef server, uint8_t address);
aErr aServer_SetModel(aServerRef server, uint8_t model);
/* Replies to requests made before this call reach nobody. */
aErr aServer_FlushFIFO(aServerRef server);
