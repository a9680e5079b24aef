/*
 * PackageSupport.h - what the packaging tests share: installing the build
 * tree into a folder, finding system tools, and reading option names out of
 * usage texts and man pages so the two can be compared.
 */
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace qctest {

/* The programs the install rules put in bin/, in their order. */
std::vector<std::string> InstalledPrograms();

/* A program found in PATH (or the sbin folders); empty when there is none. */
std::string FindTool(const std::string& name);

/* "cmake --install" of the build tree with DESTDIR=destdir and the prefix;
 * returns destdir + prefix, or an empty text (with a test failure) when the
 * install failed. */
std::string InstallBuildTree(const std::string& destdir, const std::string& prefix);

/* The text of a gzip-compressed file; empty when it cannot be read. */
std::string ReadGzipFile(const std::string& path);

/* Option names of a usage text: the option field of every help entry
 * ("     -i <dir>   - ...", "     -H or -h  - ...") and every long option. */
std::set<std::string> UsageOptions(const std::string& usage);

/* Option names of a --help text written as "  -c, --config FILE  text". */
std::set<std::string> HelpOptions(const std::string& help);

/* Option names a man page documents: the tags of .TP/.TQ items that begin
 * with an option (\- or \-\-), with roff's escaped hyphens undone. */
std::set<std::string> ManPageOptions(const std::string& roff);

/* The elements of a that b lacks. */
std::set<std::string> Missing(const std::set<std::string>& a, const std::set<std::string>& b);

/* The text after "Version: " on updater's version line ("2.12.2"). */
std::string UpdaterVersion();

}  // namespace qctest
