/*
 * Runs the built updater program as a child process with chosen argument lists and checks its exit
 * status, standard output and standard error character for character. The fixture captures, once
 * per suite, the version line and short usage text that a bare run prints, and the tests compare
 * against those shared strings instead of restating them. Discovery tests run the updater under
 * the emulator program, which serves emulated devices on USB or, inside a private network
 * namespace, on TCP/IP. Other tests build firmware packages with a packing tool to check the file
 * check and the stored build listing. Most tests pass the per-test temporary directory with -i, so
 * the store root is created only inside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"

using qctest::ProcessResult;
using qctest::TempDir;

namespace {

// Runs that show usage or reject their arguments print this after the version line; runs that fail
// later, or that run a command, print only the version line.
const std::string kCopyright = "Copyright (c) 2026 Tarnwell. All rights reserved.\n";

// The words are taken by value so that inserting the built updater's path as argv[0] leaves the
// caller's vector alone; callers pass only the arguments.
ProcessResult sRun(std::vector<std::string> words) {
    words.insert(words.begin(), qctest::BuildProgram("updater"));
    return qctest::RunProcess(words);
}

// Google Test builds a new fixture object for each test, so `dir` is fresh per test while the two
// static strings are shared by all of them.
class CommandLine : public ::testing::Test {
protected:
    // Runs once before the suite's first test: a run with no arguments yields both reference
    // strings used throughout.
    static void SetUpTestSuite() {
        ProcessResult bare = sRun({});
        // Keeps the first line of stdout with its newline; if stdout had no newline, find returns
        // npos, npos + 1 wraps to 0 and the line is empty.
        versionLine = bare.out.substr(0, bare.out.find('\n') + 1);
        // All of a bare run's stderr is taken as the short usage, which later tests expect as a
        // prefix of stderr or after an error message.
        shortUsage = bare.err;
    }
    static std::string versionLine;
    static std::string shortUsage;
    TempDir dir;
};

// Static data members that are not inline need one definition outside the class, here at namespace
// scope.
std::string CommandLine::versionLine;
std::string CommandLine::shortUsage;

}  // namespace

TEST_F(CommandLine, VersionLineAndShortUsage) {
    // The version number is followed by a date: a three-letter month with a capital first letter,
    // a day padded to two characters with a space, and a four-digit year.
    EXPECT_TRUE(std::regex_match(
        versionLine, std::regex(R"(Updater \(Version: 2\.12\.2 [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\)\n)")))
        << versionLine;
    // Matched exactly, trailing blank lines included, so any edit to the short usage text must be
    // mirrored here.
    EXPECT_EQ(shortUsage,
              "\nApplication Usage:\n"
              "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
              "    [-d serial_num]\n"
              "    [-t transport] [-r router_serial]\n"
              "    [-s serial_port] [-o baud_rate]\n"
              "\n"
              "  Quillcore Update and Maintenance Application\n"
              "    -H -h or --help for full usage information.\n\n\n");
}

TEST_F(CommandLine, UsageScreens) {
    // `full` expects the parameter and sample sections of the long help; `extended` expects the
    // extended parameter block.
    struct Case {
        std::vector<std::string> words;
        bool full, extended;
    } cases[] = {
        {{}, false, false},
        {{"-X", "0xFFFF"}, false, false},  // the extended block needs help too
        {{"-h"}, true, false},
        {{"--help"}, true, false},
        {{"-h", "-X", "0xFFFF"}, true, false},  // parsing stopped at -h
        {{"-X", "0xFFFF", "-h"}, true, true},
        {{"-GU"}, false, false},  // unknown words are dropped: no command
    };
    for (const Case& c : cases) {
        ProcessResult r = sRun(c.words);
        std::string label = ::testing::PrintToString(c.words);
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.out, versionLine + kCopyright) << label;
        // rfind with start position 0 can only match at position 0, so this checks that stderr
        // begins with the short usage.
        EXPECT_EQ(r.err.rfind(shortUsage, 0), 0u) << label;
        EXPECT_EQ(r.err.find("  Parameters to commands:\n") != std::string::npos, c.full) << label;
        EXPECT_EQ(r.err.find(" Sample usage:\n") != std::string::npos, c.full) << label;
        EXPECT_EQ(r.err.find("  Extended Parameters:\n") != std::string::npos, c.extended) << label;
    }
}

TEST_F(CommandLine, FullUsageLayout) {
    // -X is given before -h so that the extended block is printed too, since parsing stops at -h.
    ProcessResult r = sRun({"-X", "1", "-h"});
    const std::string& e = r.err;
    // The fragments pin column alignment, line breaks and even the trailing space after "storage
    // of", so reflowing the help text breaks them.
    EXPECT_NE(e.find("     -i <tarnwell_directory>  - The Tarnwell directory used for storage of \n"
                     "                                firmware files. [Default: ~/.tarnwell ].\n"),
              std::string::npos);
    // The blank line after the -D entry followed by the -G entry also fixes the order of those two
    // commands.
    EXPECT_NE(e.find("     -D                       - Discover devices that are currently connected.\n\n"
                     "     -G "),
              std::string::npos);
    EXPECT_NE(e.find("     --http                   - Use HTTP for the update server "
                     "(http://update.tarnwell.example/cgi/u).\n"),
              std::string::npos);
    EXPECT_NE(e.find("                                DEBUG_ServerComm    0x00000020\n\n"
                     "                                DEBUG_Network       0x00000100\n"),
              std::string::npos);
    EXPECT_NE(
        e.find("-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.\n"
               "                               Downloads the firmware file into the updater's specific\n"),
        std::string::npos);
    EXPECT_NE(
        e.find("-G -U -d 2181F0EE -r D272031D\n"
               "                               Get and Update to the latest firmware for device 2181F0EE\n"),
        std::string::npos);
}

TEST_F(CommandLine, BadCommandLinesExitOne) {
    struct Case {
        std::vector<std::string> words;
        // Only the reason; the loop appends the short usage before comparing.
        std::string err;
    } cases[] = {
        {{"-d", "0"}, "Invalid serial number obtained from argument [0]\n"},
        {{"-d", "xyz", "-D"}, "Invalid serial number obtained from argument [xyz]\n"},
        {{"-Y"}, "Unhandled command: [-Y]\n"},
        {{"-t", "tcp", "-D"},
         "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
        {{"--https", "-u", "h:1", "-B"},
         "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.\n"},
    };
    for (const Case& c : cases) {
        ProcessResult r = sRun(c.words);
        std::string label = ::testing::PrintToString(c.words);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, versionLine + kCopyright) << label;
        EXPECT_EQ(r.err, c.err + shortUsage) << label;
    }
}

TEST_F(CommandLine, CommandsMissingWhatTheyNeed) {
    struct Case {
        std::vector<std::string> words;
        std::string out, err;
    } cases[] = {
        {{"-N"}, "Must specify the serial port used for connecting\n", ""},
        {{"-N", "-G", "-d", "1"}, "Must specify the serial port used for connecting\n", ""},
        {{"-G"}, "", "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-U"}, "Must specify the specific device to be updated\n", ""},
        {{"-d", "-U"}, "Must specify the specific device to be updated\n", ""},
        {{"-B"}, "Error must supply a serial number for the List Builds command\n", shortUsage},
        {{"-L"}, "Error must supply a serial number for the List Local Builds command\n", shortUsage},
        {{"-J"}, "Error must supply a serial number for the Get JWT command\n", shortUsage},
    };
    for (const Case& c : cases) {
        // The cases are const, so the words are copied before the store root is appended.
        std::vector<std::string> words = c.words;
        // The label below is built from the case's own words, so failure messages leave out the
        // temporary path.
        words.insert(words.end(), {"-i", dir.path()});
        ProcessResult r = sRun(words);
        std::string label = ::testing::PrintToString(c.words);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, versionLine + c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

TEST_F(CommandLine, CommandWithoutOperationPrintsOnlyTheVersion) {
    // -Z with a value but no operation ends with status 0 and nothing after the version line.
    ProcessResult r = sRun({"-Z", "x", "-i", dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, versionLine);
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, StoreRootIsCreatedWithMode0755) {
    // Neither level exists yet, so this checks that missing parents are made and that an updater
    // directory is made inside the root.
    std::string root = dir / "deep/root";
    ProcessResult r = sRun({"-Z", "1", "-i", root});
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(stat((root + "/updater").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Both sides drop the group and other write bits, so a umask that clears them, as 022 does,
    // cannot fail the test: 0755 & ~0022 is 0755 either way.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
}

TEST_F(CommandLine, StoreRootFailure) {
    // An ordinary file where the root should be makes the updater directory impossible to create
    // under it.
    qctest::WriteFile(dir / "file", "");
    ProcessResult r = sRun({"-Z", "1", "-i", dir / "file"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, versionLine);
    EXPECT_EQ(r.err, "Could not find updater directory at " + (dir / "file") + "/updater\n");
}

TEST_F(CommandLine, StoreRootTooLongToJoin) {
    // The last path component alone is 2100 characters long.
    std::string root = dir / std::string(2100, 'r');
    ProcessResult r = sRun({"-L", "-d", "1", "-i", root});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, versionLine);
    // The display cuts every message to 2047 characters.
    EXPECT_EQ(r.err, ("Could not find updater directory at " + root).substr(0, 2047) + "\n");
}

TEST_F(CommandLine, DebugPackagesGoToStandardError) {
    // The -d value carries a 0x prefix, which produces the first note on stderr.
    ProcessResult r = sRun({"-X", "0x10001", "-d", "0x1A", "-Z", "1", "-i", dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, versionLine);
    // After the note comes the program name in brackets and then every argv entry, the full
    // updater path included, each on its own line after a tab.
    EXPECT_EQ(r.err,
              "Discarding '0x' serial number prefix\n"
              "\nApplication parameters:[updater]\n\t[" +
                  qctest::BuildProgram("updater") +
                  "]\n\t[-X]\n\t[0x10001]\n\t[-d]\n\t[0x1A]\n\t[-Z]\n\t[1]\n\t[-i]\n\t[" + dir.path() +
                  "]\n");
    // With only the low bit set, as in 0x1, stderr stays empty, so the messages above depend on
    // the other bit set in 0x10001.
    ProcessResult quiet = sRun({"-X", "0x1", "-Z", "1", "-i", dir.path()});
    EXPECT_EQ(quiet.err, "");
}

TEST_F(CommandLine, DiscoveryWinsOverLaterCommands) {
    // -D comes first and -U later; only the start of stdout is checked, which shows that a search
    // ran rather than an update.
    ProcessResult r = sRun({"-D", "-t", "USB", "-U", "-d", "40F5849A", "-i", dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(versionLine + "Searching for Quillcore devices\n", 0), 0u);
}

namespace {

/* The updater run under the emulator, which serves the devices on emulated
 * USB; the command's output and exit status. */
ProcessResult sUnderEmulator(std::vector<std::string> devices, std::vector<std::string> words) {
    // The emulator's device options come first, then "--" and the updater's own command line,
    // which the emulator runs.
    devices.insert(devices.begin(), qctest::BuildProgram("quillcore-emulator"));
    devices.push_back("--");
    devices.push_back(qctest::BuildProgram("updater"));
    devices.insert(devices.end(), words.begin(), words.end());
    return qctest::RunProcess(devices);
}

// Splits on whitespace only, so a value with a space, such as a device name like "Bench A", must
// be put into the vector directly instead.
std::vector<std::string> sWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

/* The lines of a text, those after the first `keep` sorted (devices come in the bus's order). */
std::vector<std::string> sSortedLines(const std::string& text, size_t keep) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Only newline-terminated lines are kept; text after the last newline is dropped.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    // `keep` is clamped to the line count so a short output never puts the sort's start past the
    // end; for example keep 4 on 2 lines sorts nothing.
    std::sort(lines.begin() + static_cast<long>(std::min(keep, lines.size())), lines.end());
    return lines;
}

}  // namespace

TEST_F(CommandLine, DiscoveryListsTheDevicesOnUsb) {
    // "--and" separates device specifications: a named device, one with a given firmware version
    // and model option, and one held busy so its query fails.
    ProcessResult r = sUnderEmulator({"-t", "usb",   "-s", "0x40F5849A", "-n", "Bench A",    "--and",
                                      "-t", "usb",   "-s", "0x1234ABCD", "-v", "2.10.3",     "-m",
                                      "14", "--and", "-t", "usb",        "-s", "0x0BADBEEF", "--held"},
                                     {"-D", "-t", "USB", "-i", dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first four lines are fixed and stay in place; the device rows are sorted because they
    // arrive in bus order.
    EXPECT_EQ(sSortedLines(r.out, 4),
              (std::vector<std::string>{
                  versionLine.substr(0, versionLine.size() - 1), "Searching for Quillcore devices",
                  "Discovered Devices: (USB)",
                  "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
                  "    0BADBEEF  [Error (25): Is someone else connected to this device?]",
                  "    1234ABCD  02       02      QC-Hub8        2.10.3 (      4711)         ",
                  "    40F5849A  02       02      QC-Pwr         2.15.7 (      4711)         Bench A"}));

    // With a single held device the order is fixed, so the whole output is compared without
    // sorting.
    r = sUnderEmulator({"-t", "usb", "-s", "0x40F5849A", "--held"}, {"-D", "-t", "USB", "-i", dir.path()});
    EXPECT_EQ(r.out,
              versionLine +
                  "Searching for Quillcore devices\n"
                  "Discovered Devices: (USB)\n"
                  "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n"
                  "    40F5849A  [Error (25): Is someone else connected to this device?]\n");
}

// With -r only the devices behind that router are listed, not the router itself; their module
// column shows the -a values as 04 and 06, and build 812 is right-aligned in a ten-character
// field.
TEST_F(CommandLine, DiscoveryBehindARouter) {
    // A router on USB with two devices on its bus.
    const std::vector<std::string> rack = sWords(
        "-t usb -s 0xD272031D -m 15 "
        "--and -s 0x2181F0EE -a 4 -m 14 --behind 0xD272031D "
        "--and -s 0x2181F0EF -a 6 -b 812 --behind 0xD272031D");
    ProcessResult r = sUnderEmulator(rack, {"-D", "-t", "USB", "-r", "D272031D", "-i", dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              versionLine +
                  "Searching for Quillcore Network devices connected to D272031D\n"
                  "Discovered Devices: (USB)\n"
                  "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n"
                  "    2181F0EE  04       02      QC-Hub8        2.15.7 (      4711)         \n"
                  "    2181F0EF  06       02      QC-Pwr         2.15.7 (       812)         \n");

    // A router no search finds: an empty list and no message.
    r = sUnderEmulator(rack, {"-D", "-t", "USB", "-r", "D272031E", "-i", dir.path()});
    // Searching behind an unknown router still exits 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, versionLine +
                         "Searching for Quillcore Network devices connected to D272031E\n"
                         "Discovered Devices: (USB)\n"
                         "    No devices found.\n");
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

/* The lines the emulator prints as it starts serving are not the updater's. */
std::string sWithoutListening(const std::string& text) {
    // Keeps every other line with its newline; compare clamps its count when fewer than 13
    // characters remain, so short lines are kept rather than matched.
    std::string kept;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (text.compare(start, 13, "listening on ") != 0) kept += text.substr(start, end - start + 1);
    }
    return kept;
}

TEST_F(CommandLine, DiscoveryOnTheLocalNetwork) {
    // The devices are served on the namespace's second address.
    QC_RUN_IN_NETWORK_NAMESPACE();
    const std::string address = qctest::NamespaceAddressText(1);
    ProcessResult r = sUnderEmulator(sWords("-M " + address + " -s 0x40F5849A -n Bench --and -M " + address +
                                            " -s 0x1234ABCD -v 2.10.3 -m 14"),
                                     {"-D", "-t", "TCPIP", "-i", dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each TCP/IP row has the address in brackets padded with spaces, so a device without a name
    // ends in that padding.
    const std::string row = "  [" + address + "]     ";
    EXPECT_EQ(sSortedLines(sWithoutListening(r.out), 4),
              (std::vector<std::string>{
                  versionLine.substr(0, versionLine.size() - 1), "Searching for Quillcore devices",
                  "Discovered Devices: (TCPIP)",
                  "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                  "Device Name",
                  "    1234ABCD  02       02      QC-Hub8        2.10.3 (      4711)      " + row,
                  "    40F5849A  02       02      QC-Pwr         2.15.7 (      4711)      " + row + "Bench"}));
}

TEST_F(CommandLine, DiscoveryBehindARouterOnTheLocalNetwork) {
    QC_RUN_IN_NETWORK_NAMESPACE();
    const std::string address = qctest::NamespaceAddressText(1);
    const std::vector<std::string> rack = sWords("-M " + address +
                                                 " -s 0xD272031D -m 15 "
                                                 "--and -s 0x2181F0EE -a 4 -m 14 --behind 0xD272031D "
                                                 "--and -s 0x2181F0EF -a 6 -b 812 --behind 0xD272031D");
    const std::string row = "  [" + address + "]     \n";
    // Without -t the router is looked for on USB first, then found on TCP/IP.
    ProcessResult r = sUnderEmulator(rack, {"-D", "-r", "D272031D", "-i", dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without -t the heading names the transport as "(Unknown)", and the rows carry the address
    // column as on TCP/IP.
    EXPECT_EQ(sWithoutListening(r.out),
              versionLine +
                  "Searching for Quillcore Network devices connected to D272031D\n"
                  "Discovered Devices: (Unknown)\n"
                  "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                  "Device Name\n"
                  "    2181F0EE  04       02      QC-Hub8        2.15.7 (      4711)      " + row +
                  "    2181F0EF  06       02      QC-Pwr         2.15.7 (       812)      " + row);

    // With -t TCPIP and an unknown router, the list is empty and exit status is still 0.
    r = sUnderEmulator(rack, {"-D", "-t", "TCPIP", "-r", "D272031E", "-i", dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sWithoutListening(r.out), versionLine +
                                            "Searching for Quillcore Network devices connected to D272031E\n"
                                            "Discovered Devices: (TCPIP)\n"
                                            "    No devices found.\n");
}

namespace {

// Runs the packing tool to write the package under `dir`; a nonzero status fails the calling test
// without stopping it, and the path is returned either way.
std::string sPack(const TempDir& dir, const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> words = {qctest::BuildProgram("birdtool"), "pack", "-o", dir / name};
    words.insert(words.end(), options.begin(), options.end());
    ProcessResult r = qctest::RunProcess(words);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir / name;
}

}  // namespace

TEST_F(CommandLine, CheckBirdFile) {
    std::string good =
        sPack(dir, "good.bird", {"--info", "1234,2.12.2,40F5849A,QCHUB8", "--firmware", "gen:1K@0x8000"});
    // The second package is cut with --truncate, giving a damaged file for the failure loop below.
    std::string cut =
        sPack(dir, "cut.bird", {"--info", "1,1.0.0,1,X", "--firmware", "gen:4K@0", "--truncate", "9"});
    qctest::WriteFile(dir / "text.bird", "not a bird file");

    ProcessResult ok = sRun({"-C", "-f", good, "-i", dir.path()});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    // For a valid package stdout shows the build number given in --info and a table row for the
    // firmware at the address given after @.
    EXPECT_NE(ok.out.find("Build: 1234\n"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("1      FIRMWARE        0      1028        0x00008000\n"), std::string::npos)
        << ok.out;

    // A cut package, a text file and a path that does not exist must each fail with status 1 and
    // one line on stderr.
    for (const std::string& bad : {cut, dir / "text.bird", dir / "missing.bird"}) {
        ProcessResult r = sRun({"-C", "-f", bad, "-i", dir.path()});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << bad << ": one line says why\n" << r.err;
    }

    // Without -f the check fails before anything else is printed after the version line.
    ProcessResult missing = sRun({"-C", "-i", dir.path()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, versionLine);
    EXPECT_EQ(missing.err, "-C must specify the BIRD file to check via -f\n");
}

TEST_F(CommandLine, StoredDeviceInformation) {
    // The stored layout is root/updater/<serial>, holding a settings file, a packed build and a
    // file that is not a package.
    std::string device = dir / "updater/40F5849A";
    std::filesystem::create_directories(device);
    qctest::WriteFile(device + "/.settings", "LATEST_DOWNLOAD=1300.bird\nAAA=first\n");
    sPack(dir, "updater/40F5849A/1300.bird",
          {"--info", "1300,2.13.0,40F5849A,QCHUB8", "--firmware", "gen:1K@0"});
    qctest::WriteFile(device + "/notes", "not firmware");

    ProcessResult r = sRun({"-I", "-d", "40F5849A", "-i", dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Settings are printed sorted by key, though the file lists them the other way round; each
    // build list entry is padded to 15 characters before a tab, and a file that is not a package
    // gets a blank version.
    EXPECT_EQ(r.out, versionLine +
                         "Stored information for device [40F5849A]:\n"
                         "AAA=first\n"
                         "LATEST_DOWNLOAD=1300.bird\n"
                         "Build List for device [40F5849A]:\n\n"
                         "Build          \tVersion        \n"
                         "1300           \t2.13.0         \n"
                         "notes          \t               \n");

    ProcessResult none = sRun({"-I", "-d", "1234", "-i", dir.path()});
    EXPECT_EQ(none.status, 1);
    // The serial given as 1234 is shown zero-padded to eight hex digits.
    EXPECT_EQ(none.err, "No stored information for device 00001234\n");

    ProcessResult noSerial = sRun({"-I", "-i", dir.path()});
    EXPECT_EQ(noSerial.status, 1);
    EXPECT_EQ(noSerial.err, "-I must specify a specific device via -d\n");
}
