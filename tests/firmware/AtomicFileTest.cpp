// AtomicFileWriter: the target changes only on Commit, as a whole, and no
// temporary file outlives the writer whatever happens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "firmware/AtomicFile.h"
#include "firmware/UpdaterStore.h"
#include "tests/firmware/TestSupport.h"

namespace {

// The directory holds only the target, which starts as 100 bytes of 0x11, so any second name is a
// temporary file left behind.
class AtomicFileTest : public testing::Test {
protected:
    void SetUp() override {
        umask(022);
        WriteBytes(target, old);
    }

    std::vector<std::string> Names() const { return ListNames(dir.path()); }
    bool HasTemporary() const { return Names().size() > 1; }

    TempDir dir;
    // target is built from dir, so dir must stay declared first.
    const std::string target = dir / "1.bird";
    const std::vector<uint8_t> old = std::vector<uint8_t>(100, 0x11);
};

std::vector<uint8_t> Pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    // The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0 but byte 256 is 1, so data
    // misplaced by a multiple of 256 still differs.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

std::vector<uint8_t> Bytes(std::span<const uint8_t> view) { return {view.begin(), view.end()}; }

}  // namespace

TEST_F(AtomicFileTest, PiecesReplaceTheTargetOnlyOnCommit) {
    // 3 MiB in 100000-byte appends: 31 full ones and a last of 45728 bytes.
    const std::vector<uint8_t> next = Pattern(3 << 20);  // several write-back spans
    AtomicFileWriter writer(target);
    ASSERT_EQ(writer.Error(), aErrNone);
    for (size_t at = 0; at < next.size(); at += 100000)
        ASSERT_EQ(writer.Append(next.data() + at, std::min<size_t>(100000, next.size() - at)), aErrNone);
    EXPECT_EQ(ReadBytes(target), old);
    EXPECT_FALSE(HasTemporary()) << "unnamed while written: a killed writer leaves nothing";
    EXPECT_EQ(writer.TemporaryPath(), "");

    const std::span<const uint8_t> view = writer.View();
    EXPECT_EQ(Bytes(view), next);
    bool asked = false;
    // The check runs before the target is replaced. Returning true lets the commit go on, and
    // returning false cancels it, as the next test shows.
    EXPECT_EQ(writer.Commit([&] {
        asked = true;
        return ReadBytes(target) == old;  // asked while the old file is still in place
    }),
              aErrNone);
    EXPECT_TRUE(asked);
    EXPECT_EQ(ReadBytes(target), next);
    EXPECT_EQ(Names(), std::vector<std::string>{"1.bird"});
    EXPECT_EQ(writer.TemporaryPath(), "");
    EXPECT_EQ(Bytes(view), next) << "the view outlives the commit";
    // Once committed, the writer takes neither a second commit nor more data.
    EXPECT_EQ(writer.Commit(), aErrMode);
    EXPECT_EQ(writer.Append(next.data(), 1), aErrMode);
}

TEST_F(AtomicFileTest, AbortRefusalAndDestructionLeaveTheTargetAndNoTemporary) {
    const std::vector<uint8_t> next = Pattern(5000);
    {
        AtomicFileWriter writer(target);
        writer.Append(next.data(), next.size());
        // After Abort, Error reads aErrCancel and every later call gets aErrMode.
        writer.Abort();
        EXPECT_EQ(writer.Error(), aErrCancel);
        EXPECT_FALSE(HasTemporary());
        EXPECT_EQ(writer.Append(next.data(), next.size()), aErrMode);
        EXPECT_EQ(writer.Commit(), aErrMode);
    }
    {
        AtomicFileWriter writer(target);
        writer.Append(next.data(), next.size());
        EXPECT_EQ(writer.Commit([] { return false; }), aErrCancel);
        EXPECT_FALSE(HasTemporary());
    }
    {
        // A writer destroyed without Commit or Abort also leaves the target and no temporary.
        AtomicFileWriter writer(target);
        writer.Append(next.data(), next.size());
        EXPECT_EQ(Bytes(writer.View()), next);
    }
    EXPECT_FALSE(HasTemporary());
    EXPECT_EQ(ReadBytes(target), old);
}

TEST_F(AtomicFileTest, MovedWriterKeepsItsTemporaryFile) {
    const std::vector<uint8_t> next = Pattern(5000);
    AtomicFileWriter moved(dir / "unused");
    {
        AtomicFileWriter writer(target);
        writer.Append(next.data(), 2000);
        // Move assignment gives up the target's own temporary and takes the moved writer's, with
        // its 2000 bytes.
        moved = std::move(writer);  // drops the temporary of "unused"
    }
    AtomicFileWriter again(std::move(moved));
    EXPECT_EQ(again.Append(next.data() + 2000, 3000), aErrNone);
    EXPECT_EQ(Bytes(again.View()), next);
    EXPECT_EQ(again.Commit(), aErrNone);
    EXPECT_EQ(ReadBytes(target), next);
    EXPECT_EQ(Names(), std::vector<std::string>{"1.bird"});
}

TEST_F(AtomicFileTest, FailedWriteStopsTheWriterAndCommitRemovesTheTemporary) {
    const std::vector<uint8_t> next = Pattern(64 * 1024);
    AtomicFileWriter writer(target);
    {
        // A file size limit of 8192 lets the first 4096 bytes in. Another 8192 would pass it, so
        // that append fails with EFBIG.
        FileSizeLimit full(8192);
        EXPECT_EQ(writer.Append(next.data(), 4096), aErrNone);
        EXPECT_EQ(writer.Append(next.data() + 4096, 8192), aErrIO);
        EXPECT_EQ(writer.SystemError(), EFBIG);
    }
    // The failure sticks after the limit is lifted: every later append returns aErrIO.
    EXPECT_EQ(writer.Append(next.data() + 12288, 100), aErrIO) << "nothing more is written";
    EXPECT_EQ(Bytes(writer.View()), std::vector<uint8_t>(next.begin(), next.begin() + 4096))
        << "what was written before the failure can be read back";
    bool asked = false;
    // A commit after a failed write returns the write's error without calling the check, and
    // removes the temporary.
    EXPECT_EQ(writer.Commit([&] { return asked = true; }), aErrIO);
    EXPECT_FALSE(asked);
    EXPECT_EQ(ReadBytes(target), old);
    EXPECT_FALSE(HasTemporary());
}

// A temporary file that cannot be mapped is read back instead: the bytes
// are there all the same, and the download check sees them.
TEST_F(AtomicFileTest, ViewReadsTheFileWhenItCannotBeMapped) {
    const std::vector<uint8_t> next = Pattern(300000);
    // Forking confines the filter that refuses shared file maps to the child. Exit 2 means no
    // filter, 3 that a map got through, 1 wrong bytes or a failed commit, and 0 success.
    pid_t child = fork();
    if (child == 0) {
        if (!RefuseSharedFileMaps()) _exit(2);
        int probe = open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (mmap(nullptr, 100, PROT_READ, MAP_SHARED, probe, 0) != MAP_FAILED) _exit(3);
        AtomicFileWriter writer(target);
        writer.Append(next.data(), next.size());
        const bool seen = Bytes(writer.View()) == next;
        _exit(seen && writer.Commit() == aErrNone ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filter here";
    ASSERT_NE(WEXITSTATUS(status), 3) << "the filter let a shared file mapping through";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the view did not show the bytes written";
    EXPECT_EQ(ReadBytes(target), next);
}

TEST_F(AtomicFileTest, MissingDirectoryIsNotFoundAndNothingIsMade) {
    // Construction fails with aErrNotFound and ENOENT. Every later call returns that error, and
    // nothing is created.
    AtomicFileWriter writer(dir / "missing/1.bird");
    EXPECT_EQ(writer.Error(), aErrNotFound);
    EXPECT_EQ(writer.SystemError(), ENOENT);
    EXPECT_EQ(writer.Append("x", 1), aErrNotFound);
    EXPECT_TRUE(writer.View().empty());
    EXPECT_EQ(writer.Commit(), aErrNotFound);
    EXPECT_EQ(Names(), std::vector<std::string>{"1.bird"});
}

TEST_F(AtomicFileTest, StoreHandsAWriterForAFileOfTheDevice) {
    UpdaterStore store(dir / "updater");
    UpdaterStoreItem device = store.AddDevice(0x1234);
    const std::vector<uint8_t> next = Pattern(300);
    AtomicFileWriter writer = device.FileWriter("7.bird");
    // The device's directory is named by its number as eight hex digits, and holds .settings
    // beside the committed file.
    EXPECT_EQ(writer.Path(), dir / "updater/00001234/7.bird");
    writer.Append(next.data(), next.size());
    EXPECT_EQ(writer.Commit(), aErrNone);
    EXPECT_EQ(ReadBytes(dir / "updater/00001234/7.bird"), next);
    EXPECT_EQ(ListNames(dir / "updater/00001234"), (std::vector<std::string>{".settings", "7.bird"}));
}
