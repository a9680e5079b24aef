/*
 * HostSupport.h - the host's side of exchanges with an emulated device over
 * a link: a request, and the first reply that begins with the given bytes;
 * and where the emulator program says a device listens.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/aLink.h"
#include "common/aUEI.h"

namespace emulatortest {

using Bytes = std::vector<uint8_t>;

struct Prefix {
    Bytes bytes;
};

inline uint8_t MatchPrefix(const aPacket* p, void* ref) {
    const Bytes& want = static_cast<Prefix*>(ref)->bytes;
    return p->length >= want.size() && memcmp(p->data, want.data(), want.size()) == 0;
}

/* The host's side of an exchange: a request, and the first reply whose data
 * begins with the given bytes. */
class Host {
public:
    explicit Host(uint32_t id, uint8_t address = 2) : id_(id), address_(address) {}

    void send(const Bytes& data) {
        aPacket* p = aPacket_CreateWithData(address_, static_cast<uint8_t>(data.size()), data.data());
        ASSERT_EQ(aLink_PutPacket(id_, p), aErrNone);
        aPacket_Destroy(p);
    }
    Bytes await(const Bytes& prefix, uint32_t ms = 2000) {
        Prefix filter{prefix};
        aPacket* p = aLink_AwaitFirst(id_, MatchPrefix, &filter, ms);
        Bytes data = p ? Bytes(p->data, p->data + p->length) : Bytes{};
        aPacket_Destroy(p);
        return data;
    }
    Bytes exchange(const Bytes& request, const Bytes& prefix) {
        send(request);
        return await(prefix);
    }
    /* A UEI get of the system entity; the reply's data. */
    Bytes get(uint8_t option, int subindex = -1) {
        Bytes request = {cmdSYSTEM, static_cast<uint8_t>(option | aUEI_OP_GET), aUEI_INDEX_REQUEST};
        if (subindex >= 0) request.push_back(static_cast<uint8_t>(subindex));
        return exchange(request, {cmdSYSTEM, option});
    }
    Bytes set(uint8_t option, const Bytes& value) {
        Bytes request = {cmdSYSTEM, static_cast<uint8_t>(option | aUEI_OP_SET), aUEI_INDEX_REQUEST};
        request.insert(request.end(), value.begin(), value.end());
        return exchange(request, {cmdSYSTEM, static_cast<uint8_t>(option | aUEI_OP_ACK)});
    }
    Bytes setRun(uint8_t option, const Bytes& run) {
        uint8_t op = static_cast<uint8_t>(option | aUEI_OP_SET);
        for (size_t n = 0; n < aUEI_BytesPacketCount(run.size()); n++) {
            aPacket* p = aUEI_CreateBytesPacket(address_, cmdSYSTEM, op, aUEI_INDEX_REQUEST, run.data(),
                                                run.size(), n);
            EXPECT_EQ(aLink_PutPacket(id_, p), aErrNone);
            aPacket_Destroy(p);
        }
        return await({cmdSYSTEM, static_cast<uint8_t>(option | aUEI_OP_ACK)});
    }
    Bytes getRun(uint8_t option, std::vector<uint8_t>* sequences) {
        send({cmdSYSTEM, static_cast<uint8_t>(option | aUEI_OP_GET), aUEI_INDEX_REQUEST});
        Bytes run;
        for (;;) {
            Bytes chunk = await({cmdSYSTEM, option});
            if (chunk.size() < 4) return chunk;
            run.insert(run.end(), chunk.begin() + 3, chunk.end() - 1);
            sequences->push_back(chunk.back());
            if (!(chunk.back() & aUEI_BYTES_CONTINUE)) return run;
        }
    }

private:
    uint32_t id_;
    uint8_t address_;
};

inline uint32_t Value(const Bytes& reply) {
    uint32_t v = 0;
    for (size_t i = 3; i < reply.size(); i++) v = v << 8 | reply[i];
    return v;
}

/* The port of a "listening on 127.0.0.1:PORT ..." line; 0 for another line. */
inline uint16_t ListeningPort(const std::string& line) {
    unsigned port = 0;
    return sscanf(line.c_str(), "listening on 127.0.0.1:%u", &port) == 1 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace emulatortest
