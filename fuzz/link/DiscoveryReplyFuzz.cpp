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
    linkSpec out;
    memset(&out, 0x5A, sizeof(out));
    bool parsed = aDiscovery_ParseTCPIPReply(reply, length, sender, &out);
    Check(parsed == (length >= aDISCOVERY_REPLY_MIN));
    if (!parsed) return 0;
    Check(out.type == LINKTYPE_TCPIP);
    Check(out.moduleAddress == reply[1] && out.routerAddress == reply[1]);
    Check(out.ipPort == Little(reply + 2, 2));
    Check(out.serialNumber == Little(reply + 4, 4) && out.routerSerialNumber == out.serialNumber);
    Check(out.model == (length > 12 ? reply[12] : 0xFFu));
    Check(out.ipAddress == sender);
    for (size_t i = 4; i < sizeof(out.portName); i++) Check(out.portName[i] == 0);

    // What a device server would pass on reads back the same.
    uint8_t bytes[aLINKSPEC_SIZE];
    linkSpec back;
    aLinkSpec_ToBytes(&out, bytes);
    aLinkSpec_FromBytes(bytes, &back);
    Check(memcmp(&back, &out, sizeof(out)) == 0);
    return 0;
}
