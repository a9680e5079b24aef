/*
 * The emulator's answer to the TCP/IP query, and the program that serves it:
 * found by discovery inside a private namespace, refused outside one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/aDiscovery.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"
#include "tools/emulator/MulticastResponder.h"

namespace {

using namespace emulator;

TEST(MulticastResponder, RepliesWithTheDevicesAddressPortSerialAndModel) {
    // The expected 16 bytes equal the first case of the reply parsing test in the discovery
    // network tests, so the emulator answers in the form the updater parses.
    DiscoveryReply reply = MulticastResponder::reply({2, 1234, 0x12345678, 10});
    const DiscoveryReply expected = {0x00, 0x02, 0xD2, 0x04, 0x78, 0x56, 0x34, 0x12,
                                     0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00};
    EXPECT_EQ(reply, expected);
}

TEST(MulticastResponder, RefusesTheMachinesNetwork) {
    // Outside a namespace the responder does not start, in-process or as the program.
    if (getenv("QC_NETNS")) GTEST_SKIP() << "runs outside the test namespace only";
    MulticastResponder responder({2, 1234, 0x12345678, 10});
    std::string error;
    // Starting outside a private namespace fails and explains why in `error`.
    EXPECT_FALSE(responder.start(0, false, error));
    EXPECT_NE(error.find("private network namespace"), std::string::npos) << error;

    qctest::ProcessResult r =
        qctest::RunProcess({qctest::BuildProgram("quillcore-emulator"), "--multicast", "127.0.0.1"}, {},
                           std::chrono::seconds(20));
    // The emulator program refuses --multicast the same way: status 1, the reason on stderr and
    // nothing on stdout.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refusing --multicast outside a private network namespace"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(MulticastResponder, TheProgramIsFoundOnItsInterface) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    qctest::BackgroundProcess program({qctest::BuildProgram("quillcore-emulator"), "--multicast",
                                       qctest::NamespaceAddressText(1), "--serial", "0x0BADCAFE", "--model",
                                       "17", "--module", "6"});
    unsigned port = 0;
    // The expected first line is used as a scanf format, with %u picking up the port the program
    // listens on.
    std::string expected = "listening on " + qctest::NamespaceAddressText(1) + ":%u", first = program.line();
    ASSERT_EQ(sscanf(first.c_str(), expected.c_str(), &port), 1) << first;
    // The query goes out from the first namespace address; the program answers from the second.
    linkSpec* item = aDiscovery_FindModule(LINKTYPE_TCPIP, 0x0BADCAFE, qctest::NamespaceAddress(0));
    ASSERT_NE(item, nullptr);
    // The found port must be the one the program announced, and the address the one it was started
    // on.
    EXPECT_EQ(item->ipPort, port);
    EXPECT_EQ(item->ipAddress, qctest::NamespaceAddress(1));
    EXPECT_EQ(item->model, 17u);
    EXPECT_EQ(item->moduleAddress, 6u);
    // The found specifier is released through its pointer's address.
    aLinkSpec_Destroy(&item);
    // The program must stop with status 0.
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
