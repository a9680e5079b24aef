/*
 * What -D costs, against emulated devices in this process. Nothing here
 * searches the network: the router and the TCP/IP device are connected from
 * specifiers for 127.0.0.1, as discovery would hand them over.
 *   RouterScan          the I2C bus scan behind a router on TCP loopback with
 *                       three devices on its bus: 125 probes, three devices
 *                       read (goal: well under 1 s, at most 300 ms). Arg 1:
 *                       connecting and disconnecting the router included.
 *   DeviceDetails       one device's share of -D: connect from its
 *                       specifier, build, version, name, disconnect.
 *                       Arg 0: TCP loopback, 1: emulated USB (umockdev).
 * Milliseconds per iteration; median and maximum as counters.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "api/Link.h"
#include "bench/support/LinkMeasures.h"
#include "tests/support/RecordingDisplay.h"
#include "tools/emulator/DeviceRack.h"
#include "updater/Discovery.h"

namespace {

using namespace emulator;
using linkbench::Clock;
using linkbench::Percentile;
using Tarnwell::Quillcore::Module;

constexpr uint32_t kRouter = 0xD272031D;
constexpr uint32_t kDevice = 0x40F5849A;

RackDevice sDevice(uint32_t serial, uint8_t address, const char* transport, uint32_t behind) {
    RackDevice d;
    d.identity.serialNumber = serial;
    d.identity.moduleAddress = address;
    d.identity.heartbeatMs = 0;
    d.transport = transport;
    d.behind = behind;
    return d;
}

/* One rack for the whole run: a router on TCP with three devices on its bus,
 * a device on TCP and one on emulated USB. */
DeviceRack& sRack() {
    static DeviceRack rack;
    static bool started = [] {
        std::string error;
        return rack.start({sDevice(kRouter, 2, "tcp", 0), sDevice(0x1004, 4, "tcp", kRouter),
                           sDevice(0x1010, 0x10, "tcp", kRouter), sDevice(0x10FC, 0xFC, "tcp", kRouter),
                           sDevice(kDevice, 2, "tcp", 0), sDevice(kDevice + 1, 2, "usb", 0)},
                          error);
    }();
    (void)started;
    return rack;
}

linkSpec sSpecifier(uint32_t serial, bool usb) {
    linkSpec s{};
    s.serialNumber = serial;
    if (usb) {
        s.type = LINKTYPE_USB;
        s.usbId = serial;
        return s;
    }
    s.type = LINKTYPE_TCPIP;
    s.ipAddress = TcpTransport::loopbackAddress();
    for (const std::string& line : sRack().describe()) {
        char want[32];
        snprintf(want, sizeof(want), " serial %08X", serial);
        unsigned port = 0;
        if (line.find(want) != std::string::npos &&
            sscanf(line.c_str(), "listening on 127.0.0.1:%u", &port) == 1)
            s.ipPort = port;
    }
    return s;
}

void sReport(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    state.counters["median_ms"] = Percentile(ms, 0.5);
    state.counters["max_ms"] = ms.back();
}

void RouterScan(benchmark::State& state) {
    bool withConnect = state.range(0) != 0;
    qctest::RecordingDisplay display;
    linkSpec specifier = sSpecifier(kRouter, false);
    Module router(2, 0);
    _disableNebra(router, display);
    if (!withConnect && router.connectFromSpec(specifier) != aErrNone)
        return state.SkipWithError("no router");
    uint64_t probes = sRack().bus(kRouter)->counters().writes;
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = Clock::now();
        if (withConnect && router.connectFromSpec(specifier) != aErrNone)
            return state.SkipWithError("no router");
        size_t found = _scan_router_network(router, specifier, LINKTYPE_TCPIP, display).size();
        if (withConnect) router.disconnect();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (found != 3) return state.SkipWithError("not three devices");
    }
    sReport(state, ms);
    state.counters["probes"] = static_cast<double>(sRack().bus(kRouter)->counters().writes - probes) /
                               static_cast<double>(ms.size());
}
BENCHMARK(RouterScan)->ArgName("connect")->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

void DeviceDetails(benchmark::State& state) {
    bool usb = state.range(0) != 0;
    qctest::RecordingDisplay display;
    DeviceInfo info;
    info.specifier = sSpecifier(usb ? kDevice + 1 : kDevice, usb);
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = Clock::now();
        _get_device_details(info, display);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (info.error != aErrNone || info.deviceName.empty()) return state.SkipWithError("no details");
    }
    sReport(state, ms);
}
BENCHMARK(DeviceDetails)->ArgName("usb")->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
