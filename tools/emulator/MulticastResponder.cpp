/*
 * Answers discovery queries on a UDP socket. start checks the network namespace, makes the socket
 * and a wake eventfd, and calls join to set the socket options, bind and join the group. It then
 * starts run, which polls both descriptors and hands each readable datagram to answerQuery. stop
 * is shared by the failure path of start and the destructor; it sets the flag, wakes and joins the
 * thread, then closes the descriptors.
 */
#include "tools/emulator/MulticastResponder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/emulator/NetworkNamespace.h"

namespace emulator {

namespace {

/* Longest wait of the answering loop between looks at the stop flag. */
constexpr int kMaxWaitMs = 200;

// Gives true when the kernel accepted the membership; sJoinAll adds these results up, one for each
// interface joined.
bool sJoinOne(int fd, in_addr group, uint32_t interfaceAddress) {
    ip_mreq membership{group, in_addr{interfaceAddress}};
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
}

/* Every IPv4 interface that is up, takes multicast and is not loopback. */
int sJoinAll(int fd, in_addr group) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int joined = 0;
    for (const ifaddrs* e = list; e; e = e->ifa_next) {
        if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET || (e->ifa_flags & IFF_LOOPBACK) ||
            !(e->ifa_flags & IFF_UP) || !(e->ifa_flags & IFF_MULTICAST)) {
            continue;
        }
        joined += sJoinOne(fd, group, reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return joined;
}

/* The IPv4 address of the interface a datagram came in on; the kernel's
 * choice of local address may belong to another interface of this host. */
in_addr sArrivalAddress(const in_pktinfo& arrival) {
    ifaddrs* list = nullptr;
    // This is the kernel's own local address, kept when getifaddrs fails or no IPv4 address
    // matches the arrival interface index.
    in_addr address = arrival.ipi_spec_dst;
    if (getifaddrs(&list) != 0) return address;
    for (const ifaddrs* e = list; e; e = e->ifa_next) {
        if (e->ifa_addr && e->ifa_addr->sa_family == AF_INET &&
            if_nametoindex(e->ifa_name) == static_cast<unsigned>(arrival.ipi_ifindex)) {
            address = reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr;
            break;
        }
    }
    freeifaddrs(list);
    return address;
}

}  // namespace

// Bytes not set here stay zero, including byte 0 and bytes 8 to 11. Port and serial are
// little-endian; for example, port 8000 (0x1F40) gives r[2]=0x40 and r[3]=0x1F.
DiscoveryReply MulticastResponder::reply(const DiscoveryAnswer& answer) {
    DiscoveryReply r{};
    r[1] = answer.moduleAddress;
    r[2] = static_cast<uint8_t>(answer.tcpPort);
    r[3] = static_cast<uint8_t>(answer.tcpPort >> 8);
    for (int i = 0; i < 4; i++) r[4 + i] = static_cast<uint8_t>(answer.serialNumber >> (8 * i));
    r[12] = answer.model;
    return r;
}

bool MulticastResponder::join(uint32_t interfaceAddress, std::string& error) {
    int on = 1, off = 0;
    in_addr group{};
    inet_pton(AF_INET, aDISCOVERY_QUERY_GROUP, &group);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = INADDR_ANY;
    local.sin_port = htons(aDISCOVERY_QUERY_PORT);
    // Several emulated devices share the query port; each hears only the interfaces it joined.
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        error = std::string("cannot listen on port 9888: ") + strerror(errno);
        return false;
    }
    // With address 0 the join succeeds when at least one interface joined. The message then
    // carries errno from the last call that failed.
    bool joined = interfaceAddress ? sJoinOne(fd_, group, interfaceAddress) : sJoinAll(fd_, group) > 0;
    if (!joined) error = std::string("cannot join ") + aDISCOVERY_QUERY_GROUP + ": " + strerror(errno);
    return joined;
}

bool MulticastResponder::start(uint32_t interfaceAddress, bool allowHostNetwork, std::string& error) {
    std::string why;
    // allowHostNetwork skips the check entirely.
    if (!allowHostNetwork && !InPrivateNetworkNamespace(&why)) {
        error = "refusing to answer discovery outside a private network namespace (" + why + ")";
        return false;
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Because of short-circuiting, join runs only when both descriptors exist. An empty error
    // therefore means socket or eventfd failed.
    if (fd_ < 0 || wakeFd_ < 0 || !join(interfaceAddress, error)) {
        if (error.empty()) error = std::string("cannot make a socket: ") + strerror(errno);
        // No thread has been started here, so stop only closes whichever descriptors were made.
        stop();
        return false;
    }
    // The flag is cleared because an earlier stop left it set.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void MulticastResponder::stop() {
    // The flag is set before the wake, so run sees it when poll returns.
    stopping_ = true;
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof(one));
        thread_.join();
    }
    if (fd_ >= 0) close(fd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    // Resetting to -1 makes a second stop, such as the destructor's after an explicit one, close
    // nothing twice.
    fd_ = wakeFd_ = -1;
}

void MulticastResponder::run() {
    while (!stopping_) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // EINTR just loops again; any other poll error ends the thread. The eventfd is never read,
        // because the flag ends the loop.
        if (poll(p, 2, kMaxWaitMs) < 0 && errno != EINTR) break;
        if (!stopping_ && (p[0].revents & POLLIN)) answerQuery();
    }
}

/* Reads one datagram; answers it from the interface it came in on when it is a query. */
void MulticastResponder::answerQuery() {
    // The buffer is one byte longer than a query, so a longer datagram reads as size + 1 bytes and
    // is rejected below.
    uint8_t query[aDISCOVERY_QUERY_SIZE + 1];
    sockaddr_in from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec io{query, sizeof(query)};
    msghdr message{&from, sizeof(from), &io, 1, control, sizeof(control), 0};
    // MSG_DONTWAIT keeps a spurious readiness from blocking the loop.
    ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(aDISCOVERY_QUERY_SIZE) || query[0] != aDISCOVERY_QUERY_BYTE) return;
    in_pktinfo arrival{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            memcpy(&arrival, CMSG_DATA(c), sizeof(arrival));
    }
    DiscoveryReply r = reply(answer_);
    // The reply goes to the asker's address but to the reply port, not the port the query came
    // from.
    from.sin_port = htons(aDISCOVERY_REPLY_PORT);
    in_pktinfo source{};
    // Only the source address is set; ipi_ifindex stays zero, so routing picks the outgoing
    // interface.
    source.ipi_spec_dst = sArrivalAddress(arrival);
    alignas(cmsghdr) char sourceControl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec out{r.data(), r.size()};
    msghdr answer{&from, sizeof(from), &out, 1, sourceControl, sizeof(sourceControl), 0};
    cmsghdr* c = CMSG_FIRSTHDR(&answer);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(source));
    memcpy(CMSG_DATA(c), &source, sizeof(source));
    // Only a send of the whole reply counts as answered.
    if (sendmsg(fd_, &answer, MSG_NOSIGNAL) == static_cast<ssize_t>(r.size())) answered_++;
}

}  // namespace emulator
