/*
 * Serves a DeviceModel over TCP on a thread of its own, one connection at a time. start opens an
 * eventfd and the listening socket, then run loops: it closes or reopens the listener to follow
 * the offline flag, polls the listener and the eventfd, accepts a connection and hands it to
 * serve. serve feeds received bytes to the model and lets the model's tick decide how long to
 * wait. dropConnection, setOffline and stop set atomic flags from other threads and write the
 * eventfd, so a blocked poll returns and the flags are read again. stop joins the thread before it
 * closes the descriptors that thread polls.
 */
#include "tools/emulator/TcpTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/aTime.h"

namespace emulator {

namespace {

/* Longest wait of the serving loop, so that changed heartbeat settings apply soon. */
constexpr int kMaxWaitMs = 200;

// send may take fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE. An error or a zero-byte send gives false, which the sink in
// serve ignores.
bool sSendAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

uint32_t TcpTransport::loopbackAddress() { return htonl(INADDR_LOOPBACK); }

// The address and port are stored first because listenOn, and every later re-listen in run, reads
// them. On failure stop closes whatever was opened, and no thread is joinable yet. stopping_ is
// cleared before the thread starts, so an earlier stop does not end the new loop at once.
bool TcpTransport::start(uint16_t port, std::string& error, uint32_t listenAddress) {
    address_ = listenAddress;
    port_ = port;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0 || !listenOn(error)) {
        if (wakeFd_ < 0) error = std::string("cannot make an eventfd: ") + strerror(errno);
        stop();
        return false;
    }
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

bool TcpTransport::listenOn(std::string& error) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = address_;
    address.sin_port = htons(port_);
    socklen_t size = sizeof(address);
    // Any failing call in the chain leaves its errno, which is saved before inet_ntop and the
    // string building can change it.
    if (listenFd_ < 0 || setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listenFd_, 4) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        int failure = errno;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
        error =
            std::string("cannot listen on ") + text + ":" + std::to_string(port_) + ": " + strerror(failure);
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    // With port 0 the kernel picks a free port, and getsockname reads it back. Storing it makes a
    // re-listen after going back online bind that same port, not a new free one.
    if (port_ == 0) port_ = ntohs(address.sin_port);  // a port taken again stays the same
    return true;
}

// Can run again, for example from the destructor after a failed start: descriptors already closed
// are -1 and are skipped.
void TcpTransport::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

// Adds one to the eventfd counter, making it readable for any poll on it. The descriptor is
// non-blocking and the result is ignored.
void TcpTransport::wake() {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
}

// Reading resets the counter, so several wakes since the last poll are consumed by one read and
// the eventfd stops reporting readable.
bool TcpTransport::woken(short revents) {
    if (!(revents & POLLIN)) return false;
    uint64_t count;
    (void)!read(wakeFd_, &count, sizeof(count));
    return true;
}

void TcpTransport::dropConnection() {
    drop_ = true;
    wake();
}

void TcpTransport::setOffline(bool offline) {
    offline_ = offline;
    if (offline) drop_ = true;
    wake();
}

void TcpTransport::run() {
    while (!stopping_) {
        // Off the network the port is closed, so connections are refused.
        std::string ignored;
        if (offline_ && listenFd_ >= 0) {
            close(listenFd_);
            listenFd_ = -1;
        } else if (!offline_ && listenFd_ < 0) {
            listenOn(ignored);
        }
        // While listenFd_ is -1, poll ignores that negative entry and only the eventfd or the
        // timeout can end the wait.
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // A port that could not be taken again is tried once more shortly.
        if (poll(p, 2, listenFd_ < 0 && !offline_ ? kMaxWaitMs : -1) < 0 && errno != EINTR) break;
        woken(p[1].revents);
        // Taken offline during the wait: a connection that came meanwhile is refused with the port.
        if (stopping_ || offline_ || listenFd_ < 0 || !(p[0].revents & POLLIN)) continue;
        int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        int on = 1;
        // TCP_NODELAY sends each small reply at once instead of holding it to batch with later
        // ones.
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // serve blocks until this connection ends, so a second client waits in the listen backlog
        // of 4 until then.
        serve(connection);
        close(connection);
    }
}

void TcpTransport::serve(int connection) {
    // A drop requested while no connection was open is cleared here and does not end the new
    // connection.
    drop_ = false;
    model_.setSink([connection](const uint8_t* bytes, size_t count) { sSendAll(connection, bytes, count); });
    model_.connectionOpened(aTime_GetMonotonicMS());
    uint8_t buffer[4096];
    while (!stopping_ && !drop_ && !offline_) {
        int due = model_.tick(aTime_GetMonotonicMS());
        // tick returns the milliseconds until the model next has work, or a negative value for
        // none. A negative value waits 200, 50 waits 50, and 1000 is cut to 200 so the flags and
        // settings are checked again soon.
        int wait = due < 0 ? kMaxWaitMs : std::min(due, kMaxWaitMs);
        pollfd p[2] = {{connection, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(p, 2, wait) < 0 && errno != EINTR) break;
        // A wake loops back so the flags are read again, and no events means the wait timed out
        // and the model ticks again. Hangups and errors fall through to recv, which then fails or
        // returns 0.
        if (woken(p[1].revents) || !p[0].revents) continue;
        ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 is an orderly close by the peer.
        if (n <= 0) break;
        model_.receive(buffer, static_cast<size_t>(n));
    }
    // Reached on every way out of the loop, so the model always learns that the connection ended.
    model_.connectionClosed();
}

}  // namespace emulator
