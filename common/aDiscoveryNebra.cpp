/*
 * Finding device servers: on this host by the multicast probe on the
 * loopback interface, on the network by beacons. Each server is passed on
 * once, however often it answers.
 */
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "common/aDebug.h"
#include "common/aDiscovery.h"
#include "common/aDiscoveryPrivate.h"
#include "common/aMulticast.h"
#include "common/aTime.h"
#include "common/aZeroMQ.h"
#include "common/zBeaconInterface.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;  // host byte order
constexpr size_t kAnswerCapacity = 256;     // room to tell a longer datagram from a specifier

bool sIsLocal(uint32_t address) { return address == 0 || address == htonl(kLoopback); }

/* The servers passed on so far and the caller's count. */
struct Search {
    aDiscoveryModuleFoundProc found;
    void* context;
    bool localOnly;
    std::vector<linkSpec> seen;
    uint8_t count = 0;

    bool known(const linkSpec& s) const {
        for (const linkSpec& k : seen) {
            if (k.serialNumber == s.serialNumber && k.ipAddress == s.ipAddress && k.ipPort == s.ipPort &&
                k.type == s.type)
                return true;
        }
        return false;
    }

    /* One answer; false when the caller wants no more. */
    bool offer(const uint8_t* bytes) {
        linkSpec s;
        aLinkSpec_FromBytes(bytes, &s);
        if (known(s)) return true;
        seen.push_back(s);
        if (localOnly && s.ipAddress != htonl(kLoopback)) {
            aDEBUG_PRINTF(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)\n");
            return true;
        }
        aDEBUG_PRINTF(
            aDEBUG_DISCOVERY,
            "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n",
            s.serialNumber, s.ipPort, s.ipAddress, s.type, s.model);
        bool accepted = false;
        bool go = found(&s, &accepted, context);
        if (accepted) count++;
        return go;
    }
};

/* Asks the server that holds probe port n; false when the caller wants no more. */
bool sProbePort(Search& search, int n) {
    uint32_t loopback = htonl(kLoopback);
    // Shared: several programs may ask the same server at once.
    aMulticastRef answers = aMulticast_CreateSharedReceiver(
        loopback, aNEBRA_PROBE_GROUP, static_cast<uint16_t>(aNEBRA_PROBE_ANSWER_PORT + n));
    aMulticastRef query = aMulticast_Create(loopback, aNEBRA_PROBE_GROUP,
                                            static_cast<uint16_t>(aNEBRA_PROBE_QUERY_PORT + n), true);
    bool go = true;
    const uint8_t magic[4] = {aNEBRA_PROBE_MAGIC & 0xFF, (aNEBRA_PROBE_MAGIC >> 8) & 0xFF,
                              (aNEBRA_PROBE_MAGIC >> 16) & 0xFF, aNEBRA_PROBE_MAGIC >> 24};
    if (answers && query && aMulticast_Send(query, magic, sizeof(magic)) == sizeof(magic)) {
        uint8_t answer[kAnswerCapacity];
        int size = aMulticast_Receive(answers, answer, sizeof(answer));
        if (size == static_cast<int>(aLINKSPEC_SIZE)) {
            go = search.offer(answer);
        } else if (size != aMULTICAST_ERROR) {
            aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", size);
        }
    }
    aMulticast_Destroy(&answers);
    aMulticast_Destroy(&query);
    return go;
}

/* A port that binds is held by no server. */
void sMulticastProbe(Search& search) {
    uint32_t loopback = htonl(kLoopback);
    for (int n = 0; n < aNEBRA_PROBE_PORTS; n++) {
        aMulticastRef free = aMulticast_Create(loopback, aNEBRA_PROBE_GROUP,
                                               static_cast<uint16_t>(aNEBRA_PROBE_QUERY_PORT + n), false);
        if (free) {
            aMulticast_Destroy(&free);
            continue;
        }
        if (!sProbePort(search, n)) return;
    }
}

/* Listens for servers' beacons while publishing the question, for the
 * whole search time however busy the network is. */
void sListen(Search& search, zactor_t* beacon) {
    uint64_t end =
        aTime_GetMonotonicMS() + static_cast<uint64_t>(aNEBRA_BEACON_ATTEMPTS) * aNEBRA_BEACON_INTERVAL_MS;
    while (aTime_GetMonotonicMS() < end) {
        char* sender = zstr_recv(beacon);  // bounded by the receive time-out
        zframe_t* payload = sender ? zframe_recv(beacon) : nullptr;
        bool go = true;
        if (payload && zframe_size(payload) == aLINKSPEC_SIZE) go = search.offer(zframe_data(payload));
        zframe_destroy(&payload);
        zstr_free(&sender);
        if (!go) return;
    }
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Done with discovery\n");
}

void sBeaconSearch(Search& search, uint32_t interfaceAddress) {
    char text[INET_ADDRSTRLEN] = "";
    aDiscovery_ConvertIPv4Interface(interfaceAddress, text, sizeof(text));
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "New Interface: %s\n", text);
    aZeroMQ_Init();
    // Held until the actor is gone: CZMQ's one setting is this search's meanwhile.
    bool locked = zBeaconInterface_backupSetAndLock(text);
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (beacon) {
        zsock_send(beacon, "si", "CONFIGURE", aNEBRA_BEACON_PORT);
        hostname = zstr_recv(beacon);
    }
    if (hostname && *hostname) {
        zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER, aNEBRA_BEACON_FILTER_SIZE,
                   aNEBRA_BEACON_INTERVAL_MS);
        zsock_send(beacon, "sb", "SUBSCRIBE", "", 0);
        zsock_set_rcvtimeo(beacon, aNEBRA_BEACON_INTERVAL_MS);
        sListen(search, beacon);
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zstr_free(&hostname);
    zactor_destroy(&beacon);
    if (locked) zBeaconInterface_restoreAndUnlock();
}

}  // namespace

uint8_t aDiscovery_Enumerate_NebraModules(aDiscoveryModuleFoundProc found, void* context,
                                          uint32_t interfaceAddress) {
    if (!found) return 0;
    uint32_t interfaces[aNEBRA_MAX_INTERFACES];
    size_t count = aDiscovery_GetIPv4Interfaces(interfaces, aNEBRA_MAX_INTERFACES);
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_NebraModules found count: %d\n",
                  static_cast<int>(count));
    bool local = sIsLocal(interfaceAddress) || count == 0;
    Search search{found, context, local, {}};
    if (local) {
        sMulticastProbe(search);
    } else {
        sBeaconSearch(search, interfaceAddress);
    }
    return search.count;
}
