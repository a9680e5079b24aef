/*
 * StreamSource.h - the streams of an emulated device: the stream-control
 * entity (command 0x5D) and the samples it then sends unasked.
 *
 * A set of option 1 (value address << 24 | command << 16 | option << 8 |
 * index, 0xFF in the last three for "any") subscribes; a set of option 2
 * ends every subscription that the value matches; a get of option 1 tells
 * (8-bit) whether anything streams. Subscriptions are the device's: they
 * outlast a connection, as a device's settings do.
 *
 * While connected, every value that a subscription covers (each readable
 * option of the device's entities, each index, each subindex of an option
 * read with one) is sampled at the stream rate and sent as a stream packet:
 * command, option, index | 0x40, kind, [subindex], microseconds since the
 * device started (8 bytes), the value, and sequence byte 0. 8-, 16- and
 * 32-bit options are kinds 1 to 3, 5 to 7 with a subindex; byte-run options
 * stream as runs (kind 4). A value is sent once a period however many
 * subscriptions cover it. When the connection cannot take the rate, periods
 * are skipped rather than queued without end.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "tools/emulator/UeiEntity.h"

namespace emulator {

class DeviceModel;

struct StreamCounters {
    uint64_t samplesSent = 0;  // stream packets, byte-run chunks included
    uint64_t subscribes = 0;
    uint64_t unsubscribes = 0;
};

class StreamSource {
public:
    explicit StreamSource(DeviceModel& model);
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;

    /* Samples a second of each streamed value; 0 stops sampling. */
    void setRate(uint32_t hz);
    /* The subscriptions' values (address << 24 | command << 16 | ...). */
    std::vector<uint32_t> subscriptions() const;
    StreamCounters counters() const;

private:
    /* One value the device streams. */
    struct Source {
        const UeiEntity* entity;
        uint8_t option;
        uint8_t index;
        int subindex;  // < 0: none
        ValueKind kind;
    };

    class Control;

    aErr subscribe(DeviceModel& model, uint32_t key);
    void unsubscribe(DeviceModel& model, uint32_t key);
    void expand(DeviceModel& model);
    int tick(DeviceModel& model, uint64_t nowMs);
    void sample(DeviceModel& model, const Source& source, uint64_t micros);

    mutable std::mutex lock_;
    std::vector<uint32_t> subscriptions_;
    std::vector<Source> sources_;
    uint32_t rateHz_;
    uint64_t startMs_ = 0;  // of the sampling periods counted in periods_
    uint64_t periods_ = 0;
    StreamCounters counters_;
};

}  // namespace emulator
