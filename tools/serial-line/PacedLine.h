/*
 * PacedLine.h - an emulated serial line: a pty whose slave the host opens
 * as its serial port, served by one thread of its own that hands the host's
 * bytes to the emulated chip and sends the chip's bytes back, each
 * direction at the pace of the line (10 bits per character at the baud rate
 * the host set on its port, or at a fixed rate).
 *
 * Input is taken from the pty only as fast as the line would carry it, and
 * the line holds a bounded number of bytes: a host that writes faster than
 * the line waits in its own buffers. The bound is larger than a UART's FIFO
 * so that a late wake-up of the line's thread does not slow the line down.
 * Pacing can be switched off for fast tests. The line keeps its own slave descriptor open, so a host
 * may close and open the port again without a hang-up.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace serialline {

struct LineOptions {
    bool paced = true;
    unsigned fixedBaud = 0;    // 0: the rate the host set on its port
    size_t receiveFifo = 256;  // bytes the line holds before the host must wait
};

class PacedLine {
public:
    /* Called on the line's thread with bytes as they arrive, and the rate
     * the host's port is set to (0 when unknown). */
    using Receiver = std::function<void(const uint8_t* bytes, size_t count, unsigned hostBaud)>;

    PacedLine(Receiver receiver, LineOptions options = {});
    ~PacedLine();
    PacedLine(const PacedLine&) = delete;
    PacedLine& operator=(const PacedLine&) = delete;

    /* Makes the pty and starts serving it; false with a message. */
    bool start(std::string& error);
    /* Stops the thread (joined) and closes the pty. */
    void stop();
    bool running() const { return thread_.joinable(); }

    /* The path the host opens (the pty slave). */
    const std::string& path() const { return slavePath_; }
    /* Also reachable at this path (a symbolic link, removed by stop()). */
    bool link(const std::string& at, std::string& error);

    /* Bytes for the host, from any thread; they leave at the line's pace. */
    void send(const uint8_t* bytes, size_t count);
    void setPaced(bool paced);
    /* The rate the host's port is set to, 0 when it has none. */
    unsigned hostBaud() const;
    /* True when every byte sent has been handed to the host. */
    bool drained() const;

    uint64_t bytesFromHost() const { return fromHost_; }
    uint64_t bytesToHost() const { return toHost_; }

private:
    struct Timed {
        uint8_t byte;
        int64_t at;  // monotonic ns when the line has carried it
    };

    void run();
    int64_t charNs(unsigned baud) const;
    void readInput(int64_t now, unsigned baud);
    void deliverInput(int64_t now, unsigned baud);
    bool writeOutput(int64_t now);
    int64_t nextDue() const;
    void wake();

    Receiver receiver_;
    LineOptions options_;
    int master_ = -1;
    int slave_ = -1;
    int wakeFd_ = -1;
    std::string slavePath_;
    std::string linkPath_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> paced_{true};
    std::atomic<uint64_t> fromHost_{0};
    std::atomic<uint64_t> toHost_{0};

    std::deque<Timed> input_;  // only the line's thread touches it
    int64_t inputFree_ = 0;
    bool backlog_ = false;  // the last read filled the line: the host has more waiting

    mutable std::mutex lock_;  // output_ and outputFree_
    std::deque<Timed> output_;
    int64_t outputFree_ = 0;
    unsigned outputBaud_ = 0;
};

}  // namespace serialline
