/*
 * LoopbackStream.h - an aStream joined straight to an emulated chip in the
 * same process, without a line in between: what the host writes goes to the
 * chip at once, what the chip sends waits for the host's next get (which
 * answers aErrNotReady when nothing waits). Keeps a copy of every byte the
 * host wrote, so tests can compare the wire byte for byte.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/aStream.h"

namespace serialline {

class LoopbackPeer {
public:
    /* toChip gets the host's bytes; it may answer through fromChip at once. */
    explicit LoopbackPeer(std::function<void(const uint8_t*, size_t)> toChip);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    /* A new stream for the host; it may outlive the peer (it then reads nothing). */
    aStreamRef createStream();
    /* Bytes from the chip for the host. */
    void fromChip(const uint8_t* bytes, size_t count);

    /* Everything the host wrote, and clearing it. */
    std::string sent() const;
    void clearSent();
    /* From now on the host's writes fail with aErrIO (a port that went away). */
    void breakWrites(bool broken);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace serialline
