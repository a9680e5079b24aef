/*
 * TcpTransport.h - serves a DeviceModel over TCP, on 127.0.0.1 unless told
 * otherwise, one connection at a time as a device does; after a disconnect
 * it accepts the next one. One thread of its own, joined by stop() or the
 * destructor.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "tools/emulator/DeviceModel.h"

namespace emulator {

class TcpTransport {
public:
    explicit TcpTransport(DeviceModel& model) : model_(model) {}
    ~TcpTransport() { stop(); }
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    /* Listens on the port (0: a free one) of the IPv4 address (network byte
     * order) and starts serving; false with a message. */
    bool start(uint16_t port, std::string& error, uint32_t address = loopbackAddress());
    void stop();
    uint16_t port() const { return port_; }
    /* IPv4 address of 127.0.0.1 in network byte order. */
    static uint32_t loopbackAddress();

    /* Closes the current connection from the device's side. */
    void dropConnection();
    /* Takes the device off the network: the connection drops and new ones
     * are refused, until it is back on the same address and port. */
    void setOffline(bool offline);

private:
    void run();
    /* Listens on address_ and port_ (port_ 0: a free one, then noted). */
    bool listenOn(std::string& error);
    void serve(int connection);
    void wake();
    bool woken(short revents);

    DeviceModel& model_;
    std::thread thread_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    uint32_t address_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> drop_{false};
    std::atomic<bool> offline_{false};
};

}  // namespace emulator
