/*
 * imx-sdp-rom - an emulated i.MX RT1050 board in serial download mode, its
 * boot ROM on USB HID (vendor 0x1FC9, product 0x0130) or on a
 * pseudo-terminal, inside a umockdev testbed. A loader the host writes and
 * jumps to comes up as a device of the family on USB. The command after
 * "--" runs with the testbed in its environment and its exit status is
 * returned; without one, the ROM runs until SIGINT or SIGTERM.
 */
#include <getopt.h>

#include <cstdio>
#include <string>

#include "tools/emulator/DeviceIdentity.h"
#include "tools/emulator/ProgramSupport.h"
#include "tools/emulator/UsbServe.h"
#include "tools/imx-sdp-rom/ImxBoard.h"

using namespace imxrom;

namespace {

// Printed on stdout for -h, and on stderr with exit status 2 for an unknown option.
const char kUsage[] =
    "usage: imx-sdp-rom [options] [-- command [args]]\n"
    "  -t, --transport T         hid (default): the ROM on USB HID, the command's port is \"USB\";\n"
    "                            serial: the ROM on a pseudo-terminal\n"
    "  -l, --link PATH           the serial port is also reachable at PATH (a symbolic link)\n"
    "  -0, --cfg0 N              fuse word CFG0 (low half of the fingerprint)\n"
    "  -1, --cfg1 N              fuse word CFG1 (high half of the fingerprint)\n"
    "  -s, --loader-serial N     serial number of the started loader on USB (default 0xDEADDEAD)\n"
    "  -u, --uid W0,W1,W2,W3     unique identifier the loader reports (system option 39)\n"
    "  -U, --unpaced             serial bytes pass as fast as the pty takes them\n"
    "  -q, --silent              the ROM never answers\n"
    "  -c, --check-bird FILE     at the end the loader's flash is compared with the file's\n"
    "                            firmware; exit status 1 when it differs or no loader ran\n"
    "  -h, --help                this text\n"
    "Numbers are decimal or 0x hexadecimal.\n";

struct Options {
    ImxBoardOptions board;
    std::string link;
    std::string checkBird;
    bool silent = false;
    // Points into argv at the first word after the options, or is null when none remain; like
    // argv, the array ends with a null entry.
    char** command = nullptr;
};

// Returns -1 when main should go on, 0 after printing help, and 2 after printing an error; parsed
// values land in o.
int sParse(int argc, char** argv, Options& o) {
    const option options[] = {{"transport", required_argument, nullptr, 't'},
                              {"link", required_argument, nullptr, 'l'},
                              {"cfg0", required_argument, nullptr, '0'},
                              {"cfg1", required_argument, nullptr, '1'},
                              {"loader-serial", required_argument, nullptr, 's'},
                              {"uid", required_argument, nullptr, 'u'},
                              {"unpaced", no_argument, nullptr, 'U'},
                              {"silent", no_argument, nullptr, 'q'},
                              {"check-bird", required_argument, nullptr, 'c'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    int c;
    uint64_t v = 0;
    // The leading "+" stops parsing at the first non-option word, so the options of the command
    // after "--" are left to that command.
    while ((c = getopt_long(argc, argv, "+t:l:0:1:s:u:Uqc:h", options, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
            case 't':
                // An unknown transport makes ok false and ends the parse with status 2.
                ok = std::string(optarg) == "hid" || std::string(optarg) == "serial";
                o.board.serial = std::string(optarg) == "serial";
                break;
            case 'l': o.link = optarg; break;
            case '0':
                // The comma expression stores the value only after ParseNumber accepted it, and
                // keeps ok true.
                ok = emulator::ParseNumber(optarg, UINT32_MAX, v) &&
                     ((o.board.identity.cfg0 = uint32_t(v)), true);
                break;
            case '1':
                ok = emulator::ParseNumber(optarg, UINT32_MAX, v) &&
                     ((o.board.identity.cfg1 = uint32_t(v)), true);
                break;
            case 's':
                ok = emulator::ParseNumber(optarg, UINT32_MAX, v) &&
                     ((o.board.loaderSerial = uint32_t(v)), true);
                break;
            case 'u': ok = emulator::ParseWords(optarg, o.board.uniqueIdentifier); break;
            case 'U': o.board.line.paced = false; break;
            case 'q': o.silent = true; break;
            case 'c': o.checkBird = optarg; break;
            case 'h': fputs(kUsage, stdout); return 0;
            default: fputs(kUsage, stderr); return 2;
        }
        if (!ok) {
            fprintf(stderr, "imx-sdp-rom: bad value for -%c: %s\n", c, optarg);
            return 2;
        }
    }
    // Checked after all options, so the order of --link and --transport on the command line does
    // not matter.
    if (!o.link.empty() && !o.board.serial) {
        fputs("imx-sdp-rom: --link needs --transport serial\n", stderr);
        return 2;
    }
    o.command = optind < argc ? argv + optind : nullptr;
    return -1;
}

/* The loader's flash against the file; the exit status it gives. */
int sCheckBird(const Options& o, ImxBoard& board, int status) {
    // Without --check-bird the command's status passes through unchanged.
    if (o.checkBird.empty()) return status;
    emulator::DeviceModel* loader = board.loader();
    // With no loader ever started there is nothing to compare, which counts as a difference.
    const std::string differs =
        loader ? CompareLoaderFlashWithBird(loader->upgrade(), o.checkBird) : "no loader ran";
    fprintf(stderr, "imx-sdp-rom: flash %s %s\n", differs.empty() ? "matches" : "does not match:",
            differs.empty() ? o.checkBird.c_str() : differs.c_str());
    // A failing command's own status wins; only a zero status turns into 1 on a mismatch, e.g.
    // status 3 with a mismatch stays 3, while status 0 becomes 1.
    return differs.empty() || status ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int done = sParse(argc, argv, o);
    if (done >= 0) return done;

    // The stop signals are blocked before the testbed and board start, and the returned set is
    // what WaitForStopSignal waits on.
    const sigset_t signals = emulator::BlockStopSignals();

    emulator::UsbTestbed testbed;
    if (!testbed.ok()) {
        fprintf(stderr, "imx-sdp-rom: %s\n", testbed.error().c_str());
        return 1;
    }
    ImxBoard board(testbed, o.board);
    board.rom().setSilent(o.silent);
    std::string error;
    // serial() is reached only when a link was asked for, which sParse allows only with the serial
    // transport.
    if (!board.start(error) || (!o.link.empty() && !board.serial()->line().link(o.link, error))) {
        fprintf(stderr, "imx-sdp-rom: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    if (o.command) {
        status = emulator::RunUnderTestbed(o.command);
    } else {
        // Shows the link path when one was made, otherwise the board's own port.
        printf("port %s in UMOCKDEV_DIR=%s\n", o.link.empty() ? board.port().c_str() : o.link.c_str(),
               testbed.root().c_str());
        fflush(stdout);
        emulator::WaitForStopSignal(signals);
    }
    // The summary is printed whether the run ended with the command or with a signal; a loader
    // that was reset is reported ahead of one that is merely running.
    const ImxCounters c = board.rom().counters();
    fprintf(stderr, "imx-sdp-rom: %llu commands, %llu data bytes, loader %s\n",
            static_cast<unsigned long long>(c.commands), static_cast<unsigned long long>(c.dataBytes),
            board.loaderResets() > 0 ? "reset" : board.loaderRunning() ? "running" : "not started");
    // Done ahead of board.stop(), which comes last so the board stays up for the counters and the
    // flash check.
    status = sCheckBird(o, board, status);
    board.stop();
    return status;
}
