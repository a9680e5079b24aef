/*
 * share_client - a program that uses a device through the device API with
 * the default configuration (sharing on), for the tests that share one
 * device among processes:
 *
 *   share_client serve SERIAL [network]  connects (its device link is wrapped
 *                                        in a server), prints "serving type T
 *                                        port P" and serves until SIGTERM
 *   share_client use SERIAL COUNT TAG    connects (the device is served by
 *                                        another process: it comes in as a
 *                                        client), prints "client type T", runs
 *                                        COUNT echo tests and build queries,
 *                                        prints "ok COUNT"
 *   share_client abandon SERIAL          connects, sends a request the device
 *                                        answers late and ends at once
 *
 * Exit status 0 when everything worked, 1 otherwise. SHARE_CLIENT_DEBUG=LEVEL
 * switches the library's debug lines on.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/Link.h"
#include "common/aDebug.h"
#include "common/aPacket.h"

using namespace Tarnwell::Quillcore;

namespace {

int sConnect(Module& module, uint32_t serial, bool network) {
    if (network) {
        NebraConfig config;
        config.localOnly = false;
        config.interfaceAddress = 0;
        module.setConfig(config);
    }
    aErr err = module.connect(LINKTYPE_USB, serial);
    if (err != aErrNone) {
        printf("error connecting: %d\n", err);
        return 1;
    }
    return 0;
}

uint32_t sType(const Module& module) {
    linkSpec s{};
    module.getLinkSpecifier(&s);
    return s.type;
}

int sServe(uint32_t serial, bool network) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the link's threads inherit it
    Module module(0, 0);
    if (sConnect(module, serial, network)) return 1;
    NebraConfig config;
    module.getConfig(&config);
    printf("serving type %u port %u\n", sType(module), config.serverPort);
    fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    module.disconnect();
    return 0;
}

int sUse(uint32_t serial, int count, const char* tag) {
    Module module(0, 0);
    if (sConnect(module, serial, false)) return 1;
    printf("client type %u\n", sType(module));
    for (int i = 0; i < count; i++) {
        uint8_t data[8];
        int length = snprintf(reinterpret_cast<char*>(data), sizeof(data), "%s%d", tag, i);
        aErr err = module.debug(data, static_cast<uint8_t>(length));
        uint32_t build = 0;
        if (err == aErrNone && i % 10 == 0) err = module.getBuild(&build);
        if (err != aErrNone) {
            printf("error at %d: %d\n", i, err);
            return 1;
        }
    }
    printf("ok %d\n", count);
    module.disconnect();
    return 0;
}

int sAbandon(uint32_t serial) {
    Module module(0, 0);
    if (sConnect(module, serial, false)) return 1;
    const uint8_t late[2] = {'H', 'x'};
    module.getLink()->sendPacket(module.getModuleAddress(), cmdDEBUG, sizeof(late), late);
    printf("abandoned\n");
    fflush(stdout);
    _exit(0);  // mid-request, without a goodbye
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fputs("usage: share_client serve|use|abandon SERIAL ...\n", stderr);
        return 2;
    }
    if (const char* level = getenv("SHARE_CLIENT_DEBUG")) {
        aQuillcoreDebuggingEnable = 1;
        aQuillcoreDebuggingLevel = static_cast<uint32_t>(strtoul(level, nullptr, 0));
    }
    uint32_t serial = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
    std::string mode = argv[1];
    if (mode == "serve") return sServe(serial, argc > 3 && std::string(argv[3]) == "network");
    if (mode == "use" && argc == 5) return sUse(serial, atoi(argv[3]), argv[4]);
    if (mode == "abandon") return sAbandon(serial);
    fputs("usage: share_client serve|use|abandon SERIAL ...\n", stderr);
    return 2;
}
