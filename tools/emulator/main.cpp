/*
 * quillcore-emulator - emulated device modules: on 127.0.0.1 over TCP, as
 * emulated USB devices (or kernel nodes) for a command given after "--", on
 * a serial line (a pseudo-terminal), or on the I2C bus of a router among
 * them. Each device is described by its own options; "--and" starts the
 * next one. Prints "listening on ADDRESS:PORT serial SSSSSSSS" for each TCP
 * device once it accepts connections and "serial on PATH serial SSSSSSSS"
 * for each serial one, and runs until interrupted or until the command
 * ends. With --multicast a TCP device listens on an interface address and
 * answers the TCP/IP discovery query there, inside a private network
 * namespace only.
 */
#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/emulator/DeviceRack.h"
#include "tools/emulator/NetworkNamespace.h"
#include "tools/emulator/ProgramSupport.h"
#include "tools/emulator/UsbServe.h"

using namespace emulator;

namespace {

// Printed to stdout for --help, with exit status 0, and to stderr, with exit status 2, for an
// unknown option, a missing argument or a word left over after a device's options.
const char kUsage[] =
    "usage: quillcore-emulator [device options] [--and device options]... [-- command [args]]\n"
    "  -t, --transport T       tcp (default); usb: an emulated USB device; node: the kernel\n"
    "                          driver's /dev/quillcore.SSSSSSSS. Both under umockdev: the command\n"
    "                          after -- sees the devices and its exit status is returned;\n"
    "                          without one, the testbed directory is printed; serial: a serial\n"
    "                          line on a pseudo-terminal, COBS frames with CRC-8 (announced as\n"
    "                          \"serial on PATH serial SSSSSSSS\")\n"
    "  -P, --packet-size N     USB bulk packet size (default 64; 512 for high speed)\n"
    "  -p, --port N            TCP port on 127.0.0.1 (default 0: a free one, printed)\n"
    "  -M, --multicast IFADDR  listen on this IPv4 interface address instead (0.0.0.0: all) and\n"
    "                          answer the TCP/IP discovery query there; only inside a private\n"
    "                          network namespace unless --allow-host-network is given\n"
    "      --allow-host-network  let --multicast use the machine's own network (any device's\n"
    "                          options; it holds for all)\n"
    "  -c, --config FILE       the device from a JSON file (options below override it), or\n"
    "                          several devices: {\"devices\": [...]} (then no further options)\n"
    "  -s, --serial N          serial number (decimal or 0x hex)\n"
    "  -m, --model N           model number\n"
    "  -a, --module N          module address (even); on a router's bus, the bus address\n"
    "  -r, --router N          router address\n"
    "  -v, --version V         firmware version, a.b.c or packed\n"
    "  -b, --build N           firmware build number\n"
    "  -n, --name TEXT         device name\n"
    "  -f, --features N        protocol features word\n"
    "  -u, --uid W0,W1,W2,W3   unique identifier, four 32-bit words\n"
    "  -H, --heartbeat-ms N    heartbeat interval, 0 for none (default 1000)\n"
    "      --stream-rate N     samples a second of each streamed value (default 10)\n"
    "      --behind SERIAL     on the I2C bus of the router device with this serial number\n"
    "      --held              USB: claimed by another program (claims answer EBUSY)\n"
    "      --and               the options after it describe the next device\n"
    "  -h, --help              this text\n"
    "Firmware updates (the upgrade command 0x5F), per device:\n"
    "      --block-size N      block size PREPARE announces (default 4096)\n"
    "      --load-base N       load base INIT answers (default 0x20000000)\n"
    "      --no-uei-data       no option 10 byte runs: DATA packets only\n"
    "      --load-reenumerates[=MS]  LOAD takes the device off the bus unanswered, back after\n"
    "                          MS (default 300), as a loader that restarts USB does\n"
    "      --reboot-away-ms N  how long REBOOT keeps the device away (default 300)\n"
    "      --reply-delay-ms N  a slow device: every upgrade answer comes N ms late\n"
    "      --fault STEP:N:KIND[:COUNT]  the Nth request of STEP (and COUNT-1 after it) meets\n"
    "                          the fault; STEP: init, prepare, data, data-uei, sum, write, load,\n"
    "                          reboot; KIND: no-reply, refuse, wrong-sum, drop-link, vanish,\n"
    "                          ignore, late. Repeatable\n"
    "      --flash-dump FILE   when the program ends, write the device's flash to FILE: per\n"
    "                          written region its address and length (32-bit big-endian each),\n"
    "                          then its bytes\n";

// Codes for long options that have no short letter; starting at 1000 keeps them apart from every
// character getopt_long returns for short options, so sApply and sApplyUpgrade can switch on both
// kinds.
enum : int {
    kBehind = 1000,
    kHeld,
    kAllowHostNetwork,
    kStreamRate,
    kBlockSize,
    kLoadBase,
    kNoUeiData,
    kLoadReenumerates,
    kRebootAway,
    kReplyDelay,
    kFault,
    kFlashDump,
};

/* What holds for the whole run rather than for one device. */
struct Run {
    // Set by --allow-host-network in any device's group; main uses it to skip the network
    // namespace check and passes it on to the rack's start.
    bool allowHostNetwork = false;
};

// Every numeric option goes through here with its upper bound; a false return turns into the "bad
// value for --NAME" message in sParseDevice.
bool sNumberOption(const char* text, uint64_t max, uint64_t& value) { return ParseNumber(text, max, value); }

/* The options of the device's upgrade entity. */
bool sApplyUpgrade(int c, const char* arg, RackDevice& device) {
    // Each case stores its field only after the value parsed within bounds, through the "&&
    // ((field = v), true)" form, so a rejected value leaves the profile as it was. A code no case
    // knows gives false, which sParseDevice reports as a bad value.
    UpgradeProfile& upgrade = device.identity.upgrade;
    uint64_t v = 0;
    UpgradeFaultPlan fault;
    switch (c) {
        // The bound of 65535 matches the uint16_t field, so the cast never truncates.
        case kBlockSize: return sNumberOption(arg, 65535, v) && ((upgrade.blockSize = uint16_t(v)), true);
        case kLoadBase: return sNumberOption(arg, UINT32_MAX, v) && ((upgrade.loadBase = uint32_t(v)), true);
        case kNoUeiData: upgrade.ueiData = false; return true;
        case kLoadReenumerates:
            upgrade.reenumerateOnLoad = true;
            // With optional_argument a bare --load-reenumerates gives a null arg and keeps the
            // profile's away time; only the --load-reenumerates=MS form sets one, up to 600000 ms.
            return !arg || (sNumberOption(arg, 600000, v) && ((upgrade.loadAwayMs = uint32_t(v)), true));
        case kRebootAway:
            return sNumberOption(arg, 600000, v) && ((upgrade.rebootAwayMs = uint32_t(v)), true);
        case kReplyDelay: return sNumberOption(arg, 10000, v) && ((upgrade.replyDelayMs = uint32_t(v)), true);
        // Faults accumulate, one per --fault, and a fault is appended only when ParseUpgradeFault
        // accepted the text.
        case kFault: return ParseUpgradeFault(arg, fault) && (upgrade.faults.push_back(fault), true);
        // Only the path is recorded here; sDumpFlashes writes the file once main is done.
        case kFlashDump: device.flashDump = arg; return true;
        default: return false;
    }
}

/* Writes the flash as the usage says, replacing the file as a whole. */
bool sDumpFlash(const std::string& path, const UpgradeEntity& upgrade) {
    // Example record: a 3-byte region at 0x20000000 becomes 20 00 00 00, 00 00 00 03, then its 3
    // bytes. Regions follow one another in the order flash() yields them.
    std::vector<uint8_t> bytes;
    for (const auto& [address, region] : upgrade.flash()) {
        for (uint32_t word : {address, static_cast<uint32_t>(region.size())}) {
            // Shifts of 24, 16, 8 and 0 emit the most significant byte first, which gives the
            // big-endian layout.
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
        }
        bytes.insert(bytes.end(), region.begin(), region.end());
    }
    // Writing PATH.part and renaming it over PATH only after everything succeeded leaves PATH
    // either untouched or wholly replaced, never half written.
    std::string temporary = path + ".part";
    FILE* file = fopen(temporary.c_str(), "wb");
    // fflush and then fsync push the bytes to disk before the rename can make them visible under
    // PATH.
    bool ok = file && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && fflush(file) == 0 &&
              fsync(fileno(file)) == 0;
    // fclose runs whenever the file opened, even after a failed write, because "file &&" is tested
    // before "ok"; a failing close also fails the dump.
    ok = file && fclose(file) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        fprintf(stderr, "quillcore-emulator: cannot write %s: %s\n", path.c_str(), strerror(errno));
        // The partial file is removed on every failure, including a failed rename.
        remove(temporary.c_str());
    }
    return ok;
}

// Only devices given --flash-dump are written. Because sDumpFlash is called before "&& ok", one
// failed dump does not skip the others, but it still makes the result false.
bool sDumpFlashes(const DeviceRack& rack, const std::vector<RackDevice>& devices) {
    bool ok = true;
    for (const RackDevice& d : devices) {
        // The model is looked up by serial number, so a device the rack cannot find under that
        // number is passed over without a message.
        DeviceModel* model = d.flashDump.empty() ? nullptr : rack.model(d.identity.serialNumber);
        if (model) ok = sDumpFlash(d.flashDump, model->upgrade()) && ok;
    }
    return ok;
}

/* Applies one option to the device; false for a bad value. */
bool sApply(int c, const char* arg, RackDevice& device) {
    // Each case returns false for a bad value, and sParseDevice then stops with exit status 2.
    DeviceIdentity& identity = device.identity;
    uint64_t v = 0;
    switch (c) {
        // The word is stored and transportGiven is set before validation, so a rejected transport
        // has already changed the device.
        case 't':
            device.transport = arg;
            device.transportGiven = true;
            return device.transport == "tcp" || device.transport == "usb" || device.transport == "node" ||
                   device.transport == "serial";
        case 'P':
            // Packet sizes run from 8 to 1024; for example, 4 is rejected, while 64 and 512 are
            // accepted.
            return sNumberOption(arg, 1024, v) && v >= 8 && ((device.usb.packetSize = uint16_t(v)), true);
        case 'p':
            // A port marks the transport as given, just as -t does, even when the number is then
            // rejected.
            device.transportGiven = true;
            return sNumberOption(arg, 65535, v) && ((device.port = uint16_t(v)), true);
        case 's': return sNumberOption(arg, UINT32_MAX, v) && ((identity.serialNumber = uint32_t(v)), true);
        case 'm': return sNumberOption(arg, 255, v) && ((identity.model = uint8_t(v)), true);
        case 'a':
            // Only even, nonzero addresses up to 254 pass: 3 and 0 fail, while 2 and 254 are
            // accepted.
            return sNumberOption(arg, 254, v) && v && !(v & 1) &&
                   ((identity.moduleAddress = uint8_t(v)), true);
        case 'r': return sNumberOption(arg, 255, v) && ((identity.routerAddress = uint8_t(v)), true);
        case 'v': return ParseVersion(arg, identity.firmwareVersion);
        case 'b': return sNumberOption(arg, UINT32_MAX, v) && ((identity.build = uint32_t(v)), true);
        case 'n': identity.name = arg; return true;
        case 'f':
            return sNumberOption(arg, UINT32_MAX, v) && ((identity.protocolFeatures = uint32_t(v)), true);
        case 'u': return ParseWords(arg, identity.uniqueIdentifier);
        case 'H': return sNumberOption(arg, UINT32_MAX, v) && ((identity.heartbeatMs = uint32_t(v)), true);
        case kStreamRate:
            return sNumberOption(arg, UINT32_MAX, v) && ((identity.streamRateHz = uint32_t(v)), true);
        // Serial number 0 is refused for --behind.
        case kBehind: return sNumberOption(arg, UINT32_MAX, v) && v && ((device.behind = uint32_t(v)), true);
        case kHeld: device.held = true; return true;
        case 'M': device.multicast = true; return inet_pton(AF_INET, arg, &device.multicastInterface) == 1;
        // Every code not handled above goes to sApplyUpgrade, including codes it does not know
        // either, for which it returns false.
        default: return sApplyUpgrade(c, arg, device);
    }
}

/* One device's options (argv[0] is the program's name). Appends the
 * device, or the devices of a file; -1 to go on, else the exit status. */
int sParseDevice(std::vector<char*> argv, std::vector<RackDevice>& devices, Run& run) {
    // The val of each entry is both what getopt_long returns and what the error message below
    // searches for to name the option.
    const option options[] = {{"port", required_argument, nullptr, 'p'},
                              {"config", required_argument, nullptr, 'c'},
                              {"serial", required_argument, nullptr, 's'},
                              {"model", required_argument, nullptr, 'm'},
                              {"module", required_argument, nullptr, 'a'},
                              {"router", required_argument, nullptr, 'r'},
                              {"version", required_argument, nullptr, 'v'},
                              {"build", required_argument, nullptr, 'b'},
                              {"name", required_argument, nullptr, 'n'},
                              {"features", required_argument, nullptr, 'f'},
                              {"uid", required_argument, nullptr, 'u'},
                              {"heartbeat-ms", required_argument, nullptr, 'H'},
                              {"stream-rate", required_argument, nullptr, kStreamRate},
                              {"help", no_argument, nullptr, 'h'},
                              {"transport", required_argument, nullptr, 't'},
                              {"packet-size", required_argument, nullptr, 'P'},
                              {"behind", required_argument, nullptr, kBehind},
                              {"held", no_argument, nullptr, kHeld},
                              {"multicast", required_argument, nullptr, 'M'},
                              {"allow-host-network", no_argument, nullptr, kAllowHostNetwork},
                              {"block-size", required_argument, nullptr, kBlockSize},
                              {"load-base", required_argument, nullptr, kLoadBase},
                              {"no-uei-data", no_argument, nullptr, kNoUeiData},
                              {"load-reenumerates", optional_argument, nullptr, kLoadReenumerates},
                              {"reboot-away-ms", required_argument, nullptr, kRebootAway},
                              {"reply-delay-ms", required_argument, nullptr, kReplyDelay},
                              {"fault", required_argument, nullptr, kFault},
                              {"flash-dump", required_argument, nullptr, kFlashDump},
                              {nullptr, 0, nullptr, 0}};
    // The file first, so that the options override it.
    std::vector<RackDevice> fromFile;
    std::string error;
    // Files are loaded in a pre-scan before getopt runs, so options given in any order override
    // them. The bound i + 1 < size ensures a word follows "-c". Several files append to fromFile,
    // and the last device loaded becomes the base.
    for (size_t i = 1; i + 1 < argv.size(); i++) {
        if ((!strcmp(argv[i], "-c") || !strcmp(argv[i], "--config")) &&
            !LoadRackFile(argv[i + 1], fromFile, error)) {
            fprintf(stderr, "quillcore-emulator: %s\n", error.c_str());
            return 2;
        }
    }
    // Size 3 means exactly the program name, "-c" and the file; for example, adding "-s 5" makes
    // it 5 and is refused.
    if (fromFile.size() > 1 && argv.size() != 3) {
        fputs("quillcore-emulator: a file of several devices takes no further options\n", stderr);
        return 2;
    }
    // The device starts from the file's last device, or from defaults, and each option then
    // overwrites one field of it.
    RackDevice device = fromFile.empty() ? RackDevice{} : fromFile.back();
    // getopt_long expects argv[argc] to be null; argc is taken below without that null entry.
    argv.push_back(nullptr);
    // Setting optind to 0 makes glibc reinitialise getopt's internal state, which is needed
    // because each device group is scanned with a separate call sequence.
    optind = 0;  // a fresh scan for every device
    int c;
    int argc = static_cast<int>(argv.size() - 1);
    // The leading "+" stops the scan at the first word that is not an option instead of permuting
    // the words, so a stray word stays at optind and is rejected below.
    while ((c = getopt_long(argc, argv.data(), "+t:P:p:c:s:m:a:r:v:b:n:f:u:H:hM:", options, nullptr)) != -1) {
        // The pre-scan has already loaded the file.
        if (c == 'c') continue;
        // This flag belongs to the run, not to the device, so sApply never sees it.
        if (c == kAllowHostNetwork) {
            run.allowHostNetwork = true;
            continue;
        }
        if (c == 'h') {
            fputs(kUsage, stdout);
            return 0;
        }
        if (c == '?' || c == ':') {
            fputs(kUsage, stderr);
            return 2;
        }
        if (!sApply(c, optarg, device)) {
            // The option's name is found by matching its code against the table; the empty default
            // only shows if no entry has that code.
            const char* name = "";
            for (const option& o : options) {
                if (o.name && o.val == c) name = o.name;
            }
            fprintf(stderr, "quillcore-emulator: bad value for --%s: %s\n", name, optarg ? optarg : "");
            return 2;
        }
    }
    // A word left over after the options, such as a file name given without -c, is a usage error.
    if (optind < argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    // A file of several devices is taken as loaded, and the device built above is discarded.
    if (fromFile.size() > 1) {
        devices.insert(devices.end(), fromFile.begin(), fromFile.end());
    } else {
        devices.push_back(device);
    }
    return -1;
}

/* Splits the words into devices ("--and") and the command ("--"). */
int sParse(int argc, char** argv, std::vector<RackDevice>& devices, Run& run, char**& command) {
    // Each group starts with argv[0] so that getopt sees it as a complete argv of its own.
    std::vector<char*> group = {argv[0]};
    command = nullptr;
    // The pass at i == argc flushes the last group; "i == argc" is tested first, so argv[argc] is
    // never handed to strcmp. Even an empty group yields a default device, so running with no
    // options starts one device.
    for (int i = 1; i <= argc; i++) {
        bool end = i == argc || !strcmp(argv[i], "--");
        if (end || !strcmp(argv[i], "--and")) {
            int done = sParseDevice(group, devices, run);
            if (done >= 0) return done;
            group.assign(1, argv[0]);
            if (end) {
                // Example: "prog -p 5 -- ls -l" finds "--" at i = 3 and sets command to argv + 4,
                // which is "ls". Words after "--" are never parsed, not even "--and", and a
                // trailing "--" gives no command.
                command = i + 1 < argc ? argv + i + 1 : nullptr;
                return -1;
            }
            continue;
        }
        group.push_back(argv[i]);
    }
    return -1;
}

// Counters go to stderr so stdout keeps only the announcements; the serial prefix appears only
// when more than one TCP device reports.
void sPrintCounters(const DeviceRack& rack) {
    auto all = rack.tcpCounters();
    for (const auto& [serial, c] : all) {
        if (all.size() > 1) fprintf(stderr, "%08X: ", serial);
        fprintf(stderr, "connections %llu, packets %llu, heartbeats sent %llu, answered %llu\n",
                static_cast<unsigned long long>(c.connections),
                static_cast<unsigned long long>(c.packetsReceived),
                static_cast<unsigned long long>(c.heartbeatsSent),
                static_cast<unsigned long long>(c.heartbeatAnswers));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<RackDevice> devices;
    Run run;
    char** command = nullptr;
    // A value of 0 or more is the exit status from --help or from a usage error.
    int done = sParse(argc, argv, devices, run, command);
    if (done >= 0) return done;
    std::string error;
    bool multicast = false;
    // A single device with --multicast is enough to require the namespace check for the whole run.
    for (const RackDevice& d : devices) multicast = multicast || d.multicast;
    if (multicast && !run.allowHostNetwork && !InPrivateNetworkNamespace(&error)) {
        fprintf(stderr, "quillcore-emulator: refusing --multicast outside a private network namespace (%s)\n",
                error.c_str());
        return 1;
    }

    // The signals are blocked before the rack starts, and the returned set is the one
    // WaitForStopSignal waits on later.
    const sigset_t signals = BlockStopSignals();

    DeviceRack rack;
    if (!rack.start(devices, error, run.allowHostNetwork)) {
        fprintf(stderr, "quillcore-emulator: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& line : rack.describe()) {
        // A command's own output stays its own; only TCP ports and serial lines are announced.
        if (!command || line.rfind("listening", 0) == 0 || line.rfind("serial on", 0) == 0)
            printf("%s\n", line.c_str());
    }
    // Flushing makes the announced addresses reach a pipe before the program blocks on the command
    // or on a signal.
    fflush(stdout);
    int status = 0;
    if (command) {
        // With a command, its exit status becomes the program's status; without one, the program
        // waits for a stop signal instead.
        status = rack.usesTestbed() ? RunUnderTestbed(command) : RunCommand(command);
    } else {
        WaitForStopSignal(signals);
        sPrintCounters(rack);
    }
    // Flashes are dumped before rack.stop(), while the models still exist. A failed dump turns a
    // zero status into 1 but leaves a command's nonzero status as it is.
    if (!sDumpFlashes(rack, devices) && status == 0) status = 1;
    rack.stop();
    return status;
}
