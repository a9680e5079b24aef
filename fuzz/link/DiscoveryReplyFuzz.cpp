/*
 * A TCP/IP discovery reply may come from any host on the network: arbitrary
 * bytes go through the reply parser, which must read only what arrived and
 * describe exactly what the bytes say.
 *
 * The first four bytes are the sender's address, the rest is the reply.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/aDiscovery.h"

namespace {

void Check(bool condition) {
    if (!condition) abort();
}

uint32_t Little(const uint8_t* at, size_t count) {
    uint32_t v = 0;
    for (size_t i = 0; i < count; i++) v |= static_cast<uint32_t>(at[i]) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t sender;
    memcpy(&sender, data, 4);
    const uint8_t* reply = data + 4;
    size_t length = size - 4;
    linkSpec spec;
    memset(&spec, 0x5A, sizeof(spec));
    bool parsed = aDiscovery_ParseTCPIPReply(reply, length, sender, &spec);
    Check(parsed == (length >= aDISCOVERY_REPLY_MIN));
    if (!parsed) return 0;
    Check(spec.type == LINKTYPE_TCPIP);
    Check(spec.moduleAddress == reply[1] && spec.routerAddress == reply[1]);
    Check(spec.ipPort == Little(reply + 2, 2));
    Check(spec.serialNumber == Little(reply + 4, 4) && spec.routerSerialNumber == spec.serialNumber);
    Check(spec.model == (length > 12 ? reply[12] : 0xFFu));
    Check(spec.ipAddress == sender);
    for (size_t i = 4; i < sizeof(spec.portName); i++) Check(spec.portName[i] == 0);

    // What a device server would pass on reads back the same.
    uint8_t bytes[aLINKSPEC_SIZE];
    linkSpec back;
    aLinkSpec_ToBytes(&spec, bytes);
    aLinkSpec_FromBytes(bytes, &back);
    Check(memcmp(&back, &spec, sizeof(spec)) == 0);
    return 0;
}
