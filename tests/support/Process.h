/*
 * Process.h - runs a program the way a user would and captures what it
 * printed, so tests check standard output, standard error and the exit
 * status separately.
 */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qctest {

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;        // exit status, or -1 when killed by a signal
    bool timedOut = false;  // the run was ended after the time limit
};

/* Runs argv[0] with the given arguments; extraEnv entries are "NAME=value"
 * added to (or replacing in) the current environment. */
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

/* Starts argv (null-terminated) with standard output on outFd; -1 when it
 * cannot. The child is killed when the thread that started it ends, so a
 * test that aborts leaves no server behind holding the runner's pipes. */
pid_t SpawnTiedChild(const std::vector<char*>& argv, int outFd);

/* A program running beside the test, its standard output read line by
 * line; SIGTERM ends it, SIGKILL when it does not end within 5 s. */
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    /* The next line it printed, without its newline; what came when it
     * ended or 10 s passed without one. */
    std::string line();
    /* Ends it; its exit status, or -1 when it was killed or never ran. */
    int stop();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int status_ = -1;
};

/* The path of a program at the root of the build tree (build/updater, ...). */
std::string BuildProgram(const std::string& name);

/* A fresh directory under the system's temporary folder, removed by the destructor. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* Whole-file helpers for fixtures; WriteFile makes missing parent folders. */
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
/* The file's lines, without their newlines. */
std::vector<std::string> ReadLines(const std::string& path);

}  // namespace qctest
