/*
 * quillcore-emulator - an emulated device module on 127.0.0.1 over TCP.
 * Prints "listening on 127.0.0.1:PORT" once it accepts connections and runs
 * until interrupted. With --transport usb or node the module is an emulated
 * USB device (or kernel node) instead, for a command given after "--".
 * With --multicast it listens on an interface address and answers the
 * TCP/IP discovery query there, inside a private network namespace only.
 */
#include <arpa/inet.h>
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/MulticastResponder.h"
#include "tools/emulator/NetworkNamespace.h"
#include "tools/emulator/ProgramSupport.h"
#include "tools/emulator/TcpTransport.h"
#include "tools/emulator/UsbServe.h"

using namespace emulator;

namespace {

const char kUsage[] =
    "usage: quillcore-emulator [options] [-- command [args]]\n"
    "  -t, --transport T       tcp (default); usb: an emulated USB device; node: the kernel\n"
    "                          driver's /dev/quillcore.SSSSSSSS. Both under umockdev: the command\n"
    "                          after -- sees the device and its exit status is returned;\n"
    "                          without one, the testbed directory is printed\n"
    "  -P, --packet-size N     USB bulk packet size (default 64; 512 for high speed)\n"
    "  -p, --port N            TCP port on 127.0.0.1 (default 0: a free one, printed)\n"
    "  -M, --multicast IFADDR  listen on this IPv4 interface address instead (0.0.0.0: all) and\n"
    "                          answer the TCP/IP discovery query there; only inside a private\n"
    "                          network namespace unless --allow-host-network is given\n"
    "      --allow-host-network  let --multicast use the machine's own network\n"
    "  -c, --config FILE       identity from a JSON file (options below override it)\n"
    "  -s, --serial N          serial number (decimal or 0x hex)\n"
    "  -m, --model N           model number\n"
    "  -a, --module N          module address (even)\n"
    "  -r, --router N          router address\n"
    "  -v, --version V         firmware version, a.b.c or packed\n"
    "  -b, --build N           firmware build number\n"
    "  -n, --name TEXT         device name\n"
    "  -f, --features N        protocol features word\n"
    "  -u, --uid W0,W1,W2,W3   unique identifier, four 32-bit words\n"
    "  -H, --heartbeat-ms N    heartbeat interval, 0 for none (default 1000)\n"
    "  -h, --help              this text\n";

bool sNumberOption(const char* text, uint64_t max, uint64_t& value, const char* name) {
    if (ParseNumber(text, max, value)) return true;
    fprintf(stderr, "quillcore-emulator: bad value for --%s: %s\n", name, text);
    return false;
}

/* Reads the options; the config file first, so that options override it. */
/* How the module is served: TCP, or under umockdev for a command. */
struct Serving {
    std::string transport = "tcp";
    UsbDeviceOptions usb;
    char** command = nullptr;
    bool multicast = false;
    in_addr multicastInterface{};
    bool allowHostNetwork = false;
};

constexpr int kAllowHostNetwork = 1000;

int sParse(int argc, char** argv, DeviceIdentity& identity, uint16_t& port, Serving& serving) {
    const option options[] = {{"port", required_argument, nullptr, 'p'},
                              {"config", required_argument, nullptr, 'c'},
                              {"serial", required_argument, nullptr, 's'},
                              {"model", required_argument, nullptr, 'm'},
                              {"module", required_argument, nullptr, 'a'},
                              {"router", required_argument, nullptr, 'r'},
                              {"version", required_argument, nullptr, 'v'},
                              {"build", required_argument, nullptr, 'b'},
                              {"name", required_argument, nullptr, 'n'},
                              {"features", required_argument, nullptr, 'f'},
                              {"uid", required_argument, nullptr, 'u'},
                              {"heartbeat-ms", required_argument, nullptr, 'H'},
                              {"help", no_argument, nullptr, 'h'},
                              {"transport", required_argument, nullptr, 't'},
                              {"packet-size", required_argument, nullptr, 'P'},
                              {"multicast", required_argument, nullptr, 'M'},
                              {"allow-host-network", no_argument, nullptr, kAllowHostNetwork},
                              {nullptr, 0, nullptr, 0}};
    const char* shortOptions = "+t:P:p:c:s:m:a:r:v:b:n:f:u:H:hM:";
    std::string error;
    // The command after "--" has options of its own: its -c is no config file.
    for (int i = 1; i + 1 < argc && std::string(argv[i]) != "--"; i++) {
        std::string arg = argv[i];
        if ((arg == "-c" || arg == "--config") && !LoadIdentityFile(argv[i + 1], identity, error)) {
            fprintf(stderr, "quillcore-emulator: %s\n", error.c_str());
            return 2;
        }
    }
    int c;
    uint64_t v = 0;
    while ((c = getopt_long(argc, argv, shortOptions, options, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
            case 't': serving.transport = optarg; break;
            case 'P':
                ok = sNumberOption(optarg, 1024, v, "packet-size") && v >= 8 &&
                     ((serving.usb.packetSize = uint16_t(v)), true);
                break;
            case 'p': ok = sNumberOption(optarg, 65535, v, "port") && ((port = uint16_t(v)), true); break;
            case 'c': break;
            case 's':
                ok = sNumberOption(optarg, UINT32_MAX, v, "serial") &&
                     ((identity.serialNumber = uint32_t(v)), true);
                break;
            case 'm':
                ok = sNumberOption(optarg, 255, v, "model") && ((identity.model = uint8_t(v)), true);
                break;
            case 'a':
                ok = sNumberOption(optarg, 254, v, "module") && v && !(v & 1) &&
                     ((identity.moduleAddress = uint8_t(v)), true);
                break;
            case 'r':
                ok = sNumberOption(optarg, 255, v, "router") && ((identity.routerAddress = uint8_t(v)), true);
                break;
            case 'v': ok = ParseVersion(optarg, identity.firmwareVersion); break;
            case 'b':
                ok = sNumberOption(optarg, UINT32_MAX, v, "build") && ((identity.build = uint32_t(v)), true);
                break;
            case 'n': identity.name = optarg; break;
            case 'f':
                ok = sNumberOption(optarg, UINT32_MAX, v, "features") &&
                     ((identity.protocolFeatures = uint32_t(v)), true);
                break;
            case 'u': ok = ParseWords(optarg, identity.uniqueIdentifier); break;
            case 'H':
                ok = sNumberOption(optarg, UINT32_MAX, v, "heartbeat-ms") &&
                     ((identity.heartbeatMs = uint32_t(v)), true);
                break;
            case 'M':
                ok = inet_pton(AF_INET, optarg, &serving.multicastInterface) == 1;
                serving.multicast = true;
                break;
            case kAllowHostNetwork: serving.allowHostNetwork = true; break;
            case 'h': fputs(kUsage, stdout); return 0;
            default: fputs(kUsage, stderr); return 2;
        }
        if (!ok) {
            fprintf(stderr, "quillcore-emulator: bad value for -%c: %s\n", c, optarg);
            return 2;
        }
    }
    bool usb = serving.transport == "usb" || serving.transport == "node";
    if ((!usb && serving.transport != "tcp") || (optind < argc && !usb) || (usb && serving.multicast)) {
        fputs(kUsage, stderr);
        return 2;
    }
    serving.command = optind < argc ? argv + optind : nullptr;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    DeviceIdentity identity;
    uint16_t port = 0;
    Serving serving;
    int done = sParse(argc, argv, identity, port, serving);
    if (done >= 0) return done;

    const sigset_t signals = BlockStopSignals();

    DeviceModel model(identity);
    if (serving.transport != "tcp") {
        return ServeUsb(model, serving.transport == "node", serving.usb, serving.command, signals);
    }
    std::string error;
    if (serving.multicast && !serving.allowHostNetwork && !InPrivateNetworkNamespace(&error)) {
        fprintf(stderr, "quillcore-emulator: refusing --multicast outside a private network namespace (%s)\n",
                error.c_str());
        return 1;
    }
    TcpTransport transport(model);
    in_addr listenAddress{serving.multicast ? serving.multicastInterface.s_addr
                                            : TcpTransport::loopbackAddress()};
    if (!transport.start(port, error, listenAddress.s_addr)) {
        fprintf(stderr, "quillcore-emulator: %s\n", error.c_str());
        return 1;
    }
    MulticastResponder responder(
        {identity.moduleAddress, transport.port(), identity.serialNumber, identity.model});
    if (serving.multicast && !responder.start(listenAddress.s_addr, serving.allowHostNetwork, error)) {
        fprintf(stderr, "quillcore-emulator: %s\n", error.c_str());
        return 1;
    }
    printf("listening on %s:%u\n", inet_ntoa(listenAddress), transport.port());
    fflush(stdout);
    WaitForStopSignal(signals);
    responder.stop();
    transport.stop();
    DeviceCounters c = model.snapshot();
    fprintf(stderr, "connections %llu, packets %llu, heartbeats sent %llu, answered %llu\n",
            static_cast<unsigned long long>(c.connections),
            static_cast<unsigned long long>(c.packetsReceived),
            static_cast<unsigned long long>(c.heartbeatsSent),
            static_cast<unsigned long long>(c.heartbeatAnswers));
    return 0;
}
