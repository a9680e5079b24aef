/*
 * Serves a DeviceModel over a pseudo-terminal. start opens the terminal and an eventfd, makes
 * sendPacketBytes the model's sink and starts a thread running run. run ticks the model, waits in
 * poll for host bytes, and cuts them at zero bytes into COBS frames, which are checked by length
 * and CRC-8 before they reach the model. Packets going the other way are assembled byte by byte
 * under sendLock_, given a CRC, COBS-encoded and written with a zero delimiter. stop wakes the
 * thread through the eventfd, joins it and closes every descriptor, resetting each to -1 so it can
 * follow a failed start.
 */
#include "tools/emulator/SerialTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/aCOBS.h"
#include "common/aCRC8.h"
#include "common/aTime.h"

namespace emulator {

namespace {

// The longest poll wait, so the model is ticked at least this often even when tick reports nothing
// due.
constexpr int kMaxWaitMs = 200;
/* A host that does not read for this long loses what the device sends. */
constexpr int kWriteWaitMs = 500;
/* Longer frames than any packet makes are noise. */
constexpr size_t kFrameLimit = 64;

// On any failure this returns false with error set, and leaves what it did open in master and
// slave for the caller's stop to close. The slave is made raw so the line neither echoes nor
// translates bytes. The master is made nonblocking so the reads in run and the writes in writeLine
// never block.
bool sOpenPty(int& master, int& slave, std::string& path, std::string& error) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = "";
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof(name))) {
        error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        return false;
    }
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
        error = std::string("cannot open ") + name + ": " + strerror(errno);
        return false;
    }
    cfmakeraw(&raw);
    if (tcsetattr(slave, TCSANOW, &raw) != 0 || fcntl(master, F_SETFL, O_NONBLOCK) != 0) {
        error = std::string("cannot set up ") + name + ": " + strerror(errno);
        return false;
    }
    path = name;
    return true;
}

}  // namespace

SerialTransport::SerialTransport(DeviceModel& model) : model_(model), sendAssembly_(aPacket_Create()) {}

SerialTransport::~SerialTransport() {
    stop();
    aPacket_Destroy(sendAssembly_);
}

bool SerialTransport::start(std::string& error) {
    // The eventfd lets stop interrupt the poll in run at once instead of after up to kMaxWaitMs.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0 || !sOpenPty(master_, slave_, path_, error)) {
        // sOpenPty sets error on each of its failures, so an error still empty here means the
        // eventfd failed.
        if (error.empty()) error = std::string("cannot make an event descriptor: ") + strerror(errno);
        stop();
        return false;
    }
    // Cleared here so that a start after an earlier stop runs its loop again.
    stopping_ = false;
    // The sink may be called from any thread that makes the model send, so sendPacketBytes takes
    // sendLock_ itself.
    model_.setSink([this](const uint8_t* bytes, size_t count) { sendPacketBytes(bytes, count); });
    model_.connectionOpened(aTime_GetMonotonicMS());
    thread_ = std::thread([this] { run(); });
    return true;
}

void SerialTransport::stop() {
    // Set before waking, so the loop sees it when poll returns.
    stopping_ = true;
    if (thread_.joinable()) {
        wake();
        thread_.join();
        // connectionClosed is paired with the connectionOpened of a successful start, since only
        // then does a thread exist.
        model_.connectionClosed();
    }
    for (int* fd : {&master_, &slave_, &wakeFd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Adding 1 to the eventfd counter makes it readable, which ends the wait in run; a failed write is
// ignored.
void SerialTransport::wake() {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
}

void SerialTransport::corruptFrames(uint32_t count) {
    std::lock_guard<std::mutex> guard(sendLock_);
    corrupt_ = count;
}

void SerialTransport::sendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(sendLock_);
    // sendRaw holds sendLock_ so its bytes never land in the middle of a frame that another thread
    // is writing.
    writeLine(bytes.data(), bytes.size());
}

SerialCounters SerialTransport::counters() const {
    std::lock_guard<std::mutex> guard(sendLock_);
    return counters_;
}

void SerialTransport::run() {
    uint8_t buffer[4096];
    while (!stopping_) {
        // tick gives the ms until the model next has work, or a negative number for none. A due of
        // 30 waits 30 ms; a due of -1 waits 200 ms.
        int due = model_.tick(aTime_GetMonotonicMS());
        int wait = due < 0 ? kMaxWaitMs : std::min(due, kMaxWaitMs);
        pollfd p[2] = {{master_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Since revents start at 0 each pass, an interrupted poll just runs the loop again.
        if (poll(p, 2, wait) < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) {
            // Reading the eventfd resets its counter; without this every later poll would return
            // at once.
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof(count));
        }
        if (!(p[0].revents & POLLIN)) continue;
        // Failed or empty reads, such as while no host holds the terminal, are skipped.
        ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n > 0) receive(buffer, static_cast<size_t>(n));
    }
}

// Bytes gather in frame_ until a zero byte ends the frame. Past kFrameLimit bytes the rest is
// dropped and the frame is marked overlong, so it is later counted as bad rather than cut short
// and decoded.
void SerialTransport::receive(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (bytes[i] == 0) {
            endFrame();
        } else if (frame_.size() < kFrameLimit) {
            frame_.push_back(bytes[i]);
        } else {
            overlong_ = true;
        }
    }
}

void SerialTransport::endFrame() {
    // Back-to-back zero bytes produce empty frames, which are ignored and not counted.
    if (frame_.empty() && !overlong_) return;
    std::vector<uint8_t> decoded(frame_.size());
    // COBS output is never longer than its input, so frame_.size() bytes are room enough. An
    // overlong frame is not decoded, and n of 0 makes it bad.
    size_t n = overlong_ ? 0 : cobs_decode(frame_.data(), frame_.size(), decoded.data());
    frame_.clear();
    overlong_ = false;
    // A good frame has at least 3 bytes, with byte 1 counting the bytes between it and the final
    // CRC byte. For example, decoded[1] of 2 requires n of 5, and the CRC is then checked over the
    // first 4 bytes against byte 4.
    bool good = n > 2 && n == decoded[1] + 3u && crc8_check(decoded.data(), n - 1, decoded[n - 1]);
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        (good ? counters_.framesReceived : counters_.badFrames)++;
    }
    // This is called outside sendLock_ because the model may reply at once through the sink, which
    // locks sendLock_ again. The CRC byte is left off.
    if (good) model_.receive(decoded.data(), n - 1);
}

/* The model hands over packets' byte forms; each packet becomes one frame. */
void SerialTransport::sendPacketBytes(const uint8_t* bytes, size_t count) {
    // The lock is held for the whole call, so packets from two threads never mix in sendAssembly_.
    // It also guards corrupt_ and counters_ in sendFrame.
    std::lock_guard<std::mutex> guard(sendLock_);
    for (size_t i = 0; i < count; i++) {
        // A byte the assembly rejects throws away the partial packet, and the next byte starts a
        // new one.
        if (aPacket_AddByte(sendAssembly_, bytes[i]) != aErrNone) {
            aPacket_Reset(sendAssembly_);
            continue;
        }
        if (!aPacket_IsComplete(sendAssembly_)) continue;
        sendFrame(*sendAssembly_);
        aPacket_Reset(sendAssembly_);
    }
}

void SerialTransport::sendFrame(const aPacket& packet) {
    // One byte more than the largest packet leaves room for the CRC.
    uint8_t raw[aPACKET_MAXBYTES + 1];
    size_t count = 0;
    aPacket_GetBytes(&packet, raw, sizeof(raw), &count);
    raw[count] = crc8_create(raw, count);
    if (corrupt_ > 0) {
        corrupt_--;
        counters_.framesCorrupted++;
        // XOR with a nonzero constant always changes the byte, so the host's CRC check fails.
        raw[count] ^= 0x5A;
    }
    uint8_t frame[aCOBS_MaxEncoded(sizeof(raw)) + 1];
    size_t encoded = cobs_encode(raw, count + 1, frame);
    // COBS output contains no zero bytes, so this appended zero is the only delimiter.
    frame[encoded] = 0;
    counters_.framesSent++;
    writeLine(frame, encoded + 1);
}

void SerialTransport::writeLine(const uint8_t* bytes, size_t count) {
    // Partial writes continue from where they stopped. When the terminal's buffer is full, poll
    // waits for room until the deadline, 500 ms after the call, and whatever is still unwritten
    // then is dropped. Errors other than EAGAIN and EINTR drop the rest at once.
    uint64_t deadline = aTime_GetMonotonicMS() + kWriteWaitMs;
    while (count > 0) {
        ssize_t n = write(master_, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        uint64_t now = aTime_GetMonotonicMS();
        if (now >= deadline) return;
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(deadline - now));
    }
}

}  // namespace emulator
