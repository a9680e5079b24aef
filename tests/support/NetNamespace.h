/*
 * NetNamespace.h - tests that send multicast or broadcast run inside a
 * network namespace made for them (scripts/netns-run), never on the
 * machine's network. A test starts with QC_RUN_IN_NETWORK_NAMESPACE():
 * outside, the test binary runs that one test again under the script and
 * takes over its result (skipped, with the reason, when no namespace can be
 * made); inside, the test checks that its namespace really is private and
 * goes on.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qctest {

struct NamespaceRun {
    bool inside = false;    // this process is the run inside the namespace
    bool isolated = false;  // inside: the namespace is not the machine's
    bool skipped = false;   // outside: no namespace could be made
    bool passed = false;    // outside: the run inside passed
    std::string message;
};

/* Inside: checks the namespace. Outside: runs the current test inside one. */
NamespaceRun RunInNetworkNamespace();

/* The two ends of the namespace's veth pair, in network byte order. */
uint32_t NamespaceAddress(int end);
std::string NamespaceAddressText(int end);

}  // namespace qctest

#define QC_RUN_IN_NETWORK_NAMESPACE()                                                           \
    do {                                                                                        \
        ::qctest::NamespaceRun qcNamespaceRun = ::qctest::RunInNetworkNamespace();              \
        if (qcNamespaceRun.skipped) GTEST_SKIP() << qcNamespaceRun.message;                     \
        if (!qcNamespaceRun.inside) {                                                           \
            ASSERT_TRUE(qcNamespaceRun.passed) << qcNamespaceRun.message;                       \
            return;                                                                             \
        }                                                                                       \
        ASSERT_TRUE(qcNamespaceRun.isolated) << "not multicasting: " << qcNamespaceRun.message; \
    } while (0)
