/*
 * One emulated USB device shared by processes (share_client): one process
 * connects with the default configuration and serves the device, the
 * others fall back to the server's client and get their own replies, also
 * while a client goes away mid-request; servers on the network are found
 * by beacons. In one process: a second module comes in through the server,
 * a module behind a router shares the router's client link, a search for a
 * server that finds none falls back to USB, stream samples reach a module
 * that subscribed through the server; the discovery command keeps to direct
 * links.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/Entity.h"
#include "api/Link.h"
#include "common/aDebug.h"
#include "common/aDiscovery.h"
#include "tests/sharing/SharingTestSupport.h"
#include "tests/support/Process.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/Wait.h"
#include "tests/updater/UpdateTestSupport.h"
#include "tools/emulator/EmulatedUsb.h"
#include "tools/emulator/SensorEntity.h"
#include "tools/emulator/StreamSource.h"
#include "updater/DeviceInfo.h"
#include "updater/Updater.h"

namespace {

using namespace sharetest;
using namespace Tarnwell::Quillcore;
using emulator::EmulatedUsb;
using qctest::BackgroundProcess;
using qctest::ProcessResult;
using qctest::RunProcess;

std::string ShareClient() { return std::string(QC_BUILD_DIR) + "/tests/share_client"; }

std::string Serial() {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", kSerial);
    return text;
}

/* Client processes run at once; their results in order. */
std::vector<ProcessResult> RunTogether(const std::vector<std::vector<std::string>>& commands) {
    std::vector<ProcessResult> results(commands.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < commands.size(); i++)
        threads.emplace_back([&, i] { results[i] = RunProcess(commands[i], {}, std::chrono::seconds(120)); });
    for (std::thread& t : threads) t.join();
    return results;
}

std::vector<std::string> Use(int count, const char* tag) {
    return {ShareClient(), "use", Serial(), std::to_string(count), tag};
}

class SharedDevice : public ::testing::Test {
protected:
    /* The device, and the process that serves it. */
    void Start(const char* mode = "local") {
        usb = std::make_unique<EmulatedUsb>(
            std::vector<emulator::EmulatedDevice>{emulator::UsbDevice(kSerial, kModel)});
        ASSERT_TRUE(usb->ok()) << usb->error();
        recorder = std::make_unique<Recorder>(usb->model(0));
        server = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{ShareClient(), "serve", Serial(), mode});
        std::string line = server->line();
        ASSERT_EQ(line.rfind("serving type 1 port ", 0), 0u) << line;
        port = static_cast<uint16_t>(std::stoul(line.substr(line.rfind(' ') + 1)));
    }
    void TearDown() override {
        if (server) {
            EXPECT_EQ(server->stop(), 0);
        }
        recorder.reset();
        usb.reset();
    }

    std::unique_ptr<EmulatedUsb> usb;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<BackgroundProcess> server;
    uint16_t port = 0;
};

TEST_F(SharedDevice, TwoProcessesUseOneUsbDeviceThroughTheServer) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    Start();
    for (const ProcessResult& r : RunTogether({Use(100, "a"), Use(100, "b")})) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("client type 5\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ok 100\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(usb->usb(0).counters().claims, 1u);  // the server's process alone opened it
}

TEST_F(SharedDevice, AClientThatGoesMidRequestDisturbsNoOther) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    Start();
    std::vector<std::vector<std::string>> commands = {Use(300, "u")};
    for (int i = 0; i < 3; i++) commands.push_back({ShareClient(), "abandon", Serial()});
    std::vector<ProcessResult> results = RunTogether(commands);
    EXPECT_EQ(results[0].status, 0) << results[0].out << results[0].err;
    for (size_t i = 1; i < results.size(); i++) EXPECT_EQ(results[i].out, "abandoned\n") << results[i].err;
    ProcessResult after = RunProcess(Use(10, "z"));
    EXPECT_EQ(after.status, 0) << after.out << after.err;
}

bool TakeFirst(const linkSpec* s, bool* accepted, void* context) {
    *static_cast<linkSpec*>(context) = *s;
    *accepted = true;
    return false;
}

TEST_F(SharedDevice, AServerForTheNetworkIsFoundByBeacons) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    Start("network");
    // The server took the first interface; the search listens on the other end.
    uint32_t interfaces[4];
    ASSERT_EQ(aDiscovery_GetIPv4Interfaces(interfaces, 4), 2u);
    uint32_t other = interfaces[1];
    linkSpec found{};
    EXPECT_EQ(aDiscovery_Enumerate_NebraModules(TakeFirst, &found, other), 1);
    EXPECT_EQ(found.type, LINKTYPE_NEBRA_USB);
    EXPECT_EQ(found.serialNumber, kSerial);
    EXPECT_EQ(found.ipAddress, interfaces[0]);
    EXPECT_EQ(found.ipPort, port);
    EXPECT_EQ(found.model, kModel);
    // A module on this host reaches it there.
    Module module(0, 0);
    NebraConfig config;
    config.interfaceAddress = other;
    ASSERT_EQ(module.setConfig(config), aErrNone);
    ASSERT_EQ(module.connectFromSpec(found), aErrNone);
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrNone);
    // The local probe does not list it: it is not this host's only.
    EXPECT_EQ(aDiscovery_Enumerate_NebraModules(TakeFirst, &found, 0), 0);
}

TEST(ModuleSharing, ModulesShareTheDeviceThroughTheServerAndComeBackToUsb) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    EmulatedUsb usb({emulator::UsbDevice(kSerial, kModel)});
    ASSERT_TRUE(usb.ok()) << usb.error();
    Module first(0, 0), second(0, 0), behind(2, false, 0);
    ASSERT_EQ(first.connect(LINKTYPE_USB, kSerial), aErrNone);
    NebraConfig config;
    first.getConfig(&config);
    EXPECT_NE(config.serverPort, 0);
    ASSERT_EQ(second.connect(LINKTYPE_USB, kSerial), aErrNone);  // the device is served: through the server
    linkSpec s{};
    second.getLinkSpecifier(&s);
    EXPECT_EQ(s.type, LINKTYPE_NEBRA_USB);
    EXPECT_EQ(s.ipPort, config.serverPort);
    ASSERT_EQ(behind.connectThroughLinkModule(&first), aErrNone);
    behind.getLinkSpecifier(&s);
    EXPECT_EQ(s.type, LINKTYPE_NEBRA);
    uint32_t build = 0;
    first.disconnect();
    EXPECT_EQ(behind.getBuild(&build), aErrNone);  // it holds the shared client link
    EXPECT_EQ(second.getBuild(&build), aErrNone);
    behind.disconnect();  // the last user of the server's process side: the server goes
    EXPECT_EQ(second.getBuild(&build), aErrTimeout);
    second.disconnect();
    // No server any more: a search for one falls back to the device itself.
    Module third(0, 0);
    ASSERT_EQ(third.connect(LINKTYPE_NEBRA, kSerial), aErrNone);
    third.getLinkSpecifier(&s);
    EXPECT_EQ(s.type, LINKTYPE_USB);
    EXPECT_EQ(third.getBuild(&build), aErrNone);
    EXPECT_EQ(usb.usb(0).counters().claims, 2u);
}

TEST(ModuleSharing, StreamSamplesReachTheSubscribingModuleThroughTheServer) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    emulator::DeviceModel model{Identity()};
    emulator::TcpTransport transport{model};
    std::string error;
    ASSERT_TRUE(transport.start(0, error)) << error;
    model.streams().setRate(50);
    linkSpec tcp{};
    tcp.type = LINKTYPE_TCPIP;
    tcp.serialNumber = kSerial;
    tcp.ipAddress = emulator::TcpTransport::loopbackAddress();
    tcp.ipPort = transport.port();
    Module owner(0, 0), watcher(0, 0);
    ASSERT_EQ(owner.connectFromSpec(tcp), aErrNone);
    linkSpec* served = aDiscovery_FindModule(LINKTYPE_NEBRA, kSerial, 0);
    ASSERT_NE(served, nullptr);
    ASSERT_EQ(watcher.connectFromSpec(*served), aErrNone);
    aLinkSpec_Destroy(&served);
    std::atomic<int> samples{0};
    auto count = [](const aPacket*, void* context) -> uint8_t {
        ++*static_cast<std::atomic<int>*>(context);
        return 0;
    };
    ASSERT_EQ(watcher.getLink()->registerStreamCallback(kAddress, emulator::SensorEntity::kCommand,
                                                        Link::STREAM_ANY, 0, true, count, &samples),
              aErrNone);
    EXPECT_FALSE(model.streams().subscriptions().empty());
    EXPECT_TRUE(qctest::WaitFor([&] { return samples > 20; })) << samples;
    watcher.disconnect();
    owner.disconnect();
}

/* The library's debug lines while an operation runs. */
std::string LinkDebugOf(const std::function<void()>& operation) {
    aQuillcoreDebuggingEnable = 1;
    aQuillcoreDebuggingLevel = aDEBUG_LINK | aDEBUG_SERVER;
    testing::internal::CaptureStdout();
    operation();
    std::string debug = testing::internal::GetCapturedStdout();
    aQuillcoreDebuggingEnable = 0;
    aQuillcoreDebuggingLevel = 0;
    return debug;
}

void ExpectOnlyDirectLinks(const std::string& debug) {
    EXPECT_NE(debug.find(" aLink_CreateUSB("), std::string::npos);
    EXPECT_EQ(debug.find("sLookupEntryByID"), std::string::npos) << "a server was made";
    EXPECT_EQ(debug.find("aLink_CreateClient"), std::string::npos) << "a server client was made";
}

TEST(ModuleSharing, TheDiscoveryCommandUsesDirectLinks) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    EmulatedUsb usb({emulator::UsbDevice(kSerial, kModel)});
    ASSERT_TRUE(usb.ok()) << usb.error();
    qctest::RecordingDisplay display;
    Updater updater("http://127.0.0.1:9", "/nonexistent", display);
    std::vector<DeviceInfo> devices;
    ExpectOnlyDirectLinks(LinkDebugOf([&] { devices = updater.Discover_Devices(LINKTYPE_USB); }));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].error, aErrNone);
}

TEST(ModuleSharing, TheUpdateCommandUsesDirectLinks) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    emulator::EmulatedDevice device = emulator::UsbDevice(updatetest::kSerial, kModel);
    device.identity.upgrade.blockSize = 1024;
    EmulatedUsb usb({device});
    ASSERT_TRUE(usb.ok()) << usb.error();
    qctest::TempDir dir;
    const std::string file = dir / "fw.bird";
    ASSERT_TRUE(updatetest::Write(updatetest::Build(), file));
    qctest::RecordingDisplay display;
    Updater updater("http://127.0.0.1:9", dir / "store", display);
    bool updated = false;
    ExpectOnlyDirectLinks(
        LinkDebugOf([&] { updated = updater.Update_Firmware(updatetest::kSerial, 0, file, 0, 0, false); }));
    EXPECT_TRUE(updated);
}

}  // namespace
