/*
 * Module and Link connections: from a specifier over TCP with the module
 * address learnt on the way, what a connected link refuses, the links that
 * cannot be made (sharing off, a serial port not named) and what they leave
 * behind, sharing a router's link, the module queries with their reply checks
 * and the echo test; discovery, the model filter and fallback over
 * emulated USB.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/aDebug.h"
#include "common/aLink.h"
#include "common/aUEI.h"
#include "tests/api/ApiTestSupport.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Wait.h"
#include "tools/emulator/EmulatedUsb.h"

namespace {

using namespace apitest;
using emulator::EmulatedDevice;
using emulator::EmulatedUsb;
using emulator::UsbDevice;

// A link with no handle, after a disconnect or a connect that failed, reports this status; the
// name gives the checks below their meaning.
constexpr uint8_t kNoHandleStatus = aLINK_FILEERROR;

// It adds nothing to TcpDevice; Connect, transport, model and the k constants used here come from
// that fixture.
class ModuleConnect : public TcpDevice {};

TEST_F(ModuleConnect, FromASpecifierAndAgainAfterDisconnect) {
    Module module(2, 0);
    ASSERT_EQ(Connect(module), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getStatus(), aLINK_RUNNING);
    EXPECT_EQ(module.getModuleAddress(), kAddress);  // learnt from the device
    linkSpec s{};
    ASSERT_EQ(module.getLinkSpecifier(&s), aErrNone);
    EXPECT_EQ(s.serialNumber, kSerial);
    EXPECT_STREQ(module.getLink()->getName(), "Link");

    EXPECT_EQ(module.disconnect(), aErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kNoHandleStatus);
    // With networking on, the reconnect would learn kAddress from the device again, as at 120;
    // with it off the set address must survive.
    module.setModuleAddress(6);
    module.setNetworkingMode(false);
    EXPECT_EQ(module.reconnect(), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 6);  // networking off: the address stays
}

// Each refusal below must leave the link as it was, which 151 confirms after all of them.
TEST_F(ModuleConnect, AConnectedLinkRefusesWhatWouldChangeIt) {
    Module module(2, 0);
    ASSERT_EQ(Connect(module), aErrNone);
    Link* link = module.getLink();
    EXPECT_EQ(link->connect(), aErrConnection);  // running, and the handle is set
    EXPECT_EQ(module.connectFromSpec(TcpSpecifier(transport.port())), aErrBusy);
    // setConfig is refused with aErrMode while connected, yet getConfig still reads it; sharing is
    // off in the configuration Connect uses.
    EXPECT_EQ(module.setConfig(NebraConfig{}), aErrMode);
    NebraConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    EXPECT_FALSE(config.sharingEnabled);
    EXPECT_EQ(link->setLinkSpecifier(TcpSpecifier(1, 0x1234)), aErrBusy);
    linkSpec s{};
    ASSERT_EQ(link->getLinkSpecifier(&s), aErrNone);
    EXPECT_EQ(s.serialNumber, kSerial);
    EXPECT_EQ(module.getConfig(nullptr), aErrParam);
    EXPECT_EQ(module.connect(LINKTYPE_USB, 0), aErrParam);  // no discovery without a serial number
    EXPECT_TRUE(module.isConnected());

    // A reset makes the link's connection afresh.
    EXPECT_EQ(link->reset(), aErrNone);
    // The reset reconnects on its own, so the test polls; two accepted connections at 158 show the
    // reset opened a new one rather than keeping the first.
    ASSERT_TRUE(qctest::WaitFor([&] { return module.isConnected(); }));
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(model.snapshot().connections, 2u);
}

TEST_F(ModuleConnect, ALinkThatFailedKeepsItsHandleUntilDisconnected) {
    Module module(2, 0);
    ASSERT_EQ(Connect(module), aErrNone);
    uint16_t port = transport.port();
    transport.stop();  // the device goes away; the next write finds nobody to reconnect to
    uint32_t build = 0;
    // The result is not checked: the call only makes the link write and discover the device is
    // gone.
    module.getBuild(&build);
    ASSERT_TRUE(qctest::WaitFor([&] { return !module.isConnected(); }));
    // The failed link keeps its handle, so reconnect is refused until disconnect releases it.
    EXPECT_EQ(module.reconnect(), aErrConnection);
    EXPECT_EQ(module.disconnect(), aErrNone);
    std::string error;
    // Restarting on the same port keeps the stored specifier valid for the reconnect at 173.
    ASSERT_TRUE(transport.start(port, error)) << error;
    EXPECT_EQ(module.reconnect(), aErrNone);
    EXPECT_TRUE(module.isConnected());
}

// With address queries unanswered, connect returns aErrNotReady, but the link stays up and the
// address stays at the constructor's 2; at least four sync requests show the query was sent
// repeatedly before giving up.
TEST_F(ModuleConnect, AnUnansweredAddressQueryFailsTheConnectButKeepsTheLink) {
    model.setAnswerSync(false);
    Module module(2, 0);
    EXPECT_EQ(Connect(module), aErrNotReady);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 2);
    EXPECT_GE(model.snapshot().syncRequests, 4u);
}

TEST_F(ModuleConnect, LinksThatCannotBeMadeFailAndHoldNothing) {
    struct Case {
        const char* what;
        uint32_t type;
        bool sharing;
        aErr err;
    } cases[] = {
        {"device-server client, sharing off", LINKTYPE_NEBRA_USB, false, aErrConfiguration},
        {"serial port: a specifier that names none", LINKTYPE_SERIAL, false, aErrConnection},
        {"unknown link type", 9, false, aErrMode},
    };
    // Each case gets a fresh module so no earlier link can hide a leftover handle; the single
    // connection counted at 209 shows none of the failed cases opened a TCP connection to the
    // device.
    for (const Case& c : cases) {
        Module module(2, 0);
        NebraConfig config = Direct();
        config.sharingEnabled = c.sharing;
        ASSERT_EQ(module.setConfig(config), aErrNone);
        linkSpec s = TcpSpecifier(transport.port());
        s.type = c.type;
        EXPECT_EQ(module.connectFromSpec(s), c.err) << c.what;
        EXPECT_EQ(module.getStatus(), kNoHandleStatus) << c.what;
    }
    Module module(2, 0);
    EXPECT_EQ(Connect(module), aErrNone);
    EXPECT_EQ(model.snapshot().connections, 1u);
    // A Link made only with a name has no specifier to connect with.
    Link bare("bare");
    EXPECT_EQ(bare.connect(), aErrConfiguration);  // nothing to connect to
}

// The checks run in order of what is missing: a null router, a router without a specifier
// (aErrNotFound), one with a specifier but no link, then a connected router that succeeds.
TEST_F(ModuleConnect, ThroughARoutersLink) {
    Module router(2, 0);
    Module behind(6, false, 0);
    EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNotFound);  // the router has no specifier yet
    EXPECT_EQ(behind.connectThroughLinkModule(nullptr), aErrInitialization);
    ASSERT_EQ(router.getLink()->setLinkSpecifier(TcpSpecifier(transport.port())), aErrNone);
    EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrInitialization);  // nor a link
    ASSERT_EQ(Connect(router), aErrNone);
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    EXPECT_TRUE(behind.isConnected());
    EXPECT_EQ(behind.getModuleAddress(), 6);
    NebraConfig config;
    behind.getConfig(&config);
    EXPECT_FALSE(config.sharingEnabled);                            // the router's configuration
    EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone);  // already connected: nothing changes
    EXPECT_EQ(model.snapshot().connections, 1u);                    // one device link, shared

    // Disconnecting the router does not close the shared link while behind still uses it.
    router.disconnect();
    EXPECT_TRUE(behind.isConnected());  // a user still holds the link
    // Queries are addressed to the module address; 6 is not the device's, so kAddress is set for
    // the device to answer.
    behind.setModuleAddress(kAddress);
    uint32_t build = 0;
    EXPECT_EQ(behind.getBuild(&build), aErrNone);
    EXPECT_EQ(build, kBuild);
    behind.disconnect();
    EXPECT_FALSE(behind.isConnected());
}

// A share that fails must neither hold nor release the router's link: after the Link goes out of
// scope the router still answers a query.
TEST_F(ModuleConnect, AFailedShareGivesBackNoUseOfTheRoutersLink) {
    Module router(2, 0);
    ASSERT_EQ(Connect(router), aErrNone);
    {
        Link link("behind");
        ASSERT_EQ(link.setConfig(Direct()), aErrNone);
        linkSpec s = TcpSpecifier(transport.port());
        s.type = LINKTYPE_NEBRA_USB;
        ASSERT_EQ(link.setLinkSpecifier(s), aErrNone);
        EXPECT_EQ(link.connectThroughLinkModule(router.getLink()), aErrConfiguration);
        EXPECT_EQ(link.getStatus(), kNoHandleStatus);
    }
    EXPECT_TRUE(router.isConnected());
    uint32_t build = 0;
    EXPECT_EQ(router.getBuild(&build), aErrNone);
}

// Every query fails with aErrConnection before sending; classQuantity also zeroes its output, as
// 265 shows from the starting 5.
TEST(ModuleOffline, EverythingNeedsAConnection) {
    Module module(2, 0);
    uint32_t build = 0;
    uint8_t count = 5;
    EXPECT_EQ(module.getBuild(&build), aErrConnection);
    EXPECT_EQ(module.hasUEI(cmdSYSTEM, 7, 0, 0), aErrConnection);
    EXPECT_EQ(module.classQuantity(cmdSYSTEM, &count), aErrConnection);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(module.debug(nullptr, 0), aErrConnection);
    EXPECT_EQ(module.reconnect(), aErrConfiguration);  // no specifier yet

    // A 2000-character name is cut to 1024 characters.
    Link link(std::string(2000, 'n').c_str());
    EXPECT_EQ(std::string(link.getName()), std::string(1024, 'n'));
    linkSpec s{};
    EXPECT_EQ(link.getLinkSpecifier(&s), aErrNotFound);
    uint8_t address = 9;
    // On failure the address is written as 0, replacing the starting 9.
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
    EXPECT_EQ(link.sendPacket(2, cmdDEBUG, 0, nullptr), aErrConnection);
}

/* Module queries of a connected module. */
class ModuleQueries : public TcpDevice {
protected:
    // SetUp connects before each test, and an ASSERT failing here stops the test before its body
    // runs.
    void SetUp() override {
        TcpDevice::SetUp();
        ASSERT_EQ(Connect(module), aErrNone);
    }
    Module module{2, 0};
};

TEST_F(ModuleQueries, AnsweredByTheDevice) {
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, kBuild);
    EXPECT_EQ(module.hasUEI(cmdSYSTEM, 7, 0, aUEI_OP_GET), aErrNone);
    // The same option answers aErrNone for a get and aErrMode for a set; option 63 is unknown and
    // gives aErrInvalidOption.
    EXPECT_EQ(module.hasUEI(cmdSYSTEM, 7, 0, aUEI_OP_SET), aErrMode);  // the version is read-only
    EXPECT_EQ(module.hasUEI(cmdSYSTEM, 63, 0, 0), aErrInvalidOption);
    uint8_t count = 0;
    EXPECT_EQ(module.classQuantity(cmdSYSTEM, &count), aErrNone);
    EXPECT_EQ(count, 1);
    const uint8_t data[27] = {1, 2, 3, 4, 5};
    // Lengths 0, 5 and 27 are accepted; 28 is refused at 365.
    EXPECT_EQ(module.debug(data, 5), aErrNone);
    EXPECT_EQ(module.debug(data, 27), aErrNone);
    EXPECT_EQ(module.debug(data, 0), aErrNone);
}

TEST_F(ModuleQueries, RepliesAreChecked) {
    // The scripted device answers cmdMODULE packets with the replies it is given and records each
    // request it sees.
    Scripted device(model, cmdMODULE);
    using Query = std::function<aErr(uint32_t&)>;
    Query build = [&](uint32_t& v) { return module.getBuild(&v); };
    Query uei = [&](uint32_t&) { return module.hasUEI(cmdSYSTEM, 7, 0, aUEI_OP_GET); };
    // Adapts byte queries to the uint32_t form; b starts at 0xEE, so the expected 0 in the failing
    // cases shows those queries write 0 rather than leaving their output alone.
    auto byte = [](std::function<aErr(uint8_t*)> q) {
        return [q](uint32_t& v) {
            uint8_t b = 0xEE;
            aErr err = q(&b);
            v = b;
            return err;
        };
    };
    Query classes = byte([&](uint8_t* v) { return module.classQuantity(3, v); });
    Query subclasses = byte([&](uint8_t* v) { return module.subClassQuantity(3, 1, v); });
    Query group = byte([&](uint8_t* v) { return module.entityGroup(3, 2, v); });
    struct Case {
        const char* what;
        Query query;
        Bytes request, reply;
        aErr err;
        uint32_t value;
    } cases[] = {
        {"build", build, {0x49, 0xFF}, {0x49, 0xFF, 0x00, 0x00, 0x12, 0x34}, aErrNone, 0x1234},
        {"build, 5 bytes", build, {0x49, 0xFF}, {0x49, 0xFF, 0x00, 0x12, 0x34}, aErrSize, 0},
        {"has UEI", uei, {0x49, 0x01, 3, 7, 0, 0x40}, {0x49, 0x01, 3, 7, 0, 0}, aErrNone, 0},
        {"has UEI, refused",
         uei,
         {0x49, 0x01, 3, 7, 0, 0x40},
         {0x49, 0x01, 3, 7, 0, 29},
         aErrInvalidOption,
         0},
        {"has UEI, other option", uei, {0x49, 0x01, 3, 7, 0, 0x40}, {0x49, 0x01, 3, 8, 0, 0}, aErrUnknown, 0},
        {"class quantity", classes, {0x49, 0x04, 3}, {0x49, 0x04, 3, 5}, aErrNone, 5},
        {"class quantity, other class", classes, {0x49, 0x04, 3}, {0x49, 0x04, 8, 5}, aErrUnknown, 0},
        {"subclass quantity", subclasses, {0x49, 0x05, 3, 1}, {0x49, 0x05, 3, 1, 7}, aErrNone, 7},
        {"subclass quantity, 6 bytes",
         subclasses,
         {0x49, 0x05, 3, 1},
         {0x49, 0x05, 3, 1, 7, 0},
         aErrUnknown,
         0},
        {"entity group", group, {0x49, 0x06, 3, 2}, {0x49, 0x06, 3, 2, 9}, aErrNone, 9},
        {"entity group, other query", group, {0x49, 0x06, 3, 2}, {0x49, 0x05, 3, 2, 9}, aErrUnknown, 0},
    };
    // Each case scripts one reply, then checks the error, the value and the exact bytes of the
    // request this query sent: build takes the last four reply bytes 0x00 0x00 0x12 0x34 as
    // 0x1234, and a five-byte reply gives aErrSize.
    for (const Case& c : cases) {
        device.answer({c.reply});
        uint32_t value = 0;
        EXPECT_EQ(c.query(value), c.err) << c.what;
        EXPECT_EQ(value, c.value) << c.what;
        EXPECT_EQ(device.requests().back(), c.request) << c.what;
    }
}

// Invalid arguments are refused before anything is sent, so the one recorded request at 370 is the
// getBuild left unanswered.
TEST_F(ModuleQueries, BadArgumentsSendNothingAndSilenceTimesOut) {
    Scripted device(model, cmdMODULE);
    EXPECT_EQ(module.getBuild(nullptr), aErrParam);
    for (uint8_t flags : {0x01, 0x20, 0xC0})
        EXPECT_EQ(module.hasUEI(3, 7, 0, flags), aErrParam) << int(flags);
    uint8_t data[28] = {};
    EXPECT_EQ(module.debug(data, 28), aErrParam);
    device.ignoreNext();
    uint32_t build = 7;
    EXPECT_EQ(module.getBuild(&build), aErrTimeout);
    // A timed-out query leaves its output untouched, unlike the refused replies in
    // RepliesAreChecked.
    EXPECT_EQ(build, 7u);
    EXPECT_EQ(device.requests().size(), 1u);
}

// The echo must match the sent bytes exactly: an extra byte, a missing byte and no reply at all
// each give aErrIO, where getBuild's silence gave aErrTimeout.
TEST_F(ModuleQueries, AnEchoThatDiffersIsAnIOError) {
    Scripted echo(model, cmdDEBUG);
    const uint8_t data[3] = {1, 2, 3};
    echo.answer({{0x17, 1, 2, 9}});
    EXPECT_EQ(module.debug(data, 3), aErrIO);
    echo.answer({{0x17, 1, 2}});
    EXPECT_EQ(module.debug(data, 3), aErrIO);
    echo.ignoreNext();
    EXPECT_EQ(module.debug(data, 3), aErrIO);
    echo.answer({{0x17, 1, 2, 3}});
    EXPECT_EQ(module.debug(data, 3), aErrNone);
    EXPECT_EQ(echo.requests().back(), (Bytes{0x17, 1, 2, 3}));
}

/* Discovery is part of these connects: emulated USB devices, the real libusb. */
class ModuleUsb : public ::testing::Test {
protected:
    // A held device is marked as taken by another program, so connecting to it fails at 431.
    static EmulatedDevice Held(uint32_t serial) {
        EmulatedDevice d = UsbDevice(serial, 13);
        d.held = true;
        return d;
    }
    // If the USB emulation could not be set up, the ASSERT stops each test here with its error.
    void SetUp() override { ASSERT_TRUE(usb.ok()) << usb.error(); }

    // It returns the module so that a connect can follow on the same line; the result of setConfig
    // is not checked.
    static Module* Configure(Module& module, bool fallback = false) {
        NebraConfig config = Direct();
        config.fallbackEnabled = fallback;
        module.setConfig(config);
        return &module;
    }

    // Three devices: serials 0x1000 and 0x2000 of models 14 and 19, and the held 0x3000 of model
    // 13.
    EmulatedUsb usb{{UsbDevice(0x1000, 14), UsbDevice(0x2000, 19), Held(0x3000)}};
};

TEST_F(ModuleUsb, ConnectFindsTheDeviceBySerialNumber) {
    Module module(4, 0);
    ASSERT_EQ(Configure(module)->connect(LINKTYPE_USB, 0x2000), aErrNone);
    linkSpec s{};
    module.getLinkSpecifier(&s);
    EXPECT_EQ(s.serialNumber, 0x2000u);
    EXPECT_EQ(s.type, LINKTYPE_USB);
    // The address 2 is learnt from the device and replaces the 4 given to the constructor.
    EXPECT_EQ(module.getModuleAddress(), 2);
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrNone);
}

TEST_F(ModuleUsb, WithoutASerialNumberTheFirstDeviceOfTheModel) {
    Module wanted(2, 19);
    // Without a serial number, discovery picks the first device of model 19, which is 0x2000; no
    // device is of model 77.
    ASSERT_EQ(Configure(wanted)->discoverAndConnect(LINKTYPE_USB, 0), aErrNone);
    linkSpec s{};
    wanted.getLinkSpecifier(&s);
    EXPECT_EQ(s.serialNumber, 0x2000u);
    Module none(2, 77);
    EXPECT_EQ(Configure(none)->discoverAndConnect(LINKTYPE_USB, 0), aErrNotFound);
}

TEST_F(ModuleUsb, ADeviceHeldByAnotherProgramCannotBeConnected) {
    Module module(2, 0);
    EXPECT_EQ(Configure(module)->connect(LINKTYPE_USB, 0x3000), aErrConnection);
    EXPECT_FALSE(module.isConnected());
}

TEST_F(ModuleUsb, FallbackSearchesOnceMoreAsAServerClient) {
    QC_RUN_IN_NETWORK_NAMESPACE();  // the search for device servers probes by multicast
    const std::string line = "Executing Fallback - old type: 1 - new type: 4\n";
    // The debug globals send link messages to stdout for capture; they are set back to 0 at the
    // end so later tests run quietly.
    aQuillcoreDebuggingEnable = 1;
    aQuillcoreDebuggingLevel = aDEBUG_LINK;
    for (bool fallback : {true, false}) {
        Module module(2, 0);
        testing::internal::CaptureStdout();
        // No device has serial 0x9999, so both runs fail; only with fallback on is the retry as a
        // server client (type 4) announced.
        EXPECT_EQ(Configure(module, fallback)->connect(LINKTYPE_USB, 0x9999), aErrNotFound);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find(line) != std::string::npos, fallback) << out;
    }
    aQuillcoreDebuggingEnable = 0;
    aQuillcoreDebuggingLevel = 0;
}

}  // namespace
