#include "tools/emulator/UsbServe.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace emulator {

namespace {

/* This process's environment, with the preload added for a testbed; built
 * as a copy, since other threads are running by now. */
std::vector<std::string> sCommandEnvironment(bool withTestbed) {
    std::vector<std::string> env;
    std::string preload = "libumockdev-preload.so.0", asan = "verify_asan_link_order=0";
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        if (withTestbed && entry.rfind("LD_PRELOAD=", 0) == 0) {
            preload += ":" + entry.substr(11);
        } else if (withTestbed && entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            // An ASan build must accept the preload ahead of its runtime.
            asan = entry.substr(13) + ":" + asan;
        } else {
            env.push_back(entry);
        }
    }
    if (withTestbed) {
        env.push_back("LD_PRELOAD=" + preload);
        env.push_back("ASAN_OPTIONS=" + asan);
    }
    return env;
}

}  // namespace

int RunCommand(char** command, bool withTestbed) {
    std::vector<std::string> env = sCommandEnvironment(withTestbed);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int err = posix_spawnp(&pid, command[0], nullptr, &attr, command, envp.data());
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        fprintf(stderr, "quillcore-emulator: cannot run %s: %s\n", command[0], strerror(err));
        return 127;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace emulator
