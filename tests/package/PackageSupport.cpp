/*
 * Helpers for the package tests: finding tools, installing the build tree under a DESTDIR, reading
 * gzipped files, pulling option names out of usage text, help output and roff man pages, set
 * difference, and the updater's version. InstallBuildTree, ReadGzipFile, UpdaterVersion and
 * FindTool return an empty string when their command or search fails, which callers check with
 * ASSERT_FALSE or an exact comparison.
 */
#include "tests/package/PackageSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

namespace qctest {

namespace {

// Empty pieces are dropped, so "a,,b," gives a and b, and an empty PATH gives no folders.
std::vector<std::string> sSplit(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// Inserts capture group 1 of every match, so each pattern must put the wanted name in its first
// group.
void sCollect(const std::string& text, const std::regex& pattern, std::set<std::string>& into) {
    for (std::sregex_iterator i(text.begin(), text.end(), pattern), end; i != end; ++i) into.insert((*i)[1]);
}

}  // namespace

// QC_INSTALLED_PROGRAMS is a comma-separated list of program names.
std::vector<std::string> InstalledPrograms() { return sSplit(QC_INSTALLED_PROGRAMS, ','); }

std::string FindTool(const std::string& name) {
    const char* path = getenv("PATH");
    std::vector<std::string> folders = sSplit(path ? path : "", ':');
    // System folders are tried after PATH, so sbin tools are found even when PATH lacks them. The
    // first executable candidate wins.
    for (const char* extra : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) folders.push_back(extra);
    for (const std::string& folder : folders) {
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string InstallBuildTree(const std::string& destdir, const std::string& prefix) {
    ProcessResult r =
        RunProcess({QC_CMAKE_COMMAND, "--install", QC_BUILD_DIR, "--prefix", prefix}, {"DESTDIR=" + destdir});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Returns where the files actually land: destdir /tmp/x with prefix /usr gives /tmp/x/usr.
    return r.status == 0 ? destdir + prefix : std::string();
}

std::string ReadGzipFile(const std::string& path) {
    ProcessResult r = RunProcess({FindTool("gzip"), "-dc", path});
    return r.status == 0 ? r.out : std::string();
}

std::set<std::string> UsageOptions(const std::string& usage) {
    // An entry line starts with five spaces, an option column of up to 25 characters and " - ".
    // Only the words in that column shaped like -x or --name are kept, so argument placeholders
    // drop out. Long options are also taken from anywhere in any line.
    static const std::regex entry(R"(^     (-\S.{0,24}?)\s*- )");
    static const std::regex word(R"((?:^|\s)(--?[A-Za-z][A-Za-z-]*)(?=\s|$))");
    static const std::regex longOption(R"((?:^|[\s\[|])(--[a-z][a-z-]*))");
    std::set<std::string> options;
    std::stringstream in(usage);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, entry)) sCollect(m[1].str(), word, options);
        sCollect(line, longOption, options);
    }
    return options;
}

std::set<std::string> HelpOptions(const std::string& help) {
    static const std::regex option(R"((?:^|[\s,])(--?[A-Za-z][A-Za-z-]*))");
    std::set<std::string> options;
    sCollect(help, option, options);
    return options;
}

std::set<std::string> ManPageOptions(const std::string& roff) {
    static const std::regex tag(R"(^\.(?:B|BI|BR|I|IR|IB)\s+"?\\-)");
    // Tag lines write dashes as \-, so an option such as --help appears as \-\-help. The loop
    // below turns each \- back into a plain dash.
    static const std::regex option(R"((?:^|[\s"])((?:\\-){1,2}[A-Za-z](?:[A-Za-z]|\\-)*))");
    std::set<std::string> options;
    std::stringstream in(roff);
    bool tagLine = false;
    for (std::string line; std::getline(in, line);) {
        // Only a line right after .TP or .TQ is a tag line, and it must begin with a font macro
        // whose text starts with an escaped dash.
        if (tagLine && std::regex_search(line, tag)) {
            std::set<std::string> escaped;
            // Starting at the first space skips the macro name, so .BR itself is never read as an
            // option.
            sCollect(line.substr(line.find(' ')), option, escaped);
            for (std::string name : escaped) {
                for (size_t at; (at = name.find("\\-")) != std::string::npos;) name.replace(at, 2, "-");
                options.insert(name);
            }
        }
        // Set after the check, so it applies to the following line.
        tagLine = line.rfind(".TP", 0) == 0 || line.rfind(".TQ", 0) == 0;
    }
    return options;
}

// Returns the elements of a that b lacks; an empty result means a is a subset of b.
std::set<std::string> Missing(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> missing;
    for (const std::string& x : a) {
        if (!b.count(x)) missing.insert(x);
    }
    return missing;
}

std::string UpdaterVersion() {
    // Runs updater with no arguments and returns the first run of non-space characters after
    // "Version: " on standard output, or an empty string if none appears.
    ProcessResult r = RunProcess({BuildProgram("updater")});
    std::smatch m;
    static const std::regex version(R"(Version: (\S+))");
    return std::regex_search(r.out, m, version) ? m[1].str() : std::string();
}

}  // namespace qctest
