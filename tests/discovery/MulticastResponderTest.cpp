/*
 * The emulator's answer to the TCP/IP query, and the program that serves it:
 * found by discovery inside a private namespace, refused outside one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/aDiscovery.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"
#include "tools/emulator/MulticastResponder.h"

extern char** environ;

namespace {

using namespace emulator;

TEST(MulticastResponder, RepliesWithTheDevicesAddressPortSerialAndModel) {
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
    EXPECT_FALSE(responder.start(0, false, error));
    EXPECT_NE(error.find("private network namespace"), std::string::npos) << error;

    qctest::ProcessResult r =
        qctest::RunProcess({qctest::BuildProgram("quillcore-emulator"), "--multicast", "127.0.0.1"}, {},
                           std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refusing --multicast outside a private network namespace"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

/* The program in the background; its first line says where it listens. */
class EmulatorProgram {
public:
    explicit EmulatorProgram(const std::vector<std::string>& arguments) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {qctest::BuildProgram("quillcore-emulator")};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output_ = out[0];
        readLine();
    }
    ~EmulatorProgram() { stop(); }
    const std::string& firstLine() const { return line_; }
    /* SIGTERM, then the exit status (bounded; -1 when it had to be killed). */
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        close(output_);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    void readLine() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (read(output_, &c, 1) != 1 || c == '\n') return;
            line_ += c;
        }
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string line_;
};

TEST(MulticastResponder, TheProgramIsFoundOnItsInterface) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    EmulatorProgram program({"--multicast", qctest::NamespaceAddressText(1), "--serial", "0x0BADCAFE",
                             "--model", "17", "--module", "6"});
    unsigned port = 0;
    std::string expected = "listening on " + qctest::NamespaceAddressText(1) + ":%u";
    ASSERT_EQ(sscanf(program.firstLine().c_str(), expected.c_str(), &port), 1) << program.firstLine();
    linkSpec* item = aDiscovery_FindModule(LINKTYPE_TCPIP, 0x0BADCAFE, qctest::NamespaceAddress(0));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->ipPort, port);
    EXPECT_EQ(item->ipAddress, qctest::NamespaceAddress(1));
    EXPECT_EQ(item->model, 17u);
    EXPECT_EQ(item->moduleAddress, 6u);
    aLinkSpec_Destroy(&item);
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
