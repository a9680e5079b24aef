/*
 * Relays a client's packets to a device server and its replies back through a broker actor thread,
 * which alone uses the DEALER socket connected to the server. sClientWrite splits its bytes into
 * packet frames and sends them on outgoingBound. The broker moves them from outgoingConnected to
 * the server, and moves server frames to incomingConnected. sClientGet then takes them from
 * incomingBound one byte per call. sBuild creates every socket and the eventfd before it starts
 * the broker, because the broker reads them from the shared record. sClientDelete stops the broker
 * before it destroys those sockets.
 */
#include "common/aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "common/aDebug.h"
#include "common/aTime.h"
#include "common/aZeroMQ.h"

namespace {

// Marks a live record: sRecord refuses any pointer whose check differs.
constexpr uint16_t kClientCheck = 0x2EB2;

// The defaults let sClientDelete tear down a record that sBuild left half built; a wakeFd of -1
// means there is no descriptor to close.
struct ClientRecord {
    uint16_t check = kClientCheck;
    zsock_t* server = nullptr;         // the client broker's
    zsock_t* outgoingBound = nullptr;  // the output thread's (write)
    zsock_t* outgoingConnected = nullptr;
    zsock_t* incomingBound = nullptr;  // the input thread's (get)
    zsock_t* incomingConnected = nullptr;
    zactor_t* broker = nullptr;
    int wakeFd = -1;            // interrupts a waiting get
    // The frame being read and the index of its next byte; a null frame means the next get must
    // wait for a new one.
    zframe_t* frame = nullptr;  // being read: the input thread's
    size_t position = 0;
};

ClientRecord* sRecord(void* ref) {
    auto* r = static_cast<ClientRecord*>(ref);
    return r && r->check == kClientCheck ? r : nullptr;
}

/* CZMQ caught a Ctrl+C meant for the program: the program's own handling
 * (or the default, ending it) gets it after all. */
void sPassOnInterrupt() {
    if (!zsys_interrupted) return;
    // Cleared before the signal is sent again so the broker loop passes it on only once, and
    // CZMQ's handler is dropped so it does not catch the resent SIGINT.
    zsys_interrupted = 0;
    zsys_handler_set(nullptr);
    int sent = kill(getpid(), SIGINT);
    aDEBUG_PRINTF(aDEBUG_CLIENT, "Ctrl+C signal for pid: %d Success: %d\n", getpid(), sent == 0);
}

// Moves at most one queued frame without waiting; a failed send is only logged, and the frame is
// dropped because aZeroMQ_SendFrame destroys it either way.
void sForward(zsock_t* from, zsock_t* to, int retries, const char* failure) {
    zframe_t* frame = zframe_recv_nowait(from);
    if (!frame) return;
    if (!aZeroMQ_SendFrame(to, &frame, false, retries)) aDEBUG_PRINTF(aDEBUG_CLIENT, failure, errno);
}

void sBrokerTask(zsock_t* pipe, void* arg) {
    auto* r = static_cast<ClientRecord*>(arg);
    // Tells zactor_new that the task has started, since it waits for this signal.
    zsock_signal(pipe, 0);
    // Slot 0 is the actor pipe, where zactor_destroy sends its stop message; any message there
    // ends the loop.
    aZeroMQ_Reader readers[3] = {
        {pipe, -1, false}, {r->server, -1, false}, {r->outgoingConnected, -1, false}};
    for (;;) {
        // The time-out wakes the loop so sPassOnInterrupt runs at least every
        // aCLIENT_BROKER_WAKE_MS, even with no traffic.
        int n = aZeroMQ_Poll(readers, 3, aCLIENT_BROKER_WAKE_MS);
        sPassOnInterrupt();
        if (n < 0 || readers[0].ready) break;
        // Frames for the input thread get aZMQ_SEND_RETRIES retries, while frames bound for the
        // server get a single attempt.
        if (readers[1].ready)
            sForward(r->server, r->incomingConnected, aZMQ_SEND_RETRIES,
                     "Client send error Frontend->incomming: %d\n");
        if (readers[2].ready)
            sForward(r->outgoingConnected, r->server, 0, "Client send error Frontend->client: %d\n");
    }
    aDEBUG_PRINTF(aDEBUG_CLIENT, "Client task exit\n");
}

/* Waits for the next frame with bytes in it; aErrNotReady when none came.
 * An empty frame has nothing to read: it must not hold up those behind it. */
aErr sNextFrame(ClientRecord* r) {
    // Example: at 5000 ms the deadline is 6000; each poll waits only for what is left, so a run of
    // empty frames still ends by 6000.
    uint64_t deadline = aTime_GetMonotonicMS() + aCLIENT_READ_WAIT_MS;
    for (;;) {
        uint64_t now = aTime_GetMonotonicMS();
        if (now >= deadline) return aErrNotReady;
        aZeroMQ_Reader readers[2] = {{r->incomingBound, -1, false}, {nullptr, r->wakeFd, false}};
        int n = aZeroMQ_Poll(readers, 2, static_cast<long>(deadline - now));
        if (n < 0) return aErrUnknown;
        // The wake descriptor is checked first, so an interrupt wins even when a frame is also
        // waiting; reading the eventfd clears its count.
        if (readers[1].ready) {
            uint64_t count;
            (void)!read(r->wakeFd, &count, sizeof(count));
            return aErrNotReady;
        }
        // A poll that returned nothing, or that EINTR cut short, loops back to the deadline check.
        if (!readers[0].ready) continue;
        r->frame = zframe_recv_nowait(r->incomingBound);
        if (!r->frame) return aErrIO;
        r->position = 0;
        if (zframe_size(r->frame) > 0) return aErrNone;
        zframe_destroy(&r->frame);
    }
}

aErr sClientGet(uint8_t* byte, void* ref) {
    ClientRecord* r = sRecord(ref);
    if (!r || !r->incomingBound || !byte) return aErrParam;
    if (!r->frame) {
        aErr err = sNextFrame(r);
        if (err != aErrNone) return err;
    }
    // Guards against an index past the frame before any byte is read from it.
    if (r->position >= zframe_size(r->frame)) return aErrIndexRange;
    *byte = zframe_data(r->frame)[r->position++];
    // Example: for a 3-byte frame, gets read positions 0, 1 and 2, and the third get frees the
    // frame so the next get fetches another.
    if (r->position == zframe_size(r->frame)) zframe_destroy(&r->frame);
    return aErrNone;
}

// Single bytes are refused: bytes reach the server only through sClientWrite as whole packets.
aErr sClientPut(uint8_t, void*) { return aErrUnimplemented; }

/* One frame per packet: the server takes one packet frame at a time. */
aErr sClientWrite(const uint8_t* bytes, size_t count, void* ref) {
    ClientRecord* r = sRecord(ref);
    if (!r || !r->outgoingBound || (!bytes && count)) return aErrParam;
    size_t at = 0;
    // bytes[at + 1] is a packet's length. Example: count 7 holding a 5-byte packet of length 3,
    // then a 2-byte packet of length 0, sends two frames and ends with at 7. A trailing partial or
    // over-long packet leaves at short of count and gives aErrPacket, after the packets before it
    // have gone out. Send failures are only logged.
    while (at + 2 <= count && bytes[at + 1] <= aPACKET_MAXDATA && at + 2 + bytes[at + 1] <= count) {
        size_t size = 2u + bytes[at + 1];
        if (!aZeroMQ_Send(r->outgoingBound, bytes + at, size, false, aZMQ_SEND_RETRIES))
            aDEBUG_PRINTF(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n", errno);
        at += size;
    }
    return at == count ? aErrNone : aErrPacket;
}

aErr sClientInterrupt(void* ref) {
    ClientRecord* r = sRecord(ref);
    if (!r) return aErrParam;
    uint64_t one = 1;
    return write(r->wakeFd, &one, sizeof(one)) == sizeof(one) ? aErrNone : aErrIO;
}

aErr sClientDelete(void* ref) {
    aDEBUG_PRINTF(aDEBUG_CLIENT, "Client delete: start\n");
    ClientRecord* r = sRecord(ref);
    if (!r) return aErrIO;
    // zactor_destroy stops the broker thread and waits for it, so no socket it polls is destroyed
    // while it still runs.
    zactor_destroy(&r->broker);  // before the sockets it uses
    zsock_destroy(&r->server);
    zsock_destroy(&r->incomingBound);
    zsock_destroy(&r->incomingConnected);
    zsock_destroy(&r->outgoingBound);
    zsock_destroy(&r->outgoingConnected);
    // Frees a frame that was only partly read.
    zframe_destroy(&r->frame);
    if (r->wakeFd >= 0) close(r->wakeFd);
    r->check = 0;
    delete r;
    aDEBUG_PRINTF(aDEBUG_CLIENT, "Client delete: end\n");
    return aErrNone;
}

aErr sConnectServer(ClientRecord* r, uint32_t address, uint16_t port) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{address};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    aDEBUG_PRINTF(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", text);
    r->server = zsock_new(ZMQ_DEALER);
    if (!r->server) return aErrMemory;
    // The connect succeeds even with no server listening, since ZeroMQ connects in the background;
    // a non-zero rc means the endpoint itself was refused.
    int rc = zsock_connect(r->server, "tcp://%s:%d", text, port);
    if (rc != 0) {
        aDEBUG_PRINTF(aDEBUG_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    aDEBUG_PRINTF(aDEBUG_CLIENT, "Client connected to port: %d - rc: %d\n", port, rc);
    return aErrNone;
}

// Any failure returns at once, and the caller deletes whatever was already made.
aErr sBuild(ClientRecord* r, uint32_t address, uint16_t port) {
    if (!aZeroMQ_CreatePair("client-out", &r->outgoingBound, &r->outgoingConnected)) {
        aDEBUG_PRINTF(aDEBUG_CLIENT, "client: outgoing connecting fail\n");
        return aErrConnection;
    }
    if (!aZeroMQ_CreatePair("client-in", &r->incomingBound, &r->incomingConnected)) {
        aDEBUG_PRINTF(aDEBUG_CLIENT, "client: incoming connecting fail\n");
        return aErrConnection;
    }
    aErr err = sConnectServer(r, address, port);
    if (err != aErrNone) return err;
    r->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->wakeFd < 0) return aErrMemory;
    // Started last, because the broker uses the server and both connected sockets from the moment
    // it runs.
    r->broker = zactor_new(sBrokerTask, r);
    return r->broker ? aErrNone : aErrResource;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    auto* r = new (std::nothrow) ClientRecord;
    if (!r) return aErrMemory;
    aErr err = sBuild(r, address, port);
    if (err == aErrNone) {
        *stream = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, r);
        if (!*stream) err = aErrResource;
    }
    // Covers failures in sBuild and in aStream_Create; in both cases sClientDelete frees the
    // partly built record.
    if (err != aErrNone) {
        sClientDelete(r);
        return err;
    }
    // Registered only on success, so an interrupt always finds a complete record with its eventfd.
    aStream_SetInterrupt(*stream, sClientInterrupt);
    return aErrNone;
}
