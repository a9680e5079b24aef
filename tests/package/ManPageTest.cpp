// The man pages against the programs' own usage texts, so the two cannot
// drift apart, and against man itself: they render cleanly and open by name.
#include <gtest/gtest.h>

#include <regex>

#include "tests/package/PackageSupport.h"

namespace qctest {
namespace {

// Accepted by updater, changing nothing, and left out of its usage text.
const std::set<std::string> kUnlistedOptions = {"-n", "-Z"};

class ManPage : public ::testing::Test {
protected:
    void SetUp() override {
        prefix_ = InstallBuildTree(dest_.path(), "/usr");
        ASSERT_FALSE(prefix_.empty());
    }
    std::string Page(const std::string& program) const {
        return ReadGzipFile(prefix_ + "/share/man/man1/" + program + ".1.gz");
    }
    // The complete usage text is taken from updater's standard error when run with -X 0 -h.
    static std::string FullUsage() { return RunProcess({BuildProgram("updater"), "-X", "0", "-h"}).err; }

    TempDir dest_;
    std::string prefix_;
};

TEST_F(ManPage, UpdaterDocumentsExactlyTheOptionsOfItsUsageText) {
    std::set<std::string> usage = UsageOptions(FullUsage());
    std::set<std::string> page = ManPageOptions(Page("updater"));
    // Needing more than 25 options guards against a failed run leaving both sets empty and so
    // trivially equal.
    ASSERT_GT(usage.size(), 25u) << "the usage text was not read";
    EXPECT_EQ(Missing(usage, page), std::set<std::string>{})
        << "options of the usage text missing in updater.1";
    // The page may document exactly the options in kUnlistedOptions beyond the usage text, no more
    // and no fewer.
    EXPECT_EQ(Missing(page, usage), kUnlistedOptions) << "updater.1 documents options the usage text lacks";
}

TEST_F(ManPage, UpdaterListsTheLogPackagesServerUrlsAndVersionOfTheProgram) {
    std::string usage = FullUsage(), page = Page("updater");
    // Each "DEBUG_name 0x…" pair in the usage text must appear on the page as a bold line with the
    // number first. The usage order is name then number, so the capture groups are swapped.
    static const std::regex package(R"((DEBUG_\w+)\s+(0x[0-9A-F]{8}))");
    int packages = 0;
    for (std::sregex_iterator i(usage.begin(), usage.end(), package), end; i != end; ++i, ++packages) {
        std::string entry = ".B " + (*i)[2].str() + " " + (*i)[1].str() + "\n";
        EXPECT_NE(page.find(entry), std::string::npos) << "updater.1 lacks " << entry;
    }
    // These fixed counts catch a usage text the patterns no longer match.
    EXPECT_EQ(packages, 14);
    // A URL ends at whitespace or a closing parenthesis.
    static const std::regex url(R"(https?://[^\s)]+)");
    int urls = 0;
    for (std::sregex_iterator i(usage.begin(), usage.end(), url), end; i != end; ++i, ++urls) {
        EXPECT_NE(page.find(i->str()), std::string::npos) << "updater.1 lacks " << i->str();
    }
    EXPECT_EQ(urls, 2);
    std::string version = UpdaterVersion();
    ASSERT_FALSE(version.empty());
    // The page must begin with the .TH title line for UPDATER in section 1.
    EXPECT_EQ(page.rfind(".TH UPDATER 1 ", 0), 0u);
    EXPECT_NE(page.find("\"Quillcore Updater " + version + "\""), std::string::npos);
}

TEST_F(ManPage, PeersDocumentTheOptionsOfTheirHelp) {
    for (const std::string& program : InstalledPrograms()) {
        if (program == "updater") continue;
        ProcessResult r = RunProcess({BuildProgram(program), "--help"});
        std::set<std::string> help = HelpOptions(r.out + r.err);
        std::set<std::string> page = ManPageOptions(Page(program));
        ASSERT_FALSE(help.empty()) << program;
        EXPECT_EQ(Missing(help, page), std::set<std::string>{}) << program << ".1 misses options of --help";
        std::set<std::string> extra = Missing(page, help);
        // -h and --help may be documented even when the help output does not list them.
        extra.erase("-h");
        extra.erase("--help");
        EXPECT_EQ(extra, std::set<std::string>{}) << program << ".1 documents options --help lacks";
    }
}

TEST_F(ManPage, EveryPageRendersWithoutWarningsAndOpensByName) {
    std::string man = FindTool("man");
    if (man.empty()) GTEST_SKIP() << "man is not installed (scripts/install-deps installs man-db)";
    // MANPATH covers only the installed tree, so man -w must resolve to this page and not a system
    // one. cat as the pager keeps the output in the pipe.
    std::vector<std::string> env = {"MANPATH=" + prefix_ + "/share/man", "MANWIDTH=80", "LC_ALL=C.UTF-8",
                                    "MANPAGER=cat", "PAGER=cat"};
    for (const std::string& program : InstalledPrograms()) {
        std::string file = prefix_ + "/share/man/man1/" + program + ".1.gz";
        ProcessResult render = RunProcess({man, "--warnings", "-l", file}, env);
        EXPECT_EQ(render.status, 0) << program;
        // With --warnings, roff warnings go to standard error, so any text there fails the page.
        EXPECT_EQ(render.err, "") << program << ".1 does not render cleanly";

        ProcessResult where = RunProcess({man, "-w", program}, env);
        EXPECT_EQ(where.out, file + "\n") << program;
        ProcessResult opened = RunProcess({man, program}, env);
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_NE(opened.out.find("NAME"), std::string::npos) << program;
        EXPECT_NE(opened.out.find("SYNOPSIS"), std::string::npos) << program;
    }
}

}  // namespace
}  // namespace qctest
