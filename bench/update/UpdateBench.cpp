/*
 * A whole firmware update of a 1 MiB image (and a 6 KiB loader) into the
 * emulated device, in this process:
 *   UpdateTcp/uei:0   over TCP loopback, DATA packets of 26 bytes per round trip
 *   UpdateTcp/uei:1   over TCP loopback, option 10 byte runs and pooled packets
 *   UpdateUsb/uei:N   the same over emulated USB (umockdev, the real libusb),
 *                     through Updater::Update_Firmware from a file
 * Each iteration is one update of a fresh device: INIT and the loader, LOAD,
 * the firmware in 4 KiB chunks each summed and written, REBOOT. MB_per_s is
 * the image's 1 MiB over the iteration's time (1 MB = 10^6 bytes).
 */
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/Link.h"
#include "tools/birdtool/BirdWriter.h"
#include "tools/emulator/BusRestarter.h"
#include "tools/emulator/EmulatedUsb.h"
#include "updater/FirmwareTransfer.h"
#include "updater/Updater.h"

namespace {

using namespace emulator;
using Clock = std::chrono::steady_clock;
using Tarnwell::Quillcore::Module;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr size_t kImage = 1 << 20;

class Quiet : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, char const*) override {}
    void update_spinner(bool, char const*) override {}
    void info_message(char const*) override {}
    void error_message(char const* text) override { fprintf(stderr, "%s\n", text); }
};

/* A temporary directory, removed with everything in it when the program ends. */
class Scratch {
public:
    Scratch() {
        char dir[] = "/tmp/qc-update-bench.XXXXXX";
        if (!mkdtemp(dir)) abort();
        path_ = dir;
    }
    ~Scratch() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const Scratch& Dir() {
    static const Scratch scratch;
    return scratch;
}

/* The build, written once. */
const std::string& BuildFile() {
    static const std::string path = [] {
        std::string file = Dir().path() + "/fw.bird";
        BirdWriter w;
        w.AddInfo(1300, "2.16.0", kSerial, "QC-Pwr");
        w.AddLoader(0x20000000, BirdWriter_SyntheticImage(6 << 10, 2));
        w.AddFirmware(0x08004000, BirdWriter_SyntheticImage(kImage, 3));
        w.AddSerialOffsets(0x08004200, 0);
        if (!w.Write(file)) abort();
        return file;
    }();
    return path;
}

DeviceIdentity Identity(bool uei) {
    DeviceIdentity identity;
    identity.serialNumber = kSerial;
    identity.heartbeatMs = 0;
    identity.upgrade.ueiData = uei;
    identity.upgrade.rebootAwayMs = 50;
    identity.protocolFeatures = uei ? 0x80000000u : 0;  // pooled packets
    return identity;
}

void Report(benchmark::State& state, double seconds) {
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(kImage) / 1e6 *
                                                    static_cast<double>(state.iterations()) / seconds);
}

void UpdateTcp(benchmark::State& state) {
    const bool uei = state.range(0) != 0;
    BirdFile file(BuildFile());
    file.ReplaceSerialNumber(kSerial);
    Quiet display;
    double seconds = 0;
    for (auto _ : state) {
        DeviceModel model(Identity(uei));
        TcpTransport transport(model);
        std::string error;
        if (!transport.start(0, error)) return state.SkipWithError(error.c_str());
        std::unique_ptr<BusRestarter> restarts = TcpRestarts(transport);
        model.upgrade().setRestartHandler(restarts->handler());
        Module module(0, 0);
        Tarnwell::Quillcore::NebraConfig direct;
        direct.sharingEnabled = direct.fallbackEnabled = false;
        module.setConfig(direct);
        linkSpec specifier{};
        specifier.type = LINKTYPE_TCPIP;
        specifier.serialNumber = kSerial;
        specifier.ipAddress = TcpTransport::loopbackAddress();
        specifier.ipPort = transport.port();
        if (module.connectFromSpec(specifier) != aErrNone) return state.SkipWithError("no connection");
        const auto start = Clock::now();
        aErr err = _transfer_loader(display, module, file);
        if (err == aErrNone) err = _transfer_firmware(display, module, file, false, true);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (err != aErrNone) state.SkipWithError("the update failed");
        module.disconnect();
        model.upgrade().setRestartHandler(nullptr);
    }
    Report(state, seconds);
}
BENCHMARK(UpdateTcp)->ArgName("uei")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void UpdateUsb(benchmark::State& state) {
    const bool uei = state.range(0) != 0;
    prctl(PR_SET_TIMERSLACK, 1);
    const std::string store = Dir().path() + "/store";
    Quiet display;
    double seconds = 0;
    for (auto _ : state) {
        EmulatedDevice device = UsbDevice(kSerial, 19);
        device.identity = Identity(uei);
        EmulatedUsb usb({device});
        if (!usb.ok()) return state.SkipWithError(usb.error().c_str());
        // Nothing listens on the discard port: no server is asked for a -f update.
        Updater updater("http://127.0.0.1:9", store, display);
        updater.Set_UEIBytes_Load(true);
        const auto start = Clock::now();
        bool ok = updater.Update_Firmware(kSerial, 0, BuildFile(), 0, 0, false);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) state.SkipWithError("the update failed");
        while (!usb.restarts(0).idle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Report(state, seconds);
}
BENCHMARK(UpdateUsb)->ArgName("uei")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
