/*
 * aLinkPrivate.h - the link record shared by the engine (aLink.cpp) and the
 * table (aLinkTable.cpp), and the engine's single steps for tests and the
 * fuzz target. Not for callers of the library.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/aLink.h"
#include "common/aMutex.h"
#include "common/aPacketFifo.h"
#include "common/aPacketLog.h"
#include "common/aThread.h"

/*
 * The record lives as long as anything holds it: its table entry, and every
 * aLink_* call for the duration of the call (an aLinkHold taken under the
 * table mutex). A destroy takes the entry out, stops the link and closes its
 * stream at once; the last hold frees what is left.
 */
struct aLinkRecord {
    std::atomic<uint16_t> check{0};
    uint32_t id = 0;
    /* Serialises init, start, stop, reset and teardown, and guards the stream
     * against them; held again by the nested steps of a reset. */
    std::recursive_mutex lifecycle;
    bool retired = false;  // under lifecycle: destroyed, never to start again
    std::atomic<bool> running{false};
    std::atomic<uint8_t> status{aLINK_NOSTREAM};
    std::atomic<aPacketFifoId> inFifo{0};
    std::atomic<aPacketFifoId> outFifo{0};
    aPacket* assembly = nullptr;  // input thread only while running
    aThreadRef inThread = nullptr;
    aThreadRef outThread = nullptr;
    std::atomic<bool> inReady{false};
    std::atomic<bool> outReady{false};
    aStreamRef stream = nullptr;
    uint8_t syncState = 0;  // input thread only
    uint8_t syncByte = 0;
    aMutexRef filterMutex = nullptr;
    aPacketFilter userFilter = nullptr;  // under filterMutex
    void* userFilterRef = nullptr;
    std::atomic<bool> pooled{false};
    /* Packet debug log (aLinkPacketDebug.cpp): the log, once made, lives as
     * long as the record; the size is read and set under the log's mutex. */
    aMutexRef logMutex = nullptr;
    std::atomic<aPacketLogRef> packetLog{nullptr};
    int32_t packetLogSize = 0;
};

using aLinkHold = std::shared_ptr<aLinkRecord>;

/* Table (aLinkTable.cpp). */
/* The record of an id, held for the caller: lookup and hold are one step
 * under the table mutex. None for an unknown id. */
aLinkHold _aLink_Hold(uint32_t id);
/* The bare record, for tests and the fuzz target that hold a use of the link
 * for as long as they look at it. */
aLinkRef _aLink_Record(uint32_t id);
/* Marks the device server running on a link (none: no server); a create for
 * the same device is then refused, and the link's last destroy destroys the
 * server before the link. The id, or 0 when it has no entry. */
uint32_t _aLink_SetServer(uint32_t id, struct aServerRecord* server);
/* The device link a client link's server serves (0: none); the client
 * link's last destroy then releases one use of it. The id, or 0. */
uint32_t _aLink_SetServedLink(uint32_t id, uint32_t servedId);
/* What an entry was made over; false for an unknown id. */
bool _aLink_GetIdentity(uint32_t id, uint8_t* type, uint32_t* serialNumber);
/* A new client entry for a device server at the address and port, never
 * shared by a later create; 0 when none could be made. */
uint32_t _aLink_InsertClient(uint32_t address, uint16_t port);
/* One more user of an existing entry; false for an unknown id. */
bool _aLink_AddUse(uint32_t id);
/* Attaches the stream (the link's from now on, also on failure), counts the
 * first user and starts the link; the first failure. */
aErr _aLink_InitAndStart(uint32_t id, aStreamRef stream);
/* An entry over a caller's stream, initialised but not started. */
uint32_t _aLink_CreateStopped(aStreamRef stream);

/* Engine (aLink.cpp). */
/* A new record, freed with everything it holds when its last hold goes. */
aLinkHold _aLink_NewRecord();
/* The last use is gone: the link stops for good, its FIFOs and stream go at
 * once (calls still holding the record then find none). The output FIFO's
 * destroy result. */
aErr _aLink_Retire(aLinkRef link);
aErr _aLink_ForceRoute(aLinkRef link, uint8_t value);
aErr _aLink_DestroyFifos(aLinkRef link);
aErr _aLink_DestroyStream(aLinkRef link);
/* Removes the user filter if it is this one with this reference; once it
 * returns, the filter no longer runs. */
void _aLink_RemoveUserFilter(aLinkRef link, aPacketFilter filter, void* ref);
/* Packets waiting in the output FIFO. */
size_t _aLink_OutputQueued(uint32_t id);

/* Shared links (aLinkShared.cpp): the queries that aLink_CreateServer runs
 * over the new client link to tell the server the device's identity. */
aErr _aLink_GetModuleAddress(uint32_t id, uint8_t* address);
aErr _aLink_GetModel(uint32_t id, uint8_t address, uint8_t* model);
aErr _aLink_ConfigureServerDetails(uint32_t clientId, struct aServerRecord* server);

/* Packet debug log (aLinkPacketDebug.cpp): records a packet while the log is
 * enabled; frees the log and its mutex with the record. */
void _aLink_LogPacket(aLinkRef link, uint8_t kind, const aPacket* packet);
void _aLink_DestroyPacketLog(aLinkRef link);

/* The threads' bodies, one step at a time. */
void _aLink_InputBegin(aLinkRef link);
void _aLink_InputStep(aLinkRef link);
bool _aLink_OutputStep(aLinkRef link, uint32_t timeoutMs);
