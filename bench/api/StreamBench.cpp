/*
 * Stream samples through one link over TCP loopback to the emulator (in
 * this process), delivered to a callback on the link's worker thread:
 *   StreamDelivery/rate:R   the device streams one 32-bit value at R samples
 *                           a second for 3 s; delivered samples a second, and
 *                           how many the callback never saw (dropped on a full
 *                           queue: the device's readings count up by one, so
 *                           a gap is a loss)
 *   StreamBursts            the device sends 400 samples at once when asked
 *                           (they fit the worker's queue of 499), again as
 *                           soon as the callback has seen them all, for 3 s:
 *                           delivered samples a second with room in the queue
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/Entity.h"
#include "api/Link.h"
#include "common/aUEI.h"
#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/SensorEntity.h"
#include "tools/emulator/StreamSource.h"
#include "tools/emulator/TcpTransport.h"

namespace {

using namespace Tarnwell::Quillcore;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 2;
constexpr auto kRun = std::chrono::seconds(3);

/* What the callback counts; touched by the worker only while it runs. */
struct Tally {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> lost{0};
    uint32_t last = 0;
    bool first = true;

    static uint8_t Count(const aPacket* p, void* context) {
        auto* t = static_cast<Tally*>(context);
        uint32_t value = 0;
        Link::getStreamSample(p, nullptr, &value, nullptr);
        if (!t->first && value != t->last + 1) t->lost += value - t->last - 1;
        t->first = false;
        t->last = value;
        t->delivered++;
        return 0;
    }
};

/* The emulated device on TCP and a module connected to it directly. */
struct Bench {
    explicit Bench(uint32_t rateHz) {
        identity.serialNumber = 0x5A000000 + rateHz;
        identity.heartbeatMs = 0;
        identity.streamRateHz = rateHz;
        model = std::make_unique<emulator::DeviceModel>(identity);
        transport = std::make_unique<emulator::TcpTransport>(*model);
        std::string error;
        if (!transport->start(0, error)) return;
        linkSpec specifier{};
        specifier.type = LINKTYPE_TCPIP;
        specifier.serialNumber = identity.serialNumber;
        specifier.ipAddress = emulator::TcpTransport::loopbackAddress();
        specifier.ipPort = transport->port();
        NebraConfig direct;
        direct.sharingEnabled = direct.fallbackEnabled = false;
        module.setConfig(direct);
        connected = module.connectFromSpec(specifier) == aErrNone;
        sensor.init(&module, emulator::SensorEntity::kCommand, 0);
    }
    emulator::DeviceIdentity identity;
    std::unique_ptr<emulator::DeviceModel> model;
    std::unique_ptr<emulator::TcpTransport> transport;
    Module module{kAddress, 0};
    EntityClass sensor;
    bool connected = false;
};

void StreamDelivery(benchmark::State& state) {
    Bench bench(static_cast<uint32_t>(state.range(0)));
    if (!bench.connected) {
        state.SkipWithError("no link");
        return;
    }
    emulator::DeviceModel& model = *bench.model;
    EntityClass& sensor = bench.sensor;
    for (auto _ : state) {
        Tally tally;
        const uint64_t sentBefore = model.streams().counters().samplesSent;
        if (sensor.registerOptionCallback(emulator::SensorEntity::kU32, true, Tally::Count, &tally) !=
            aErrNone) {
            state.SkipWithError("not subscribed");
            break;
        }
        auto start = Clock::now();
        std::this_thread::sleep_for(kRun);
        uint64_t delivered = tally.delivered;
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        sensor.registerOptionCallback(emulator::SensorEntity::kU32, false, nullptr, nullptr);
        state.SetIterationTime(elapsed);
        state.counters["delivered_per_s"] = static_cast<double>(delivered) / elapsed;
        state.counters["lost"] = static_cast<double>(tally.lost);
        state.counters["device_sent_per_s"] =
            static_cast<double>(model.streams().counters().samplesSent - sentBefore) / elapsed;
    }
}
void StreamBursts(benchmark::State& state) {
    Bench bench(0);  // the device samples only when asked
    if (!bench.connected) {
        state.SkipWithError("no link");
        return;
    }
    constexpr uint8_t kTrigger = 0x7E;
    constexpr uint32_t kBurst = 400;
    std::atomic<uint32_t> next{0};
    bench.model->setCommandHandler(kTrigger, [&](emulator::DeviceModel& m, const aPacket&) {
        for (uint32_t i = 0; i < kBurst; i++) {
            uint8_t d[17] = {emulator::SensorEntity::kCommand, emulator::SensorEntity::kU32,
                             aUEI_INDEX_STREAM, 3};
            aUEI_StoreInt(d + 12, next++);
            m.reply(d, sizeof(d));
        }
    });
    for (auto _ : state) {
        Tally tally;
        if (bench.sensor.registerOptionCallback(emulator::SensorEntity::kU32, true, Tally::Count, &tally) !=
            aErrNone) {
            state.SkipWithError("not subscribed");
            break;
        }
        Link* link = bench.module.getLink();
        auto start = Clock::now();
        uint64_t asked = 0;
        while (Clock::now() - start < kRun) {
            link->sendPacket(kAddress, kTrigger, 0, nullptr);
            asked += kBurst;
            auto deadline = Clock::now() + std::chrono::seconds(10);
            while (tally.delivered + tally.lost < asked && Clock::now() < deadline) std::this_thread::yield();
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        bench.sensor.registerOptionCallback(emulator::SensorEntity::kU32, false, nullptr, nullptr);
        state.SetIterationTime(elapsed);
        state.counters["delivered_per_s"] = static_cast<double>(tally.delivered) / elapsed;
        state.counters["lost"] = static_cast<double>(tally.lost + (asked - tally.delivered - tally.lost));
    }
}
BENCHMARK(StreamBursts)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK(StreamDelivery)
    ->ArgName("rate")
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
