#include "tools/emulator/UsbServe.h"

#include <string>
#include <vector>

#include "tools/emulator/ProgramSupport.h"

extern char** environ;

namespace emulator {

namespace {

/* This process's environment with the preload added; built as a copy,
 * since other threads are running by now. */
std::vector<std::string> sCommandEnvironment() {
    std::vector<std::string> env;
    std::string preload = "libumockdev-preload.so.0", asan = "verify_asan_link_order=0";
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            preload += ":" + entry.substr(11);
        } else if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            // An ASan build must accept the preload ahead of its runtime.
            asan = entry.substr(13) + ":" + asan;
        } else {
            env.push_back(entry);
        }
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASAN_OPTIONS=" + asan);
    return env;
}

}  // namespace

int RunUnderTestbed(char** command) {
    const std::vector<std::string> env = sCommandEnvironment();
    return RunCommand(command, &env);
}

}  // namespace emulator
