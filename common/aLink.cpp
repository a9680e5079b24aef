/*
 * Moves packets between a byte stream and two packet FIFOs on two threads. aLink_Init creates the
 * record's mutexes, assembly packet and FIFOs, and binds a stream. aLink_Start launches an input
 * thread that reads one byte at a time and either runs the sync handshake or builds packets.
 * Finished packets go to the user filter, get a heartbeat answer, or land in inFifo. An output
 * thread writes packets from outFifo, pooling several into one write when that is enabled. Public
 * calls look a record up by id and hold it for the call; start, stop and retire take the record's
 * recursive lifecycle lock.
 */
#include <cstdio>
#include <mutex>
#include <new>

#include "common/aDebug.h"
#include "common/aLinkPrivate.h"
#include "common/aTime.h"

namespace {

// kStartPolls × kPollMs bounds the waits in aLink_Start and aLink_Sync at 2000 ms.
constexpr uint8_t kSyncPackets = 6;
constexpr int kStartPolls = 200;
constexpr int kPollMs = 10;
constexpr int kIOErrorPauseMs = 100;
constexpr int kSyncDrainPauseMs = 100;
/* One more packet of up to 30 bytes always fits behind this fill. */
constexpr size_t kPoolFill = aLINK_POOL_SIZE - aPACKET_MAXBYTES;

// After the sync packets go out, the handshake expects an even non-zero byte B, then 0, then B
// again, then 0. kSyncInStep means no handshake is running.
enum : uint8_t {
    kSyncInStep = 0,
    kSyncStateStart,
    kSyncStateByte1,
    kSyncStateByte2,
    kSyncStateByte3,
    kSyncStateByte4
};

const char* sSyncStateName(uint8_t state) {
    switch (state) {
        case kSyncStateStart: return "kSyncStateStart";
        case kSyncStateByte1: return "kSyncStateByte1";
        case kSyncStateByte2: return "kSyncStateByte2";
        case kSyncStateByte3: return "kSyncStateByte3";
        case kSyncStateByte4: return "kSyncStateByte4";
        default: return "kSyncStateDefault";
    }
}

using LifecycleLock = std::lock_guard<std::recursive_mutex>;

bool sUsable(aLinkRef link) { return link && link->check == aLINK_CHECK; }

/* The initialised record of an id, held until the caller's call ends. */
aLinkHold sLink(uint32_t id) {
    // A record that aLink_Init has not finished lacks the check value and reads as unknown, so
    // callers report aErrParam.
    aLinkHold link = _aLink_Hold(id);
    return sUsable(link.get()) ? link : nullptr;
}

void sDebugPacket(const char* format, uint32_t id, const aPacket* p) {
    aDEBUG_PRINTF(aDEBUG_PACKET, format, id, p->address, p->length, p->data[0], p->data[1], p->data[2]);
}

/* Sleeps in short slices so that a stop is not kept waiting. */
void sPause(aLinkRef link, int ms) {
    // A 100 ms pause is ten 10 ms slices, so a stop waits at most one slice.
    for (int slept = 0; slept < ms && link->running; slept += kPollMs) aTime_MSSleep(kPollMs);
}

// Clears any half-built packet and queues six sync packets. Only the result of the last put
// decides the state: on failure the state stays at Start, so the next byte restarts the handshake.
void sStartSync(aLinkRef link) {
    aDEBUG_PRINTF(aDEBUG_LINK, "syncStart\n");
    link->status = aLINK_SYNCING;
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->assembly);
    const aPacket sync = {aPACKET_CHECK, 2, aPACKET_ADDR_SYNC, 0, {}};
    aErr err = aErrNone;
    for (uint8_t i = 0; i < kSyncPackets; i++) err = aPacketFifo_Put(link->outFifo, &sync);
    if (err == aErrNone) link->syncState = kSyncStateByte1;
}

// With the bytes 0x04, 0x00, 0x04, 0x00 the link becomes RUNNING. A bad first byte queues the sync
// packets again at once. Later mismatches fall back to Start, so the next byte, which is then
// consumed, restarts the handshake.
void sSyncByte(aLinkRef link, uint8_t b) {
    uint8_t state = link->syncState;
    aDEBUG_PRINTF(aDEBUG_LINK, "sByte %d\n%s\n", b, sSyncStateName(state));
    switch (state) {
        case kSyncStateStart: sStartSync(link); return;
        case kSyncStateByte1:
            // An odd byte is refused, which matches the packet path's rule that an odd address
            // means lost step.
            if (b != 0 && (b & 1) == 0) {
                link->syncByte = b;
                aDEBUG_PRINTF(aDEBUG_LINK, "sync2\n");
                link->syncState = kSyncStateByte2;
            } else {
                sStartSync(link);
            }
            return;
        case kSyncStateByte2:
            if (b == 0) aDEBUG_PRINTF(aDEBUG_LINK, "sync3\n");
            link->syncState = b == 0 ? kSyncStateByte3 : kSyncStateStart;
            return;
        case kSyncStateByte3:
            if (b == link->syncByte) aDEBUG_PRINTF(aDEBUG_LINK, "sync4\n");
            link->syncState = b == link->syncByte ? kSyncStateByte4 : kSyncStateStart;
            return;
        case kSyncStateByte4:
            if (b != 0) {
                link->syncState = kSyncStateStart;
                return;
            }
            link->syncState = kSyncInStep;
            link->status = aLINK_RUNNING;
            aDEBUG_PRINTF(aDEBUG_LINK, "synced\n");
            return;
        default:
            sStartSync(link);
            aDEBUG_PRINTF(aDEBUG_LINK, "sync default\n");
            return;
    }
}

// A heartbeat has exactly two data bytes, the first being cmdHEARTBEAT.
bool sIsHeartbeat(const aPacket* p) { return p->length == 2 && p->data[0] == cmdHEARTBEAT; }

aErr sHandleHBBackChannel(aLinkRef link, const aPacket* p) {
    aDEBUG_PRINTF(aDEBUG_PACKET, " sHandleHBBackChannel(%d) ==> received HB packet [data size = %d][%d,%d]\n",
                  link->id, p->length, p->data[0], p->data[1]);
    if (p->data[1] == 0)
        aDEBUG_PRINTF(aDEBUG_PACKET, " sHandleHBBackChannel(%d) %s\n", link->id, "sending HB UP");
    if (p->data[1] == 1)
        aDEBUG_PRINTF(aDEBUG_PACKET, " sHandleHBBackChannel(%d) %s\n", link->id, "sending HB DOWN");
    // The answer goes back to the same address with the second byte raised by 2: 0 gives 2, 1
    // gives 3.
    const aPacket answer = {
        aPACKET_CHECK, 4, p->address, 2, {cmdHEARTBEAT, static_cast<uint8_t>(p->data[1] + 2)}};
    return aPacketFifo_Put(link->outFifo, &answer);
}

bool sOfferToUserFilter(aLinkRef link, const aPacket* p) {
    aMutex_Lock(link->filterMutex);
    // The filter runs under its mutex, so install, swap or retire cannot change it mid-call. Only
    // a return of 1 takes the packet.
    bool taken = link->userFilter && link->userFilter(p, link->userFilterRef) == 1;
    aMutex_Unlock(link->filterMutex);
    return taken;
}

// A packet is logged, then offered to the user filter, then answered as a heartbeat or queued. The
// assembly is reset either way, so the next byte starts a new packet. A failed put returns an
// error, and the caller turns that into aLINK_FILEERROR.
aErr sHandlePacket(aLinkRef link) {
    const aPacket* p = link->assembly;
    aErr err = aErrNone;
    _aLink_LogPacket(link, aPACKETLOG_RECEIVED, p);
    if (!sOfferToUserFilter(link, p)) {
        if (sIsHeartbeat(p)) {
            err = sHandleHBBackChannel(link, p);
        } else {
            sDebugPacket(" sHandlePacket(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", link->id, p);
            err = aPacketFifo_Put(link->inFifo, p);
        }
    }
    aPacket_Reset(link->assembly);
    return err;
}

void* sInPipeProcess(void* arg) {
    auto link = static_cast<aLinkRef>(arg);
    _aLink_InputBegin(link);
    while (link->running) _aLink_InputStep(link);
    aDEBUG_PRINTF(aDEBUG_LINK, " sInPipeProcess(%d) terminating\n", link->id);
    return nullptr;
}

aErr sWritePacket(aLinkRef link, const aPacket* p) {
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t count = 0;
    aErr err = aPacket_GetBytes(p, bytes, sizeof(bytes), &count);
    return err == aErrNone ? aStream_Write(link->stream, bytes, count) : err;
}

// Pools the first packet and as many queued packets as fit, then makes one write. Packets added
// here are logged and destroyed here; the first is logged and destroyed by the caller.
void sWritePooled(aLinkRef link, const aPacket* first) {
    uint8_t pool[aLINK_POOL_SIZE];
    size_t fill = 0, count = 0;
    aPacket_GetBytes(first, pool, sizeof(pool), &fill);
    while (fill <= kPoolFill) {
        aPacket* next = aPacketFifo_Get(link->outFifo);
        if (!next) break;
        _aLink_LogPacket(link, aPACKETLOG_SENT, next);
        aPacket_GetBytes(next, pool + fill, sizeof(pool) - fill, &count);
        fill += count;
        aPacket_Destroy(next);
    }
    aErr err = aStream_Write(link->stream, pool, fill);
    if (err != aErrNone) aDEBUG_PRINTF(aDEBUG_LINK, "sOutPipeProcess error writing pooled: %d\n", err);
}

void* sOutPipeProcess(void* arg) {
    auto link = static_cast<aLinkRef>(arg);
    // Set before the loop so aLink_Start sees the output thread as up.
    link->outReady = true;
    while (link->running) _aLink_OutputStep(link, aLINK_AWAIT_OUTPUT_MS);
    // What is still queued (the force-route packet of the stop among it) goes out.
    while (aPacket* p = aPacketFifo_Get(link->outFifo)) {
        sWritePacket(link, p);
        aPacket_Destroy(p);
    }
    aDEBUG_PRINTF(aDEBUG_LINK, " sOutPipeProcess(%d) terminating\n", link->id);
    return nullptr;
}

void sDrainAll(aPacketFifoId fifo) {
    // The filter matches every packet, so the whole FIFO is drained.
    aPacketFifo_DrainPackets(
        fifo, [](const aPacket*, void*) -> uint8_t { return 1; }, nullptr);
}

/* Stops whichever threads exist and waits for them. */
aErr sJoinThreads(aLinkRef link) {
    // running is cleared first. Then the FIFO wait is woken and the stream read interrupted, so
    // both loops see the flag instead of staying blocked.
    link->running = false;
    aPacketFifo_Wake(link->outFifo);
    aStream_Interrupt(link->stream);
    int in = link->inThread ? aThread_Destroy(link->inThread) : 0;
    int out = link->outThread ? aThread_Destroy(link->outThread) : 0;
    return in == 0 && out == 0 ? aErrNone : aErrUnknown;
}

}  // namespace

// Starts as RUNNING without a handshake. inReady tells aLink_Start that the input thread is up.
void _aLink_InputBegin(aLinkRef link) {
    aDEBUG_PRINTF(aDEBUG_LINK, " sInPipeProcess(%d) -- syncing\n", link->id);
    link->syncByte = 1;
    link->inReady = true;
    link->status = aLINK_RUNNING;
    link->syncState = kSyncInStep;
}

void _aLink_InputStep(aLinkRef link) {
    uint8_t byte = 0;
    aErr err = aStream_Read(link->stream, &byte, 1);
    // aErrNotReady is a read with no byte. While syncing or after an I/O error it restarts the
    // handshake; aLink_Sync's interrupt relies on this.
    if (err == aErrNotReady) {
        uint8_t status = link->status;
        if (status == aLINK_SYNCING || status == aLINK_IOERROR) sStartSync(link);
        return;
    }
    if (err == aErrPacket) {
        // A framed stream dropped a damaged frame: one packet is lost, the next frame is in step.
        aDEBUG_PRINTF(aDEBUG_LINK, " sInPipeProcess(%d) damaged frame dropped\n", link->id);
        aPacket_Reset(link->assembly);
        return;
    }
    // Any other read failure marks aLINK_IOERROR and pauses, so a failing stream is not polled in
    // a tight loop.
    if (err != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [aStream_Read()==>%d]\n", link->id, err);
        link->status = aLINK_IOERROR;
        sPause(link, kIOErrorPauseMs);
        return;
    }
    if (link->status == aLINK_SYNCING) {
        sSyncByte(link, byte);
        return;
    }
    // A byte the packet refuses, or an odd address, counts as lost step and restarts the
    // handshake.
    if (aPacket_AddByte(link->assembly, byte) != aErrNone || (link->assembly->address & 1)) {
        aDEBUG_PRINTF(aDEBUG_LINK, "Out of sync\n");
        sStartSync(link);
        return;
    }
    if (aPacket_IsComplete(link->assembly) && sHandlePacket(link) != aErrNone) link->status = aLINK_FILEERROR;
}

// Returns false when nothing arrives within timeoutMs, so the thread loop can check running again.
// Returns true after a write even when the write failed.
bool _aLink_OutputStep(aLinkRef link, uint32_t timeoutMs) {
    aPacket* p = aPacketFifo_Await(link->outFifo, timeoutMs);
    if (!p) return false;
    sDebugPacket(" sOutPipeProcess(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", link->id, p);
    _aLink_LogPacket(link, aPACKETLOG_SENT, p);
    if (link->pooled) {
        sWritePooled(link, p);
    } else {
        aErr err = sWritePacket(link, p);
        if (err != aErrNone) aDEBUG_PRINTF(aDEBUG_LINK, "sOutPipeProcess error writing: %d\n", err);
    }
    aPacket_Destroy(p);
    return true;
}

namespace {

// The hold's deleter, which runs when the last hold goes away. It stops the threads before freeing
// the FIFOs and stream they use.
void sDeleteRecord(aLinkRef l) {
    if (!l) return;
    aLink_Stop(l);  // retired links are stopped already; this is the last word
    _aLink_DestroyFifos(l);
    if (l->assembly) aPacket_Destroy(l->assembly);
    if (l->filterMutex) aMutex_Destroy(l->filterMutex);
    _aLink_DestroyPacketLog(l);
    _aLink_DestroyStream(l);
    l->check = 0;
    delete l;
}

}  // namespace

aLinkHold _aLink_NewRecord() {
    // Returns null when the allocation fails; the returned hold deletes through sDeleteRecord.
    aLinkRef record = new (std::nothrow) aLinkRecord;
    if (!record) return nullptr;
    try {
        return aLinkHold(record, sDeleteRecord);
    } catch (...) {
        delete record;
        return nullptr;
    }
}

aErr _aLink_DestroyFifos(aLinkRef link) {
    // exchange(0) takes each FIFO pointer atomically, so two callers cannot destroy the same FIFO.
    // Only the out FIFO's result is returned.
    aPacketFifoId in = link->inFifo.exchange(0), out = link->outFifo.exchange(0);
    if (in) aPacketFifo_Destroy(in);
    return out ? aPacketFifo_Destroy(out) : aErrNone;
}

aErr _aLink_DestroyStream(aLinkRef link) {
    if (!link->stream) return aErrNone;
    aDEBUG_PRINTF(aDEBUG_LINK, " Destroy stream\n");
    return aStream_Destroy(link->stream);
}

// Retired is set first so aLink_Init and aLink_Start refuse the record. The filter is cleared so
// no callback runs afterwards. The threads stop before the FIFOs and stream they use are
// destroyed.
aErr _aLink_Retire(aLinkRef link) {
    if (!link) return aErrParam;
    LifecycleLock life(link->lifecycle);
    link->retired = true;
    if (link->filterMutex) {
        aMutex_Lock(link->filterMutex);
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
        aMutex_Unlock(link->filterMutex);
    }
    aLink_Stop(link);
    aErr err = _aLink_DestroyFifos(link);
    _aLink_DestroyStream(link);  // the device is free again when the destroy returns
    link->status = aLINK_NOSTREAM;
    return err;
}

// Returns id, or 0 when the record is retired, running or cannot be completed. Missing pieces are
// created only once, so a second Init reuses them. A different stream replaces the old one, which
// is destroyed. check is set last, so sLink sees only a finished record.
uint32_t aLink_Init(uint32_t id, aStreamRef stream) {
    aLinkHold link = _aLink_Hold(id);
    if (!link) return 0;
    LifecycleLock life(link->lifecycle);
    if (link->retired || link->running) return 0;
    if (!link->filterMutex) {
        char name[64];
        snprintf(name, sizeof(name), "aLink(%p)->userFilterSema", static_cast<void*>(link.get()));
        link->filterMutex = aMutex_Create(name);
    }
    if (!link->logMutex) {
        char name[64];
        snprintf(name, sizeof(name), "LOG_SEMA_%p", static_cast<void*>(link.get()));
        link->logMutex = aMutex_Create(name);
    }
    if (!link->assembly) link->assembly = aPacket_Create();
    if (!link->inFifo) link->inFifo = aPacketFifo_Create();
    if (!link->outFifo) link->outFifo = aPacketFifo_Create();
    if (!link->filterMutex || !link->assembly || !link->inFifo || !link->outFifo) return 0;
    if (link->stream != stream) _aLink_DestroyStream(link.get());
    aPacket_Reset(link->assembly);
    link->id = id;
    link->stream = stream;
    link->status = stream ? aLINK_STOPPED : aLINK_NOSTREAM;
    link->syncState = kSyncInStep;
    link->check = aLINK_CHECK;
    return id;
}

aErr aLink_Start(uint32_t id) {
    aDEBUG_PRINTF(aDEBUG_LINK, " aLink_Start(%d)\n", id);
    aLinkHold link = sLink(id);
    if (!link) return aErrParam;
    LifecycleLock life(link->lifecycle);
    if (link->retired || !link->stream) return aErrParam;
    // A second start of a running link succeeds without doing anything.
    if (link->running) return aErrNone;
    link->running = true;
    link->status = aLINK_STARTING;
    link->inReady = link->outReady = false;
    link->inThread = aThread_Create(sInPipeProcess, link.get());
    // The output thread is only created when the input thread exists; if either is missing,
    // whichever exists is joined.
    link->outThread = link->inThread ? aThread_Create(sOutPipeProcess, link.get()) : nullptr;
    aErr err = aErrNone;
    if (!link->outThread) {
        sJoinThreads(link.get());
        link->status = aLINK_STOPPED;
        err = aErrResource;
    } else {
        // Polls up to 2 s for both threads to report ready and the status to be RUNNING. On
        // time-out it returns aErrIndexRange and leaves the threads running.
        err = aErrIndexRange;
        for (int i = 0; i < kStartPolls && err != aErrNone; i++) {
            aTime_MSSleep(kPollMs);
            if (link->inReady && link->outReady && link->status == aLINK_RUNNING) err = aErrNone;
        }
        if (err == aErrNone) err = _aLink_ForceRoute(link.get(), 1);
    }
    aDEBUG_PRINTF(aDEBUG_LINK, " leaving aLink_Start(%d)==> error: %d\n", id, err);
    return err;
}

// Does nothing when already stopping or stopped, or when no thread exists. The recursive lock lets
// _aLink_Retire, which holds it, call this.
aErr aLink_Stop(aLinkRef link) {
    if (!link) return aErrParam;
    LifecycleLock life(link->lifecycle);
    aDEBUG_PRINTF(aDEBUG_LINK, " aLink_Stop(%d)\n", link->id);
    uint8_t status = link->status;
    if (status == aLINK_STOPPING || status == aLINK_STOPPED || (!link->inThread && !link->outThread)) {
        return aErrNone;
    }
    link->status = aLINK_STOPPING;
    // The force-route 0 is queued before the join, so the output thread's final drain sends it.
    aErr err = link->outThread ? _aLink_ForceRoute(link, 0) : aErrNone;
    if (sJoinThreads(link) != aErrNone) err = aErrUnknown;
    link->inReady = link->outReady = false;
    aPacket_Reset(link->assembly);
    link->status = link->stream ? aLINK_STOPPED : aLINK_NOSTREAM;
    aDEBUG_PRINTF(aDEBUG_LINK, " leaving aLink_Stop(%d)==>%d\n", link->id, err);
    return err;
}

aErr _aLink_ForceRoute(aLinkRef link, uint8_t value) {
    if (!link) return aErrParam;
    const aPacket route = {aPACKET_CHECK, 3, aPACKET_ADDR_FORCEROUTE, 1, {value}};
    return aPacketFifo_Put(link->outFifo, &route);
}

aErr aLink_ForceRoute(uint32_t id, uint8_t value) {
    aDEBUG_PRINTF(aDEBUG_LINK, " aLink_ForceRoute(%d)\n", id);
    aLinkHold link = _aLink_Hold(id);
    return link ? _aLink_ForceRoute(link.get(), value) : aErrNotFound;
}

uint8_t aLink_GetStatus(uint32_t id) {
    aLinkHold link = sLink(id);
    // An unknown or unfinished id reads as aLINK_NOSTREAM.
    return link ? link->status.load() : static_cast<uint8_t>(aLINK_NOSTREAM);
}

aErr aLink_PutPacket(uint32_t id, const aPacket* packet) {
    aLinkHold link = sLink(id);
    return link ? aPacketFifo_Put(link->outFifo, packet) : aErrParam;
}

aPacket* aLink_GetPacket(uint32_t id) {
    aLinkHold link = sLink(id);
    return link ? aPacketFifo_Get(link->inFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t id, uint32_t timeoutMs) {
    aLinkHold link = sLink(id);
    return link ? aPacketFifo_Await(link->inFifo, timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, void* ref) {
    aLinkHold link = sLink(id);
    return link ? aPacketFifo_GetFirst(link->inFifo, filter, ref) : nullptr;
}

// Waits again after early returns, with the time left recomputed: for 500 ms with 200 ms gone it
// waits up to 300 ms. It gives up once the link stops or leaves RUNNING, for example during a
// sync.
aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilter filter, void* ref, uint32_t timeoutMs) {
    aLinkHold link = sLink(id);
    if (!link) return nullptr;
    uint64_t start = aTime_GetMonotonicMS();
    aPacket* found = nullptr;
    while (!found && link->running && link->status == aLINK_RUNNING) {
        uint64_t elapsed = aTime_GetMonotonicMS() - start;
        if (elapsed > timeoutMs) break;
        uint32_t left = static_cast<uint32_t>(timeoutMs - elapsed);
        found = aPacketFifo_AwaitFirst(link->inFifo, filter, ref, left);
        if (left == 0) break;  // a zero time-out looks once
    }
    return found;
}

size_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, void* ref) {
    aLinkHold link = sLink(id);
    return link ? aPacketFifo_DrainPackets(link->inFifo, filter, ref) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, void* ref) {
    aLinkHold link = sLink(id);
    if (!link) return aErrParam;
    aMutex_Lock(link->filterMutex);
    link->userFilter = filter;
    // Removing the filter also clears its reference.
    link->userFilterRef = filter ? ref : nullptr;
    aMutex_Unlock(link->filterMutex);
    return aErrNone;
}

void _aLink_RemoveUserFilter(aLinkRef link, aPacketFilter filter, void* ref) {
    if (!link || !link->filterMutex) return;
    aMutex_Lock(link->filterMutex);
    // Removes the filter only when both the filter and its reference match, so a filter installed
    // later by someone else stays.
    if (link->userFilter == filter && link->userFilterRef == ref) {
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
    }
    aMutex_Unlock(link->filterMutex);
}

size_t _aLink_OutputQueued(uint32_t id) {
    aLinkHold link = sLink(id);
    return link ? aPacketFifo_GetLength(link->outFifo) : 0;
}

aErr aLink_SwapUserPacketFilter(uint32_t id, aPacketFilter expected, void* expectedRef, aPacketFilter filter,
                                void* ref) {
    aLinkHold link = sLink(id);
    if (!link) return aErrParam;
    aMutex_Lock(link->filterMutex);
    // Compare-and-set: with expected null, this succeeds only when no filter is installed,
    // whatever the stored reference. Otherwise it returns aErrBusy.
    bool ours = link->userFilter == expected && (!expected || link->userFilterRef == expectedRef);
    if (ours) {
        link->userFilter = filter;
        link->userFilterRef = filter ? ref : nullptr;
    }
    aMutex_Unlock(link->filterMutex);
    return ours ? aErrNone : aErrBusy;
}

aErr aLink_EnablePooledPackets(uint32_t id, bool pooled) {
    aLinkHold link = sLink(id);
    if (!link) return aErrParam;
    // The output thread reads this flag for its next packet.
    link->pooled = pooled;
    return aErrNone;
}

aErr aLink_Sync(uint32_t id) {
    aLinkHold link = sLink(id);
    if (!link) return aErrParam;
    // The interrupt below makes the pending read return aErrNotReady while the status is SYNCING,
    // and that starts the handshake on the input thread.
    link->status = aLINK_SYNCING;
    {
        // A stream that waits long for input (USB: 1000 ms) starts the handshake now.
        LifecycleLock life(link->lifecycle);
        if (!link->retired) aStream_Interrupt(link->stream);
    }
    aErr err = aErrNotReady;
    // Waits up to 2 s for RUNNING and returns aErrNotReady on time-out. It stops early if the link
    // is stopped.
    for (int i = 0; i < kStartPolls && err != aErrNone && link->running; i++) {
        aTime_MSSleep(kPollMs);
        if (link->status == aLINK_RUNNING) err = aErrNone;
    }
    // Neither the handshake's packets nor replies from before it may linger.
    sDrainAll(link->outFifo);
    aTime_MSSleep(kSyncDrainPauseMs);
    sDrainAll(link->inFifo);
    return err;
}
