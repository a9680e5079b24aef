/*
 * Runs the built updater program against a mirror process that serves files from a temporary root,
 * and checks its output, exit status, stored builds and the queries the mirror logged. Each test
 * starts from SetUp's root, with two builds of one device and a mirror.json, and starts a mirror
 * with Mirror(), optionally with fault options applied to one operation. Run then calls the
 * updater with its store in dir/store and the mirror as its server. Stored files land under
 * store/updater/40F5849A, next to a .settings file that records the latest download. Later tests
 * call the Updater class directly, limit file sizes with prlimit, or kill the updater
 * mid-download, and then check that the stored build, .settings and the directory's entries are
 * unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/Certificates.h"
#include "tests/support/MirrorProcess.h"
#include "tests/support/Process.h"
#include "tests/support/Wait.h"
#include "tools/birdtool/BirdWriter.h"
#include "updater/Updater.h"

using qctest::MirrorProcess;
using qctest::ProcessResult;
using qctest::ReadFile;
using qctest::ReadLines;
using qctest::ScopedEnv;
using qctest::WriteFile;

// The current environment, handed to posix_spawn so the killed updater runs with the test's own
// environment.
extern char** environ;

namespace {

// The device serial as the updater's command line takes it; it is the hex text of the 0x40F5849A
// used for the BIRD files.
constexpr const char* kSerial = "40F5849A";

/* A mirror root with two builds of one device and a token, and a store. */
class Download : public ::testing::Test {
protected:
    // Builds 1200 and 1300 give -G without -b a choice, and it must take 1300. mirror.json sets
    // the firmware name that appears as fw=qc-fw in the queries, and the token that -J prints.
    void SetUp() override {
        WriteFile(Root("40F5849A/1200.bird"),
                  BirdWriter_SimpleFile(1200, "2.10.1", 0x40F5849A, "QCHUB8", 3000));
        WriteFile(Root("40F5849A/1300.bird"),
                  BirdWriter_SimpleFile(1300, "2.12.0", 0x40F5849A, "QCHUB8", 5000));
        WriteFile(Root("mirror.json"), R"({"firmware": "qc-fw", "secret": "k",
            "tokens": {"40F5849A": {"token": "aa.bb.cc"}}})");
    }

    std::string Root(const std::string& name) const { return dir / ("root/" + name); }
    // This is where the updater keeps builds for kSerial, because Run passes dir/store with -i.
    // Stored("") names that directory itself.
    std::string Stored(const std::string& name) const { return dir / ("store/updater/40F5849A/" + name); }

    // The options are extended before the mirror is made, so every mirror serves the same root and
    // logs to the same file. A new mirror replaces any previous one, and server is updated to its
    // port. The port check does not stop the test, so a failed start still shows the later
    // failures.
    MirrorProcess& Mirror(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--root", dir / "root", "--log", dir / "queries.log"});
        mirror = std::make_unique<MirrorProcess>(options);
        EXPECT_GT(mirror->port(), 0);
        server = "127.0.0.1:" + std::to_string(mirror->port());
        return *mirror;
    }

    // -u is added only when the words contain no exact "-u", so a test can point one run at
    // another server.
    ProcessResult Run(std::vector<std::string> words) {
        words.insert(words.begin(), qctest::BuildProgram("updater"));
        words.insert(words.end(), {"-i", dir / "store"});
        if (std::find(words.begin(), words.end(), "-u") == words.end())
            words.insert(words.end(), {"-u", server});
        ProcessResult r = qctest::RunProcess(words);
        // If stdout has no newline, find returns npos and npos + 1 wraps to 0, so nothing is
        // erased.
        r.out.erase(0, r.out.find('\n') + 1);  // the version line
        return r;
    }

    // One line per request the mirror received; the expected lines list their parameters in key
    // order.
    std::vector<std::string> Queries() { return ReadLines(dir / "queries.log"); }

    qctest::TempDir dir;
    std::unique_ptr<MirrorProcess> mirror;
    std::string server;
};

}  // namespace

// The query sequence is hello, device query, build list and then the download. The stored file
// must be byte for byte the mirror's file.
TEST_F(Download, GetStoresTheNewestBuildAndRecordsIt) {
    Mirror();
    ProcessResult r = Run({"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Retrieving firmware for device with serial number 40F5849A\n"
              "No build specified\nUsing Latest build\n"
              "Retrieving build 1300\nValidating build 1300 with server\nBuild 1300 is valid\n");
    EXPECT_EQ(ReadFile(Stored("1300.bird")), ReadFile(Root("40F5849A/1300.bird")));
    std::string settings = ReadFile(Stored(".settings"));
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=1300.bird\n"), std::string::npos) << settings;
    // The date is in the C asctime layout: weekday, month, space-padded day, time and year.
    EXPECT_TRUE(std::regex_search(
        settings, std::regex(R"(LAST_DOWNLOAD_DATE=\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n)")))
        << settings;
    EXPECT_EQ(Queries(),
              (std::vector<std::string>{"op=hi&rv=2&", "op=qu&sn=40F5849A&", "op=builds&sn=40F5849A&",
                                        "bld=1300&fw=qc-fw&no_cal=false&op=bird&sn=40F5849A&"}));
}

// The log has no op=builds query here. With -OVERRIDE, the given build is fetched without being
// checked against the server's list.
TEST_F(Download, GivenBuildWithOverrideSkipsValidation) {
    Mirror();
    ProcessResult r = Run({"-G", "-d", kSerial, "-b", "1200", "-OVERRIDE"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Retrieving firmware for device with serial number 40F5849A\n"
              "Retrieving firmware build 1200\n"
              "Retrieving build 1200\nOverride specified, skipping validation of build 1200\n");
    EXPECT_EQ(ReadFile(Stored("1200.bird")), ReadFile(Root("40F5849A/1200.bird")));
    EXPECT_EQ(Queries(), (std::vector<std::string>{"op=hi&rv=2&", "op=qu&sn=40F5849A&",
                                                   "bld=1200&fw=qc-fw&no_cal=false&op=bird&sn=40F5849A&"}));
}

// -B lists the server's builds newest first. -L lists what is stored, so it is empty before any
// download.
TEST_F(Download, ListsAndToken) {
    Mirror();
    const std::string heading = "Build List for device [40F5849A]:\n\nBuild          \tVersion        \n";
    // Inside this test, server names this result, while Run still reads the fixture's member of
    // that name.
    ProcessResult server = Run({"-B", "-d", kSerial});
    EXPECT_EQ(server.status, 0);
    EXPECT_EQ(server.out, heading + "1300           \t2.12.0         \n1200           \t2.10.1         \n");

    ProcessResult empty = Run({"-L", "-d", kSerial});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "No builds found for device [40F5849A]\n");
    ASSERT_EQ(Run({"-G", "-d", kSerial, "-b", "1200"}).status, 0);
    ASSERT_EQ(Run({"-G", "-d", kSerial}).status, 0);
    // Port 1 has nothing listening, so a correct local list shows that -L needs no server.
    ProcessResult local = Run({"-L", "-d", kSerial, "-u", "127.0.0.1:1"});  // no server needed
    EXPECT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(local.out, heading + "1300           \t2.12.0         \n1200           \t2.10.1         \n");

    // -J prints the token from mirror.json, and the last logged query is the one that fetched it.
    ProcessResult token = Run({"-J", "-d", kSerial});
    EXPECT_EQ(token.status, 0);
    EXPECT_EQ(token.out, "aa.bb.cc\n");
    EXPECT_EQ(Queries().back(), "json=false&op=ent_jwt&sn=40F5849A&");
}

// Each case gets a fresh mirror with its fault options; the fault-op options limit a fault to one
// operation. Failures of -G exit 1, while the -B and -J failures print their message and still
// exit 0. No case may leave a stored 1300.bird.
TEST_F(Download, FailuresAndTheirMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> mirror;  // empty: no mirror at all
        std::vector<std::string> words;
        std::string err;
        int status;
    } cases[] = {
        {"refused ping", {"--refuse"}, {"-G", "-d", kSerial}, "Server request failed for SERVER\n", 1},
        {"status 500",
         {"--fail-status", "500"},
         {"-G", "-d", kSerial},
         "Server request failed for SERVER\n",
         1},
        {"no build information",
         {"--refuse", "--fault-op", "qu"},
         {"-G", "-d", kSerial},
         "No build information for device\n",
         1},
        {"unknown device", {}, {"-G", "-d", "12345678"}, "No build information for device\n", 1},
        {"build not listed", {}, {"-G", "-d", kSerial, "-b", "999"}, "No valid build 999\n", 1},
        {"empty firmware text",
         {"--cut-body", "3", "--fault-op", "bird"},
         {"-G", "-d", kSerial},
         "Failed to retrieve a valid BIRD file\n",
         1},
        {"refused download",
         {"--refuse", "--fault-op", "bird"},
         {"-G", "-d", kSerial},
         "Download failed\nFailed to retrieve a valid BIRD file\n",
         1},
        {"list refused",
         {"--refuse", "--fault-op", "builds"},
         {"-B", "-d", kSerial},
         "Failed to retrieve builds for 40F5849A\n",
         0},
        {"no token", {}, {"-J", "-d", "0000ABCD"}, "Failed to retrieve jwt for 0000ABCD\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mirror(c.mirror);
        ProcessResult r = Run(c.words);
        EXPECT_EQ(r.status, c.status);
        // The expected text holds SERVER where the message names the mirror, replaced by that
        // case's host and port.
        EXPECT_EQ(r.err, std::regex_replace(c.err, std::regex("SERVER"), server));
        EXPECT_FALSE(std::filesystem::exists(Stored("1300.bird")));
        // Stops this mirror now; otherwise the next Mirror call would start a new one before this
        // one ended.
        mirror.reset();
    }
}

// Nothing listens on the unused port, so every command fails on its first request. Only -G turns
// that failure into exit status 1.
TEST_F(Download, ServerDown) {
    server = "127.0.0.1:" + std::to_string(qctest::UnusedPort());
    for (const char* command : {"-G", "-B", "-J"}) {
        ProcessResult r = Run({command, "-d", kSerial});
        EXPECT_EQ(r.err, "Server request failed for " + server + "\n") << command;
        EXPECT_EQ(r.status, std::string(command) == "-G" ? 1 : 0) << command;
    }
}

// One file has the BIRD header but no zlib body, and the other is plain text. Both are fetched,
// rejected and never stored, and neither becomes the latest download.
TEST_F(Download, FileThatIsNoBirdFileIsNotStored) {
    WriteFile(Root("40F5849A/1400.bird"), "bird\x01\x01 but no zlib body");
    WriteFile(Root("40F5849A/1500.bird"), "plain text, not firmware");
    Mirror();
    for (const char* build : {"1400", "1500"}) {
        ProcessResult r = Run({"-G", "-d", kSerial, "-b", build});
        EXPECT_EQ(r.status, 1) << build;
        EXPECT_EQ(r.err, "Failed to retrieve a valid BIRD file\n") << build;
        EXPECT_FALSE(std::filesystem::exists(Stored(std::string(build) + ".bird")));
    }
    EXPECT_EQ(ReadFile(Stored(".settings")).find("LATEST_DOWNLOAD"), std::string::npos);
}

// The first run records 1200 as the latest download. The second one fails writing 1300 and must
// leave that record and the 1200 file as they were.
TEST_F(Download, WriteFailureKeepsTheRecordedDownload) {
    Mirror();
    ASSERT_EQ(Run({"-G", "-d", kSerial, "-b", "1200"}).status, 0);
    // A folder where the file should go: the rename over it fails.
    WriteFile(Stored("1300.bird/occupied"), "x");
    ProcessResult r = Run({"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Failed to write file with \\d+\n"))) << r.err;
    std::string settings = ReadFile(Stored(".settings"));
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=1200.bird\n"), std::string::npos) << settings;
    EXPECT_EQ(ReadFile(Stored("1200.bird")), ReadFile(Root("40F5849A/1200.bird")));
}

namespace {

// Like RecordingDisplay, but it also counts each update_spinner call with active true; calls with
// false add 0.
class Recorder : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, char const*) override {}
    void update_spinner(bool active, char const*) override { spins += active; }
    void info_message(char const* t) override { lines.push_back(t); }
    void error_message(char const* t) override { lines.push_back(std::string("error: ") + t); }
    std::vector<std::string> lines;
    int spins = 0;
};

}  // namespace

// The mirror holds each download answer for 350 ms, long enough for at least three spinner turns.
// "abc" is not a number and 4294967296 is one more than the largest 32-bit value, so both are
// rejected before any request, each returning build 0.
TEST_F(Download, BuildTextsAndTheSpinner) {
    Mirror({"--delay-ms", "350", "--fault-op", "bird"});
    Recorder display;
    Updater updater("http://" + server, dir / "store", display);

    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "abc", false, false), 0u);
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "4294967296", false, false), 0u);
    EXPECT_EQ(display.lines,
              (std::vector<std::string>{"error: Build number 'abc' must be an number",
                                        "error: Build number '4294967296' must be an number"}));
    EXPECT_TRUE(Queries().empty()) << "no server contact";

    display.lines.clear();
    // " 1200a" is taken as build 1200: the leading space and the trailing letter do not stop the
    // number from being read.
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, " 1200a", false, false), 1200u);
    EXPECT_EQ(display.lines.front(), "Retrieving build 1200");
    EXPECT_GE(display.spins, 3) << "the spinner turns every 100 ms while the request runs";

    // A serial of 0 is rejected with its own message and returns 0.
    EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(display.lines.back(), "error: Serial Number must be non-zero");
}

// CURL_CA_BUNDLE is unset for the first two runs, set to the "otherca" file for the last one. The
// "self" certificate is accepted and the download is stored. The "other" certificate fails with
// the peer certificate error. The same "self" server fails once the bundle names another
// authority.
TEST_F(Download, OverHttps) {
    qctest::Certificates certs(dir / "certs");
    ASSERT_TRUE(certs.ok());
    ScopedEnv noBundle("CURL_CA_BUNDLE", std::nullopt);
    // Each call restarts the mirror with the named certificate and key and returns an https URL
    // for its new port, with the path /cgi/u.
    auto https = [&](const std::string& cert) {
        Mirror({"--https", "--cert", certs.pem(cert), "--key", certs.key(cert)});
        return "https://127.0.0.1:" + std::to_string(mirror->port()) + "/cgi/u";
    };

    std::string url = https("self");
    ProcessResult ok = Run({"-G", "-d", kSerial, "-u", url});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ReadFile(Stored("1300.bird")), ReadFile(Root("40F5849A/1300.bird")));

    url = https("other");
    ProcessResult wrongName = Run({"-B", "-d", kSerial, "-u", url, "-X", "0x20"});
    // Only substrings are checked, because the error output holds more than these two lines.
    EXPECT_NE(wrongName.err.find("SSL peer certificate or SSH remote key was not OK"), std::string::npos)
        << wrongName.err;
    EXPECT_NE(wrongName.err.find("Server request failed for " + url + "\n"), std::string::npos);

    url = https("self");
    ScopedEnv strict("CURL_CA_BUNDLE", certs.pem("otherca"));
    ProcessResult unknownAuthority = Run({"-J", "-d", kSerial, "-u", url});
    EXPECT_EQ(unknownAuthority.err, "Server request failed for " + url + "\n");
}

namespace {

/* The names in a directory, sorted: a temporary file left behind shows. */
std::vector<std::string> Entries(const std::string& directory) {
    // directory_iterator also lists names that begin with a dot, so a leftover hidden temporary
    // file would show up.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Answers that end early: the stored build, its attributes and the device
// directory stay exactly as they were.
TEST_F(Download, AnswerEndingEarlyChangesNothingStored) {
    // The faults below cut the answer at about 2000 bytes; this checks that the build is larger
    // than that.
    ASSERT_GT(ReadFile(Root("40F5849A/1300.bird")).size(), 3000u);
    Mirror();
    ASSERT_EQ(Run({"-G", "-d", kSerial}).status, 0);
    const std::string stored = ReadFile(Stored("1300.bird")), settings = ReadFile(Stored(".settings"));
    struct Case {
        std::vector<std::string> fault;
        std::string err;
    } cases[] = {
        {{"--drop-after", "2000"}, "Download failed\nFailed to retrieve a valid BIRD file\n"},  // mid-line 2
        {{"--cut-body", "2001"}, "Failed to retrieve a valid BIRD file\n"},  // no whole number of quads
        {{"--cut-body", "2003"}, "Failed to retrieve a valid BIRD file\n"},  // decodes, but half a BIRD file
    };
    // Each case restarts the mirror with its fault applied only to the download operation, then
    // runs the same -G as the first, successful run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.front());
        std::vector<std::string> options = c.fault;
        options.insert(options.end(), {"--fault-op", "bird"});
        Mirror(options);
        ProcessResult r = Run({"-G", "-d", kSerial});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(ReadFile(Stored("1300.bird")), stored);
        EXPECT_EQ(ReadFile(Stored(".settings")), settings);
        // Exactly these two entries remain, so no partial or temporary file is left in the device
        // directory.
        EXPECT_EQ(Entries(Stored("")), (std::vector<std::string>{".settings", "1300.bird"}));
    }
}

// Builds larger than what is written at once, with files limited to less
// than that (as on a full disk): the write fails in the middle of the
// download. A loadable build still says so; anything else is no BIRD file.
TEST_F(Download, WriteFailingMidDownloadKeepsTheStoredBuild) {
    // Build 1500 is the BIRD header followed by 3 << 20 (3145728) 'x' bytes, more than the 1500000
    // bytes prlimit allows per file below.
    WriteFile(Root("40F5849A/1400.bird"),
              BirdWriter_SimpleFile(1400, "2.13.0", 0x40F5849A, "QCHUB8", 3 << 20));
    WriteFile(Root("40F5849A/1500.bird"), "bird\x01\x01" + std::string(3 << 20, 'x'));
    Mirror();
    // Build 1400 is stored once first. The mirror's copy is then replaced by 2.13.1, so the next
    // download brings different bytes that may not overwrite the stored ones.
    ASSERT_EQ(Run({"-G", "-d", kSerial, "-b", "1400"}).status, 0);
    const std::string stored = ReadFile(Stored("1400.bird")), settings = ReadFile(Stored(".settings"));
    // The mirror now has another build 1400.
    WriteFile(Root("40F5849A/1400.bird"),
              BirdWriter_SimpleFile(1400, "2.13.1", 0x40F5849A, "QCHUB8", 3 << 20));
    ASSERT_NE(ReadFile(Root("40F5849A/1400.bird")), stored);

    for (const auto& [build, err] :
         {std::pair<std::string, std::string>{"1400", "Failed to write file with 6\n"},
          {"1500", "Failed to retrieve a valid BIRD file\n"}}) {
        SCOPED_TRACE(build);
        // Ignored, the signal of an oversized write lets the write fail instead.
        std::vector<std::string> words = {"/bin/sh",
                                          "-c",
                                          "trap '' XFSZ; exec prlimit --fsize=1500000 \"$@\"",
                                          "sh",
                                          qctest::BuildProgram("updater"),
                                          "-G",
                                          "-d",
                                          kSerial,
                                          "-b",
                                          build,
                                          "-i",
                                          dir / "store",
                                          "-u",
                                          server};
        ProcessResult r = qctest::RunProcess(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(ReadFile(Stored("1400.bird")), stored);
        EXPECT_EQ(ReadFile(Stored(".settings")), settings);
        EXPECT_EQ(Entries(Stored("")), (std::vector<std::string>{".settings", "1400.bird"}));
    }
}

// No file can be made where the device's directory should be: the download
// is checked all the same before the write error is shown.
TEST_F(Download, DeviceEntryThatIsNoDirectoryGetsTheWriteError) {
    // A plain file takes the place of the device directory; it must keep its content and stay the
    // only entry.
    WriteFile(dir / "store/updater/40F5849A", "not a directory");
    Mirror();
    ProcessResult r = Run({"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to write file with 3\n");
    EXPECT_EQ(ReadFile(dir / "store/updater/40F5849A"), "not a directory");
    EXPECT_EQ(Entries(dir / "store/updater"), std::vector<std::string>{"40F5849A"});
}

// -C and -I after -G add to the run status the download left; they never clear it.
TEST_F(Download, ChecksAfterTheDownloadKeepItsFailure) {
    // The status is 1 when the download failed (the server on the unused port) or the -C check
    // failed (the file that is no BIRD file). A later successful check never brings it back to 0.
    WriteFile(dir / "bad.bird", "not a bird file");
    Mirror();
    // Because these words contain -u, Run adds no second server after them.
    const std::string down = "127.0.0.1:" + std::to_string(qctest::UnusedPort());
    const std::string good = Root("40F5849A/1200.bird"), bad = dir / "bad.bird";
    struct Case {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"-G", "-d", kSerial, "-C", "-f", good}, 0},
        {{"-G", "-d", kSerial, "-C", "-f", bad}, 1},
        {{"-G", "-d", kSerial, "-u", down, "-C", "-f", good}, 1},
        {{"-G", "-d", kSerial, "-I"}, 0},
        {{"-G", "-d", kSerial, "-u", down, "-I"}, 1},
        {{"-G", "-d", kSerial, "-u", down, "-C", "-f", good, "-I"}, 1},
    };
    for (const Case& c : cases) {
        ProcessResult r = Run(c.words);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.words) << "\n" << r.err;
    }
}

namespace {

/* True once the process has a file open in the directory: a download's file. */
bool WritesInto(pid_t pid, const std::string& directory) {
    // The error_code overloads keep a process or descriptor that vanishes mid-scan from throwing.
    // A failed iterator is simply empty, and a failed read_symlink gives an empty path that
    // matches no prefix.
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // rfind with position 0 only matches at the start, so this is a prefix test on the
        // descriptor's target.
        if (target.rfind(directory + "/", 0) == 0) return true;
    }
    return false;
}

}  // namespace

// Killed while its download runs, the updater leaves the stored build and
// nothing else: no hidden file piles up, kill after kill.
TEST_F(Download, KilledDownloadLeavesNothingBehind) {
    // The first run stores 1200. The mirror then holds each download answer for 2000 ms, so the
    // updater is caught with its file open, and every round kills it while it downloads 1300.
    Mirror();
    ASSERT_EQ(Run({"-G", "-d", kSerial, "-b", "1200"}).status, 0);
    const std::string stored = ReadFile(Stored("1200.bird"));
    Mirror({"--delay-ms", "2000", "--fault-op", "bird"});
    for (int kill = 0; kill < 3; ++kill) {
        std::vector<std::string> words = {qctest::BuildProgram("updater"),
                                          "-G",
                                          "-d",
                                          kSerial,
                                          "-b",
                                          "1300",
                                          "-i",
                                          dir / "store",
                                          "-u",
                                          server};
        std::vector<char*> argv;
        // The pointers refer into words, which must stay alive until posix_spawn has run.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so argv[0] must be the program's full path, as
        // BuildProgram gives.
        ASSERT_EQ(posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&quiet);
        const bool writing =
            qctest::WaitFor([&] { return WritesInto(pid, dir / "store/updater/40F5849A"); }, 10000);
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_TRUE(writing) << "the download never began";
    }
    // After three kills, the directory still holds only the earlier build and .settings, with that
    // build unchanged.
    EXPECT_EQ(Entries(Stored("")), (std::vector<std::string>{".settings", "1200.bird"}));
    EXPECT_EQ(ReadFile(Stored("1200.bird")), stored);
}
