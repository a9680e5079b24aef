/*
 * Helpers for the emulator programs. BlockStopSignals must run before any thread is made so that
 * every thread inherits the blocked mask and WaitForStopSignal can take the signal synchronously.
 * RunCommand spawns a child with an empty mask and turns its end into an exit status.
 */
#include "tools/emulator/ProgramSupport.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace emulator {

sigset_t BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // pthread_sigmask changes only this thread's mask; threads created later inherit it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void WaitForStopSignal(const sigset_t& signals) {
    int signal = 0;
    // The signal number is not used; either signal ends the wait.
    sigwait(&signals, &signal);
}

int RunCommand(char** command, const std::vector<std::string>* environment) {
    // The copy provides writable char pointers for envp. It must live until posix_spawnp returns.
    std::vector<std::string> words = environment ? *environment : std::vector<std::string>{};
    std::vector<char*> envp;
    for (std::string& e : words) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // Without this the child would inherit the blocked SIGINT and SIGTERM through exec.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    const int err =
        posix_spawnp(&pid, command[0], nullptr, &attr, command, environment ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        fprintf(stderr, "cannot run %s: %s\n", command[0], strerror(err));
        return 127;
    }
    int status = 0;
    // Waiting is retried on EINTR; any other waitpid failure returns 1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    // For example, a child killed by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace emulator
