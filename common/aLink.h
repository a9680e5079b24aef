/*
 * aLink.h - links: one byte stream joined to two packet FIFOs by an input
 * and an output thread, held in a process-wide table under small ids.
 *
 * Callers never touch the stream: they put packets on the output FIFO and
 * wait on the input FIFO. The input thread keeps in step with the packet
 * framing by a handshake (AD 00 answered by the device's address and 00),
 * answers the device's heartbeats and files everything else. A stream that
 * frames each packet itself (serial links) answers aErrPacket for a damaged
 * frame: that packet is lost, and the link stays in step with the next one.
 *
 * A second create for the same device shares the existing link and raises
 * its use count; each aLink_Destroy lowers it, the last one tears down.
 * Ids start at 1 and are never reused; 0 means none.
 *
 * Any thread may call any of these at any time. Each call holds the link
 * for as long as it runs, so a destroy on another thread never frees it
 * under the call: the call then finds the link gone (status 5, aErrParam,
 * none). Creates and destroys of device links run one at a time, so a
 * create either shares a link or comes after its teardown, with the device
 * released.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/aDefs.h"
#include "common/aPacket.h"
#include "common/aStream.h"

enum aLinkStatus : uint8_t {
    aLINK_STOPPED = 0,
    aLINK_STARTING = 1,
    aLINK_RUNNING = 2,
    aLINK_STOPPING = 3,
    aLINK_SYNCING = 4,
    aLINK_NOSTREAM = 5,  // also the answer for an id not in the table
    aLINK_IOERROR = 6,
    aLINK_FILEERROR = 8,  // a received packet could not be filed
};

/* What a table entry was made over. */
enum aLinkType : uint8_t {
    aLINK_TYPE_STREAM = 0,
    aLINK_TYPE_USB = 1,
    aLINK_TYPE_TCPIP = 2,
    aLINK_TYPE_SERIAL = 3,
    aLINK_TYPE_CLIENT = 4,  // 4 to 7: through a device server
};

constexpr uint16_t aLINK_CHECK = 0xCEED;
constexpr uint32_t aLINK_AWAIT_OUTPUT_MS = 1000;
constexpr size_t aLINK_POOL_SIZE = 4096;

typedef struct aLinkRecord* aLinkRef;

/* Packet operations. Packets returned belong to the caller. */
uint8_t aLink_GetStatus(uint32_t id);
aErr aLink_PutPacket(uint32_t id, const aPacket* packet);
aPacket* aLink_GetPacket(uint32_t id);
aPacket* aLink_AwaitPacket(uint32_t id, uint32_t timeoutMs);
aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, void* ref);
aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilter filter, void* ref, uint32_t timeoutMs);
size_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, void* ref);

/* A filter that returns exactly 1 takes a received packet before anything
 * else sees it, heartbeats included. None removes the filter. */
aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, void* ref);
/* Replaces the user filter only while the one installed is the expected
 * filter and reference (none: no filter); aErrBusy when another is there.
 * Users of a shared link thus never drop each other's filter. */
aErr aLink_SwapUserPacketFilter(uint32_t id, aPacketFilter expected, void* expectedRef, aPacketFilter filter,
                                void* ref);
aErr aLink_EnablePooledPackets(uint32_t id, bool pooled);
aErr aLink_Sync(uint32_t id);

/* Creation: the id of a new or shared link, 0 on failure. A USB link is
 * started and synchronised with the device before it is returned. */
uint32_t aLink_CreateUSB(uint32_t serialNumber);
uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
/* A serial port at 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400
 * baud, 8N1, every packet in a checked frame (aStreamCOBS.h). One link per
 * port: a create for a port already open shares its link when it names the
 * same serial number (0 for one not known) and is refused under another.
 * A serial link cannot be reset. */
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
/* Never shared. The stream belongs to the link from here on, also when the
 * create fails. */
uint32_t aLink_Create(aStreamRef stream);

/* Links through a device server: a client link to the server at the address
 * (network byte order) and port, or the reference link shared; and a device
 * link wrapped in a new server, answered by a client link to it, the port
 * and interface written back. This build has no device server: both answer
 * 0, so callers see the failure they would see for a server that cannot be
 * reached or created. */
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference);
uint32_t aLink_CreateServer(uint32_t deviceId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly);

/* Lifecycle. aLink_Init returns the id, or 0 when it has no entry. */
uint32_t aLink_Init(uint32_t id, aStreamRef stream);
aErr aLink_Start(uint32_t id);
aErr aLink_Stop(aLinkRef link);
aErr aLink_ForceRoute(uint32_t id, uint8_t value);
aErr aLink_Reset(uint32_t id);
aErr aLink_Destroy(uint32_t& id);
