/*
 * Carries the boot ROM's serial download packets over a POSIX terminal device. init opens the
 * node, sets it raw at 115200 baud and waits for the line to settle; writeData pushes a packet,
 * minus its first byte, through the non-blocking descriptor; readData collects whatever bytes come
 * back. The calls share state in PrivateSerial_SDPLoader. fd is set only by a successful init, and
 * writeData and readData return -1 while it is negative. error records why init failed. inFlight
 * counts the bytes written since the last read, so readData can allow for the line time they still
 * need. getDataFromBuffer then takes a little-endian word out of a collected answer.
 */
#include "recovery/Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/Log.h"
#include "common/aTime.h"

struct PrivateSerial_SDPLoader {
    std::string path;
    int fd = -1;
    termios settings{};
    aErr error = aErrNone;
    size_t inFlight = 0;  // bytes written since the last read
};

namespace {

constexpr int kSettleMs = 1000;
constexpr unsigned kMaxIndex = 15;
constexpr size_t kHabBytes = 4;
constexpr int kQuietMs = 2;          // an answer's bytes arrive closer together than this
constexpr size_t kMaxAnswer = 4096;  // a device that never stops sending ends the read here

// Only ENOENT and ENOTDIR give aErrNotFound, and only EACCES and EPERM give aErrPermission; every
// other errno from open becomes aErrIO.
aErr sOpenError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return aErrNotFound;
        case EACCES:
        case EPERM: return aErrPermission;
        default: return aErrIO;
    }
}

/* Raw 115200 8N1: no parity, flow control, echo or line processing. */
bool sConfigure(int fd, termios& settings) {
    if (tcgetattr(fd, &settings) != 0) return false;
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    // With VMIN and VTIME at 0, read returns at once with whatever is buffered. Together with
    // O_NONBLOCK, this lets readData poll byte by byte without ever blocking.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    // TCSAFLUSH applies the settings once pending output has drained and discards input that has
    // not been read yet.
    return tcsetattr(fd, TCSAFLUSH, &settings) == 0;
}

uint32_t sLittleEndian(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const std::string& path)
    : d_(std::make_unique<PrivateSerial_SDPLoader>()) {
    d_->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (d_->fd < 0) return;
    tcflush(d_->fd, TCIOFLUSH);
    close(d_->fd);
}

aErr Serial_SDPLoader::error() const { return d_->error; }

bool Serial_SDPLoader::init() {
    if (d_->fd >= 0) return true;
    // O_NONBLOCK keeps open and every later write or read from waiting on the line. O_NOCTTY keeps
    // the device from becoming the process's controlling terminal.
    const int fd = open(d_->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        d_->error = sOpenError(errno);
        return false;
    }
    if (!isatty(fd)) {
        close(fd);
        d_->error = aErrMode;
        return false;
    }
    if (!sConfigure(fd, d_->settings)) {
        close(fd);
        d_->error = aErrIO;
        return false;
    }
    // Lets the ROM drop a command that earlier probing left half received.
    aTime_MSSleep(kSettleMs);
    // Flushing after the pause throws away anything that arrived during it, so the first readData
    // sees only answers to packets written from here on.
    tcflush(fd, TCIOFLUSH);
    d_->fd = fd;
    d_->error = aErrNone;
    d_->inFlight = 0;
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    if (d_->fd < 0 || packet.empty()) return -1;
    // Dropping byte 0 means a packet that holds only a report id sends nothing and still returns
    // 1.
    const uint8_t* bytes = packet.data() + 1;  // no report ids on a serial line
    const size_t count = packet.size() - 1;
    size_t done = 0;
    uint64_t progress = aTime_GetMonotonicMS();
    while (done < count) {
        const ssize_t n = write(d_->fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            progress = aTime_GetMonotonicMS();
            continue;
        }
        // A zero-byte write, EAGAIN or EINTR is retried every millisecond. Any other error ends
        // the loop at once, leaving the partial count.
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        // The stall clock restarts on every byte accepted, so a slow line that keeps moving never
        // hits WRITE_STALL_MS.
        if (aTime_GetMonotonicMS() - progress >= static_cast<uint64_t>(WRITE_STALL_MS)) {
            Log::log(DEBUG_iMXSerial, "Write stalled after %zu of %zu bytes\n", done, count);
            break;
        }
        aTime_MSSleep(1);
    }
    // Partial writes are counted too, because those bytes are still on the line when the next read
    // waits.
    d_->inFlight += done;
    // A complete write reports packet.size(), report id included, as the interface expects; a
    // partial one reports only the data bytes that went out.
    return static_cast<ssize_t>(done == count ? packet.size() : done);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& answer, int timeoutMs) {
    if (d_->fd < 0) return -1;
    // Ten bits a byte: what was written may still be on the line.
    const uint64_t lineMs = (d_->inFlight * 10 * 1000 + BAUD_RATE - 1) / BAUD_RATE;
    d_->inFlight = 0;
    // A negative time-out counts as 0, so only the line time is waited.
    const uint64_t wait = static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0) + lineMs;
    if (wait) aTime_MSSleep(wait);
    const size_t before = answer.size();
    while (answer.size() - before < kMaxAnswer) {
        uint8_t byte;
        const ssize_t n = read(d_->fd, &byte, 1);
        if (n == 1) {
            answer.push_back(byte);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing readable on the first try ends the call with 0 appended. The sleep above is the
        // only wait for an answer to begin.
        if (answer.size() == before) break;
        // The rest of an answer that is still arriving.
        pollfd p{d_->fd, POLLIN, 0};
        // A gap longer than kQuietMs, or a poll error, is taken as the end of the answer.
        if (poll(&p, 1, kQuietMs) <= 0 || !(p.revents & POLLIN)) break;
    }
    return static_cast<ssize_t>(answer.size() - before);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index,
                                         uint32_t& value) {
    // For index 0 this needs 8 bytes: the four security-state bytes, then the status word.
    if (index > kMaxIndex || answer.size() < 4 * (static_cast<size_t>(index) + 2)) return false;
    value = sLittleEndian(answer.data() + index + kHabBytes);
    return true;
}
