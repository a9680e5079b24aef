/*
 * Decides where a test runs. In a process marked QC_NETNS=1 it only checks that the network
 * namespace is private; otherwise it reruns this same binary, filtered to the current test, under
 * the netns-run script and turns the child's exit status and output into the result.
 */
#include "tests/support/NetNamespace.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/Process.h"
#include "tools/emulator/NetworkNamespace.h"

namespace qctest {

namespace {

constexpr int kCannotMakeNamespace = 77;
constexpr auto kRunLimit = std::chrono::minutes(3);
const char* const kAddresses[2] = {"198.51.100.1", "198.51.100.2"};

std::string sSelf() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string sCurrentTest() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? std::string(test->test_suite_name()) + "." + test->name() : std::string();
}

}  // namespace

NamespaceRun RunInNetworkNamespace() {
    NamespaceRun run;
    const char* marker = getenv("QC_NETNS");
    if (marker && std::string(marker) == "1") {
        run.inside = true;
        run.isolated = emulator::InPrivateNetworkNamespace(&run.message);
        return run;
    }
    std::string script = std::string(QC_SOURCE_DIR) + "/scripts/netns-run";
    ProcessResult r = RunProcess({script, sSelf(), "--gtest_filter=" + sCurrentTest()}, {}, kRunLimit);
    // Exit status 77 means no namespace could be made; then only stderr becomes the skip reason,
    // otherwise both outputs are kept.
    run.skipped = r.status == kCannotMakeNamespace;
    run.passed = r.status == 0 && !r.timedOut;
    run.message = run.skipped ? r.err : "run inside the namespace:\n" + r.out + r.err;
    return run;
}

uint32_t NamespaceAddress(int end) {
    in_addr address{};
    // end indexes the two-entry address table, so it must be 0 or 1.
    inet_pton(AF_INET, kAddresses[end], &address);
    return address.s_addr;
}

std::string NamespaceAddressText(int end) { return kAddresses[end]; }

}  // namespace qctest
