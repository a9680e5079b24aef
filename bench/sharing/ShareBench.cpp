/*
 * share_bench - one emulated TCP device (in this process) reached directly
 * and through a device server of this process:
 *   DirectRoundTrip  a 0x17 echo over the device link
 *   ServerRoundTrip  the same echo over a client link through the server
 *   ClientProcesses/N  N client processes (this program, --client) echoing
 *                    through the server at once for 2 s: requests per second
 * A server answers the multicast probe on loopback, so this runs only inside
 * a private network namespace: scripts/netns-run build/bench/share_bench
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/LinkMeasures.h"
#include "common/aLink.h"
#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/NetworkNamespace.h"
#include "tools/emulator/TcpTransport.h"

namespace {

using linkbench::Clock;

constexpr uint32_t kSerial = 0x5EA7BE4C;
constexpr int kClientSeconds = 2;
const uint8_t kEcho[4] = {cmdDEBUG, 'e', 'c', 'h'};

uint8_t IsEcho(const aPacket* p, void*) { return p->length == 4 && memcmp(p->data, kEcho, 4) == 0; }

/* The device, its link, and the server around it with its owner's client link. */
struct Shared {
    emulator::DeviceModel model{[] {
        emulator::DeviceIdentity identity;
        identity.serialNumber = kSerial;
        identity.heartbeatMs = 0;
        return identity;
    }()};
    emulator::TcpTransport transport{model};
    uint32_t device = 0;
    uint32_t client = 0;
    uint16_t port = 0;

    Shared() {
        std::string error;
        if (!transport.start(0, error)) return;
        device = aLink_CreateTCPIP(kSerial, emulator::TcpTransport::loopbackAddress(), transport.port());
        uint32_t interfaceAddress = 0;
        if (device) client = aLink_CreateServer(device, &port, &interfaceAddress, true);
    }
};

Shared& sShared() {
    static Shared shared;
    return shared;
}

void DirectRoundTrip(benchmark::State& state) {
    if (!sShared().client) return state.SkipWithError("no server");
    linkbench::RoundTrips(state, sShared().device, kEcho, sizeof(kEcho), IsEcho);
}
BENCHMARK(DirectRoundTrip)->Iterations(5000)->UseRealTime();

void ServerRoundTrip(benchmark::State& state) {
    if (!sShared().client) return state.SkipWithError("no server");
    linkbench::RoundTrips(state, sShared().client, kEcho, sizeof(kEcho), IsEcho);
}
BENCHMARK(ServerRoundTrip)->Iterations(5000)->UseRealTime();

/* Echoes through the server for the seconds given; the count. */
long sClient(uint16_t port, int seconds) {
    uint32_t id = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    if (!id) return -1;
    aPacket* request = aPacket_CreateWithData(2, sizeof(kEcho), kEcho);
    long count = 0;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        aLink_PutPacket(id, request);
        aPacket* reply = aLink_AwaitFirst(id, IsEcho, nullptr, 3000);
        if (!reply) break;
        aPacket_Destroy(reply);
        count++;
    }
    aPacket_Destroy(request);
    aLink_Destroy(id);
    return count;
}

void ClientProcesses(benchmark::State& state) {
    if (!sShared().client) return state.SkipWithError("no server");
    long processes = state.range(0);
    double perSecond = 0;
    for (auto _ : state) {
        std::vector<FILE*> children;
        std::string command = "exec /proc/" + std::to_string(getpid()) + "/exe --client " +
                              std::to_string(sShared().port) + " " + std::to_string(kClientSeconds);
        for (long i = 0; i < processes; i++) children.push_back(popen(command.c_str(), "r"));
        long total = 0;
        for (FILE* child : children) {
            long count = -1;
            if (!child || fscanf(child, "%ld", &count) != 1 || count < 0) state.SkipWithError("a client failed");
            if (child) pclose(child);
            total += count > 0 ? count : 0;
        }
        perSecond = static_cast<double>(total) / kClientSeconds;
    }
    state.counters["requests_per_s"] = perSecond;
}
BENCHMARK(ClientProcesses)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--client") {
        printf("%ld\n", sClient(static_cast<uint16_t>(atoi(argv[2])), atoi(argv[3])));
        return 0;
    }
    std::string why;
    if (!emulator::InPrivateNetworkNamespace(&why)) {
        fprintf(stderr, "share_bench: run it under scripts/netns-run (%s)\n", why.c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (sShared().client) aLink_Destroy(sShared().client);
    return 0;
}
