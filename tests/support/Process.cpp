/*
 * Runs helper programs for tests. RunProcess spawns a command with stdout and stderr on pipes,
 * collects both until they close or a time limit passes, then reaps the child and reports its exit
 * status; BackgroundProcess forks a child that dies with the test process, lets its stdout be read
 * line by line and stops it with SIGTERM, then SIGKILL. TempDir deletes its whole tree on
 * destruction, and the file helpers read and write whole files.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qctest {

namespace {

// Copies this process's environment, dropping each entry whose name matches an entry of extra,
// then appends extra, so QC_NETNS=1 in extra overrides any inherited QC_NETNS.
std::vector<std::string> sEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra) replaced |= x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into words' buffers and end with nullptr as argv and envp need, so words must
// outlive them and must not change size.
std::vector<char*> sPointers(std::vector<std::string>& words) {
    std::vector<char*> p;
    for (std::string& w : words) p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

/* Reads both pipes until they close or the deadline passes. */
bool sDrain(int outFd, int errFd, ProcessResult& r, std::chrono::steady_clock::time_point deadline) {
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // A passed deadline returns false, which makes RunProcess mark a timeout and kill the
        // child.
        if (left.count() <= 0) return false;
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read too so that end-of-file is seen; a closed end gets fd
            // -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         std::chrono::milliseconds limit) {
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the read ends out of the child; the dup2 actions give its stdout and stderr
    // copies without the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> args(argv), env = sEnvironment(extraEnv);
    std::vector<char*> argp = sPointers(args), envp = sPointers(env);
    pid_t pid;
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The write ends must be closed here, or the pipes would never reach end-of-file and sDrain
    // would always wait out the limit.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    }

    ProcessResult r;
    if (!sDrain(outPipe[0], errPipe[0], r, std::chrono::steady_clock::now() + limit)) {
        r.timedOut = true;
        // After SIGKILL the waitpid below still reaps the child.
        kill(pid, SIGKILL);
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, including the SIGKILL on timeout, reports -1.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

// If the parent died before prctl took effect, getppid differs from the saved pid and the child
// exits 127 at once; 127 is also the exit when execv fails.
pid_t SpawnTiedChild(const std::vector<char*>& argv, int outFd) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    // Only async-signal-safe calls from here: the test process has threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(outFd, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
    int out[2];
    // Without a command or a pipe, returns without starting anything.
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> words = argv;
    pid_ = SpawnTiedChild(sPointers(words), out[1]);
    // Only the child keeps the write end, so line() sees end-of-file once the child exits.
    close(out[1]);
    output_ = out[0];
}

BackgroundProcess::~BackgroundProcess() {
    stop();
    if (output_ >= 0) close(output_);
}

// Reads one byte at a time until a newline, end-of-file, a read error or 10 s; polling in 100 ms
// steps lets the deadline be checked, and the newline is not returned.
std::string BackgroundProcess::line() {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char c;
    while (output_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (read(output_, &c, 1) != 1 || c == '\n') break;
        text += c;
    }
    return text;
}

int BackgroundProcess::stop() {
    // Once stopped, or if never started, later calls return the stored status.
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Checks every 10 ms for up to 5 s after SIGTERM before falling back to SIGKILL, which makes
    // the status -1.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    status_ = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

std::string BuildProgram(const std::string& name) { return std::string(QC_BUILD_DIR) + "/" + name; }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qctest.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the created path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Errors go to ec and are ignored, so destruction never throws.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    // An existing file is truncated; a failed open or write shows in out's state and throws.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    // A file that cannot be opened gives an empty list instead of throwing.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace qctest
