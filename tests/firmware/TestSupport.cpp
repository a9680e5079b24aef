/*
 * Helpers for the firmware tests: a temporary directory removed with its contents, a scoped
 * file-size limit that makes writes fail, and whole-file reads and writes. There are also sorted
 * directory listings, a check for ctime-style stamps, and a seccomp filter that refuses shared
 * file mappings. The size limit restores the previous limit and SIGXFSZ handler in its destructor,
 * so it only affects the scope that holds it.
 */
#include "tests/firmware/TestSupport.h"

#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include "common/Log.h"
#include "common/aDirectory.h"

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // TMPDIR is used only when set and nonempty. mkdtemp replaces the trailing XXXXXX in place, so
    // pattern becomes the new directory's name.
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/qc-firmware-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() { aDirectory_DeleteTree(path_.c_str()); }

FileSizeLimit::FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of the signal ending
    // the process. Only the soft limit is lowered, so the destructor can raise it back.
    savedHandler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
}

FileSizeLimit::~FileSizeLimit() {
    // Restored in the reverse order of the constructor, and the limit goes first so no write can
    // still hit it once the signal is live again.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, savedHandler_);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector, since the stream then yields no
    // characters.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    std::vector<uint8_t> bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Truncation ensures a shorter write leaves no tail of the old content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text) {
    WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<std::string> ListNames(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    // readdir returns entries in no fixed order, so sorting makes listings comparable; a directory
    // that cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

bool IsTimeStamp(const std::string& text) {
    // The day of month may be space-padded, as in "Jun  9", hence the "[ 123]" before its digit.
    static const std::regex form(
        "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    return std::regex_match(text, form);
}

bool RefuseSharedFileMaps() {
#if defined(__x86_64__)
    // Arguments are read by their low 32 bits (little-endian).
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),  // flags
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_SHARED, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),  // descriptor
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFFu, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENODEV),
    };
    // The filter passes every call except mmap on x86-64 whose flags include MAP_SHARED and whose
    // descriptor, read by its low 32 bits, is not -1 (0xFFFFFFFF). Those fail with ENODEV, while
    // anonymous and private maps stay allowed.
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    // No-new-privs must be set first, because the kernel refuses a filter from an unprivileged
    // process without it; the filter then stays for the rest of the process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    // Other architectures get no filter and report that.
    return false;
#endif
}
