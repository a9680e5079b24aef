/*
 * Multicast endpoints: results for a null endpoint and the wrong direction,
 * a datagram from a sender to a receiver on loopback and across the veth
 * pair, the receive time-out, exclusive receive ports, bad addresses, and
 * the debug lines of a failed create. All inside a private namespace.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/aDebug.h"
#include "common/aMulticast.h"
#include "tests/support/NetNamespace.h"

namespace {

// Group and port used by every test here; the port-holding test also uses kPort + 1 to show that a
// neighbouring port stays free.
constexpr char kGroup[] = "224.0.0.7";
constexpr uint16_t kPort = 9850;

// Sets the library's debug flag and bit mask for one scope and zeroes both on destruction, so a
// failing expectation inside the scope still leaves later tests quiet; it resets to zero rather
// than to earlier values, so debugging is taken to be off beforehand.
struct DebugSwitch {
    DebugSwitch(uint32_t level) {
        aQuillcoreDebuggingEnable = 1;
        aQuillcoreDebuggingLevel = level;
    }
    ~DebugSwitch() {
        aQuillcoreDebuggingEnable = 0;
        aQuillcoreDebuggingLevel = 0;
    }
};

// Each call must reject a null endpoint with aMULTICAST_NULL, and Destroy does so both for a null
// pointer and for a pointer to a null reference.
TEST(Multicast, NullEndpointsAreRefused) {
    aMulticastRef none = nullptr;
    uint8_t byte = 0;
    EXPECT_EQ(aMulticast_Send(nullptr, &byte, 1), aMULTICAST_NULL);
    EXPECT_EQ(aMulticast_Receive(nullptr, &byte, 1), aMULTICAST_NULL);
    EXPECT_EQ(aMulticast_Destroy(&none), aMULTICAST_NULL);
    EXPECT_EQ(aMulticast_Destroy(nullptr), aMULTICAST_NULL);
}

// Sender and receiver share kGroup and kPort on interface address 0, unlike the cross-interface
// test that binds each to a namespace address.
TEST(Multicast, SendsToAReceiverAndTimesOut) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    aMulticastRef receiver = aMulticast_Create(0, kGroup, kPort, false);
    aMulticastRef sender = aMulticast_Create(0, kGroup, kPort, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    const uint8_t query[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    uint8_t buffer[8] = {};
    // Each endpoint works in one direction only: sending on a receiver or receiving on a sender
    // returns aMULTICAST_WRONG_DIRECTION.
    EXPECT_EQ(aMulticast_Send(receiver, query, sizeof(query)), aMULTICAST_WRONG_DIRECTION);
    EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof(buffer)), aMULTICAST_WRONG_DIRECTION);
    // On success Send and Receive return the byte count, 4 for the 4-byte query, and the received
    // bytes must match those sent.
    EXPECT_EQ(aMulticast_Send(sender, query, sizeof(query)), 4);
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof(buffer)), 4);
    EXPECT_EQ(memcmp(buffer, query, sizeof(query)), 0);
    // A datagram longer than the buffer is cut to it.
    EXPECT_EQ(aMulticast_Send(sender, query, sizeof(query)), 4);
    // Reading 2 of the 4 bytes returns 2 and drops the other 2, so the following Receive finds
    // nothing and ends in its time-out.
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, 2), 2);
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof(buffer)), aMULTICAST_ERROR);  // time-out

    // Destroy returns 0 and clears the caller's reference, so a second Destroy through the same
    // variable reports aMULTICAST_NULL.
    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
    EXPECT_EQ(sender, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&sender), aMULTICAST_NULL);
    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
}

TEST(Multicast, CrossesFromOneInterfaceToAnother) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    // The receiver and sender bind to two different namespace addresses, so the datagram has to
    // cross from one interface to the other.
    aMulticastRef receiver = aMulticast_Create(qctest::NamespaceAddress(1), kGroup, kPort, false);
    aMulticastRef sender = aMulticast_Create(qctest::NamespaceAddress(0), kGroup, kPort, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    const uint8_t bytes[3] = {1, 2, 3};
    uint8_t buffer[8] = {};
    EXPECT_EQ(aMulticast_Send(sender, bytes, sizeof(bytes)), 3);
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(memcmp(buffer, bytes, sizeof(bytes)), 0);
    // Return values are not checked here; the endpoints are only released.
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
}

/* Device servers claim a discovery port by holding its receiver. */
TEST(Multicast, AReceivePortIsHeldByOneEndpoint) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    // While this first receiver lives it holds kPort, and every further receiver on that port must
    // fail.
    aMulticastRef first = aMulticast_Create(0, kGroup, kPort, false);
    ASSERT_NE(first, nullptr);
    {
        // With the multicast bit set, the failed create must print the bind() line carrying
        // EADDRINUSE's value, on Linux "bind() failed with error code 98 \n".
        DebugSwitch on(aDEBUG_MULTICAST);
        testing::internal::CaptureStdout();
        EXPECT_EQ(aMulticast_Create(0, kGroup, kPort, false), nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("bind() failed with error code " + std::to_string(EADDRINUSE) + " \n"),
                  std::string::npos)
            << out;
    }
    {
        // Other debug bits alone must print nothing, so the bind message depends on
        // aDEBUG_MULTICAST itself.
        DebugSwitch otherBits(aDEBUG_DISCOVERY | aDEBUG_BEACON);
        testing::internal::CaptureStdout();
        EXPECT_EQ(aMulticast_Create(0, kGroup, kPort, false), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // The neighbouring port is still free, so the hold is per port rather than per group.
    aMulticastRef other = aMulticast_Create(0, kGroup, kPort + 1, false);
    EXPECT_NE(other, nullptr);
    aMulticast_Destroy(&other);
    // Once the holder is destroyed the same port can be claimed again.
    aMulticast_Destroy(&first);
    first = aMulticast_Create(0, kGroup, kPort, false);
    EXPECT_NE(first, nullptr);
    aMulticast_Destroy(&first);
}

TEST(Multicast, RefusesAddressesItCannotUse) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    uint32_t elsewhere = 0;
    inet_pton(AF_INET, "203.0.113.5", &elsewhere);  // not an address of this host
    // The cases are a null group, text that is not an address, an IPv6 group, an IPv4 address
    // outside the multicast range, and the right group on an address this host does not have.
    struct Case {
        uint32_t interfaceAddress;
        const char* group;
    } cases[] = {
        {0, nullptr}, {0, "not-an-address"}, {0, "ff02::1"}, {0, "198.51.100.9"}, {elsewhere, kGroup}};
    for (const Case& c : cases) {
        // Both directions are tried for each case, so senders and receivers must refuse the same
        // addresses.
        for (bool sender : {false, true}) {
            aMulticastRef endpoint = aMulticast_Create(c.interfaceAddress, c.group, kPort, sender);
            EXPECT_EQ(endpoint, nullptr) << (c.group ? c.group : "(none)") << " sender " << sender;
            // On a null result Destroy just returns aMULTICAST_NULL, as the first test shows, so
            // the loop releases unconditionally.
            aMulticast_Destroy(&endpoint);
        }
    }
    // For an address outside the multicast range the failure is logged while joining the group, a
    // line naming _joinMulticastGroup followed by -1.
    DebugSwitch on(aDEBUG_MULTICAST);
    testing::internal::CaptureStdout();
    EXPECT_EQ(aMulticast_Create(0, "198.51.100.9", kPort, false), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("_joinMulticastGroup -1 - "), std::string::npos);
}

}  // namespace
