/*
 * The process-wide link table: entries newest first, each with the link's
 * identity, its use count and a hold on its link record. The table mutex is
 * held only while the list or a use count is touched; a lookup and the use
 * count change or hold it leads to are one step under it, so nothing found
 * can be freed before it is held.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <mutex>
#include <new>

#include "common/aDebug.h"
#include "common/aLinkPrivate.h"
#include "common/aStreamCOBS.h"
#include "common/aStreamSerial.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aStreamSocket.h"
#include "common/aStreamUSB.h"
#include "common/aStream_ZeroMQClient.h"
#include "common/aTime.h"

namespace {

constexpr int kResetAttempts = 20;
constexpr int kResetRetryMs = 100;
constexpr uint32_t kNoIdentity = 0xFFFFFFFF;

/* Who a link is: what its stream is made from again on a reset. */
struct LinkIdentity {
    uint32_t id;
    uint32_t ident[3];
    uint8_t type;
};

struct LinkEntry {
    LinkIdentity who;
    int16_t useCount = 0;
    aLinkHold link;
    LinkEntry* next = nullptr;
    aServerRef server = nullptr;  // the device server running on this link
    uint32_t servedId = 0;        // a client link of our own server: the device link
};

struct LinkTable {
    LinkEntry* head = nullptr;
    uint32_t nextId = 1;
    uint32_t clientCount = 0;  // part of a client entry's identity: no two match
    aMutexRef mutex = aMutex_Create("aLink_Managed");
};

LinkTable& sTable() {
    static LinkTable table;
    return table;
}

/* Device links are made and torn down one at a time: a create for a device
 * either shares a link or finds its last user's teardown complete, with the
 * device released. */
std::recursive_mutex& sCreateLock() {
    static std::recursive_mutex lock;
    return lock;
}

using CreateLock = std::lock_guard<std::recursive_mutex>;

class TableLock {
public:
    TableLock() : table_(sTable()) { aMutex_Lock(table_.mutex); }
    ~TableLock() { aMutex_Unlock(table_.mutex); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    LinkTable* operator->() { return &table_; }

private:
    LinkTable& table_;
};

uint32_t sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint8_t type) {
    aLinkHold link = _aLink_NewRecord();
    auto* entry = link ? new (std::nothrow) LinkEntry{{0, {ident0, ident1, ident2}, type}, 0, link} : nullptr;
    if (!entry) return 0;
    uint32_t id;
    {
        TableLock table;
        id = entry->who.id = table->nextId++;
        entry->next = table->head;
        table->head = entry;
    }
    aDEBUG_PRINTF(aDEBUG_LINK, " sCreate2: ident0: %d, ident1: %d, ident2: %d, type: %d, new id: %d\n",
                  ident0, ident1, ident2, type, id);
    return id;
}

/* Both under the table mutex. */
LinkEntry* sLookupEntryByID(TableLock& table, uint32_t id) {
    for (LinkEntry* e = table->head; e; e = e->next) {
        if (e->who.id == id) return e;
    }
    return nullptr;
}

LinkEntry* sLookupEntryByIdentifier(TableLock& table, uint32_t ident0, uint8_t type) {
    for (LinkEntry* e = table->head; e; e = e->next) {
        if (e->who.ident[0] == ident0 && e->who.type == type) return e;
    }
    return nullptr;
}

int16_t sChangeUseCount(LinkEntry* entry, int16_t delta) {
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    aDEBUG_PRINTF(aDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n", entry->who.id, delta, entry->useCount);
    return entry->useCount;
}

/* Counts one more user of an id; false when it has no entry. */
bool sAddUse(uint32_t id) {
    TableLock table;
    LinkEntry* entry = sLookupEntryByID(table, id);
    if (entry) sChangeUseCount(entry, 1);
    return entry != nullptr;
}

/* What the last use of an entry leaves to tear down besides its record. */
struct Leftovers {
    aServerRef server = nullptr;
    uint32_t servedId = 0;
};

/* Drops one use; when that was the last, takes the entry out of the table
 * and hands over its hold on the record. */
aLinkHold sReleaseUse(uint32_t id, bool* found, int16_t* remaining, Leftovers* left) {
    TableLock table;
    *found = false;
    for (LinkEntry** at = &table->head; *at; at = &(*at)->next) {
        LinkEntry* e = *at;
        if (e->who.id != id) continue;
        *found = true;
        *remaining = --e->useCount;
        if (*remaining > 0) return nullptr;
        *at = e->next;
        aLinkHold link = std::move(e->link);
        left->server = e->server;
        left->servedId = e->servedId;
        delete e;
        uint32_t left = 0;
        for (LinkEntry* r = table->head; r; r = r->next) left++;
        aDEBUG_PRINTF(aDEBUG_LINK, "sExtractEntry() Links: head=%p, nextID=%d",
                      static_cast<void*>(table->head), table->nextId);
        aDEBUG_PRINTF(aDEBUG_LINK, "  sExtractEntry(%d) -  %d remaining\n", id, left);
        if (!table->head) aDEBUG_PRINTF(aDEBUG_LINK, "NO MORE LINKS");
        return link;
    }
    return nullptr;
}

/* Another user of a device link already made; 0 when there is none. A link
 * that a device server runs on is refused: its users come in through the server. */
uint32_t sShare(uint32_t serialNumber, uint8_t type, const char* creator, bool* refused) {
    TableLock table;
    LinkEntry* entry = sLookupEntryByIdentifier(table, serialNumber, type);
    *refused = entry && entry->server;
    if (*refused) {
        aDEBUG_PRINTF(aDEBUG_LINK,
                      "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
        return 0;
    }
    if (!entry) return 0;
    aDEBUG_PRINTF(aDEBUG_LINK, "Using already created object:(0x%08X, running:%d, state=%d)", entry->who.id,
                  entry->link->running.load(), entry->link->status.load());
    sChangeUseCount(entry, 1);
    aDEBUG_PRINTF(aDEBUG_LINK, " leaving %s(bad)(%08X)\n", creator, serialNumber);
    return entry->who.id;
}

/* The port's character device as one number, whatever path names it; 0 when there is none. */
uint32_t sPortDevice(const char* portName) {
    struct stat st;
    if (!portName || stat(portName, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return major(st.st_rdev) << 20 | (minor(st.st_rdev) & 0xFFFFF);
}

/* One link per serial port: another user of the port shares it when it names
 * the same serial number (0 included, for a device whose number is not known);
 * the port taken under another serial number, or by a server, is refused. */
uint32_t sShareSerial(uint32_t serialNumber, uint32_t port, bool* refused) {
    TableLock table;
    LinkEntry* entry = table->head;
    while (entry && !(entry->who.type == aLINK_TYPE_SERIAL && entry->who.ident[1] == port))
        entry = entry->next;
    *refused = entry && (entry->server || entry->who.ident[0] != serialNumber);
    if (!entry || *refused) return 0;
    aDEBUG_PRINTF(aDEBUG_LINK, "Using already created object:(0x%08X, running:%d, state=%d)", entry->who.id,
                  entry->link->running.load(), entry->link->status.load());
    sChangeUseCount(entry, 1);
    return entry->who.id;
}

/* Attaches the stream, counts the first user and starts; 0 or the first failure. */
aErr sInitAndStart(uint32_t id, aStreamRef stream) {
    if (aLink_Init(id, stream) != id) {
        aStream_Destroy(stream);
        return aErrConnection;
    }
    sAddUse(id);
    return aLink_Start(id);
}

/*
 * The one place that makes a stream for a device entry by its type; a new
 * transport adds its case here and its stream in its own file. Without a
 * stream for the type the answer comes before anything is opened.
 */
aErr sOpenStream(const LinkIdentity& who, aStreamRef* stream) {
    switch (who.type) {
        case aLINK_TYPE_USB:
            aDEBUG_PRINTF(aDEBUG_LINK, " recreate USB stream\n");
            return stream ? aStream_CreateUSB(who.ident[0], stream) : aErrNone;
        case aLINK_TYPE_TCPIP:
            aDEBUG_PRINTF(aDEBUG_LINK, " recreate TCPIP stream\n");
            return stream ? aStream_CreateSocket(who.ident[1], static_cast<uint16_t>(who.ident[2]), stream)
                          : aErrNone;
        case 4:
        case 5:
        case 6:
        case 7:
            aDEBUG_PRINTF(aDEBUG_LINK, " recreate Nebra stream\n");
            return stream ? aStream_CreateClient(who.ident[0], static_cast<uint16_t>(who.ident[1]), stream)
                          : aErrNone;
        default: aDEBUG_PRINTF(aDEBUG_LINK, " recreate invalid stream type\n"); return aErrParam;
    }
}

/* Rebuilds the stream and restarts. A link whose stream cannot be made
 * again (a caller's stream, a serial port) is refused and left running. */
aErr aLink_ResetLink(const LinkIdentity& who, aLinkRef link) {
    aErr err = sOpenStream(who, nullptr);
    if (err != aErrNone) return err;
    std::lock_guard<std::recursive_mutex> life(link->lifecycle);
    if (link->retired) return aErrParam;
    aLink_Stop(link);
    _aLink_DestroyFifos(link);
    _aLink_DestroyStream(link);
    link->status = aLINK_NOSTREAM;
    aStreamRef stream = nullptr;
    for (int attempt = 0; attempt < kResetAttempts; attempt++) {
        if (attempt) aTime_MSSleep(kResetRetryMs);
        err = sOpenStream(who, &stream);
        if (err == aErrNone) break;
    }
    if (err != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", err);
        return err;
    }
    if (aLink_Init(who.id, stream) != who.id) {
        aStream_Destroy(stream);
        return aErrConnection;
    }
    return aLink_Start(who.id);
}

}  // namespace

aLinkHold _aLink_Hold(uint32_t id) {
    if (!id) return nullptr;
    TableLock table;
    LinkEntry* entry = sLookupEntryByID(table, id);
    return entry ? entry->link : nullptr;
}

aLinkRef _aLink_Record(uint32_t id) { return _aLink_Hold(id).get(); }

uint32_t _aLink_CreateStopped(aStreamRef stream) {
    uint32_t id = sCreate2(kNoIdentity, 0, 0, aLINK_TYPE_STREAM);
    if (!id) return 0;
    if (aLink_Init(id, stream) != id) {
        aLink_Destroy(id);
        aStream_Destroy(stream);
        return 0;
    }
    sAddUse(id);
    return id;
}

uint32_t aLink_Create(aStreamRef stream) {
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_Create(%08X) OLD VERSION",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(stream)));
    if (!aStream_IsValid(stream)) return 0;
    uint32_t id = sCreate2(kNoIdentity, 0, 0, aLINK_TYPE_STREAM);
    aDEBUG_PRINTF(aDEBUG_LINK, "\n sCreate(%08X)==>%d\n", kNoIdentity, id);
    if (!id) {
        aStream_Destroy(stream);
        return 0;
    }
    if (sInitAndStart(id, stream) != aErrNone) {
        aLink_Destroy(id);
        return 0;
    }
    return id;
}

namespace {

/* Changes the entry of an id under the table mutex; the id, or 0. */
template <typename Change>
uint32_t sChangeEntry(uint32_t id, Change change) {
    TableLock table;
    LinkEntry* entry = sLookupEntryByID(table, id);
    if (!entry) return 0;
    change(*entry);
    return id;
}

}  // namespace

uint32_t _aLink_SetServer(uint32_t id, aServerRef server) {
    return sChangeEntry(id, [server](LinkEntry& e) { e.server = server; });
}

uint32_t _aLink_SetServedLink(uint32_t id, uint32_t servedId) {
    return sChangeEntry(id, [servedId](LinkEntry& e) { e.servedId = servedId; });
}

bool _aLink_GetIdentity(uint32_t id, uint8_t* type, uint32_t* serialNumber) {
    TableLock table;
    LinkEntry* entry = sLookupEntryByID(table, id);
    if (!entry) return false;
    if (type) *type = entry->who.type;
    if (serialNumber) *serialNumber = entry->who.ident[0];
    return true;
}

uint32_t _aLink_InsertClient(uint32_t address, uint16_t port) {
    uint32_t count;
    {
        TableLock table;
        count = table->clientCount++;
    }
    uint32_t id = sCreate2(address, port, count, aLINK_TYPE_CLIENT);
    aDEBUG_PRINTF(aDEBUG_LINK, "Client sCreate2 - Address: %d, port: %d, id: %d, _clientCount: %d\n", address,
                  port, id, count);
    aDEBUG_PRINTF(aDEBUG_LINK, "Client sCreate2 id: %d - _clientCount: %d\n", id, count + 1);
    return id;
}

bool _aLink_AddUse(uint32_t id) { return sAddUse(id); }

aErr _aLink_InitAndStart(uint32_t id, aStreamRef stream) { return sInitAndStart(id, stream); }

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    aDEBUG_PRINTF(aDEBUG_LINK, " aLink_CreateUSB(%08X)\n", serialNumber);
    CreateLock creating(sCreateLock());
    bool refused = false;
    uint32_t id = sShare(serialNumber, aLINK_TYPE_USB, "aLink_CreateUSB", &refused);
    if (id || refused) return id;
    id = sCreate2(serialNumber, 0, 0, aLINK_TYPE_USB);
    aDEBUG_PRINTF(aDEBUG_LINK, "USB sCreate(%08X)==>%d\n", serialNumber, id);
    if (!id) return 0;
    aStreamRef stream = nullptr;
    aErr err = aStream_CreateUSB(serialNumber, &stream);
    if (err != aErrNone) aDEBUG_PRINTF(aDEBUG_LINK, " aLink_CreateUSB() error creating stream %d\n", err);
    if (err == aErrNone) err = sInitAndStart(id, stream);
    if (err == aErrNone) err = aLink_Sync(id);
    if (err != aErrNone) {
        aLink_Destroy(id);
        return 0;
    }
    return id;
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_CreateTCPIP: SN: %d, address: %d, port: %d\n)", serialNumber, address,
                  port);
    CreateLock creating(sCreateLock());
    bool refused = false;
    uint32_t id = sShare(serialNumber, aLINK_TYPE_TCPIP, "aLink_CreateTCPIP", &refused);
    if (id || refused) return id;
    id = sCreate2(serialNumber, address, port, aLINK_TYPE_TCPIP);
    aDEBUG_PRINTF(aDEBUG_LINK, "TCPIP sCreate2 SN: %d, address: %d, port: %d, type: %d, id: %d\n)",
                  serialNumber, address, port, aLINK_TYPE_TCPIP, id);
    if (!id) return 0;
    aStreamRef stream = nullptr;
    aErr err = aStream_CreateSocket(address, port, &stream);
    if (err != aErrNone) aDEBUG_PRINTF(aDEBUG_LINK, " aLink_CreateTCPIP() error creating stream %d\n", err);
    if (err == aErrNone) err = sInitAndStart(id, stream);
    if (err != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_LINK, " aLink_CreateTCPIP() BAD BAD Error: %d\n", err);
        aLink_Destroy(id);
        return 0;
    }
    return id;
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    aDEBUG_PRINTF(aDEBUG_LINK, " aLink_CreateSerial(%s)\n", portName ? portName : "");
    CreateLock creating(sCreateLock());
    uint32_t port = sPortDevice(portName);
    bool refused = false;
    uint32_t id = port ? sShareSerial(serialNumber, port, &refused) : 0;
    if (id || refused) {
        aDEBUG_PRINTF(aDEBUG_LINK, " leaving aLink_CreateSerial(%08X)\n", serialNumber);
        return id;
    }
    // A port that is not there, or a rate it cannot take, is refused before any entry is made.
    int speedIndex = aStream_SerialSpeedIndex(baudRate);
    if (speedIndex < 0 || !port) {
        aErr err = port ? aErrParam : aErrNotFound;
        aDEBUG_PRINTF(aDEBUG_LINK, " leaving aLink_CreateSerial(%08X) ==> %d\n", serialNumber, err);
        return 0;
    }
    id = sCreate2(serialNumber, port, 0, aLINK_TYPE_SERIAL);
    aDEBUG_PRINTF(aDEBUG_LINK, "\nSerial sCreate(%08X)==>%d\n", serialNumber, id);
    if (!id) return 0;
    aStreamRef stream = nullptr;
    aErr err = aStream_CreateSerial_Packetized(portName, speedIndex, 0, 0, 0, &stream);
    // Frames keep a serial link in step: it runs at once, without a handshake.
    if (err == aErrNone) err = sInitAndStart(id, stream);
    if (err != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_LINK, " error creating USB Link, destroying the id (%d)\n", id);
        aLink_Destroy(id);
        id = 0;
    }
    aDEBUG_PRINTF(aDEBUG_LINK, " leaving aLink_CreateSerial(%08X)\n", serialNumber);
    return id;
}

aErr aLink_Destroy(uint32_t& id) {
    uint32_t which = id;
    id = 0;
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_Destroy(%d)\n", which);
    CreateLock creating(sCreateLock());
    bool found = false;
    int16_t remaining = 0;
    Leftovers left;
    aLinkHold link = sReleaseUse(which, &found, &remaining, &left);
    if (!found) return aErrParam;
    if (remaining > 0) {
        aDEBUG_PRINTF(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", remaining);
        return aErrNone;
    }
    // The server's threads use the link: they end first.
    if (left.server) aServer_Destroy(&left.server);
    aErr err = link ? aErrNone : aErrUnknown;
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_Destroy(%d) destroy link item\n", which);
    // Calls still in progress keep the record until they return; the link is gone for them too.
    if (link) err = _aLink_Retire(link.get());
    if (left.servedId) aLink_Destroy(left.servedId);
    return err;
}

aErr aLink_Reset(uint32_t id) {
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_Reset(%d)\n", id);
    LinkIdentity who{};
    aLinkHold link;
    {
        TableLock table;
        LinkEntry* entry = id ? sLookupEntryByID(table, id) : nullptr;
        if (entry) {
            who = entry->who;
            link = entry->link;
        }
    }
    if (!link) return aErrParam;
    return aLink_ResetLink(who, link.get());
}
