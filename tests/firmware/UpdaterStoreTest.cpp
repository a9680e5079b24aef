/*
 * Tests the on-disk store of per-device directories named by eight-digit hex serials, each holding
 * a ".settings" attribute file and downloaded ".bird" files. Each test builds a store below a
 * fresh temporary directory and checks the directories and modes created, how devices and local
 * builds are found by name, and how ReadBirdFile rejects bad files. It also checks that WriteFile
 * replaces a file whole or not at all, even on a full disk, a refusing commit check or a read-only
 * directory. Opening a store also removes the temporary files of writers that are gone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "common/Log.h"
#include "firmware/UpdaterStore.h"
#include "tests/firmware/TestSupport.h"
#include "tools/birdtool/BirdWriter.h"

namespace {

class UpdaterStoreTest : public testing::Test {
protected:
    // Fixing the umask at 022 makes directories come out 0755 and files 0644, whatever the
    // caller's umask is.
    void SetUp() override { umask(022); }

    // Returns the message of a runtime_error thrown by action, or "(no error)" when none is
    // thrown; other exception types propagate and fail the test.
    static std::string ErrorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }

    // Keeps only the permission bits; a path that cannot be stat'ed gives 0, which no expected
    // mode equals.
    static mode_t Mode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    TempDir dir;
    // Two levels below the temporary directory that do not exist yet, so the store constructor
    // must create the parents too; dir must be declared first for this initializer.
    const std::string root = dir / "home/.tarnwell/updater";
};

TEST_F(UpdaterStoreTest, BuildPathJoinsWithoutMergingSeparators) {
    EXPECT_EQ(BuildPath("/data/fw", "updater", nullptr), "/data/fw/updater");
    // Each part is appended after one "/" without trimming, so "a/", "/b" and "c" give "a///b/c";
    // the list ends at the null pointer.
    EXPECT_EQ(BuildPath("a/", "/b", "c", nullptr), "a///b/c");
    EXPECT_EQ(BuildPath("alone", nullptr), "alone");
    // The serial becomes eight upper-case hex digits, zero-padded.
    EXPECT_EQ(SerialText(0xABCD), "0000ABCD");
}

TEST_F(UpdaterStoreTest, FreshAccountGetsRootDeviceDirectoryAndAttributes) {
    UpdaterStore store(root);
    EXPECT_EQ(store.BasePath(), root);
    EXPECT_EQ(Mode(root), 0755u);
    EXPECT_EQ(Mode(dir / "home/.tarnwell"), 0755u);

    // The device item is named by the serial text, while its base path stays the store root.
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    EXPECT_EQ(device.BasePath(), root);
    EXPECT_EQ(device.Name(), "40F5849A");
    EXPECT_EQ(device.Kind(), STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(device.IsValid());
    EXPECT_EQ(Mode(root + "/40F5849A"), 0755u);
    // A new device directory holds only its attributes file, stamped with equal creation and
    // update times.
    EXPECT_EQ(ListNames(root + "/40F5849A"), std::vector<std::string>{".settings"});
    std::string stamp = device.Attributes().GetString("CREATED_TIME");
    EXPECT_TRUE(IsTimeStamp(stamp));
    EXPECT_EQ(ReadText(root + "/40F5849A/.settings"),
              "CREATED_TIME=" + stamp + "\nUPDATED_TIME=" + stamp + "\n");

    // What the download and update operations then record, byte for byte.
    const std::vector<uint8_t> bird = BirdWriter().File();
    EXPECT_EQ(device.WriteFile("1234.bird", bird.data(), bird.size()), aErrNone);
    KeyValueStore& attributes = device.Attributes();
    attributes.Add("LATEST_DOWNLOAD", "1234.bird");
    attributes.Add("LAST_DOWNLOAD_DATE", "Wed Jun  9 04:05:06 2021");
    attributes.Add("LATEST_TRANSFER", "fw/x.bird");
    // Save writes keys in sorted order and, since the store changed, refreshes UPDATED_TIME, which
    // is read back for the expected text.
    attributes.Save();
    std::string updated = attributes.GetString("UPDATED_TIME");
    EXPECT_EQ(ReadText(root + "/40F5849A/.settings"),
              "CREATED_TIME=" + stamp +
                  "\nLAST_DOWNLOAD_DATE=Wed Jun  9 04:05:06 2021\nLATEST_DOWNLOAD=1234.bird\n"
                  "LATEST_TRANSFER=fw/x.bird\nUPDATED_TIME=" +
                  updated + "\n");
    EXPECT_EQ(ListNames(root + "/40F5849A"), (std::vector<std::string>{".settings", "1234.bird"}));
    EXPECT_EQ(ReadBytes(root + "/40F5849A/1234.bird"), bird);

    // Adding it again keeps what is there.
    UpdaterStoreItem again = store.AddDevice("40F5849A");
    EXPECT_EQ(again.Attributes().GetString("LATEST_DOWNLOAD"), "1234.bird");
}

TEST_F(UpdaterStoreTest, PlainFilesWhereDirectoriesBelongAreErrors) {
    // The temporary directory already exists, so EEXIST is accepted.
    ASSERT_EQ(mkdir(dir.path().c_str(), 0755) == 0 || errno == EEXIST, true);
    UpdaterStore store(dir / "updater");
    WriteText(dir / "updater/0000ABCD", "x");
    // A plain file with the device's name makes AddDevice throw rather than use or replace it.
    EXPECT_EQ(ErrorOf([&] { store.AddDevice(0xABCD); }),
              "UpdaterStore: " + (dir / "updater/0000ABCD") + " exists and is a file");

    WriteText(dir / "file", "x");
    EXPECT_EQ(ErrorOf([&] { UpdaterStore s(dir / "file"); }),
              "UpdaterStore: " + (dir / "file") + " exists and is a file");
    // A store path below a plain file cannot be created, which gives a different message from the
    // path itself being a file.
    EXPECT_EQ(ErrorOf([&] { UpdaterStore s(dir / "file/updater"); }),
              "UpdaterStore: Could not create directory " + (dir / "file/updater") + " error 12");
}

TEST_F(UpdaterStoreTest, CreateUpdaterStoreShowsTheFailure) {
    WriteText(dir / "file", "x");
    RecordingDisplay display;
    // On failure, the call returns null and shows exactly one error line joining the caller's
    // label with the exception text.
    EXPECT_EQ(_createUpdaterStore(display, dir / "file", "load_bird"), nullptr);
    ASSERT_EQ(display.lines.size(), 1u);
    EXPECT_EQ(display.lines[0].first, UpdaterDisplayInterface::ERROR);
    EXPECT_EQ(display.lines[0].second,
              "Failed to Create UpdaterStore in: load_bird - Exception: UpdaterStore: " + (dir / "file") +
                  " exists and is a file");

    auto store = _createUpdaterStore(display, root, "load_bird");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->BasePath(), root);
    // A successful creation adds no further line.
    EXPECT_EQ(display.lines.size(), 1u);
}

TEST_F(UpdaterStoreTest, EnsureDirectoryLogsWhatItDid) {
    LogCapture log(DEBUG_Updater);
    // The second call finds the directory made by the first and logs that instead.
    _ensure_directory(root);
    _ensure_directory(root);
    EXPECT_EQ(log.text(), "UpdaterStore: Created directory [" + root + "].\nUpdaterStore: [" + root +
                              "] already exists.\n");
}

TEST_F(UpdaterStoreTest, FindDeviceTakesTheFirstEntryContainingTheSerial) {
    UpdaterStore store(root);
    UpdaterStoreItem item;
    {
        LogCapture log(DEBUG_Updater);
        // A failed search leaves the item empty: of kind none and not valid.
        EXPECT_FALSE(store.FindDevice(0xABCD, &item));
        EXPECT_EQ(log.text(), "UpdaterStore: FindDevice Not Found 0000ABCD.\n");
    }
    EXPECT_EQ(item.Kind(), STORE_ITEM_NONE);
    EXPECT_FALSE(item.IsValid());

    store.AddDevice(0xABCD).Attributes();
    {
        LogCapture log(DEBUG_Updater);
        EXPECT_TRUE(store.FindDevice(0xABCD, &item));
        struct stat st;
        ASSERT_EQ(stat((root + "/0000ABCD").c_str(), &st), 0);
        // The logged size is the directory's st_size, read with stat so the expected text fits
        // whatever file system holds the test.
        EXPECT_EQ(log.text(), "_find_item([" + root + "/0000ABCD], 1, " + std::to_string(st.st_size) +
                                  ") searching for 0000ABCD\n" +
                                  "UpdaterStore: FindDevice Found 0000ABCD.\n");
    }
    EXPECT_EQ(item.BasePath(), root);
    EXPECT_EQ(item.Name(), "0000ABCD");
    EXPECT_EQ(item.Kind(), STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(IsTimeStamp(item.Attributes().GetString("CREATED_TIME")));
    // The serial text only has to appear somewhere in an entry's name.
    EXPECT_TRUE(store.FindDevice("ABCD"));  // a part of the name is enough

    WriteText(root + "/0000ABCD.old", "x");
    // Two entries now contain the serial, and which one is taken depends on directory order, so
    // either is accepted. The search must not create anything.
    EXPECT_TRUE(store.FindDevice(0xABCD, &item));
    EXPECT_TRUE((item.Name() == "0000ABCD" && item.Kind() == STORE_ITEM_DIRECTORY) ||
                (item.Name() == "0000ABCD.old" && item.Kind() == STORE_ITEM_FILE))
        << item.Name();
    EXPECT_EQ(ListNames(root), (std::vector<std::string>{"0000ABCD", "0000ABCD.old"}));  // nothing created
}

TEST_F(UpdaterStoreTest, FindLocalBuildsListsTheDeviceFilesButNotDotFiles) {
    UpdaterStore store(root);
    // The vector starts with one item to show that FindLocalBuilds appends instead of clearing.
    // With no device directory it still returns true and adds nothing.
    std::vector<UpdaterStoreItem> items(1);  // the list is not cleared
    EXPECT_TRUE(store.FindLocalBuilds(0x1234, items));
    EXPECT_EQ(items.size(), 1u);

    UpdaterStoreItem device = store.AddDevice(0x1234);
    const std::vector<uint8_t> bytes = {1, 2, 3};
    device.WriteFile("1234.bird", bytes.data(), bytes.size());
    device.WriteFile("1300.bird", bytes.data(), bytes.size());
    EXPECT_TRUE(store.FindLocalBuilds(0x1234, items));
    ASSERT_EQ(items.size(), 3u);
    // Found files follow directory order, so the names are sorted before comparing; ".settings" is
    // not listed as a build.
    std::vector<std::string> names = {items[1].Name(), items[2].Name()};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1234.bird", "1300.bird"}));
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(items[i].BasePath(), root + "/00001234");
        EXPECT_EQ(items[i].Kind(), STORE_ITEM_FILE);
    }
    EXPECT_EQ(ListNames(root + "/00001234"),
              (std::vector<std::string>{".settings", "1234.bird", "1300.bird"}));
}

TEST_F(UpdaterStoreTest, ReadBirdFileRejectsWhatIsNotABirdFile) {
    UpdaterStore store(root);
    UpdaterStoreItem device = store.AddDevice(0x1234);
    const std::string base = root + "/00001234/";
    WriteBytes(base + "5.bird", {'b', 'i', 'r', 'd', 1});
    BirdWriter corrupt;
    corrupt.truncateBody = 2;
    WriteBytes(base + "6.bird", corrupt.File());
    BirdWriter good;
    good.AddInfo(1300, "3.0.1", 0x1234, "HUB");
    WriteBytes(base + "1300.bird", good.File());

    // Five bytes are too short for a bird file and give the same error as a missing file, while
    // the file with a cut-short body passes that check and fails only when its data loads.
    EXPECT_EQ(ErrorOf([&] { device.ReadBirdFile("5.bird"); }), "Invalid bird " + base + "5.bird");
    EXPECT_EQ(ErrorOf([&] { device.ReadBirdFile("missing.bird"); }), "Invalid bird " + base + "missing.bird");
    EXPECT_EQ(ErrorOf([&] { device.ReadBirdFile("6.bird"); }), "Failed to load bird data");
    // A valid file yields its build number and the full path it was read from.
    BirdFile bird = device.ReadBirdFile("1300.bird");
    EXPECT_EQ(bird.GetBuild(), 1300u);
    EXPECT_EQ(bird.GetPath(), base + "1300.bird");
}

TEST_F(UpdaterStoreTest, WriteFileReplacesTheFileWhole) {
    UpdaterStore store(root);
    UpdaterStoreItem device = store.AddDevice(0x1234);
    const std::vector<uint8_t> first(1000, 1), second = {9, 8, 7};
    // A null buffer or a zero size is refused without creating the file.
    EXPECT_EQ(device.WriteFile("1.bird", nullptr, 5), aErrNotFound);
    EXPECT_EQ(device.WriteFile("1.bird", first.data(), 0), aErrNotFound);
    EXPECT_EQ(device.WriteFile("1.bird", first.data(), first.size()), aErrNone);
    // The shorter second write leaves only its three bytes, not the tail of the first thousand.
    EXPECT_EQ(device.WriteFile("1.bird", second.data(), second.size()), aErrNone);
    EXPECT_EQ(ReadBytes(root + "/00001234/1.bird"), second);
    EXPECT_EQ(Mode(root + "/00001234/1.bird"), 0644u);
    EXPECT_TRUE(device.FileExists("1.bird"));
    // FileExists accepts a partial name, so "1." matches "1.bird".
    EXPECT_TRUE(device.FileExists("1."));
    EXPECT_FALSE(device.FileExists("2.bird"));

    UpdaterStoreItem missing(root, "nodir", STORE_ITEM_DIRECTORY);
    // An item for a directory that does not exist gets aErrNotFound, and the directory is not
    // created.
    EXPECT_EQ(missing.WriteFile("1.bird", first.data(), first.size()), aErrNotFound);  // no directory made
    EXPECT_EQ(ListNames(root), std::vector<std::string>{"00001234"});
}

TEST_F(UpdaterStoreTest, FailedWriteLeavesTheOldFileIntact) {
    UpdaterStore store(root);
    UpdaterStoreItem device = store.AddDevice(0x1234);
    const std::vector<uint8_t> old(100, 0x11), big(64 * 1024, 0x22);
    ASSERT_EQ(device.WriteFile("1.bird", old.data(), old.size()), aErrNone);
    {
        FileSizeLimit full(8192);
        // 64 KiB cannot be written under an 8192-byte limit, so the old 100 bytes stay and no
        // temporary file remains in the directory.
        EXPECT_EQ(device.WriteFile("1.bird", big.data(), big.size()), aErrIO);
    }
    EXPECT_EQ(ReadBytes(root + "/00001234/1.bird"), old);
    EXPECT_EQ(ListNames(root + "/00001234"), (std::vector<std::string>{".settings", "1.bird"}));
}

TEST_F(UpdaterStoreTest, CommitCheckDecidesWhetherTheFileIsReplaced) {
    UpdaterStore store(root);
    UpdaterStoreItem device = store.AddDevice(0x1234);
    const std::vector<uint8_t> old(100, 0x11), next(200, 0x22);
    ASSERT_EQ(device.WriteFile("1.bird", old.data(), old.size()), aErrNone);
    bool asked = false;
    // The check runs after the new data is written but before it replaces the old file, and
    // returning false cancels the write.
    auto refuse = [&] {
        // Asked while the old file is still in place.
        asked = ReadBytes(root + "/00001234/1.bird") == old;
        return false;
    };
    // A refused commit gives aErrCancel, keeps the old file and leaves no temporary file behind.
    EXPECT_EQ(device.WriteFile("1.bird", next.data(), next.size(), refuse), aErrCancel);
    EXPECT_TRUE(asked);
    EXPECT_EQ(ReadBytes(root + "/00001234/1.bird"), old);
    EXPECT_EQ(ListNames(root + "/00001234"), (std::vector<std::string>{".settings", "1.bird"}));
    EXPECT_EQ(device.WriteFile("1.bird", next.data(), next.size(), [] { return true; }), aErrNone);
    EXPECT_EQ(ReadBytes(root + "/00001234/1.bird"), next);
}

// Where the file system has no unnamed files, a killed writer leaves its
// named temporary file: opening the store removes it, and only it.
TEST_F(UpdaterStoreTest, OpeningRemovesTemporaryFilesOfWritersThatNoLongerRun) {
    UpdaterStore(root).AddDevice(0x1234);
    // The child exits at once and is reaped, so its process id belongs to no running writer.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string device = root + "/00001234/", dead = std::to_string(gone),
                      self = std::to_string(getpid());
    // Temporary names carry the writer's process id and a counter. The dead writer's files in the
    // device directory and in the root should go, while this process's file and unrelated names
    // stay.
    for (const std::string& name :
         {".qc-tmp-" + dead + "-0-0badf00d", ".qc-tmp-" + dead + "-1-0badf00d",
          ".qc-tmp-" + self + "-2-0badf00d", std::string(".other"), std::string("1.bird")})
        WriteText(device + name, "partial");
    WriteText(root + "/.qc-tmp-" + dead + "-3-0badf00d", "partial");
    // A writer whose process id means nothing here (another namespace) still holds its lock.
    int held = open((device + ".qc-tmp-" + dead + "-1-0badf00d").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    UpdaterStore reopened(root);
    close(held);
    std::vector<std::string> kept = {".other", ".qc-tmp-" + dead + "-1-0badf00d",
                                     ".qc-tmp-" + self + "-2-0badf00d", ".settings", "1.bird"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(ListNames(device), kept);
    EXPECT_EQ(ListNames(root), std::vector<std::string>{"00001234"});
}

TEST_F(UpdaterStoreTest, WriteIntoReadOnlyDirectoryFailsCleanly) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only directories; the size-limit test covers this";
    UpdaterStore store(root);
    UpdaterStoreItem device = store.AddDevice(0x1234);
    const std::vector<uint8_t> old(100, 0x11), next(100, 0x22);
    ASSERT_EQ(device.WriteFile("1.bird", old.data(), old.size()), aErrNone);
    chmod((root + "/00001234").c_str(), 0555);
    // In a read-only directory the new file cannot be created, which WriteFile reports as
    // aErrNotFound, and the old file stays.
    EXPECT_EQ(device.WriteFile("1.bird", next.data(), next.size()), aErrNotFound);
    device.Attributes().Add("k", "v");
    // Save cannot write either, so the attributes stay dirty and the file on disk lacks the new
    // key.
    device.Attributes().Save();
    EXPECT_TRUE(device.Attributes().IsDirty());
    // Write permission comes back before the files are read and before the temporary directory is
    // removed.
    chmod((root + "/00001234").c_str(), 0755);
    EXPECT_EQ(ReadBytes(root + "/00001234/1.bird"), old);
    EXPECT_EQ(ReadText(root + "/00001234/.settings").find("k=v"), std::string::npos);
}

TEST_F(UpdaterStoreTest, ItemsAreCopyableValues) {
    UpdaterStore store(root);
    UpdaterStoreItem device = store.AddDevice(0x1234);
    device.Attributes().Add("k", "v");
    // A copy carries its own attributes, dirty flag included, and changing the copy leaves the
    // original's value alone.
    UpdaterStoreItem copy = device;
    // Path joins the base path and the name with "/".
    EXPECT_EQ(copy.Path(), root + "/00001234");
    EXPECT_EQ(copy.Attributes().GetString("k"), "v");
    EXPECT_TRUE(copy.Attributes().IsDirty());
    copy.Attributes().Add("k", "w");
    EXPECT_EQ(device.Attributes().GetString("k"), "v");
    UpdaterStoreItem assigned;
    // Copy assignment into a default item takes the name as well.
    assigned = copy;
    EXPECT_EQ(assigned.Name(), "00001234");
}

}  // namespace
