/*
 * Serial_SDPLoader.h - the i.MX boot ROM's serial download protocol on a
 * serial device node: 115200 baud, 8N1, raw. Packets go out without their
 * report id; answers are the four security-state bytes, then the status or
 * data.
 *
 * Waiting for an answer also allows the line the time it needs for what was
 * written before, since a write returns as soon as the bytes are queued.
 * A write that makes no progress for WRITE_STALL_MS gives up: a device that
 * went away cannot hang the tool.
 */
#pragma once

#include <memory>
#include <string>

#include "common/aDefs.h"
#include "recovery/SDPLoader.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    static constexpr int WRITE_STALL_MS = 2000;
    static constexpr unsigned BAUD_RATE = 115200;

    explicit Serial_SDPLoader(const std::string& path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    /* Fails at once for a path that cannot be opened or is not a terminal. */
    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    ssize_t readData(std::vector<uint8_t>& answer, int timeoutMs) override;
    /* At least 4 * (index + 2) bytes; the word after the security state. */
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& value) override;

    /* Why init failed: aErrNotFound, aErrPermission, aErrMode (not a
     * terminal) or aErrIO; aErrNone after a successful one. */
    aErr error() const;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> d_;
};
