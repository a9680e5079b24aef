/*
 * lpc-isp-rom - an emulated NXP LPC17xx boot ROM in in-system programming
 * mode on a pseudo-terminal, for trying recovery without hardware. Prints
 * "port PATH" once the port can be opened; runs a command given after "--"
 * and returns its exit status, or waits for SIGINT or SIGTERM.
 */
#include <getopt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "firmware/AtomicFile.h"
#include "tools/emulator/DeviceIdentity.h"
#include "tools/emulator/ProgramSupport.h"
#include "tools/lpc-isp-rom/LpcIspPort.h"

using namespace lpcrom;

namespace {

// Printed to stdout with exit status 0 for -h, and to stderr with exit status 2 for an option
// getopt_long does not know.
const char kUsage[] =
    "usage: lpc-isp-rom [options] [-- command [args]]\n"
    "  -l, --link PATH           the port is also reachable at PATH (a symbolic link)\n"
    "  -s, --serial W0,W1,W2,W3  the chip's serial number words, as N answers them\n"
    "  -j, --part N              part identification (J)\n"
    "  -k, --boot A.B            boot code version (K)\n"
    "  -i, --flash-in FILE       flash contents from address 0 at start; the rest is erased\n"
    "  -o, --flash-out FILE      the flash is written to FILE at the end\n"
    "  -c, --check-bird FILE     at the end the flash is compared with the file's firmware\n"
    "                            (descrambled with the serial words); exit status 1 when it differs\n"
    "  -b, --baud N              the line runs at N baud, whatever the host sets\n"
    "  -u, --unpaced             bytes pass as fast as the pty takes them\n"
    "  -n, --never-sync          the chip never answers \"?\"\n"
    "  -q, --silent              the chip never answers at all\n"
    "  -h, --help                this text\n"
    "Numbers are decimal or 0x hexadecimal. Without a command the ROM runs until\n"
    "SIGINT or SIGTERM.\n";

// Filled by sParse; identity starts at LpcIdentity's defaults, and each of -s, -j and -k overrides
// only its own fields.
struct Options {
    LpcIdentity identity;
    serialline::LineOptions line;
    std::string link, flashIn, flashOut, checkBird;
    bool neverSync = false, silent = false;
    char** command = nullptr;
};

/* -1 to go on, otherwise the exit status. */
int sParse(int argc, char** argv, Options& o) {
    const option options[] = {{"link", required_argument, nullptr, 'l'},
                              {"serial", required_argument, nullptr, 's'},
                              {"part", required_argument, nullptr, 'j'},
                              {"boot", required_argument, nullptr, 'k'},
                              {"flash-in", required_argument, nullptr, 'i'},
                              {"flash-out", required_argument, nullptr, 'o'},
                              {"check-bird", required_argument, nullptr, 'c'},
                              {"baud", required_argument, nullptr, 'b'},
                              {"unpaced", no_argument, nullptr, 'u'},
                              {"never-sync", no_argument, nullptr, 'n'},
                              {"silent", no_argument, nullptr, 'q'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    int c;
    // Parsed numbers land here; -k uses both, the part before the dot in v and the part after it
    // in w, so "4.1" gives major 4 and minor 1.
    uint64_t v = 0, w = 0;
    // The leading "+" makes getopt_long stop at the first argument that is not an option, so the
    // options of a command given after it are left for that command.
    while ((c = getopt_long(argc, argv, "+l:s:j:k:i:o:c:b:unqh", options, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
            case 'l': o.link = optarg; break;
            case 's': ok = emulator::ParseWords(optarg, o.identity.serial); break;
            case 'j':
                // The comma expression assigns partId only when ParseNumber succeeded, and still
                // yields true so ok stays set.
                ok =
                    emulator::ParseNumber(optarg, UINT32_MAX, v) && ((o.identity.partId = uint32_t(v)), true);
                break;
            case 'k': {
                std::string text = optarg;
                const size_t dot = text.find('.');
                // Text without a dot fails, and both halves must parse; the fields are assigned
                // only after both succeed, so a half-valid value changes neither.
                ok = dot != std::string::npos && emulator::ParseNumber(text.substr(0, dot), UINT32_MAX, v) &&
                     emulator::ParseNumber(text.substr(dot + 1), UINT32_MAX, w);
                if (ok) o.identity.bootMajor = uint32_t(v), o.identity.bootMinor = uint32_t(w);
                break;
            }
            case 'i': o.flashIn = optarg; break;
            case 'o': o.flashOut = optarg; break;
            case 'c': o.checkBird = optarg; break;
            case 'b':
                // Zero is refused here because fixedBaud 0 means following the rate the host sets.
                ok = emulator::ParseNumber(optarg, 4000000, v) && v > 0 &&
                     ((o.line.fixedBaud = unsigned(v)), true);
                break;
            case 'u': o.line.paced = false; break;
            case 'n': o.neverSync = true; break;
            case 'q': o.silent = true; break;
            case 'h': fputs(kUsage, stdout); return 0;
            default: fputs(kUsage, stderr); return 2;
        }
        // A rejected value names the option letter and the text given, with the same exit status 2
        // as an unknown option.
        if (!ok) {
            fprintf(stderr, "lpc-isp-rom: bad value for -%c: %s\n", c, optarg);
            return 2;
        }
    }
    // After "--" or at the first non-option argument, argv + optind is the rest of argv, still
    // ending in the null pointer that argv always ends in, and is handed to RunCommand as it
    // stands.
    o.command = optind < argc ? argv + optind : nullptr;
    return -1;
}

bool sLoadFlash(const std::string& path, LpcIspRom& rom) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file larger than the flash is refused as a whole rather than cut short.
    if (bytes.size() > kFlashSize) return false;
    rom.loadFlash(bytes);
    return true;
}

/* The end of a run: flash out and the comparison; the exit status they give. */
int sFinish(const Options& o, const LpcIspRom& rom, int status) {
    // One copy of the flash serves both the output file and the comparison, so both see the same
    // bytes.
    const std::vector<uint8_t> flash = rom.flash();
    if (!o.flashOut.empty()) {
        if (AtomicFile_Write(o.flashOut, flash.data(), flash.size()) != aErrNone) {
            fprintf(stderr, "lpc-isp-rom: cannot write %s\n", o.flashOut.c_str());
            // A failure sets status 1 only when the command exited with 0; a command's nonzero
            // status is kept.
            status = status ? status : 1;
        }
    }
    if (!o.checkBird.empty()) {
        // An empty string means the flash matches; otherwise the text says how it differs and is
        // printed after "does not match:".
        const std::string differs = CompareFlashWithBird(flash, o.checkBird, rom.identity().serial);
        fprintf(stderr, "lpc-isp-rom: flash %s %s\n", differs.empty() ? "matches" : "does not match:",
                differs.empty() ? o.checkBird.c_str() : differs.c_str());
        if (!differs.empty()) status = status ? status : 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int done = sParse(argc, argv, o);
    if (done >= 0) return done;

    // The returned set is what WaitForStopSignal waits on when no command was given.
    const sigset_t signals = emulator::BlockStopSignals();

    LpcIspRom rom(o.identity);
    if (!o.flashIn.empty() && !sLoadFlash(o.flashIn, rom)) {
        fprintf(stderr, "lpc-isp-rom: cannot load %s (at most %u bytes)\n", o.flashIn.c_str(), kFlashSize);
        return 1;
    }
    // Called after loadFlash so that the code read protection word at 0x2FC is read from the
    // loaded image rather than from empty flash.
    rom.powerCycle();
    rom.setNeverSync(o.neverSync);
    rom.setSilent(o.silent);
    LpcIspPort port(rom, o.line);
    std::string error;
    // The link is made only after start, because it points at the slave path that start creates;
    // either failure prints the error and exits with 1.
    if (!port.start(error) || (!o.link.empty() && !port.line().link(o.link, error))) {
        fprintf(stderr, "lpc-isp-rom: %s\n", error.c_str());
        return 1;
    }
    // The link path is printed instead of the pty path when one was given; the flush lets a parent
    // reading through a pipe see the line at once.
    printf("port %s\n", o.link.empty() ? port.path().c_str() : o.link.c_str());
    fflush(stdout);
    int status = 0;
    if (o.command) {
        status = emulator::RunCommand(o.command);
    } else {
        emulator::WaitForStopSignal(signals);
    }
    port.stop();
    return sFinish(o, rom, status);
}
