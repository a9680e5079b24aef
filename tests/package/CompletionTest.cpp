// Bash completion of updater: its options against the usage text, the fixed
// values of options, and serial numbers and builds from the firmware store.
#include <gtest/gtest.h>

#include "tests/package/PackageSupport.h"

namespace qctest {
namespace {

using Words = std::vector<std::string>;

class Completion : public ::testing::Test {
protected:
    void SetUp() override {
        // Installs under /usr into a temporary DESTDIR, so the completion script is read from
        // where the install rules put it.
        prefix_ = InstallBuildTree(dest_.path(), "/usr");
        ASSERT_FALSE(prefix_.empty());
        ASSERT_FALSE(FindTool("bash").empty());
    }

    /* What completing the last word of the line offers, sorted. */
    std::set<std::string> Complete(const Words& words, const std::string& cwd = "/") const {
        // bash gets the completion file as $1 and the working folder as $2. After shift 2, the
        // remaining arguments become COMP_WORDS and COMP_CWORD points at the last of them.
        // _updater then completes that word, and printf puts each COMPREPLY entry on its own line.
        Words argv = {FindTool("bash"),
                      "--norc",
                      "--noprofile",
                      "-c",
                      "cd \"$2\" && source \"$1\" && shift 2 && COMP_WORDS=(\"$@\") && "
                      "COMP_CWORD=$(($# - 1)); _updater; printf '%s\\n' \"${COMPREPLY[@]}\"",
                      "bash",
                      prefix_ + "/share/bash-completion/completions/updater",
                      cwd};
        argv.insert(argv.end(), words.begin(), words.end());
        // HOME points at a temporary folder, so the default store is the one the test fills, not
        // the user's.
        ProcessResult r = RunProcess(argv, {"HOME=" + home_.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> offered;
        // Empty lines are skipped, and the set sorts the offers and drops duplicates.
        for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
            if (end > start) offered.insert(r.out.substr(start, end - start));
        }
        return offered;
    }

    TempDir dest_, home_;
    std::string prefix_;
};

TEST_F(Completion, OffersTheOptionsOfTheUsageText) {
    // The full usage text is read from updater's standard error.
    std::string usage = RunProcess({BuildProgram("updater"), "-X", "0", "-h"}).err;
    EXPECT_EQ(Complete({"updater", ""}), UsageOptions(usage));
    EXPECT_EQ(Complete({"updater", "-G", "--h"}), (std::set<std::string>{"--help", "--http", "--https"}));
    EXPECT_EQ(Complete({"updater", "-O"}), (std::set<std::string>{"-OVERRIDE"}));
}

TEST_F(Completion, OffersTheFixedValuesOfOptions) {
    struct Case {
        Words words;
        std::set<std::string> offered;
    } cases[] = {
        {{"updater", "-t", ""}, {"USB", "TCPIP", "RECOVER"}},
        {{"updater", "-U", "-t", "R"}, {"RECOVER"}},
        {{"updater", "-o", "11"}, {"115200"}},
        {{"updater", "-o", "2"}, {"2400", "230400"}},
        {{"updater", "-m", "t"}, {"true"}},
        {{"updater", "-X", ""}, {}},
        {{"updater", "-u", ""}, {}},
    };
    // A failure prints the option being completed, which is the word before the last.
    for (const Case& c : cases) EXPECT_EQ(Complete(c.words), c.offered) << c.words[c.words.size() - 2];
}

TEST_F(Completion, OffersSerialNumbersAndBuildsFromTheStore) {
    // Only folders holding .settings with eight upper-case hex digits count as devices, so
    // notaserial, 1234ABC and 0000abcd are expected to be left out. The .bird files become build
    // numbers, and notes.txt does not.
    for (const char* file :
         {"40F5849A/.settings", "1234ABCD/1300.bird", "1234ABCD/1301.bird", "1234ABCD/.settings",
          "1234ABCD/notes.txt", "0000abcd/.settings", "notaserial/.settings", "1234ABC/.settings"}) {
        WriteFile(home_ / (".tarnwell/updater/" + std::string(file)), "");
    }
    // Lies outside the home store, so it appears only when -i names that store.
    WriteFile(home_ / "other/updater/0BADCAFE/7.bird", "");
    const std::set<std::string> both = {"1234ABCD", "40F5849A"};
    EXPECT_EQ(Complete({"updater", "-U", "-d", ""}), both);
    EXPECT_EQ(Complete({"updater", "-d", "12"}), (std::set<std::string>{"1234ABCD"}));
    // Prefix matching ignores case: "40f" offers 40F5849A.
    EXPECT_EQ(Complete({"updater", "-d", "40f"}), (std::set<std::string>{"40F5849A"}));
    EXPECT_EQ(Complete({"updater", "-D", "-r", ""}), both);
    EXPECT_EQ(Complete({"updater", "-d", "1234ABCD", "-b", ""}), (std::set<std::string>{"1300", "1301"}));
    // A serial given with 0x and in lower case still finds 1234ABCD's builds.
    EXPECT_EQ(Complete({"updater", "-d", "0x1234abcd", "-b", "1300"}), (std::set<std::string>{"1300"}));
    EXPECT_EQ(Complete({"updater", "-b", ""}), std::set<std::string>{}) << "no device named yet";
    // -i names another store: its serial numbers, not the home directory's.
    EXPECT_EQ(Complete({"updater", "-i", home_ / "other", "-d", ""}), (std::set<std::string>{"0BADCAFE"}));
    EXPECT_EQ(Complete({"updater", "-i", home_ / "other", "-d", "0BADCAFE", "-b", ""}),
              (std::set<std::string>{"7"}));
}

TEST_F(Completion, OffersBirdFilesAndFoldersForTheFirmwareFile) {
    TempDir work;
    for (const char* file : {"fw.bird", "notes.txt", "old/2.bird", "with space.bird"}) {
        WriteFile(work / file, "");
    }
    // Offers .bird files and folders but not notes.txt, and the name with a space comes back as
    // one entry.
    EXPECT_EQ(Complete({"updater", "-U", "-f", ""}, work.path()),
              (std::set<std::string>{"fw.bird", "old", "with space.bird"}));
    // Inside a folder, entries are offered with the folder prefix they were typed with.
    EXPECT_EQ(Complete({"updater", "-f", "old/"}, work.path()), (std::set<std::string>{"old/2.bird"}));
}

}  // namespace
}  // namespace qctest
