/*
 * Starts the built update-mirror program as a tied background child listening on a port the system
 * picks, reads that port from the child's first output line, and builds loopback URLs from it.
 */
#include "tests/support/MirrorProcess.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace qctest {

namespace {

std::vector<std::string> sMirrorCommand(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {BuildProgram("update-mirror"), "--port", "0"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

}  // namespace

MirrorProcess::MirrorProcess(const std::vector<std::string>& arguments) : process_(sMirrorCommand(arguments)) {
    // atoi gives 0 for an empty or non-numeric line, such as one cut short by line()'s 10 s limit,
    // so anything not above 0 becomes -1.
    port_ = atoi(process_.line().c_str());
    if (port_ <= 0) port_ = -1;
}

MirrorProcess::~MirrorProcess() = default;

std::string MirrorProcess::url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

int MirrorProcess::Stop() { return process_.stop(); }

int UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Binding to port 0 makes the kernel pick a free port, which getsockname reads back; the
    // socket is closed, so the port is only known free at that moment.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace qctest
