/*
 * Tests the settings store, which keeps string keys and values in memory, reads and writes them as
 * a "key=value" text file, and tracks whether memory differs from the last load or save. Each test
 * writes a file in a fresh temporary directory, then builds or loads a store. It then checks the
 * parsed entries, the typed getters, the dirty flag, the time stamps Save adds and the file left
 * on disk. The debug log is captured around the calls that report their failures through it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>

#include "common/Log.h"
#include "firmware/KeyValueStore.h"
#include "tests/firmware/TestSupport.h"

namespace {

using Entries = std::map<std::string, std::string>;

// Each test gets its own temporary directory, removed when the fixture is destroyed, and a
// settings path inside it.
class KeyValueStoreTest : public testing::Test {
protected:
    // Writes the text to the fixture path and returns a store constructed from that path, so its
    // entries come only from that text.
    KeyValueStore LoadText(const std::string& text) {
        WriteText(path, text);
        return KeyValueStore(path);
    }

    // Declared before path because path is built from dir in member order; with the two swapped,
    // the initializer would read a directory not yet constructed.
    TempDir dir;
    const std::string path = dir / ".settings";
};

TEST_F(KeyValueStoreTest, ParsesLinesByTheFileSyntax) {
    struct Case {
        std::string text;
        Entries entries;
    } cases[] = {
        {"  BUILD = 1234  \n", {{"BUILD", "1234"}}},
        {"K=V=W\n", {{"K", "V=W"}}},
        {"x=\n", {{"x", ""}}},
        {"x\n", {}},
        {"#a=b\n", {}},
        {"no sign here\n", {}},
        {"ab\n=\n\n", {}},
        {"\tname =  two  words \r\n", {{"name", "two  words"}}},
        {"k=1\nk=2\n", {{"k", "2"}}},
        {"last=no newline", {{"last", "no newline"}}},
        {"a=1\n" + std::string(3000, 'x') + "=long\nb=2\n", {{"a", "1"}}},  // reading ends at a long line
    };
    // Each case loads a fresh file. Keys and values lose surrounding spaces, tabs and the carriage
    // return, and the split is at the first "=". Lines without "=", with an empty key or starting
    // with "#" are dropped, and a later duplicate wins. The 3000-character line ends reading, so
    // "b=2" after it is lost too.
    for (const Case& c : cases) EXPECT_EQ(LoadText(c.text).Entries(), c.entries) << c.text;
}

TEST_F(KeyValueStoreTest, LoadAddsToWhatIsInMemoryAndLeavesTheStoreClean) {
    KeyValueStore store;
    store.Add("kept", "1");
    store.Add("k", "old");
    WriteText(path, "k=new\n");
    // Load merges the file into what is already held: "kept" survives and the file's "k"
    // overwrites "old".
    store.Load(path);
    EXPECT_EQ(store.Entries(), (Entries{{"kept", "1"}, {"k", "new"}}));
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.FileName(), path);
}

TEST_F(KeyValueStoreTest, TypedGettersParseAndInsertAbsentKeys) {
    KeyValueStore store = LoadText(
        "int=12abc\nneg= -7\nhex=0x0000ABCD\nhexbare=abcd\none=1\nzero=0\nword=true\nreal=2.5e1\nempty=\n");
    // "12abc" reads its leading digits as 12, and " -7" skips the space; an empty value gives the
    // default rather than 0.
    EXPECT_EQ(store.GetInt("int", 5), 12);
    EXPECT_EQ(store.GetInt("neg", 5), -7);
    EXPECT_EQ(store.GetInt("empty", 5), 5);
    // 0xABCD is 43981, read the same with or without the "0x" prefix.
    EXPECT_EQ(store.GetHex("hex", 1), 43981u);
    EXPECT_EQ(store.GetHex("hexbare", 1), 43981u);
    EXPECT_TRUE(store.GetBOOL("one", false));
    EXPECT_FALSE(store.GetBOOL("zero", true));
    // "true" has no digits and so reads as 0, while the empty value on the next line falls back to
    // the default.
    EXPECT_FALSE(store.GetBOOL("word", true));
    EXPECT_TRUE(store.GetBOOL("empty", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("real", 0), 25.0);

    EXPECT_EQ(store.GetString("absent", "dflt"), "dflt");
    EXPECT_FALSE(store["absent"].has_value());
    EXPECT_EQ(store.Entries().count("absent"), 0u);  // neither inserts

    // Unlike GetString and operator[], the numeric getters insert an absent key with an empty
    // value, yet the store stays clean.
    EXPECT_EQ(store.GetInt("i", 3), 3);
    EXPECT_EQ(store.GetHex("h", 4), 4u);
    EXPECT_TRUE(store.GetBOOL("b", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("d", 1.5), 1.5);
    EXPECT_EQ(store["i"], std::optional<std::string>(""));
    EXPECT_FALSE(store.IsDirty());
    // Save on a clean store still writes every entry, sorted by key and with values as trimmed on
    // load ("-7"). It adds no UPDATED_TIME because nothing was marked changed.
    store.Save();
    EXPECT_EQ(ReadText(path),
              "b=\nd=\nempty=\nh=\nhex=0x0000ABCD\nhexbare=abcd\ni=\nint=12abc\nneg=-7\none=1\nreal=2."
              "5e1\nword=true\n"
              "zero=0\n");
}

// A number outside int reads as 0, like a value without digits, so it never names a build.
TEST_F(KeyValueStoreTest, GetIntOutOfRangeReadsAsZero) {
    // Each case sets one value in an empty store, and GetBOOL must agree with GetInt being
    // nonzero. Example: "2147483648" is INT_MAX plus one and reads as 0, while "-2147483648" is
    // exactly INT_MIN and is kept.
    struct Case {
        const char* value;
        int expected;
    } cases[] = {
        {"1300.bird", 1300},
        {" \t+42x", 42},
        {"2147483647", 2147483647},
        {"-2147483648", INT_MIN},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"4294968596.bird", 0},
        {"99999999999999999999", 0},
        {"-", 0},
    };
    for (const Case& c : cases) {
        KeyValueStore store;
        store.Add("k", c.value);
        EXPECT_EQ(store.GetInt("k", 7), c.expected) << c.value;
        EXPECT_EQ(store.GetBOOL("k", true), c.expected != 0) << c.value;
    }
}

TEST_F(KeyValueStoreTest, AddFormatsValuesAndTracksChanges) {
    KeyValueStore store;
    // AddHex writes "0x" and eight upper-case hex digits, so 255 becomes "0x000000FF"; a double
    // gets six decimals, so 1.5 becomes "1.500000".
    EXPECT_TRUE(store.AddHex("hex", 255));
    EXPECT_TRUE(store.Add("real", 1.5));
    EXPECT_TRUE(store.Add("int", -42));
    EXPECT_TRUE(store.Add("text", "a b=c"));
    EXPECT_EQ(store.Entries(),
              (Entries{{"hex", "0x000000FF"}, {"real", "1.500000"}, {"int", "-42"}, {"text", "a b=c"}}));
    EXPECT_TRUE(store.IsDirty());

    store.Save(path);
    EXPECT_FALSE(store.IsDirty());
    // Add compares the formatted text with what is stored, so only a different value marks the
    // store dirty.
    store.Add("int", -42);
    store.AddHex("hex", 255);
    EXPECT_FALSE(store.IsDirty());  // the same values again
    store.Add("new", "");
    EXPECT_FALSE(store.IsDirty());  // an absent key counts as empty
    store.Add("int", 7);
    EXPECT_TRUE(store.IsDirty());
}

TEST_F(KeyValueStoreTest, MergeAndClearMarkTheStoreDirty) {
    KeyValueStore store;
    store.Add("a", "1");
    store.Save(path);
    KeyValueStore same;
    same.Add("a", "1");
    // Merging another store marks this one dirty whenever the other has entries, and the other's
    // values overwrite ours.
    store.Add(same);
    EXPECT_TRUE(store.IsDirty());  // even when nothing changed

    KeyValueStore other;
    other.Add("a", "2");
    other.Add("b", "3");
    store.Add(other);
    EXPECT_EQ(store.GetString("a"), "2");
    EXPECT_EQ(store.GetString("b"), "3");

    store.Save();
    // Merging an empty store leaves the flag as Save left it.
    store.Add(KeyValueStore());
    EXPECT_FALSE(store.IsDirty());
    store.Clear();
    EXPECT_TRUE(store.IsDirty());
    EXPECT_TRUE(store.Entries().empty());
}

TEST_F(KeyValueStoreTest, MissingFileIsCreatedWithBothTimeStamps) {
    LogCapture log(DEBUG_Attributes);
    // Constructing on a missing path logs the open failure, then creates the file at once. Both
    // stamps get the same time, so the new store starts clean.
    KeyValueStore store(path);
    EXPECT_EQ(log.text(), "Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n");
    std::string created = store.GetString(KeyValueStore::KEY_CREATED_TIME);
    EXPECT_TRUE(IsTimeStamp(created)) << created;
    EXPECT_EQ(ReadText(path), "CREATED_TIME=" + created + "\nUPDATED_TIME=" + created + "\n");
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.FileName(), path);
}

TEST_F(KeyValueStoreTest, SaveStampsOnlyAChangedStore) {
    WriteText(path, "UPDATED_TIME=long ago\nk=v\n");
    KeyValueStore store(path);
    // The store is clean, so Save rewrites the file with the old UPDATED_TIME; only after a real
    // change does Save replace it with the current time.
    store.Save();
    EXPECT_EQ(ReadText(path), "UPDATED_TIME=long ago\nk=v\n");
    store.Add("k", "w");
    store.Save();
    std::string stamp = store.GetString(KeyValueStore::KEY_UPDATED_TIME);
    EXPECT_TRUE(IsTimeStamp(stamp)) << stamp;
    EXPECT_EQ(ReadText(path), "UPDATED_TIME=" + stamp + "\nk=w\n");
}

TEST_F(KeyValueStoreTest, SaveWithoutAnyNameUsesTheDefaultInTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    // The default name is relative, so the test works inside the temporary directory and changes
    // back before checking the file through its absolute path.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store;
    store.Add("k", "v");
    store.Save();
    EXPECT_EQ(log.text(), "Attibutes: no filename given for attributes, using default:[.settings]\n");
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(store.FileName(), ".settings");
    EXPECT_NE(ReadText(path).find("k=v\n"), std::string::npos);
}

TEST_F(KeyValueStoreTest, FailedSaveKeepsTheOldFileAndTheStoreDirty) {
    const std::string old = "UPDATED_TIME=then\nk=old\n";
    WriteText(path, old);
    KeyValueStore store(path);
    store.Add("k", std::string(8192, 'n'));
    {
        // The 8192-byte value cannot fit under a 4096-byte limit, so writing the replacement
        // fails. The old file must stay as it was, the store must stay dirty, and no temporary
        // file may be left beside it.
        FileSizeLimit full(4096);  // the new file does not fit
        LogCapture log(DEBUG_Attributes);
        store.Save();
        EXPECT_EQ(log.text(),
                  "Attibutes: Error - cannot open attributes file for writting: '" + path + "' (27)\n");
    }
    EXPECT_EQ(ReadText(path), old);
    EXPECT_TRUE(store.IsDirty());
    EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{".settings"});  // no temporary file left

    // Once the limit is restored, the still dirty store saves and becomes clean.
    store.Save();  // room again: the same store now saves
    EXPECT_FALSE(store.IsDirty());
    EXPECT_NE(ReadText(path).find(std::string(8192, 'n')), std::string::npos);
}

TEST_F(KeyValueStoreTest, UnreadableFileIsNotReplaced) {
    // Root bypasses the mode bits, so the open would succeed and the test would check nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    WriteText(path, "k=kept\n");
    chmod(path.c_str(), 0);
    // The file exists but cannot be read. The store comes up empty and, unlike a missing file, the
    // file is not replaced by a fresh one.
    KeyValueStore store(path);
    chmod(path.c_str(), 0644);
    EXPECT_TRUE(store.Entries().empty());
    EXPECT_EQ(ReadText(path), "k=kept\n");
}

}  // namespace
