/*
 * MulticastResponder.h - a device's side of the TCP/IP discovery query: it
 * joins 232.2.2.2 port 9888 on one interface (or on every IPv4 interface
 * but loopback) and answers each 16-byte query whose first byte is 0x01
 * with the 16-byte reply: module address, TCP port and serial number (both
 * little-endian), model. The reply goes to the asker's address, port 9889,
 * from the address of the interface the query came in on, which is the
 * address discovery then connects to.
 *
 * It starts only inside a private network namespace unless the caller
 * allows the machine's network. One thread of its own, joined by stop() or
 * the destructor.
 */
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "common/aDiscovery.h"

namespace emulator {

struct DiscoveryAnswer {
    uint8_t moduleAddress = 0;
    uint16_t tcpPort = 0;
    uint32_t serialNumber = 0;
    uint8_t model = 0;
};

using DiscoveryReply = std::array<uint8_t, aDISCOVERY_REPLY_SIZE>;

class MulticastResponder {
public:
    explicit MulticastResponder(const DiscoveryAnswer& answer) : answer_(answer) {}
    ~MulticastResponder() { stop(); }
    MulticastResponder(const MulticastResponder&) = delete;
    MulticastResponder& operator=(const MulticastResponder&) = delete;

    /* interfaceAddress: IPv4 in network byte order, 0 for every interface.
     * False with a message when it cannot listen or may not. */
    bool start(uint32_t interfaceAddress, bool allowHostNetwork, std::string& error);
    void stop();
    /* Queries answered so far. */
    uint64_t answered() const { return answered_; }

    static DiscoveryReply reply(const DiscoveryAnswer& answer);

private:
    bool join(uint32_t interfaceAddress, std::string& error);
    void run();
    void answerQuery();

    DiscoveryAnswer answer_;
    std::thread thread_;
    int fd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> answered_{0};
};

}  // namespace emulator
