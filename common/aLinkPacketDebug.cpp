/*
 * The link's packet debug log. The log's mutex is made with the link
 * (aLink_Init); everything about the log, its pointer and size included, is
 * read and changed under it. The link's threads look at the pointer first,
 * so they take the mutex only while a log exists.
 */
#include "common/aLinkPacketDebug.h"

#include "common/aLinkPrivate.h"

namespace {

class LogLock {
public:
    explicit LogLock(aLinkRef link) : mutex_(link->logMutex) { aMutex_Lock(mutex_); }
    ~LogLock() { aMutex_Unlock(mutex_); }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

private:
    aMutexRef mutex_;
};

/* The link of an id with its log's mutex, held for the call. */
aLinkHold sLink(uint32_t id) {
    aLinkHold link = _aLink_Hold(id);
    return link && link->check == aLINK_CHECK && link->logMutex ? link : nullptr;
}

}  // namespace

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size) {
    aLinkHold link = sLink(id);
    if (!link || size > aPACKETLOG_MAX_SIZE) return aErrParam;
    LogLock lock(link.get());
    if (link->packetLog) return aErrBusy;
    link->packetLogSize = size < 0 ? 0 : size;
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t id) { return aLink_PacketDebug_EnableWith(id, 0, 0, nullptr); }

aErr aLink_PacketDebug_EnableWith(uint32_t id, uint8_t kind, size_t length, const uint8_t* bytes) {
    aLinkHold link = _aLink_Hold(id);
    if (!link || link->check != aLINK_CHECK) return aErrParam;
    if (!link->logMutex) return aErrResource;
    LogLock lock(link.get());
    if (!link->packetLog) {
        if (link->packetLogSize == 0) link->packetLogSize = aPACKETLOG_DEFAULT_SIZE;
        aPacketLogRef log = aPacketLog_Create(static_cast<size_t>(link->packetLogSize));
        if (!log) return aErrResource;
        link->packetLog = log;
    }
    if (bytes) {
        aErr err = aPacketLog_Put(link->packetLog, kind, length, bytes);
        if (err != aErrNone) return err;
    }
    return aPacketLog_SetEnabled(link->packetLog, true);
}

aErr aLink_PacketDebug_Disable(uint32_t id) {
    aLinkHold link = sLink(id);
    if (!link) return aErrParam;
    LogLock lock(link.get());
    if (!link->packetLog) return aErrNotReady;
    return aPacketLog_SetEnabled(link->packetLog, false);
}

aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* kind, size_t* length, uint8_t* buffer) {
    aLinkHold link = sLink(id);
    if (!link) return aErrParam;
    LogLock lock(link.get());
    if (!link->packetLog) return aErrNotReady;
    return aPacketLog_Get(link->packetLog, kind, length, buffer);
}

aErr aLink_PacketDebug_Write(uint32_t id, uint8_t kind, size_t length, const uint8_t* bytes) {
    aLinkHold link = sLink(id);
    if (!link) return aErrParam;
    LogLock lock(link.get());
    if (!link->packetLog) return aErrNotReady;
    return aPacketLog_Put(link->packetLog, kind, length, bytes);
}

void _aLink_LogPacket(aLinkRef link, uint8_t kind, const aPacket* packet) {
    if (!link->packetLog) return;
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t count = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof(bytes), &count) != aErrNone) return;
    LogLock lock(link);
    if (aPacketLog_IsEnabled(link->packetLog)) aPacketLog_Put(link->packetLog, kind, count, bytes);
}

void _aLink_DestroyPacketLog(aLinkRef link) {
    aPacketLogRef log = link->packetLog.exchange(nullptr);
    if (log) aPacketLog_Destroy(log);
    if (link->logMutex) aMutex_Destroy(link->logMutex);
}
