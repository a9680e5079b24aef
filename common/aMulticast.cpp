/*
 * Builds IPv4 UDP multicast endpoints, one socket each, and checks the record's tag on every call.
 * Creation resolves the group, a receiver's wildcard local address and the interface, all as
 * numeric text. It then opens the socket and sets its options in a fixed order, binding a receiver
 * before the group is joined. Any failed step destroys the half-made record, so a create yields
 * either a configured endpoint or null. Send and Receive each refuse an endpoint of the other
 * direction.
 */
#include "common/aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "common/aDebug.h"

namespace {

constexpr uint16_t kMulticastCheck = 0xCA57;

}  // namespace

struct aMulticastRecord {
    uint16_t check;
    bool sender;
    bool shared;  // a receiver that shares its port
    int fd;
    sockaddr_in group;  // destination of a sender, membership of both
    sockaddr_in local;  // a receiver's wildcard address and port
    in_addr ifAddress;
};

namespace {

// Null unless the handle carries the tag that sCreate sets and Destroy clears.
aMulticastRecord* sRecord(aMulticastRef endpoint) {
    return endpoint && endpoint->check == kMulticastCheck ? endpoint : nullptr;
}

/* Numeric IPv4 only: these endpoints never look names up. */
bool sResolve(const char* host, uint16_t port, bool passive, sockaddr_in* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    char service[8];
    snprintf(service, sizeof(service), "%u", port);
    addrinfo* found = nullptr;
    // AI_NUMERICHOST makes a host name fail here instead of being looked up; a null host with
    // AI_PASSIVE gives the wildcard address for a receiver's bind.
    if (getaddrinfo(host, service, &hints, &found) != 0 || !found) return false;
    // Only a result exactly the size of sockaddr_in is copied; any other length counts as failure.
    bool ok = found->ai_addrlen == sizeof(*out);
    if (ok) memcpy(out, found->ai_addr, sizeof(*out));
    freeaddrinfo(found);
    return ok;
}

bool sResolveAll(aMulticastRecord* r, uint32_t interfaceAddress, const char* groupAddress, uint16_t port) {
    char interfaceText[INET_ADDRSTRLEN];
    in_addr address{interfaceAddress};
    // The interface address is turned back into dotted text so it goes through the same numeric
    // resolve as the group, with port 0 since only sin_addr is kept.
    if (!groupAddress || !inet_ntop(AF_INET, &address, interfaceText, sizeof(interfaceText))) return false;
    sockaddr_in ifAddress{};
    // A sender skips the local address because it never binds.
    bool ok = sResolve(groupAddress, port, false, &r->group) &&
              (r->sender || sResolve(nullptr, port, true, &r->local)) &&
              sResolve(interfaceText, 0, false, &ifAddress);
    r->ifAddress = ifAddress.sin_addr;
    if (!ok) aDEBUG_PRINTF(aDEBUG_MULTICAST, "aMulticast: cannot resolve %s:%u\n", groupAddress, port);
    return ok;
}

template <typename T>
int sSetOption(int fd, int level, int name, const T& value) {
    return setsockopt(fd, level, name, &value, sizeof(value));
}

/* The options in the order they are set; the first failure is printed. */
bool sConfigure(aMulticastRecord* r) {
    // reuse is 1 only for a shared receiver, so a plain receiver's bind fails on a port that
    // another receiver already holds.
    int rc, reuse = r->shared ? 1 : 0, on = 1, ttl = aMULTICAST_TTL;
    if ((rc = sSetOption(r->fd, SOL_SOCKET, SO_REUSEADDR, reuse)) != 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "Failed to _setReuse rc: %d - %d\n", rc, errno);
        return false;
    }
    // Only a receiver binds, to the wildcard address and the group's port; a sender's socket stays
    // unbound.
    if (!r->sender && bind(r->fd, reinterpret_cast<const sockaddr*>(&r->local), sizeof(r->local)) != 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "bind() failed with error code %d \n", errno);
        return false;
    }
    // Both directions join the group on ifAddress, and the same address is then set as the
    // outgoing interface.
    ip_mreq membership{r->group.sin_addr, r->ifAddress};
    if ((rc = sSetOption(r->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership)) != 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "_joinMulticastGroup %d - %d\n", rc, errno);
        return false;
    }
    if ((rc = sSetOption(r->fd, IPPROTO_IP, IP_MULTICAST_IF, r->ifAddress)) != 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "_setSendInterface %d - %d\n", rc, errno);
        return false;
    }
    if ((rc = sSetOption(r->fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl)) != 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "_setMulticastTtl %d - %d\n", rc, errno);
        return false;
    }
    // With 1000 ms: 1000 / 1000 gives 1 second and (1000 % 1000) * 1000 gives 0 microseconds, the
    // bound on each recv.
    timeval wait{aMULTICAST_RECEIVE_TIMEOUT_MS / 1000, (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000};
    if ((rc = sSetOption(r->fd, SOL_SOCKET, SO_RCVTIMEO, wait)) != 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "_setReceiveTimeout %d - %d\n", rc, errno);
        return false;
    }
    if ((rc = sSetOption(r->fd, IPPROTO_IP, IP_MULTICAST_LOOP, on)) != 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "_setMulticastLoopBack %d - %d\n", rc, errno);
        return false;
    }
    return true;
}

}  // namespace

namespace {

aMulticastRef sCreate(uint32_t interfaceAddress, const char* groupAddress, uint16_t port, bool sender,
                      bool shared) {
    // 0 selects loopback; htonl keeps it in network byte order like any other interfaceAddress.
    if (interfaceAddress == 0) interfaceAddress = htonl(INADDR_LOOPBACK);
    auto* r = new (std::nothrow) aMulticastRecord{};
    if (!r) return nullptr;
    r->check = kMulticastCheck;
    r->sender = sender;
    r->shared = shared;
    r->fd = -1;
    bool ok = sResolveAll(r, interfaceAddress, groupAddress, port);
    if (ok) {
        r->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (r->fd < 0) aDEBUG_PRINTF(aDEBUG_MULTICAST, "socket() failed with with error code %d\n", errno);
        ok = r->fd >= 0 && sConfigure(r);
    }
    // Destroy closes any socket already opened and nulls r, so a failed create returns null.
    if (!ok) aMulticast_Destroy(&r);
    return r;
}

}  // namespace

aMulticastRef aMulticast_Create(uint32_t interfaceAddress, const char* groupAddress, uint16_t port,
                                bool sender) {
    return sCreate(interfaceAddress, groupAddress, port, sender, false);
}

aMulticastRef aMulticast_CreateSharedReceiver(uint32_t interfaceAddress, const char* groupAddress,
                                              uint16_t port) {
    return sCreate(interfaceAddress, groupAddress, port, false, true);
}

int aMulticast_Send(aMulticastRef endpoint, const void* bytes, size_t length) {
    aMulticastRecord* r = sRecord(endpoint);
    if (!r) return aMULTICAST_NULL;
    if (!r->sender) return aMULTICAST_WRONG_DIRECTION;
    // A null buffer is accepted only with a length of 0.
    if (!bytes && length > 0) return aMULTICAST_ERROR;
    ssize_t n = sendto(r->fd, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&r->group),
                       sizeof(r->group));
    return n < 0 ? aMULTICAST_ERROR : static_cast<int>(n);
}

int aMulticast_Receive(aMulticastRef endpoint, void* buffer, size_t size) {
    aMulticastRecord* r = sRecord(endpoint);
    if (!r) return aMULTICAST_NULL;
    if (r->sender) return aMULTICAST_WRONG_DIRECTION;
    if (!buffer && size > 0) return aMULTICAST_ERROR;
    // The socket's receive time-out bounds the wait.
    ssize_t n = recv(r->fd, buffer, size > INT_MAX ? INT_MAX : size, 0);
    // The size passed to recv was clamped to INT_MAX, so the byte count fits the int result.
    return n < 0 ? aMULTICAST_ERROR : static_cast<int>(n);
}

int aMulticast_Descriptor(aMulticastRef endpoint) {
    aMulticastRecord* r = sRecord(endpoint);
    return r ? r->fd : -1;
}

int aMulticast_Destroy(aMulticastRef* endpoint) {
    aMulticastRecord* r = endpoint ? sRecord(*endpoint) : nullptr;
    if (!r) return aMULTICAST_NULL;
    // fd stays -1 when socket() was never reached or failed, so Destroy of a half-made record from
    // sCreate closes nothing.
    if (r->fd >= 0) close(r->fd);
    r->check = 0;
    delete r;
    *endpoint = nullptr;
    return 0;
}
