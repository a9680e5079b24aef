/*
 * SerialTransport.h - serves a DeviceModel on a pseudo-terminal as a device
 * on a serial line does: every packet in a COBS frame with a CRC-8 and a
 * zero delimiter, both ways. The host opens path() like any serial port.
 * One thread of its own, joined by stop() or the destructor.
 *
 * Faults for tests: frames to the host can be sent with a CRC that does not
 * match, and raw bytes can be put on the line as they are.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/emulator/DeviceModel.h"

namespace emulator {

struct SerialCounters {
    uint64_t framesReceived = 0;  // good frames from the host
    uint64_t badFrames = 0;       // frames from the host that failed their checks
    uint64_t framesSent = 0;
    uint64_t framesCorrupted = 0;
};

class SerialTransport {
public:
    explicit SerialTransport(DeviceModel& model);
    ~SerialTransport();
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    /* Opens a pseudo-terminal and starts serving; false with a message. */
    bool start(std::string& error);
    void stop();
    /* The terminal the host opens, such as /dev/pts/3. */
    const std::string& path() const { return path_; }

    /* The next count frames to the host carry a wrong CRC. */
    void corruptFrames(uint32_t count);
    /* Bytes onto the line to the host, unframed. */
    void sendRaw(const std::vector<uint8_t>& bytes);
    SerialCounters counters() const;

private:
    void run();
    void wake();
    void receive(const uint8_t* bytes, size_t count);
    void endFrame();
    void sendPacketBytes(const uint8_t* bytes, size_t count);
    void sendFrame(const aPacket& packet);
    void writeLine(const uint8_t* bytes, size_t count);

    DeviceModel& model_;
    std::thread thread_;
    int master_ = -1;
    int slave_ = -1;  // kept open, so the line stays up while no host has it
    int wakeFd_ = -1;
    std::string path_;
    std::atomic<bool> stopping_{false};

    // Frames from the host: transport thread only.
    std::vector<uint8_t> frame_;
    bool overlong_ = false;

    // Packets to the host, from whichever thread makes the model send.
    mutable std::mutex sendLock_;
    aPacket* sendAssembly_;
    uint32_t corrupt_ = 0;
    SerialCounters counters_;
};

}  // namespace emulator
