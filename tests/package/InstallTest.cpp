// cmake --install: every file in its standard place under the prefix, nothing
// outside it, and the installed programs run.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/package/PackageSupport.h"

namespace qctest {
namespace {

namespace fs = std::filesystem;

// Paths expected under the prefix, relative to it: the fixed support files plus a binary and a
// gzipped man page for each installed program.
std::set<std::string> sExpectedFiles() {
    std::set<std::string> files = {
        "lib/udev/rules.d/60-quillcore.rules",
        "share/bash-completion/completions/updater",
        "share/doc/quillcore-updater/copyright",
        "share/doc/quillcore-updater/changelog.gz",
    };
    for (const std::string& program : InstalledPrograms()) {
        files.insert("bin/" + program);
        files.insert("share/man/man1/" + program + ".1.gz");
    }
    return files;
}

TEST(Install, PutsEveryFileInItsPlaceUnderThePrefixAndNothingElse) {
    TempDir dest;
    std::string prefix = InstallBuildTree(dest.path(), "/opt/qc");
    ASSERT_FALSE(prefix.empty());

    std::set<std::string> found;
    // Walks everything under DESTDIR. Any file whose path does not begin with prefix and a slash
    // was installed outside the prefix.
    for (const auto& entry : fs::recursive_directory_iterator(dest.path())) {
        if (entry.is_directory()) continue;
        std::string path = entry.path().string();
        ASSERT_EQ(path.rfind(prefix + "/", 0), 0u) << "installed outside the prefix: " << path;
        found.insert(path.substr(prefix.size() + 1));
    }
    // Set equality reports missing files and unexpected ones alike.
    EXPECT_EQ(found, sExpectedFiles());
    for (const std::string& program : InstalledPrograms()) {
        // Each installed program must be executable by others, not just by its owner.
        EXPECT_NE(fs::status(prefix + "/bin/" + program).permissions() & fs::perms::others_exec,
                  fs::perms::none)
            << program;
    }
}

TEST(Install, InstalledProgramsRunAndAnswerHelp) {
    TempDir dest;
    std::string prefix = InstallBuildTree(dest.path(), "/usr/local");
    ASSERT_FALSE(prefix.empty());
    // updater prints its name and version on standard output and its usage on standard error.
    ProcessResult updater = RunProcess({prefix + "/bin/updater", "--help"});
    EXPECT_EQ(updater.status, 0);
    EXPECT_NE(updater.out.find("Updater (Version: " + UpdaterVersion()), std::string::npos) << updater.out;
    EXPECT_NE(updater.err.find("Application Usage:"), std::string::npos);
    for (const std::string& program : InstalledPrograms()) {
        if (program == "updater") continue;
        ProcessResult r = RunProcess({prefix + "/bin/" + program, "--help"});
        EXPECT_EQ(r.status, 0) << program << ": " << r.err;
        // Every other program's help, on either stream, must name at least one option.
        EXPECT_FALSE(HelpOptions(r.out + r.err).empty()) << program;
    }
}

}  // namespace
}  // namespace qctest
