/*
 * The device server: its record, start and shutdown, and the threads that
 * run it. The broker (frontend, pools, routes, subscribers, beacons) and
 * the sync worker (the device link's FIFOs) each own their state alone and
 * talk through an in-process socket pair: every request goes to the worker
 * as one job (the client's identity, the flush generation, its packets) and
 * comes back as one answer (identity, generation, command, reply packets),
 * so a reply always carries its route with it.
 */
#include "common/aServer_ZeroMQ.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/aDebug.h"
#include "common/aDiscovery.h"
#include "common/aLinkPrivate.h"
#include "common/aLinkSpec.h"
#include "common/aMulticast.h"
#include "common/aServerPool.h"
#include "common/aTime.h"
#include "common/aUEI.h"
#include "common/aZeroMQ.h"
#include "common/zBeaconInterface.h"

namespace {

// Every stored address goes through htonl, so interfaceAddress and beaconHost hold network order.
constexpr uint32_t kLoopback = 0x7F000001;  // host byte order
// Poll timeout of the sync worker and the multicast task; a timeout only loops back to polling.
constexpr int kWorkerWakeMs = 1000;
// Longest single wait in sAwaitReply, so a stop is noticed within about this long.
constexpr uint32_t kAwaitSliceMs = 100;
constexpr size_t kOutputBacklog = 256;  // a long run waits for the device to take its packets
// How long sPut waits for the device link's output queue to shrink before giving up on a packet.
constexpr uint32_t kOutputStallMs = 2000;
// Signal status that aServer_FlushFIFO sends down the broker's pipe; any other pipe message ends
// the broker.
constexpr int kFlushSignal = 5;
// Messages taken per socket per broker wake, so a busy frontend cannot keep answers or stream
// wakeups waiting.
constexpr size_t kDrainPerWake = 64;
// Only a cmdSTREAM packet of exactly this length with this option byte subscribes its client to
// stream batches.
constexpr uint8_t kStreamEnableLength = 7;
constexpr uint8_t kStreamEnableOption = 0x81;
// Rounds of probe port claiming before sClaimProbePort gives up.
constexpr int kPortSearches = 50;

using Bytes = std::vector<uint8_t>;

/* Stream samples on their way from the device link's input thread to the
 * broker: the open batch, and closed ones the broker has not sent yet. */
struct Batches {
    // Shared by the link's input thread in sStreamingFilter and the broker in sSendBatches; guards
    // the three fields below.
    std::mutex lock;
    Bytes open;
    // When the open batch got its first sample; sSendBatches closes the batch once it is
    // aSERVER_BATCH_AGE_MS old.
    uint64_t openedMs = 0;
    // Closed batches, oldest first, at most aSERVER_BATCH_BACKLOG of them: the filter drops the
    // oldest to make room.
    std::deque<Bytes> ready;
};

}  // namespace

// One server over one device link. moduleAddress and model are atomic because the API sets them
// while the broker and multicast threads read them. stopping is atomic because the sync worker
// polls it. The socket comments name the one thread that uses each socket.
struct aServerRecord {
    // Cleared by aServer_Destroy; sServer rejects any handle whose check does not match.
    std::atomic<uint16_t> check{aSERVER_CHECK};
    uint32_t deviceId = 0;
    aLinkHold device;  // keeps the filter's lock alive until the filter is off
    uint32_t serialNumber = 0;
    uint32_t serverType = 0;
    bool localOnly = true;
    // Loopback unless given, and replaced by the first host interface when beaconing.
    uint32_t interfaceAddress = 0;
    std::atomic<uint8_t> moduleAddress{0};
    std::atomic<uint8_t> model{0};
    // Zero until the frontend is bound to a system-chosen port.
    uint16_t frontendPort = 0;
    // Address put in announcements: the beacon's host, or loopback for the multicast probe.
    uint32_t beaconHost = 0;
    zsock_t* frontend = nullptr;         // broker
    zsock_t* streamBound = nullptr;      // broker
    zsock_t* streamConnected = nullptr;  // streaming filter
    zsock_t* syncBound = nullptr;        // broker
    zsock_t* syncConnected = nullptr;    // sync worker
    zactor_t* broker = nullptr;
    zactor_t* syncWorker = nullptr;
    zactor_t* responder = nullptr;  // multicast responder, local mode
    zactor_t* beacon = nullptr;     // beacon actor otherwise
    aMulticastRef probeQueries = nullptr;
    aMulticastRef probeAnswers = nullptr;
    // Set only when the filter went in, so Destroy removes only a filter that exists.
    bool filterInstalled = false;
    std::atomic<bool> stopping{false};
    Batches batches;
};

namespace {

aServerRecord* sServer(aServerRef server) {
    return server && server->check == aSERVER_CHECK ? server : nullptr;
}

void _printQCPacket(const aPacket* p) {
    // Prints straight to stdout, but only when server debugging is on.
    if (!aDebug_On(aDEBUG_SERVER)) return;
    if (p->length < 2) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Weird Packet: Address: %d, Size: %d\n", p->address, p->length);
        return;
    }
    printf("Address: %d, Size: %d Data: ", p->address, p->length);
    for (uint8_t i = 0; i < p->length; i++) printf("0x%X ", p->data[i]);
    printf("\n");
    fflush(stdout);
}

std::string sText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "";
    aDiscovery_ConvertIPv4Interface(address, text, sizeof(text));
    return text;
}

/* The announcement discovery answers with. */
void _createNetworkSpec(const aServerRecord* s, uint8_t bytes[aLINKSPEC_SIZE]) {
    // Built fresh for every answer, so a later SetModuleAddress or SetModel shows in the next
    // announcement.
    linkSpec specifier{};
    specifier.type = s->serverType;
    specifier.serialNumber = s->serialNumber;
    specifier.moduleAddress = s->moduleAddress;
    specifier.model = s->model;
    specifier.ipAddress = s->beaconHost;
    specifier.ipPort = s->frontendPort;
    aDEBUG_PRINTF(aDEBUG_BEACON, "Creating Network Specifier: Address: %d, Port: %d\n", specifier.ipAddress,
                  specifier.ipPort);
    aLinkSpec_ToBytes(&specifier, bytes);
}

// A two-byte cmdHEARTBEAT packet closes the open stream batch in sStreamingFilter.
bool sIsHeartbeat(const aPacket* p) { return p->length == 2 && p->data[0] == cmdHEARTBEAT; }

/* A packet of a UEI byte run with more to come. */
bool sInnerRunPacket(const aPacket* p) {
    // sRunJob expects no reply after such a packet, and sCollect keeps awaiting after one.
    return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

/* Stream filter: on the device link's input thread, for every packet. */
uint8_t sStreamingFilter(const aPacket* p, void* ref) {
    // Returns 1 only for stream samples and 0 for every other packet.
    auto* s = static_cast<aServerRecord*>(ref);
    bool sample = aUEI_isStreamPacket(p);
    bool closed = false;
    {
        std::lock_guard<std::mutex> guard(s->batches.lock);
        Bytes& open = s->batches.open;
        if (sample) {
            // Stamps the batch with its first sample's time.
            if (open.empty()) s->batches.openedMs = aTime_GetMonotonicMS();
            uint8_t bytes[aPACKET_MAXBYTES];
            size_t count = 0;
            // A sample whose bytes cannot be read adds nothing but still returns 1.
            if (aPacket_GetBytes(p, bytes, sizeof(bytes), &count) == aErrNone)
                open.insert(open.end(), bytes, bytes + count);
        }
        // A batch closes on a heartbeat or once it grows past aSERVER_BATCH_RELEASE bytes. An
        // empty batch never closes, so a heartbeat without samples sends nothing.
        closed = !open.empty() && (sIsHeartbeat(p) || open.size() > aSERVER_BATCH_RELEASE);
        if (closed) {
            // A full backlog loses its oldest batch, so a slow broker still gets the newest
            // samples.
            if (s->batches.ready.size() >= aSERVER_BATCH_BACKLOG) s->batches.ready.pop_front();
            s->batches.ready.push_back(std::move(open));
            // Clearing after the move leaves open in a known empty state for the next sample.
            open.clear();
        }
    }
    // Wakes the broker; the batch itself waits under the lock.
    if (closed) aZeroMQ_Send(s->streamConnected, "", 0, false, 0);
    return sample ? 1 : 0;
}

/* ---- The sync worker: one job at a time on the device link. ---- */

struct ReplyMatch {
    const aPacket* request;
};

/* The device's answer to the request: from the module asked, to the same
 * command (and UEI); any module's answer to an address query. */
uint8_t sIsReply(const aPacket* reply, void* ref) {
    const aPacket* request = static_cast<ReplyMatch*>(ref)->request;
    if (request->address == aPACKET_ADDR_SYNC) return reply->length == 0;
    if (reply->address != request->address) return 0;
    if (request->length == 0) return 1;
    if (reply->length == 0 || reply->data[0] != request->data[0]) return 0;
    if (aUEI_isUEIPayload(request) && request->length >= 3 && reply->length >= 3) {
        return (reply->data[1] & aUEI_OPTION_MASK) == (request->data[1] & aUEI_OPTION_MASK) &&
               (reply->data[2] & aUEI_INDEX_MASK) == (request->data[2] & aUEI_INDEX_MASK);
    }
    return 1;
}

// Matches everything: used to empty the link's input before a request and at start.
uint8_t sAnyPacket(const aPacket*, void*) { return 1; }

/* Waits for the answer until the deadline, in slices so that a stop is seen. */
aPacket* sAwaitReply(aServerRecord* s, ReplyMatch* match, uint64_t deadline) {
    while (!s->stopping) {
        uint64_t now = aTime_GetMonotonicMS();
        if (now >= deadline) return nullptr;
        // The smaller of the time left and 100 ms: 250 ms before the deadline gives slices of 100,
        // 100 and 50.
        uint32_t slice =
            static_cast<uint32_t>(deadline - now < kAwaitSliceMs ? deadline - now : kAwaitSliceMs);
        aPacket* p = aLink_AwaitFirst(s->deviceId, sIsReply, match, slice);
        if (p) return p;
        // While the link is not running, a further 10 ms sleep paces the retries.
        if (aLink_GetStatus(s->deviceId) != aLINK_RUNNING) aTime_MSSleep(10);
    }
    // Reached only once stopping is set; the caller sees it as no reply.
    return nullptr;
}

/* Puts the packet once the device has taken most of what came before. */
aErr sPut(aServerRecord* s, const aPacket* p) {
    uint64_t start = aTime_GetMonotonicMS();
    // Polls every 1 ms while 256 or more packets are queued. A stop or more than 2000 ms of
    // waiting returns aErrTimeout without putting the packet.
    while (_aLink_OutputQueued(s->deviceId) >= kOutputBacklog) {
        if (s->stopping || aTime_GetMonotonicMS() - start > kOutputStallMs) return aErrTimeout;
        aTime_MSSleep(1);
    }
    return aLink_PutPacket(s->deviceId, p);
}

// Sends one answer as a multipart message: the job's identity frame (with retries), its generation
// frame unchanged, then a 3-byte header of the command and a big-endian reply count, then one
// frame per reply. For example, 300 replies give the header {command, 0x01, 0x2C}. The header
// carries the more flag only when replies follow, and sending stops at the first failure.
void sAnswer(aServerRecord* s, zframe_t* identity, zframe_t* generation, uint8_t command,
             const std::vector<aPacket>& replies) {
    uint16_t count = static_cast<uint16_t>(replies.size());
    uint8_t header[3] = {command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    bool ok = aZeroMQ_Send(s->syncConnected, zframe_data(identity), zframe_size(identity), true,
                           aZMQ_SEND_RETRIES) &&
              aZeroMQ_Send(s->syncConnected, zframe_data(generation), zframe_size(generation), true, 0) &&
              aZeroMQ_Send(s->syncConnected, header, sizeof(header), !replies.empty(), 0);
    for (size_t i = 0; ok && i < replies.size(); i++) {
        uint8_t bytes[aPACKET_MAXBYTES];
        size_t size = 0;
        aPacket_GetBytes(&replies[i], bytes, sizeof(bytes), &size);
        ok = aZeroMQ_Send(s->syncConnected, bytes, size, i + 1 < replies.size(), 0);
    }
    if (!ok) {
        aDEBUG_PRINTF(aDEBUG_SERVER, command == SERVER_CMD_INCOMING_PACKETS
                                         ? "Failed to SENDY-SEND!\n"
                                         : "Failed to send dropped packet\n");
    }
}

/* The reply to the last request: one packet, or a byte run of them. */
std::vector<aPacket> sCollect(aServerRecord* s, const aPacket* request) {
    std::vector<aPacket> replies;
    ReplyMatch match{request};
    for (;;) {
        // Each awaited packet gets a fresh aSERVER_ROUTE_TIMEOUT_MS deadline, so a long run is not
        // cut short by its total time; a timeout mid-run returns the packets so far.
        aPacket* p = sAwaitReply(s, &match, aTime_GetMonotonicMS() + aSERVER_ROUTE_TIMEOUT_MS);
        if (!p) break;
        // The packet is copied before aPacket_Destroy frees the one the link handed out.
        replies.push_back(*p);
        bool more = sInnerRunPacket(p);
        aPacket_Destroy(p);
        if (!more) break;
    }
    return replies;
}

/* The job's packets; bad frames are left out. */
std::vector<aPacket> sJobPackets(zmsg_t* job) {
    std::vector<aPacket> packets;
    // Continues from the cursor sRunJob left after the generation frame, so only packet frames are
    // read.
    for (zframe_t* f = zmsg_next(job); f; f = zmsg_next(job)) {
        aPacket p{aPACKET_CHECK, 0, 0, 0, {}};
        if (aZeroMQ_FrameToPacket(zframe_data(f), zframe_size(f), &p)) {
            packets.push_back(p);
        } else {
            aDEBUG_PRINTF(aDEBUG_SERVER, "bad-packet\n");
        }
    }
    return packets;
}

void sRunJob(aServerRecord* s, zmsg_t* job) {
    zframe_t* identity = zmsg_first(job);
    zframe_t* generation = zmsg_next(job);
    // Without both routing frames no answer could reach anyone, so nothing is sent.
    if (!identity || !generation) return;
    std::vector<aPacket> packets = sJobPackets(job);
    // A job with no readable packet still gets an answer, which the broker discards.
    if (packets.empty()) return sAnswer(s, identity, generation, SERVER_CMD_DROPPED_PACKET, {});
    const aPacket& last = packets.back();
    // A forced route, or a packet with more of its run to come, draws no reply from the device.
    bool expectReply = last.address != aPACKET_ADDR_FORCEROUTE && !sInnerRunPacket(&last);
    // Whatever waits now came before this request: a late reply to a dropped one is nobody's.
    if (expectReply) aLink_DrainPackets(s->deviceId, sAnyPacket, nullptr);
    // Packets go out in job order. One that cannot be put ends the job with a dropped answer, and
    // the packets already put stay with the device.
    for (const aPacket& p : packets) {
        aErr err = sPut(s, &p);
        if (err == aErrNone) continue;
        aDEBUG_PRINTF(aDEBUG_SERVER, "DROPPED PACKET!\n");
        _printQCPacket(&p);
        aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", err);
        return sAnswer(s, identity, generation, SERVER_CMD_DROPPED_PACKET, {});
    }
    if (!expectReply) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "don't wait on this packet\n");
        return sAnswer(s, identity, generation, SERVER_CMD_DROPPED_PACKET, {});
    }
    // Matched against the last packet only, the one the device answers.
    std::vector<aPacket> replies = sCollect(s, &last);
    if (replies.empty()) {
        _printQCPacket(&last);
        aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to AWAIT packet\n");
        return sAnswer(s, identity, generation, SERVER_CMD_DROPPED_PACKET, {});
    }
    sAnswer(s, identity, generation, SERVER_CMD_INCOMING_PACKETS, replies);
}

// Runs jobs one at a time in arrival order, each through to its answer before the next is read.
void sSyncWorkerTask(zsock_t* pipe, void* arg) {
    auto* s = static_cast<aServerRecord*>(arg);
    // Tells zactor_new that the thread is up.
    zsock_signal(pipe, 0);
    aZeroMQ_Reader readers[2] = {{pipe, -1, false}, {s->syncConnected, -1, false}};
    for (;;) {
        // A poll error or any message on the pipe, such as the actor's termination, ends the
        // worker.
        if (aZeroMQ_Poll(readers, 2, kWorkerWakeMs) < 0 || readers[0].ready) break;
        if (!readers[1].ready) continue;
        zmsg_t* job = zmsg_recv(s->syncConnected);
        if (job) sRunJob(s, job);
        zmsg_destroy(&job);
    }
    aDEBUG_PRINTF(aDEBUG_SERVER, "sync task exit\n");
}

/* ---- The broker: clients, routes, subscribers and announcements. ---- */

struct Broker {
    aServerRecord* server;
    // Identities of clients that enabled streaming; each appears once, and every batch goes to
    // each of them.
    std::vector<std::string> subscribers;
    std::list<aServerPool> pools;
    uint32_t generation = 0;  // replies to jobs of an older one reach nobody
    // True from a PUBLISH until sSilenceBeacon sends SILENCE; publishedMs is when the publishing
    // began.
    bool publishing = false;
    uint64_t publishedMs = 0;
};

std::string sIdentity(zframe_t* frame) {
    // Uses the frame's size, so identities containing zero bytes are kept whole.
    return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

void sSubscribe(Broker& b, const std::string& client, const aPacket& p) {
    // Any other packet is ignored here; a subscribing packet still goes on to the device like any
    // request.
    if (p.length != kStreamEnableLength || p.data[0] != cmdSTREAM) return;
    if (p.data[1] != kStreamEnableOption) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "unknown stream enable: %d\n", p.data[1]);
        return;
    }
    for (const std::string& known : b.subscribers)
        if (known == client) return;
    b.subscribers.push_back(client);
    aDEBUG_PRINTF(aDEBUG_SERVER, "ZeroMQ - Streaming Enable - Size: %zu\n", b.subscribers.size());
    aDEBUG_PRINTF(aDEBUG_SERVER, "Added stream entry\n");
}

/* Hands the packets to the sync worker as one job for the client. */
void sSendJob(Broker& b, const std::string& client, const std::vector<aPacket>& packets) {
    // A job's frames are the client identity, the current generation as four raw bytes, then one
    // frame per packet, the last without the more flag. The stamp is the generation at sending, so
    // a flush before the answer returns makes the answer stale.
    zsock_t* sync = b.server->syncBound;
    bool ok = aZeroMQ_Send(sync, client.data(), client.size(), true, 0) &&
              aZeroMQ_Send(sync, &b.generation, sizeof(b.generation), true, 0);
    for (size_t i = 0; ok && i < packets.size(); i++) {
        if (packets.size() > 1) aDEBUG_PRINTF(aDEBUG_SERVER, "Pool Packet: %zu\n", i);
        uint8_t bytes[aPACKET_MAXBYTES];
        size_t size = 0;
        aPacket_GetBytes(&packets[i], bytes, sizeof(bytes), &size);
        ok = aZeroMQ_Send(sync, bytes, size, i + 1 < packets.size(), 0);
    }
    if (!ok) {
        aDEBUG_PRINTF(aDEBUG_SERVER,
                      packets.size() > 1 ? "Failed to send setUEIBytes!\n" : "Failed to send packet out!\n");
    }
}

/* One client message: identity, then one packet frame. */
void sHandleRequest(Broker& b, zmsg_t* msg) {
    zframe_t* identity = zmsg_first(msg);
    zframe_t* body = zmsg_next(msg);
    aPacket p{aPACKET_CHECK, 0, 0, 0, {}};
    // A ROUTER message is the identity frame then the body; any other frame count is ignored.
    if (!identity || !body || zmsg_size(msg) != 2) return;
    if (!aZeroMQ_FrameToPacket(zframe_data(body), zframe_size(body), &p)) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Bad content packet: dSize: %zu\n", zframe_size(body));
        return;
    }
    std::string client = sIdentity(identity);
    // Subscribing comes first, so a stream enable both registers the client and reaches the
    // device.
    sSubscribe(b, client, p);
    if (p.address == aPACKET_ADDR_FORCEROUTE) {
        // Link control of this server's device link is not a client's to make.
        aDEBUG_PRINTF(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        return;
    }
    std::vector<aPacket> run;
    // Passed sends the packet alone. Complete sends the whole run as one job, so no other packet
    // reaches the device between its packets. Held and Dropped send nothing yet.
    switch (_aServerPool_Offer(b.pools, client, p, &run)) {
        case aPoolResult::Passed: return sSendJob(b, client, {p});
        case aPoolResult::Complete: return sSendJob(b, client, run);
        case aPoolResult::Held: aDEBUG_PRINTF(aDEBUG_SERVER, "UEIBytes\n"); return;
        case aPoolResult::Dropped: return;
    }
}

// The identity frame goes first so the ROUTER socket routes the body to that client.
void sSendToClient(Broker& b, zframe_t* identity, const void* bytes, size_t size, const char* failure) {
    zsock_t* frontend = b.server->frontend;
    if (!aZeroMQ_Send(frontend, zframe_data(identity), zframe_size(identity), true, 0) ||
        !aZeroMQ_Send(frontend, bytes, size, false, 0)) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "%s\n", failure);
    }
}

/* One answer of the sync worker: its replies go to the client that asked. */
void sHandleAnswer(Broker& b, zmsg_t* msg) {
    zframe_t* identity = zmsg_first(msg);
    zframe_t* generation = zmsg_next(msg);
    zframe_t* command = zmsg_next(msg);
    if (!identity || !generation || !command || zframe_size(command) != 3) return;
    uint32_t stamp = 0;
    // A generation frame of the wrong size leaves stamp at 0, which matches only generation 0.
    if (zframe_size(generation) == sizeof(stamp)) memcpy(&stamp, zframe_data(generation), sizeof(stamp));
    // For example, a job sent under generation 3 and answered after one flush carries 3 while the
    // broker is at 4, so the answer is discarded.
    if (stamp != b.generation) return;  // flushed
    uint8_t cmd = zframe_data(command)[0];
    if (cmd == SERVER_CMD_DROPPED_PACKET) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "dropping id: fifo size: %d\n", 0);
        return;
    }
    if (cmd != SERVER_CMD_INCOMING_PACKETS) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Unknown Server cmd: %d\n", cmd);
        return;
    }
    // Each reply frame goes to the client as a message of its own.
    for (zframe_t* f = zmsg_next(msg); f; f = zmsg_next(msg))
        sSendToClient(b, identity, zframe_data(f), zframe_size(f), "failed to send sync message");
}

/* Sends the closed batches, and the open one once it has waited long enough. */
void sSendBatches(Broker& b) {
    std::deque<Bytes> out;
    {
        Batches& batches = b.server->batches;
        std::lock_guard<std::mutex> guard(batches.lock);
        // Closing an aged open batch here lets samples out even when no heartbeat or size limit
        // closes it.
        if (!batches.open.empty() && aTime_GetMonotonicMS() - batches.openedMs >= aSERVER_BATCH_AGE_MS) {
            batches.ready.push_back(std::move(batches.open));
            batches.open.clear();
        }
        // Swapping takes every ready batch under the lock and sends them after it, so the input
        // thread never waits on sockets.
        out.swap(batches.ready);
    }
    // With no subscribers the taken batches are simply discarded.
    for (const Bytes& batch : out) {
        for (const std::string& client : b.subscribers) {
            // A fresh identity frame per client, since sSendToClient reads the identity from a
            // frame.
            zframe_t* identity = zframe_new(client.data(), client.size());
            sSendToClient(b, identity, batch.data(), batch.size(), "failed to send id");
            zframe_destroy(&identity);
        }
    }
}

void sHandleBeacon(Broker& b) {
    aServerRecord* s = b.server;
    // The beacon delivers the sender's address string, then the payload frame.
    char* sender = zstr_recv(s->beacon);
    zframe_t* payload = sender ? zframe_recv(s->beacon) : nullptr;
    // Without a model set, no announcement is made.
    if (!s->model) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
    } else if (payload && zframe_size(payload) >= aNEBRA_BEACON_FILTER_SIZE &&
               memcmp(zframe_data(payload), DISCOVERY_BEACON_FILTER, aNEBRA_BEACON_FILTER_SIZE) == 0 &&
               !b.publishing) {
        uint8_t announcement[aLINKSPEC_SIZE];
        _createNetworkSpec(s, announcement);
        zsock_send(s->beacon, "sbi", "PUBLISH", announcement, aLINKSPEC_SIZE, aNEBRA_BEACON_INTERVAL_MS);
        b.publishing = true;
        b.publishedMs = aTime_GetMonotonicMS();
    }
    zframe_destroy(&payload);
    zstr_free(&sender);
}

void sSilenceBeacon(Broker& b) {
    // Silences once more than aNEBRA_BEACON_PUBLISH_MS have passed since the publish; the next
    // matching beacon may publish again.
    if (!b.publishing || aTime_GetMonotonicMS() - b.publishedMs <= aNEBRA_BEACON_PUBLISH_MS) return;
    zstr_sendx(b.server->beacon, "SILENCE", nullptr);
    b.publishing = false;
    aDEBUG_PRINTF(aDEBUG_SERVER, "Beacon silenced\n");
}

/* A pipe message: a flush, or the end. True to go on. */
bool sHandlePipe(Broker& b, zsock_t* pipe) {
    zmsg_t* msg = zmsg_recv(pipe);
    // Only kFlushSignal flushes; a failed receive, the actor's termination or any other message
    // ends the broker.
    bool flush = msg && zmsg_signal(msg) == kFlushSignal;
    zmsg_destroy(&msg);
    if (!flush) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "pre exit 1\n");
        return false;
    }
    aDEBUG_PRINTF(aDEBUG_SERVER, "Flushing FIFO\n");
    // Makes every answer already in flight stale; the sync worker still finishes its current job.
    b.generation++;
    return true;
}

/* Takes what a socket has, a bounded number at a time so none starves. */
template <typename Handle>
void sDrain(zsock_t* socket, Handle handle) {
    for (size_t i = 0; i < kDrainPerWake; i++) {
        zmsg_t* msg = nullptr;
        // Events are checked before each receive, so the loop never blocks on an empty socket.
        if (!(zsock_events(socket) & ZMQ_POLLIN) || !(msg = zmsg_recv(socket))) break;
        handle(msg);
        zmsg_destroy(&msg);
    }
}

void sBrokerTask(zsock_t* pipe, void* arg) {
    Broker b{static_cast<aServerRecord*>(arg), {}, {}};
    aServerRecord* s = b.server;
    zsock_signal(pipe, 0);
    // Slot 4 holds the beacon socket only when there is a beacon; count 4 keeps the poll off the
    // null slot.
    aZeroMQ_Reader readers[5] = {{pipe, -1, false},
                                 {s->syncBound, -1, false},
                                 {s->frontend, -1, false},
                                 {s->streamBound, -1, false},
                                 {s->beacon ? zactor_sock(s->beacon) : nullptr, -1, false}};
    size_t count = s->beacon ? 5 : 4;
    for (;;) {
        if (aZeroMQ_Poll(readers, count, aSERVER_BROKER_WAKE_MS) < 0) {
            aDEBUG_PRINTF(aDEBUG_SERVER, "pre exit 2\n");
            break;
        }
        // The pipe comes first, so a stop ends the loop before anything else is handled.
        if (readers[0].ready && !sHandlePipe(b, pipe)) break;
        if (readers[1].ready) sDrain(s->syncBound, [&](zmsg_t* m) { sHandleAnswer(b, m); });
        if (readers[2].ready) sDrain(s->frontend, [&](zmsg_t* m) { sHandleRequest(b, m); });
        // Stream wakeups carry nothing; they are discarded, and sSendBatches below does the
        // sending.
        if (readers[3].ready) sDrain(s->streamBound, [](zmsg_t*) {});
        if (count == 5 && readers[4].ready) sHandleBeacon(b);
        // Runs on every wake, timeouts included, which is what lets the open batch age out.
        sSendBatches(b);
        if (s->beacon) sSilenceBeacon(b);
    }
    aDEBUG_PRINTF(aDEBUG_SERVER, "broker task exit\n");
}

/* ---- Discovery answers. ---- */

void sMulticastTask(zsock_t* pipe, void* arg) {
    // Answers probe queries on this host: a 4-byte query must equal aNEBRA_PROBE_MAGIC, and then,
    // if a model is set, the announcement goes to the answer port.
    auto* s = static_cast<aServerRecord*>(arg);
    zsock_signal(pipe, 0);
    aDEBUG_PRINTF(aDEBUG_SERVER, "multicast task start\n");
    aZeroMQ_Reader readers[2] = {{pipe, -1, false}, {nullptr, aMulticast_Descriptor(s->probeQueries), false}};
    for (;;) {
        if (aZeroMQ_Poll(readers, 2, kWorkerWakeMs) < 0 || readers[0].ready) break;
        if (!readers[1].ready) continue;
        uint8_t query[4] = {};
        int n = aMulticast_Receive(s->probeQueries, query, sizeof(query));
        // Assembled low byte first, so the result does not depend on the host's byte order.
        uint32_t value = static_cast<uint32_t>(query[0]) | static_cast<uint32_t>(query[1]) << 8 |
                         static_cast<uint32_t>(query[2]) << 16 | static_cast<uint32_t>(query[3]) << 24;
        if (n != 4 || value != aNEBRA_PROBE_MAGIC) {
            aDEBUG_PRINTF(aDEBUG_SERVER, "We something else on multicast\n");
            continue;
        }
        aDEBUG_PRINTF(aDEBUG_SERVER, "We got the multicast magic value\n");
        if (!s->model) {
            aDEBUG_PRINTF(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
            continue;
        }
        uint8_t announcement[aLINKSPEC_SIZE];
        _createNetworkSpec(s, announcement);
        int sent = aMulticast_Send(s->probeAnswers, announcement, sizeof(announcement));
        aDEBUG_PRINTF(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
    }
    aDEBUG_PRINTF(aDEBUG_SERVER, "multicast task exit\n");
}

/* The first free probe port of this host, and the answer port beside it. */
bool sClaimProbePort(aServerRecord* s) {
    uint32_t loopback = htonl(kLoopback);
    for (int search = 0; search < kPortSearches; search++) {
        int n = 0;
        // Tries query port offsets from 0 up to aNEBRA_PROBE_PORTS - 1. The loop leaves n one past
        // the offset that worked, so the answer port uses n - 1. For example, with offsets 0 and 1
        // taken and 2 free, n ends at 3 and both ports use offset 2.
        for (; n < aNEBRA_PROBE_PORTS && !s->probeQueries; n++) {
            s->probeQueries =
                aMulticast_Create(loopback, aNEBRA_PROBE_GROUP, aNEBRA_PROBE_QUERY_PORT + n, false);
        }
        if (!s->probeQueries) return false;
        s->probeAnswers =
            aMulticast_Create(loopback, aNEBRA_PROBE_GROUP, aNEBRA_PROBE_ANSWER_PORT + n - 1, true);
        if (s->probeAnswers) {
            aDEBUG_PRINTF(aDEBUG_SERVER, "Discovery port offset: %d\n", n - 1);
            return true;
        }
        // The answer port at that offset was taken, so the query port is released and the search
        // begins again, at most kPortSearches times.
        aMulticast_Destroy(&s->probeQueries);
    }
    return false;
}

/* Beacons on the interface; false when the beacon cannot be set up. */
bool sStartBeacon(aServerRecord* s, const std::string& interfaceText) {
    // The interface lock is held until CONFIGURE has been answered; the same unlock also covers a
    // failed zactor_new.
    if (!zBeaconInterface_setAndLock(interfaceText.c_str())) return false;
    s->beacon = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (s->beacon) {
        zsock_send(s->beacon, "si", "CONFIGURE", aNEBRA_BEACON_PORT);
        hostname = zstr_recv(s->beacon);  // the interface is read by CONFIGURE: the lock is held until here
    }
    zBeaconInterface_unlock();
    aDEBUG_PRINTF(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", interfaceText.c_str(),
                  s->interfaceAddress);
    in_addr host{};
    // The hostname must parse as an IPv4 address; inet_pton gives it in network order for
    // beaconHost.
    bool ok = hostname && inet_pton(AF_INET, hostname, &host) == 1;
    aDEBUG_PRINTF(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", hostname ? hostname : "",
                  aNEBRA_BEACON_PORT);
    zstr_free(&hostname);
    if (!ok) return false;
    s->beaconHost = host.s_addr;
    // Only beacons starting with the discovery filter reach sHandleBeacon.
    zsock_send(s->beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, aNEBRA_BEACON_FILTER_SIZE);
    zsock_set_rcvtimeo(s->beacon, aNEBRA_BEACON_INTERVAL_MS);
    return true;
}

/* Beacons when the server is for the network and the host has an
 * interface; else the multicast probe on this host. */
bool _configureInterface(aServerRecord* s) {
    uint32_t interfaces[aNEBRA_MAX_INTERFACES];
    size_t count = aDiscovery_GetIPv4Interfaces(interfaces, aNEBRA_MAX_INTERFACES);
    // A network server on a host with no interface falls back to the local probe.
    if (!s->localOnly && count > 0) {
        // An unset or loopback interface is replaced by the first interface found.
        if (s->interfaceAddress == 0 || s->interfaceAddress == htonl(kLoopback))
            s->interfaceAddress = interfaces[0];
        return sStartBeacon(s, sText(s->interfaceAddress));
    }
    s->beaconHost = htonl(kLoopback);
    return sClaimProbePort(s);
}

uint16_t _findPortAndBindSocket(aServerRecord* s) {
    // Local servers bind loopback only; the * lets the system pick the port, which zsock_bind
    // returns.
    std::string address = s->localOnly ? "127.0.0.1" : sText(s->interfaceAddress);
    int port = zsock_bind(s->frontend, "tcp://%s:*", address.c_str());
    aDEBUG_PRINTF(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, address.c_str());
    // A failed bind returns -1, which is reported as port 0.
    return port > 0 ? static_cast<uint16_t>(port) : 0;
}

uint32_t sServerType(uint8_t linkType) {
    switch (linkType) {
        case aLINK_TYPE_USB: return LINKTYPE_NEBRA_USB;
        case aLINK_TYPE_TCPIP: return LINKTYPE_NEBRA_TCPIP;
        case aLINK_TYPE_SERIAL: return LINKTYPE_NEBRA_SERIAL;
        // An unknown link type makes aServer_Create refuse the device.
        default: return LINKTYPE_INVALID;
    }
}

// The interface goes first, since it may change interfaceAddress for the bind and decides whether
// a responder is needed. The socket pairs and the beacon must exist before the threads that use
// them start. The filter goes in last, once the broker can take its wakeups, and the drain then
// drops input received before the server ran. On failure, whatever was made stays in the record
// for aServer_Destroy.
aErr _initServer(aServerRecord* s) {
    aZeroMQ_Init();
    s->frontend = zsock_new(ZMQ_ROUTER);
    if (!s->frontend || !_configureInterface(s)) return aErrResource;
    s->frontendPort = _findPortAndBindSocket(s);
    bool paired = aZeroMQ_CreatePair("server-stream", &s->streamBound, &s->streamConnected) &&
                  aZeroMQ_CreatePair("server-sync", &s->syncBound, &s->syncConnected);
    if (!s->frontendPort || !paired) return aErrResource;
    s->broker = zactor_new(sBrokerTask, s);
    s->syncWorker = zactor_new(sSyncWorkerTask, s);
    // The multicast responder runs only when no beacon was set up.
    if (!s->beacon) s->responder = zactor_new(sMulticastTask, s);
    if (!s->broker || !s->syncWorker || (!s->beacon && !s->responder)) return aErrResource;
    s->filterInstalled = aLink_InstallUserPacketFilter(s->deviceId, sStreamingFilter, s) == aErrNone;
    aLink_DrainPackets(s->deviceId, sAnyPacket, nullptr);
    return s->filterInstalled ? aErrNone : aErrResource;
}

}  // namespace

aServerRef aServer_Create(uint32_t deviceId, uint32_t interfaceAddress, bool localOnly) {
    uint8_t type = 0;
    uint32_t serial = 0;
    aLinkHold device = _aLink_Hold(deviceId);
    // Fails if the device is unknown or its identity cannot be read.
    if (!device || !_aLink_GetIdentity(deviceId, &type, &serial)) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    uint32_t serverType = sServerType(type);
    if (serverType == LINKTYPE_INVALID) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Unhandled linkType: %d\n", type);
        return nullptr;
    }
    auto* s = new (std::nothrow) aServerRecord;
    if (!s) return nullptr;
    s->deviceId = deviceId;
    s->device = std::move(device);
    s->serialNumber = serial;
    s->serverType = serverType;
    s->localOnly = localOnly;
    // Zero means loopback.
    s->interfaceAddress = interfaceAddress ? interfaceAddress : htonl(kLoopback);
    return s;
}

aErr aServer_Start(aServerRef server) {
    aServerRecord* s = sServer(server);
    if (!s) return aErrParam;
    // A broker already present means the server was started before.
    if (s->broker) return aErrBusy;
    aErr err = _initServer(s);
    if (err != aErrNone) aDEBUG_PRINTF(aDEBUG_SERVER, "Could not find open port\n");
    return err;
}

aErr aServer_Destroy(aServerRef* server) {
    aServerRecord* s = server ? sServer(*server) : nullptr;
    if (!s) return aErrParam;
    aDEBUG_PRINTF(aDEBUG_SERVER, "PIPE! - Task\n");
    // The filter comes off first, so the input thread stops using the batches and the stream
    // socket before they are freed.
    if (s->filterInstalled) _aLink_RemoveUserFilter(s->device.get(), sStreamingFilter, s);
    // Set before the worker is destroyed, so its waits in sPut and sAwaitReply end early.
    s->stopping = true;
    // Threads go before the sockets they poll.
    zactor_destroy(&s->syncWorker);
    zactor_destroy(&s->broker);
    zactor_destroy(&s->responder);
    zactor_destroy(&s->beacon);
    zsock_destroy(&s->syncBound);
    zsock_destroy(&s->syncConnected);
    zsock_destroy(&s->streamBound);
    zsock_destroy(&s->streamConnected);
    zsock_destroy(&s->frontend);
    aMulticast_Destroy(&s->probeQueries);
    aMulticast_Destroy(&s->probeAnswers);
    s->check = 0;
    delete s;
    *server = nullptr;
    aDEBUG_PRINTF(aDEBUG_SERVER, "server task exit\n");
    return aErrNone;
}

aErr aServer_GetPort(aServerRef server, uint16_t* port) {
    aServerRecord* s = sServer(server);
    if (!s || !port) return aErrParam;
    *port = s->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(aServerRef server, uint32_t* interfaceAddress) {
    aServerRecord* s = sServer(server);
    if (!s || !interfaceAddress) return aErrParam;
    *interfaceAddress = s->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServerRef server, uint8_t address) {
    aServerRecord* s = sServer(server);
    if (!s) return aErrParam;
    s->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServerRef server, uint8_t model) {
    aServerRecord* s = sServer(server);
    if (!s) return aErrParam;
    s->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServerRef server) {
    aServerRecord* s = sServer(server);
    if (!s || !s->broker) return aErrParam;
    aDEBUG_PRINTF(aDEBUG_SERVER, "aServer_FlushFIFO\n");
    // Goes through the broker actor's pipe; a job already with the sync worker still runs, and
    // only its answer is discarded.
    return zsock_signal(s->broker, kFlushSignal) == 0 ? aErrNone : aErrIO;
}
