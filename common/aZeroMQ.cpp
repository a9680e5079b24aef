/*
 * Helpers shared by the server and its client stream. A one-time CZMQ setup hands signal handling
 * back to the program, and in-process socket pairs get unique endpoint names. Packets convert to
 * and from single frames. Sends never block and retry a bounded number of times, and one poll
 * waits on both sockets and plain descriptors.
 */
#include "common/aZeroMQ.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/aTime.h"

namespace {

// A function-local static, set up on first use; being atomic, concurrent pair creations each get a
// distinct number.
std::atomic<uint64_t>& sPairCount() {
    static std::atomic<uint64_t> count{0};
    return count;
}

}  // namespace

void aZeroMQ_Init() {
    static std::once_flag once;
    // call_once runs this setup only once, and concurrent first callers wait until it has
    // finished.
    std::call_once(once, [] {
        zsys_init();
        // Puts back the handlers CZMQ found, and keeps it from taking them again.
        zsys_handler_set(nullptr);
    });
}

bool aZeroMQ_CreatePair(const char* role, zsock_t** bound, zsock_t** connected) {
    aZeroMQ_Init();
    *bound = *connected = nullptr;
    // The role plus a process-wide counter keeps two pairs of the same role from asking for the
    // same inproc name, which a second bind would be refused.
    char endpoint[96];
    // In-process: the pair never leaves this process, nobody else can reach it.
    snprintf(endpoint, sizeof(endpoint), "inproc://quillcore-%s-%llu", role,
             static_cast<unsigned long long>(++sPairCount()));
    zsock_t* b = zsock_new(ZMQ_DEALER);
    zsock_t* c = zsock_new(ZMQ_DEALER);
    if (b && c && zsock_bind(b, "%s", endpoint) == 0 && zsock_connect(c, "%s", endpoint) == 0) {
        *bound = b;
        *connected = c;
        return true;
    }
    // On any failure both sockets are destroyed, and the outputs stay null as set above.
    zsock_destroy(&b);
    zsock_destroy(&c);
    return false;
}

bool aZeroMQ_FrameToPacket(const uint8_t* bytes, size_t size, aPacket* packet) {
    // Example: a frame with length byte 3 must be exactly 5 bytes long; an address byte of 0 is
    // refused. The packet is then rebuilt byte by byte and must come out complete.
    if (!bytes || size < 2 || size > aPACKET_MAXBYTES || bytes[1] > aPACKET_MAXDATA) return false;
    if (size != static_cast<size_t>(bytes[1]) + 2 || bytes[0] == 0) return false;
    aPacket_Reset(packet);
    for (size_t i = 0; i < size; i++) {
        if (aPacket_AddByte(packet, bytes[i]) != aErrNone) return false;
    }
    return aPacket_IsComplete(packet);
}

zframe_t* aZeroMQ_PacketToFrame(const aPacket* packet) {
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t count = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof(bytes), &count) != aErrNone) return nullptr;
    return zframe_new(bytes, count);
}

bool aZeroMQ_Send(zsock_t* socket, const void* bytes, size_t size, bool more, int retries) {
    int flags = ZMQ_DONTWAIT | (more ? ZMQ_SNDMORE : 0);
    void* handle = zsock_resolve(socket);
    // attempt starts at 0, so retries 100 allows up to 101 sends with 1 ms sleeps between them,
    // and retries 0 allows one. Errors other than EAGAIN or EINTR fail at once.
    for (int attempt = 0;; attempt++) {
        if (zmq_send(handle, bytes, size, flags) >= 0) return true;
        if (errno != EAGAIN && errno != EINTR) return false;
        if (attempt >= retries) return false;
        aTime_MSSleep(aZMQ_RETRY_MS);
    }
}

bool aZeroMQ_SendFrame(zsock_t* socket, zframe_t** frame, bool more, int retries) {
    if (!frame || !*frame) return false;
    bool sent = aZeroMQ_Send(socket, zframe_data(*frame), zframe_size(*frame), more, retries);
    // The frame is destroyed whether or not the send worked, which leaves the caller's pointer
    // null.
    zframe_destroy(frame);
    return sent;
}

int aZeroMQ_Poll(aZeroMQ_Reader* readers, size_t count, long ms) {
    std::vector<zmq_pollitem_t> items(count);
    for (size_t i = 0; i < count; i++) {
        // A null socket makes zmq_poll watch the fd instead.
        items[i] = {readers[i].socket ? zsock_resolve(readers[i].socket) : nullptr, readers[i].fd, ZMQ_POLLIN,
                    0};
        readers[i].ready = false;
    }
    int n = zmq_poll(items.data(), static_cast<int>(count), ms);
    // EINTR is reported as 0, a time-out to callers, and the ready flags stay false from the reset
    // above.
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (size_t i = 0; i < count; i++) readers[i].ready = (items[i].revents & ZMQ_POLLIN) != 0;
    return n;
}
