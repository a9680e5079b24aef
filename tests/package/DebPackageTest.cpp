// The Debian package that cpack -G DEB builds from the install rules: its
// files, its computed dependencies, programs that run from it, and lintian.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/package/PackageSupport.h"

namespace qctest {
namespace {

namespace fs = std::filesystem;

class DebPackage : public ::testing::Test {
protected:
    void SetUp() override {
        // cpack builds the package into a temporary folder, with five minutes allowed. If several
        // .deb files appear, the last one listed is kept.
        ProcessResult r = RunProcess({QC_CPACK_COMMAND, "-G", "DEB", "--config",
                                      std::string(QC_BUILD_DIR) + "/CPackConfig.cmake", "-B", out_.path()},
                                     {}, std::chrono::minutes(5));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& entry : fs::directory_iterator(out_.path())) {
            if (entry.path().extension() == ".deb") deb_ = entry.path().string();
        }
        ASSERT_FALSE(deb_.empty()) << r.out;
    }

    std::string Field(const std::string& name) const {
        ProcessResult r = RunProcess({FindTool("dpkg-deb"), "--field", deb_, name});
        EXPECT_EQ(r.status, 0) << r.err;
        // Trims trailing newlines. For empty or all-newline output, find_last_not_of gives npos,
        // and npos + 1 wraps to 0, which yields an empty string.
        return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    }

    TempDir out_;
    std::string deb_;
};

/* Package names in a Depends field, without versions or alternatives' bars. */
std::set<std::string> sDependencyNames(const std::string& depends) {
    // A name is captured at the start or after a comma or bar, so "libc6 (>= 2.34), liba1 | libb2"
    // yields libc6, liba1 and libb2. Version text never follows one of those separators, so it is
    // never captured.
    static const std::regex name(R"((?:^|[,|]\s*)([a-z0-9][a-z0-9.+-]*))");
    std::set<std::string> names;
    for (std::sregex_iterator i(depends.begin(), depends.end(), name), end; i != end; ++i)
        names.insert((*i)[1]);
    return names;
}

/* The packages that hold the shared libraries a program links: the ones in
 * this architecture's library folders, not their 32-bit namesakes. */
std::set<std::string> sLibraryPackages(const std::string& program) {
    // objdump -p lists each linked shared library as a NEEDED line.
    ProcessResult dump = RunProcess({FindTool("objdump"), "-p", program});
    EXPECT_EQ(dump.status, 0) << dump.err;
    std::string multiarch = RunProcess({FindTool("dpkg-architecture"), "-qDEB_HOST_MULTIARCH"}).out;
    // Keeps only the first output line and wraps it in slashes, as in /x86_64-linux-gnu/, so a
    // match needs that whole folder name.
    multiarch = "/" + multiarch.substr(0, multiarch.find('\n')) + "/";
    static const std::regex needed(R"(NEEDED\s+(\S+))");
    std::set<std::string> packages;
    for (std::sregex_iterator i(dump.out.begin(), dump.out.end(), needed), end; i != end; ++i) {
        // dpkg -S with a glob prints one "package: path" line per owner, including owners of other
        // architectures' copies.
        ProcessResult owners = RunProcess({FindTool("dpkg"), "-S", "*/" + (*i)[1].str()});
        std::smatch owner;
        // Takes the first owner line whose path contains the native library folder. Any
        // architecture suffix after the name, such as ":amd64", is skipped by the [^\n]* before
        // the colon.
        std::regex native("(?:^|\n)([a-z0-9][a-z0-9.+-]*)[^\n]*: [^\n]*" + multiarch + "[^\n]*");
        EXPECT_TRUE(std::regex_search(owners.out, owner, native)) << "no package holds " << (*i)[1];
        // When nothing matched, owner stays empty and the failure has already been reported above.
        if (!owner.empty()) packages.insert(owner[1]);
    }
    return packages;
}

TEST_F(DebPackage, HoldsTheInstallationWithComputedDependsAndItsProgramsRun) {
    EXPECT_EQ(Field("Package"), "quillcore-updater");
    EXPECT_EQ(Field("Version"), UpdaterVersion());
    std::string architecture = RunProcess({FindTool("dpkg"), "--print-architecture"}).out;
    // The field comes back trimmed while dpkg's answer ends in a newline, so one is added before
    // comparing.
    EXPECT_EQ(Field("Architecture") + "\n", architecture);

    TempDir root;
    ProcessResult x = RunProcess({FindTool("dpkg-deb"), "-x", deb_, root.path()});
    ASSERT_EQ(x.status, 0) << x.err;
    for (const char* file :
         {"usr/lib/udev/rules.d/60-quillcore.rules", "usr/share/bash-completion/completions/updater",
          "usr/share/doc/quillcore-updater/copyright", "usr/share/doc/quillcore-updater/changelog.gz"}) {
        EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
    }

    std::set<std::string> depends = sDependencyNames(Field("Depends"));
    EXPECT_TRUE(depends.count("umockdev")) << "the emulator's preload";
    for (const std::string& program : InstalledPrograms()) {
        std::string path = root / ("usr/bin/" + program);
        ASSERT_TRUE(fs::is_regular_file(path)) << program;
        EXPECT_TRUE(fs::is_regular_file(root / ("usr/share/man/man1/" + program + ".1.gz"))) << program;
        std::set<std::string> libraries = sLibraryPackages(path);
        EXPECT_TRUE(libraries.count("libc6")) << program;
        // Every package whose libraries a program links must be named in Depends.
        EXPECT_EQ(Missing(libraries, depends), std::set<std::string>{}) << program << " links libraries of "
                                                                        << "packages that Depends lacks";
        ProcessResult help = RunProcess({path, "--help"});
        EXPECT_EQ(help.status, 0) << program << ": " << help.err;
    }

    ProcessResult control = RunProcess({FindTool("dpkg-deb"), "--ctrl-tarfile", deb_});
    // Lists the control archive and looks for the postinst script entry.
    EXPECT_NE(control.out.find("./postinst"), std::string::npos)
        << "the postinst that applies the udev rules";
}

TEST_F(DebPackage, IsLintianClean) {
    std::string lintian = FindTool("lintian");
    if (lintian.empty()) GTEST_SKIP() << "lintian is not installed (scripts/install-deps installs it)";
    ProcessResult r = RunProcess({lintian, "--no-tag-display-limit", deb_}, {}, std::chrono::minutes(5));
    // Only lines tagged E: or W: count as complaints; other tags pass.
    static const std::regex complaint(R"((^|\n)[EW]: [^\n]*)");
    std::string complaints;
    for (std::sregex_iterator i(r.out.begin(), r.out.end(), complaint), end; i != end; ++i)
        complaints += i->str();
    EXPECT_EQ(complaints, "");
    // The exit status is checked after the complaints, so any tagged lines print first.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace qctest
