/*
 * Tests the byte stream layer against a scripted source: reads that must wait, end or fail, the
 * growing push-back ring, C-string and terminated-record reads, writes through a run writer or a
 * single-byte put, and file-backed streams. Most tests use the LinkStream fixture, which builds a
 * stream over a Script before each test and destroys it after. The script's queued bytes, queued
 * errors and whenEmpty result decide what each read sees, and its puts counter and written() list
 * record what writes reached it. The record cases form a parameterised suite that reads until end
 * of input.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/aStreamFile.h"
#include "tests/link/LinkTestSupport.h"

namespace {

using linktest::Script;
using linktest::ScriptStream;

class LinkStream : public ::testing::Test {
protected:
    // Tests fill the script only after this runs, and their reads still see those bytes.
    void SetUp() override { stream = ScriptStream(script); }
    // TearDown runs even after a failed ASSERT, so the stream is destroyed in every case.
    void TearDown() override { aStream_Destroy(stream); }
    Script script;
    aStreamRef stream = nullptr;
};

// Four bytes are asked for and only two are queued, so the read reports aErrNotReady and leaves
// the buffer alone. The 1 and 2 stay queued, and once 3 and 4 arrive a single read returns 1, 2,
// 3, 4 in order.
TEST_F(LinkStream, ReadThatMustWaitGivesItsBytesBack) {
    script.bytes({1, 2});
    uint8_t buffer[4] = {9, 9, 9, 9};
    EXPECT_EQ(aStream_Read(stream, buffer, 4), aErrNotReady);
    EXPECT_EQ(buffer[0], 9);  // untouched
    script.bytes({3, 4});
    ASSERT_EQ(aStream_Read(stream, buffer, 4), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Once the source reports aErrEOF, a short read still copies the bytes that came, here 1 and 2,
// unlike the not-ready case.
TEST_F(LinkStream, ReadAtTheEndDeliversWhatCame) {
    script.bytes({1, 2});
    script.whenEmpty = aErrEOF;
    uint8_t buffer[4] = {};
    EXPECT_EQ(aStream_Read(stream, buffer, 4), aErrEOF);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
}

// A failure other than waiting or end of input discards what was read so far: the 1 and 2 before
// aErrIO never reappear, and the next one-byte read gets the 3 queued after the error.
TEST_F(LinkStream, OtherFailuresDropTheBytes) {
    script.bytes({1, 2});
    script.error(aErrIO);
    script.bytes({3});
    uint8_t buffer[4];
    EXPECT_EQ(aStream_Read(stream, buffer, 4), aErrIO);
    ASSERT_EQ(aStream_Read(stream, buffer, 1), aErrNone);
    EXPECT_EQ(buffer[0], 3);
}

// The ring starts with no storage, and 600 pushes leave a capacity of 1024. The read returns them
// in push order, cast to uint8_t so that 256 wraps to 0. A null stream is refused with aErrParam.
TEST_F(LinkStream, PushBackRingGrowsAndKeepsOrder) {
    EXPECT_EQ(aStream_BufferCapacity(stream), 0u);
    for (int i = 0; i < 600; i++) ASSERT_EQ(aStreamBufferChar(stream, static_cast<uint8_t>(i)), aErrNone);
    EXPECT_EQ(aStream_BufferCapacity(stream), 1024u);
    std::vector<uint8_t> all(600);
    ASSERT_EQ(aStream_Read(stream, all.data(), all.size()), aErrNone);
    for (int i = 0; i < 600; i++) ASSERT_EQ(all[i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(aStreamBufferChar(nullptr, 1), aErrParam);
}

// With capacity 4 the first read stops after three characters plus the zero byte, giving "abc".
// The rest, "def" and its zero, stays for the next read.
TEST_F(LinkStream, CStringStopsAtCapacityAndLeavesTheRest) {
    script.bytes({'a', 'b', 'c', 'd', 'e', 'f', 0});
    char text[8];
    ASSERT_EQ(aStream_ReadCString(stream, text, 4), aErrNone);
    EXPECT_STREQ(text, "abc");
    ASSERT_EQ(aStream_ReadCString(stream, text, sizeof(text)), aErrNone);
    EXPECT_STREQ(text, "def");
}

TEST_F(LinkStream, RecordsWithTerminators) {
    const uint8_t crlf[2] = {'\r', '\n'};
    uint8_t buffer[16];
    size_t length = 0;
    // A terminator that began and then failed is data; a wait in the middle loses nothing.
    script.bytes({'a', '\r', 'b', '\r'});
    // The trailing '\r' may begin "\r\n", so the read waits for more input.
    EXPECT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof(buffer), crlf, 2), aErrNotReady);
    script.bytes({'\n', 'x', 'y'});
    script.whenEmpty = aErrEOF;
    // The arriving '\n' completes the terminator after the second '\r'. The first '\r' was
    // followed by 'b', so it is kept as data, giving "a\rb".
    ASSERT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof(buffer), crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "a\rb");
    // "xy" has no terminator, but the input has ended, so it comes back as the last record.
    ASSERT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof(buffer), crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "xy");
    EXPECT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof(buffer), crlf, 2), aErrEOF);
    // A terminator of length zero is refused.
    EXPECT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof(buffer), crlf, 0), aErrParam);
    char text[16];
    script.bytes({'o', 'k', '\r', '\n', 0});
    // The C-string form takes the terminator as a zero-terminated string and ends the record text
    // with a zero byte.
    ASSERT_EQ(aStream_ReadCStringRecord(stream, text, sizeof(text), "\r\n"), aErrNone);
    EXPECT_STREQ(text, "ok");
}

/* Records read one after another until the input ends; nothing may be lost or reordered. */
struct RecordCase {
    const char* what;
    std::string terminator;
    // Counted in characters; the test passes capacity + 1 so there is room for the zero byte.
    size_t capacity;
    std::string input;
    bool fromRing;  // the input sits in the push-back ring rather than at the source
    // The records in the order expected. The loop stops at the first result other than aErrNone,
    // which must be aErrEOF.
    std::vector<std::string> records;
};

// Lets gtest name a failing case by its description instead of dumping the struct's bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.what; }

class LinkStreamRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(LinkStreamRecords, DeliverEveryByteInOrder) {
    const RecordCase& c = GetParam();
    linktest::Script script;
    // Set before the stream is made, so the source reports end of input once the queued bytes run
    // out, which ends the read loop.
    script.whenEmpty = aErrEOF;
    aStreamRef stream = ScriptStream(script);
    for (char ch : c.input) {
        if (c.fromRing) {
            ASSERT_EQ(aStreamBufferChar(stream, static_cast<uint8_t>(ch)), aErrNone);
        } else {
            script.bytes({static_cast<uint8_t>(ch)});
        }
    }
    std::vector<std::string> got;
    char text[64];
    aErr err;
    while ((err = aStream_ReadCStringRecord(stream, text, c.capacity + 1, c.terminator.c_str())) == aErrNone)
        got.emplace_back(text);
    EXPECT_EQ(err, aErrEOF);
    EXPECT_EQ(got, c.records) << c.what;
    aStream_Destroy(stream);
}

// In the first case, capacity 4 fills with "abc\r" before a '\n' can confirm the terminator, so
// that '\r' stays as data and the next record starts at 'X'. In the last case, "abc" fills the
// buffer and leaves "\r\n" unread, which yields an empty record before "d". For "aaabxaab" with
// "aab", a failed match on the first "aa" must restart one byte later, giving "a" and then "x".
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkStreamRecords,
    ::testing::Values(
        RecordCase{"failed match as the buffer fills", "\r\n", 4, "abc\rX\r\n", false, {"abc\r", "X"}},
        RecordCase{"failed match as the buffer fills, from the ring",
                   "\r\n",
                   4,
                   "abc\r\rZ\r\n",
                   true,
                   {"abc\r", "\rZ"}},
        RecordCase{"terminator begun at the end of input", "\r\n", 8, "ab\r", false, {"ab\r"}},
        RecordCase{"terminator begun at the end, no room", "\r\n", 2, "ab\r\r", false, {"ab", "\r\r"}},
        RecordCase{"overlapping terminator", "aab", 8, "aaabxaab", false, {"a", "x"}},
        RecordCase{"full buffer leaves the terminator", "\r\n", 3, "abc\r\nd", false, {"abc", "", "d"}}));

// Only counts are checked: the five-byte run reaches the source's write as one block of 5, and one
// put is made in all. A zero-length write with a buffer succeeds, while a null buffer gives
// aErrParam.
TEST_F(LinkStream, WriteUsesWriteForRunsAndPutOtherwise) {
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(aStream_Write(stream, bytes, 5), aErrNone);
    ASSERT_EQ(aStream_Write(stream, bytes, 1), aErrNone);
    EXPECT_EQ(aStream_Write(stream, bytes, 0), aErrNone);
    EXPECT_EQ(aStream_Write(stream, nullptr, 0), aErrParam);
    auto writes = script.written();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].size(), 5u);
    EXPECT_EQ(script.puts, 1);

    Script putOnly;
    // The test expects this stream to send each byte through put, so the five-byte write counts
    // five puts.
    aStreamRef s = ScriptStream(putOnly, true, false);
    ASSERT_EQ(aStream_Write(s, bytes, 5), aErrNone);
    EXPECT_EQ(putOnly.puts, 5);
    ASSERT_EQ(aStream_WriteCStringRecord(s, "hi", "\n"), aErrNone);
    EXPECT_EQ(putOnly.puts, 9);  // "hi", "\n" and its zero byte
    // A null terminator with length zero is refused.
    EXPECT_EQ(aStream_WriteRecord(s, bytes, 1, nullptr, 0), aErrParam);
    aStream_Destroy(s);
    // The test expects Destroy to set the handle it was given to null.
    EXPECT_EQ(s, nullptr);

    // A stream with no callbacks can neither write nor read, and both calls report aErrMode.
    aStreamRef none = aStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(aStream_Write(none, bytes, 1), aErrMode);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(none, &byte, 1), aErrMode);
    aStream_Destroy(none);
    // Destroying again, with the handle now null, gives aErrParam.
    EXPECT_EQ(aStream_Destroy(none), aErrParam);
}

// A round trip through files: write "hello" with its zero byte, copy the file to a second one with
// Flush, then read the copy back.
TEST(LinkStreamFile, WriteReadAndFlush) {
    std::string dir = testing::TempDir();
    std::string in = dir + "/stream-in.bin", out = dir + "/stream-out.bin";
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(in.c_str(), &s), aErrNone);
    ASSERT_EQ(aStream_WriteCString(s, "hello"), aErrNone);
    ASSERT_EQ(aStream_Destroy(s), aErrNone);

    aStreamRef source = nullptr, destination = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(in.c_str(), &source), aErrNone);
    ASSERT_EQ(aStream_CreateFileOutput(out.c_str(), &destination), aErrNone);
    EXPECT_EQ(aStream_Flush(destination, source), aErrMode);  // no get, no put
    // The first stream is the source and the second the destination, the reverse of the refused
    // call above.
    ASSERT_EQ(aStream_Flush(source, destination), aErrNone);
    aStream_Destroy(source);
    aStream_Destroy(destination);

    ASSERT_EQ(aStream_CreateFileInput(out.c_str(), &s), aErrNone);
    char text[16];
    ASSERT_EQ(aStream_ReadCString(s, text, sizeof(text)), aErrNone);
    EXPECT_STREQ(text, "hello");
    uint8_t byte;
    // Once the C string has been read, the copy holds no more bytes.
    EXPECT_EQ(aStream_Read(s, &byte, 1), aErrEOF);
    aStream_Destroy(s);

    // A missing file gives aErrResource and leaves the handle null. A null name gives the same
    // error.
    EXPECT_EQ(aStream_CreateFileInput((dir + "/missing").c_str(), &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateFileInput(nullptr, &s), aErrResource);
    remove(in.c_str());
    remove(out.c_str());
}

}  // namespace
