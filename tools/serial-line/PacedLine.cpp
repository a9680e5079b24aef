/*
 * Runs an emulated serial line on a pty. start makes the master and slave pair and a wake eventfd,
 * then launches run. run loops: it hands due input to the receiver, reads more from the master,
 * writes due output, and sleeps in ppoll until the next byte falls due or a descriptor fires. Each
 * queued byte carries the monotonic time at which the line would have carried it, at 10 bits per
 * character. input_ belongs to the line's thread, while send fills output_ from any thread under
 * lock_. stop sets stopping_, wakes the thread and joins it before closing the descriptors.
 */
#include "tools/serial-line/PacedLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace serialline {

namespace {

constexpr int64_t kBitsPerChar = 10;  // start, 8 data, stop
constexpr size_t kUnpacedRead = 4096;

int64_t sNowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct RateEntry {
    speed_t speed;
    unsigned baud;
};

// Only these speeds are recognised; any other speed the host sets makes hostBaud return 0, which
// leaves the line unpaced unless a fixed rate is set.
constexpr RateEntry kRates[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},    {B9600, 9600},
                                {B19200, 19200},   {B38400, 38400},   {B57600, 57600},  {B115200, 115200},
                                {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};

}  // namespace

PacedLine::PacedLine(Receiver receiver, LineOptions options)
    : receiver_(std::move(receiver)), options_(options), paced_(options.paced) {}

PacedLine::~PacedLine() { stop(); }

bool PacedLine::start(std::string& error) {
    if (running()) return true;
    // The master is non-blocking so that read and write in the thread return at once instead of
    // stalling the loop.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[64];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof(name)) != 0) {
        error = std::string("cannot make a pty: ") + strerror(errno);
        // Closes whatever was already opened; the thread has not been started yet.
        stop();
        return false;
    }
    slavePath_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (slave_ < 0 || wakeFd_ < 0) {
        error = std::string("cannot open the pty: ") + strerror(errno);
        stop();
        return false;
    }
    // Raw, so that nothing the chip sends is echoed back or translated
    // before the host has configured its port.
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    stopping_ = false;
    // Started only after every descriptor is open, since run uses master_ and wakeFd_ without
    // checking them.
    thread_ = std::thread([this] { run(); });
    return true;
}

void PacedLine::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        wake();
        thread_.join();
    }
    if (!linkPath_.empty()) unlink(linkPath_.c_str());
    linkPath_.clear();
    // The descriptors are closed only after the join, so run never touches a closed one.
    for (int* fd : {&master_, &slave_, &wakeFd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

bool PacedLine::link(const std::string& at, std::string& error) {
    struct stat info;
    // An existing symbolic link at that path is replaced; any other file there makes symlink fail.
    if (lstat(at.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) unlink(at.c_str());
    if (symlink(slavePath_.c_str(), at.c_str()) != 0) {
        error = "cannot link " + at + ": " + strerror(errno);
        return false;
    }
    linkPath_ = at;
    return true;
}

void PacedLine::wake() {
    uint64_t one = 1;
    // eventfd adds to a counter, so several wakes before the thread reads collapse into one
    // wake-up.
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof(one));
}

unsigned PacedLine::hostBaud() const {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    const speed_t speed = cfgetospeed(&t);
    for (const RateEntry& r : kRates) {
        if (r.speed == speed) return r.baud;
    }
    return 0;
}

int64_t PacedLine::charNs(unsigned baud) const {
    if (!paced_) return 0;
    const unsigned rate = options_.fixedBaud ? options_.fixedBaud : baud;
    // At 115200 baud, 10 * 1000000000 / 115200 gives 86805 ns per character; an unknown rate of 0
    // gives 0, and bytes pass at once.
    return rate ? kBitsPerChar * 1000000000 / rate : 0;
}

void PacedLine::setPaced(bool paced) {
    paced_ = paced;
    wake();
}

void PacedLine::send(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    const int64_t step = charNs(hostBaud());
    {
        std::lock_guard<std::mutex> g(lock_);
        // When paced, a new send starts after the last queued byte if that is later than now, so
        // bursts queue back to back; for example, with 86805 ns steps and outputFree_ 1000 ns
        // ahead, the first byte is due at now + 87805.
        int64_t at = step ? std::max(sNowNs(), outputFree_) : sNowNs();
        for (size_t i = 0; i < count; i++) {
            at += step;
            output_.push_back({bytes[i], at});
        }
        outputFree_ = at;
    }
    wake();
}

bool PacedLine::drained() const {
    std::lock_guard<std::mutex> g(lock_);
    return output_.empty();
}

void PacedLine::readInput(int64_t now, unsigned baud) {
    // Paced reads take only what fits in receiveFifo beside the bytes already queued; with 256 and
    // 200 queued, at most 56 are read and the rest waits in the pty.
    const size_t room =
        paced_ ? (input_.size() < options_.receiveFifo ? options_.receiveFifo - input_.size() : 0)
               : kUnpacedRead;
    if (room == 0) return;
    uint8_t buffer[kUnpacedRead];
    const ssize_t n = read(master_, buffer, std::min(room, sizeof(buffer)));
    if (n <= 0) {
        backlog_ = false;  // the host has nothing waiting: the line may go idle
        return;
    }
    fromHost_ += static_cast<uint64_t>(n);
    const int64_t step = charNs(baud);
    // Bytes that waited in the pty while the line was full follow the bytes
    // before them without a gap, even when this thread woke late: a real
    // line does not stall for the emulation's scheduling.
    int64_t at = !step ? now : backlog_ ? inputFree_ : std::max(now, inputFree_);
    for (ssize_t i = 0; i < n; i++) {
        at += step;
        input_.push_back({buffer[i], at});
    }
    inputFree_ = at;
    // A read that used all the room suggests the pty holds more, so the next read continues from
    // inputFree_.
    backlog_ = static_cast<size_t>(n) == room;
}

void PacedLine::deliverInput(int64_t now, unsigned baud) {
    std::vector<uint8_t> due;
    // Times in input_ only increase, so stopping at the first byte not yet due is enough.
    while (!input_.empty() && input_.front().at <= now) {
        due.push_back(input_.front().byte);
        input_.pop_front();
    }
    if (!due.empty() && receiver_) receiver_(due.data(), due.size(), baud);
}

/* Writes what is due; true when the host's side is full and some waits. */
bool PacedLine::writeOutput(int64_t now) {
    std::vector<uint8_t> due;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const Timed& t : output_) {
            if (t.at > now) break;
            due.push_back(t.byte);
        }
    }
    if (due.empty()) return false;
    // On a partial write only the bytes written are erased from the front; the rest stay queued,
    // already due. send only appends, so the front still holds these bytes.
    const ssize_t n = write(master_, due.data(), due.size());
    const size_t written = n > 0 ? static_cast<size_t>(n) : 0;
    toHost_ += written;
    std::lock_guard<std::mutex> g(lock_);
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(written));
    return written < due.size();
}

int64_t PacedLine::nextDue() const {
    int64_t next = input_.empty() ? -1 : input_.front().at;
    std::lock_guard<std::mutex> g(lock_);
    if (!output_.empty() && (next < 0 || output_.front().at < next)) next = output_.front().at;
    return next;
}

void PacedLine::run() {
    // Character times at 115200 baud are tens of microseconds.
    prctl(PR_SET_TIMERSLACK, 1);
    while (!stopping_) {
        const unsigned baud = hostBaud();
        int64_t now = sNowNs();
        deliverInput(now, baud);
        readInput(now, baud);
        const bool blocked = writeOutput(now);
        int64_t next = nextDue();
        // While the host's side is full, output times are left out of the timeout because they are
        // already due and would make the loop spin; POLLOUT wakes it instead.
        if (blocked) next = input_.empty() ? -1 : input_.front().at;
        // POLLIN is requested only while the line has room, so a full line leaves the host's bytes
        // waiting in the pty.
        const bool room = !paced_ || input_.size() < options_.receiveFifo;
        pollfd p[2] = {{master_, static_cast<short>((room ? POLLIN : 0) | (blocked ? POLLOUT : 0)), 0},
                       {wakeFd_, POLLIN, 0}};
        timespec wait{};
        timespec* timeout = nullptr;
        now = sNowNs();
        // When nothing is queued, next is -1 and ppoll waits without a timeout for the pty or a
        // wake.
        if (next >= 0) {
            const int64_t ns = std::max<int64_t>(next - now, 0);
            wait.tv_sec = ns / 1000000000;
            wait.tv_nsec = ns % 1000000000;
            timeout = &wait;
        }
        // An interrupted ppoll simply goes round again; any other error ends the thread.
        if (ppoll(p, 2, timeout, nullptr) < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof(count));
        }
        // Bytes that arrived during the wait are read at once, timed from the moment of waking.
        if (p[0].revents & POLLIN) readInput(sNowNs(), baud);
        // Nobody holds the port open and the pty reports it: do not spin.
        if ((p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & POLLIN)) {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace serialline
