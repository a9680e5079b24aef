#include "tools/emulator/NetworkNamespace.h"

#include <unistd.h>

#include <fstream>

namespace emulator {

namespace {

constexpr int kMaxAncestors = 4096;

/* "net:[inode]", or "" when the link cannot be read. */
std::string sNamespace(const std::string& pid) {
    char target[64];
    ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

pid_t sParent(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        pid_t parent = 0;
        if (key == "PPid:" && status >> parent) return parent;
    }
    return 0;
}

}  // namespace

bool InPrivateNetworkNamespace(std::string* why) {
    std::string reason, own = sNamespace("self");
    bool isPrivate = false;
    if (own.empty()) {
        reason = "cannot read /proc/self/ns/net";
    } else if (std::string initial = sNamespace("1"); !initial.empty()) {
        isPrivate = own != initial;
        reason = "in the initial network namespace " + initial;
    } else {
        // Process 1 may be out of reach (no ptrace right over it): a process
        // in another namespace above this one shows that this one was made later.
        pid_t pid = getppid();
        for (int i = 0; i < kMaxAncestors && pid > 1 && !isPrivate; i++, pid = sParent(pid)) {
            std::string ancestor = sNamespace(std::to_string(pid));
            isPrivate = !ancestor.empty() && ancestor != own;
        }
        reason = "every readable ancestor shares the network namespace " + own;
    }
    if (why) *why = isPrivate ? std::string() : reason;
    return isPrivate;
}

}  // namespace emulator
