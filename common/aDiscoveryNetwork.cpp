/*
 * The TCP/IP query: one multicast datagram per interface, answered by every
 * device with its own network interface by a unicast reply to port 9889.
 * Also the host's IPv4 interfaces, for every kind of network discovery.
 */
#include <arpa/inet.h>
#include <czmq.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/aDebug.h"
#include "common/aDiscovery.h"
#include "common/aDiscoveryPrivate.h"

namespace {

using Clock = std::chrono::steady_clock;

// Host byte order; it is compared against htonl() or ntohl() results.
constexpr uint32_t kLoopback = 0x7F000001;  // host byte order
// Byte offsets in a reply: module address, TCP port, serial number, model.
constexpr size_t kReplyModule = 1, kReplyPort = 2, kReplySerial = 4, kReplyModel = 12;

bool sIsLocal(uint32_t address) { return address == 0 || address == htonl(kLoopback); }

// Little-endian: the bytes 78 56 34 12 give 0x12345678.
uint32_t sGet32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The address must already be in network order; only the port is converted here.
sockaddr_in sSocketAddress(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return a;
}

// The listener is bound before any query goes out, so early replies are not lost. SO_REUSEADDR
// lets the bind succeed while another socket with the same option holds port 9889. Returns -1
// after closing the socket on any failure.
int sReplyListener(uint32_t interfaceAddress) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    int on = 1;
    sockaddr_in local =
        sSocketAddress(sIsLocal(interfaceAddress) ? INADDR_ANY : interfaceAddress, aDISCOVERY_REPLY_PORT);
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0) {
        return fd;
    }
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery TCP/IP: no listener on port %u: %d\n", aDISCOVERY_REPLY_PORT,
                  errno);
    if (fd >= 0) close(fd);
    return -1;
}

/* One query on one interface (0: the system's default for multicast). */
bool sSendQuery(uint32_t interfaceAddress) {
    // All 16 bytes are zero except the first.
    uint8_t query[aDISCOVERY_QUERY_SIZE] = {aDISCOVERY_QUERY_BYTE};
    in_addr groupAddress{};
    inet_pton(AF_INET, aDISCOVERY_QUERY_GROUP, &groupAddress);
    sockaddr_in group = sSocketAddress(groupAddress.s_addr, aDISCOVERY_QUERY_PORT);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    int on = 1;
    // IP_MULTICAST_IF chooses the outgoing interface; 0 leaves the choice to the system.
    in_addr outgoing{interfaceAddress};
    // The checks short-circuit: any failed step gives false, and the socket is closed below either
    // way.
    bool sent = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) == 0 &&
                sendto(fd, query, sizeof(query), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group),
                       sizeof(group)) == static_cast<ssize_t>(sizeof(query));
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &outgoing, text, sizeof(text));
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery TCP/IP: query on %s %s\n", text, sent ? "sent" : "failed");
    if (fd >= 0) close(fd);
    return sent;
}

// Only IPv4 interfaces that are up, not loopback, and have a non-zero address outside 127/8 are
// queried.
bool sQueryInterface(const ifaddrs* entry) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) return false;
    if ((entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP)) return false;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    return address != 0 && (ntohl(address) >> 24) != (kLoopback >> 24);
}

/* The number of queries that went out. */
int sSendQueries(uint32_t interfaceAddress) {
    // A given interface gets exactly one query. If the interface list cannot be read, one query
    // goes out through the default interface.
    if (!sIsLocal(interfaceAddress)) return sSendQuery(interfaceAddress) ? 1 : 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return sSendQuery(INADDR_ANY) ? 1 : 0;
    int sent = 0;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!sQueryInterface(entry)) continue;
        // The bool adds 0 or 1, so the result counts the queries that were actually sent.
        sent += sSendQuery(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return sent;
}

/* Waits for one reply until the reply time-out or the deadline; its length or -1. */
ssize_t sReceiveReply(int fd, Clock::time_point deadline, uint8_t* reply, uint32_t* sender) {
    // Each wait is at most the 2 s reply time and never runs past the deadline. The search
    // therefore ends 2 s after the last reply, or at the 10 s limit.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        // With 7500 ms left the poll waits 2000 ms; with 300 ms left it waits 300 ms.
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, aDISCOVERY_REPLY_WAIT_MS)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        // poll reported data, so MSG_DONTWAIT cannot block; a longer datagram is cut to 16 bytes.
        // EAGAIN and EINTR retry, and any other failure ends the search.
        ssize_t length = recvfrom(fd, reply, aDISCOVERY_REPLY_SIZE, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &size);
        if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (length < 0 || from.sin_family != AF_INET) return -1;
        *sender = from.sin_addr.s_addr;
        return length;
    }
}

}  // namespace

bool aDiscovery_ParseTCPIPReply(const uint8_t* reply, size_t length, uint32_t senderAddress,
                                linkSpec* specifier) {
    // Eight bytes reach the end of the serial number at bytes 4..7; shorter replies are refused
    // before the specifier is touched.
    if (!reply || !specifier || length < aDISCOVERY_REPLY_MIN) return false;
    memset(specifier, 0, sizeof(*specifier));
    specifier->type = LINKTYPE_TCPIP;
    specifier->moduleAddress = reply[kReplyModule];
    // The module address also serves as the router address, and the serial number as the router
    // serial number.
    specifier->routerAddress = reply[kReplyModule];
    specifier->ipPort =
        static_cast<uint32_t>(reply[kReplyPort]) | static_cast<uint32_t>(reply[kReplyPort + 1]) << 8;
    specifier->serialNumber = sGet32(reply + kReplySerial);
    specifier->routerSerialNumber = specifier->serialNumber;
    // A 12-byte reply has no byte 12 and gives 0xFF; a 13-byte reply gives reply[12].
    specifier->model = length > kReplyModel ? reply[kReplyModel] : 0xFF;
    // The IP address comes from the sender of the datagram, not from its contents.
    specifier->ipAddress = senderAddress;
    return true;
}

// When no query goes out, this returns 0 at once without waiting for replies. Unparsable replies
// are skipped and the search goes on.
uint8_t _aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc found, void* context,
                                   uint32_t interfaceAddress) {
    int listener = sReplyListener(interfaceAddress);
    if (listener < 0) return 0;
    uint8_t count = 0;
    if (sSendQueries(interfaceAddress) > 0) {
        // Replies keep the search open, but not past this: a flood cannot hold it for ever.
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(aDISCOVERY_QUERY_LIMIT_MS);
        uint8_t reply[aDISCOVERY_REPLY_SIZE];
        uint32_t sender = 0;
        ssize_t length;
        bool go = true;
        while (go && (length = sReceiveReply(listener, deadline, reply, &sender)) >= 0) {
            linkSpec specifier;
            if (!aDiscovery_ParseTCPIPReply(reply, static_cast<size_t>(length), sender, &specifier)) continue;
            bool accepted = false;
            go = found(&specifier, &accepted, context);
            if (accepted) count++;
        }
    }
    close(listener);
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery TCP/IP: %d accepted\n", count);
    return count;
}

// Uses CZMQ's interface list and stops at capacity. Entries whose address text is not IPv4 are
// skipped.
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity) {
    if (!addresses || capacity == 0) return 0;
    ziflist_t* list = ziflist_new();
    if (!list) return 0;
    size_t count = 0;
    for (const char* name = ziflist_first(list); name && count < capacity; name = ziflist_next(list)) {
        in_addr address{};
        const char* text = ziflist_address(list);
        if (text && inet_pton(AF_INET, text, &address) == 1) addresses[count++] = address.s_addr;
    }
    ziflist_destroy(&list);
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, size_t length) {
    if (!text) return 0;
    // The whole buffer is zeroed before the size check, so a buffer that is too short comes back
    // as an empty string with result 0.
    memset(text, 0, length);
    if (length < INET_ADDRSTRLEN) return 0;
    in_addr a{address};
    return inet_ntop(AF_INET, &a, text, static_cast<socklen_t>(length)) ? strlen(text) : 0;
}
