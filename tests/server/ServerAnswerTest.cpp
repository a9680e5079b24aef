// The update server's answer parsers, URL building, version ordering and
// Base64, fed bodies directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Log.h"
#include "server/HTTPRequest.h"
#include "server/ServerAnswer.h"
#include "server/UpdateServerRequest.h"
#include "tests/support/LogCapture.h"

using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

// The request URL handed to every parser; the parsers only use it in their log lines, as in
// "ServerCommClass: QueryBuild failed [" + kUrl + "]". It ends in "&" just as a URL from BuildUrl
// does.
const std::string kUrl = "http://mirror/cgi/u?op=x&";

}  // namespace

// With no parameters the base comes back without a "?". Otherwise the pairs come out sorted by key
// whatever order they were given in ("op" before "sn", "op" before "rv"), each followed by "&".
// Values are copied as they are: "1%202" keeps its percent sign and "a b" keeps its space.
TEST(HTTPRequest, BuildsUrlInKeyOrderWithTrailingAmpersandAndNoEscaping) {
    EXPECT_EQ(HTTPRequest::BuildUrl("http://h/cgi/u", {}), "http://h/cgi/u");
    EXPECT_EQ(HTTPRequest::BuildUrl("B", {{"sn", "0000ABCD"}, {"op", "qu"}}), "B?op=qu&sn=0000ABCD&");
    EXPECT_EQ(HTTPRequest::BuildUrl("B", {{"rv", "2"}, {"op", "hi"}}), "B?op=hi&rv=2&");
    EXPECT_EQ(HTTPRequest::BuildUrl("B", {{"fp", "1%202"}, {"x", "a b"}}), "B?fp=1%202&x=a b&");
}

// _rcv_data reports size times count as taken: 1 * 150 = 150, then 5 * 2 = 10, so the response
// holds 160 bytes. Its log line shows the userdata pointer as eight hex digits and at most the
// first 100 bytes of the chunk. That is "A" followed by 99 "x", and nothing past the buffer.
TEST(HTTPRequest, WriteCallbackTakesEveryByteAndLogsOnlyTheFirstHundred) {
    LogCapture log(DEBUG_ServerComm);
    HTTPResponse response("u");
    // Exactly 150 bytes with no terminator: the log line must not read past them.
    std::unique_ptr<char[]> chunk(new char[150]);
    memset(chunk.get(), 'x', 150);
    // Marking byte 0 shows the logged slice starts at the first byte of the chunk, not somewhere
    // inside it.
    chunk[0] = 'A';
    EXPECT_EQ(_rcv_data(chunk.get(), 1, 150, &response), 150u);
    EXPECT_EQ(_rcv_data(chunk.get(), 5, 2, &response), 10u);
    EXPECT_EQ(response.get_response().size(), 160u);
    char expected[256];
    snprintf(expected, sizeof(expected), "rcv_data called (..., 1, 150, %08X) [A%s]\nrcv_data returns 150\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&response)), std::string(99, 'x').c_str());
    // Only the start of the log is compared, because the second call adds lines of its own.
    EXPECT_EQ(log.text().substr(0, strlen(expected)), expected);
}

struct AcceptCase {
    const char* body;
    bool accepted;
};

// A body is accepted when its first two characters are "ok", so "okay" passes too. The match is
// case-sensitive, and nothing is skipped before it: no leading space and no blank line. An "ok" on
// a later line does not count, and empty or one-character bodies are refused.
TEST(ServerAnswer, OnlyAFirstLineBeginningWithOkIsAccepted) {
    const AcceptCase cases[] = {
        {"ok", true},     {"ok\n", true},      {"okay\n1\n", true}, {"ok\r\n", true},
        {"", false},      {"OK\n", false},     {"o", false},        {"\nok\n", false},
        {" ok\n", false}, {"no\nok\n", false}, {"Ok\n", false},
    };
    // Streaming the body labels the failing case in the gtest message.
    for (const AcceptCase& c : cases) EXPECT_EQ(ServerAnswer::Ping(c.body, kUrl), c.accepted) << c.body;
}

// On a refused answer the outputs are left as they were. The log gets one line naming the
// operation and the request URL.
TEST(ServerAnswer, RefusalIsLoggedWithOperationAndRequest) {
    LogCapture log(DEBUG_ServerComm);
    std::string build = "keep", firmware = "keep";
    EXPECT_FALSE(ServerAnswer::QueryBuild("error: no such device\n", kUrl, build, firmware));
    EXPECT_EQ(log.text(), "ServerCommClass: QueryBuild failed [" + kUrl + "]\n");
    EXPECT_EQ(build, "keep");
    EXPECT_EQ(firmware, "keep");
}

struct QueryCase {
    const char* body;
    bool ok;
    const char* build;
    const char* firmware;
};

// Line two goes to build and line three to firmware, with a trailing "\r" stripped. A line that is
// absent leaves its output as it was, but an empty line that is present writes "". After a refusal
// both outputs keep their old values.
TEST(ServerAnswer, QueryBuildTakesLinesTwoAndThree) {
    const QueryCase cases[] = {
        {"ok\n1234\nFW-1\n", true, "1234", "FW-1"},
        {"ok\n1234\nFW-1\r\n", true, "1234", "FW-1"},
        {"ok\n1234\nFW-1", true, "1234", "FW-1"},
        {"ok\n1234\n", true, "1234", "keep"},
        {"ok\n", true, "keep", "keep"},
        {"ok\n\n\n", true, "", ""},
        {"nope\n1234\nFW", false, "keep", "keep"},
    };
    for (const QueryCase& c : cases) {
        std::string build = "keep", firmware = "keep";
        EXPECT_EQ(ServerAnswer::QueryBuild(c.body, kUrl, build, firmware), c.ok) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
        EXPECT_EQ(firmware, c.firmware) << c.body;
    }
}

struct BuildCase {
    const char* body;
    bool ok;
    const char* text;
};

// Unlike QueryBuild, line two is handed over untouched, so "TWE=\r\n" yields "TWE=\r"; the "\r"
// later makes the text fail to decode. When line two is absent, text is set to "" rather than
// kept, even for a bare "ok". Lines after the second are ignored.
TEST(ServerAnswer, GetBuildHandsOverLineTwoAsSent) {
    const BuildCase cases[] = {
        {"ok\nTWE=\n", true, "TWE="},
        {"ok\nTWE=", true, "TWE="},
        {"ok\nTWE=\r\n", true, "TWE=\r"},
        {"ok\nAAAA\nBBBB\n", true, "AAAA"},
        {"ok\n", true, ""},
        {"ok", true, ""},
        {"ok\n\n", true, ""},
        {"no\nTWE=\n", false, "keep"},
        {"", false, "keep"},
    };
    for (const BuildCase& c : cases) {
        std::string body = c.body, text = "keep";
        EXPECT_EQ(ServerAnswer::GetBuild(body, kUrl, text), c.ok) << c.body;
        EXPECT_EQ(text, c.text) << c.body;
    }
}

namespace {

/* Collects what a streamed build hands on. */
class CollectedBuild : public UpdateServerRequest::BuildSink {
public:
    // Records the byte bound that BuildAnswer::Expect passes on; AnnouncedLengthBoundsTheBuild
    // reads it.
    void Expect(size_t mostBytes) override { expected = mostBytes; }
    void Bytes(const uint8_t* data, size_t length) override {
        bytes.append(reinterpret_cast<const char*>(data), length);
    }
    std::string bytes;
    size_t expected = 0;
};

// One result shape for both paths, so that the buffered and streamed answers can be compared whole
// with the defaulted ==. A refused answer keeps the defaults: 0 characters, invalid, no bytes.
struct BuildOutcome {
    bool accepted = false;
    size_t textLength = 0;
    bool valid = false;
    std::string bytes;
    bool operator==(const BuildOutcome& other) const = default;
};

// Lets gtest print a short summary of a mismatch instead of dumping raw bytes.
std::ostream& operator<<(std::ostream& out, const BuildOutcome& o) {
    return out << (o.accepted ? "accepted, " : "refused, ") << o.textLength << " characters, "
               << (o.valid ? "valid, " : "invalid, ") << o.bytes.size() << " bytes";
}

/* What GetBuild and base64_decode make of the whole body. */
BuildOutcome Buffered(std::string body) {
    BuildOutcome out;
    std::string text;
    // On refusal the defaults are returned, so a refused streamed answer compares equal regardless
    // of what it received.
    out.accepted = ServerAnswer::GetBuild(body, kUrl, text);
    if (!out.accepted) return out;
    out.textLength = text.size();
    size_t length = 0;
    // base64_decode returns null for text it rejects; in that case valid stays false and no bytes
    // are kept.
    std::unique_ptr<uint8_t[]> bytes = UpdateServerRequest::base64_decode(text.data(), text.size(), length);
    out.valid = bytes != nullptr;
    if (bytes) out.bytes.assign(reinterpret_cast<char*>(bytes.get()), length);
    return out;
}

/* What BuildAnswer makes of the body taken in pieces of the given sizes. */
BuildOutcome Streamed(const std::string& body, const std::vector<size_t>& sizes) {
    CollectedBuild sink;
    BuildAnswer answer(sink);
    size_t at = 0;
    // Piece i has the size sizes[i], the last size repeats for all later pieces, and each piece is
    // clipped to what is left. For an 8-byte body and {3, 8} that gives 3 then 5. A leading 0
    // makes an empty Take call first. An empty body makes no Take call at all.
    for (size_t i = 0; at < body.size(); ++i) {
        const size_t size = std::min(sizes[std::min(i, sizes.size() - 1)], body.size() - at);
        answer.Take(body.data() + at, size);
        at += size;
    }
    BuildOutcome out;
    UpdateServerRequest::BuildText text;
    // Finish gets the URL only for its refusal log line. text.bytes must match what the sink
    // actually received.
    out.accepted = answer.Finish(kUrl, text);
    if (!out.accepted) return out;
    EXPECT_EQ(text.bytes, sink.bytes.size());
    out.textLength = text.length;
    out.valid = text.valid;
    // The buffered path keeps no bytes for invalid text, so streamed bytes are copied only when
    // the text is valid.
    if (text.valid) out.bytes = sink.bytes;
    return out;
}

}  // namespace

// Each body is fed in equal pieces of 1 to 7 bytes, and also split once at every position from 0
// to its full length. The bodies cover line endings, refused first lines, padding in mid-text, a
// short final group, a bad character on line two, and a bad character on the ignored line three.
TEST(BuildAnswer, AgreesWithTheBufferedAnswerWhereverTheBodyIsCut) {
    const std::string bodies[] = {
        "ok\nTWE=\n",
        "ok\nTWE=",
        "ok\nTWE=\r\n",
        "ok\nAAAA\nBBBB\n",
        "ok\n",
        "ok",
        "ok\n\n",
        "okay\nTWFu\n",
        "no\nTWE=\n",
        "OK\nTWE=\n",
        "",
        "o",
        "\nTWFu\n",
        "ok\r\nTWFu\n",
        "ok\nTW\n",
        "ok\nTQ==TWFu\n",
        "ok\nTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFuTWFu\nrest",
        "ok\nTW*uTWFu\n",
        "ok\nTWFu\nTW*u",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(testing::PrintToString(body));
        const BuildOutcome buffered = Buffered(body);
        for (size_t size = 1; size <= 7; ++size)
            EXPECT_EQ(Streamed(body, {size}), buffered) << "pieces of " << size;
        for (size_t cut = 0; cut <= body.size(); ++cut)
            EXPECT_EQ(Streamed(body, {cut, body.size()}), buffered) << "cut at " << cut;
    }
}

// Both paths must log a refusal the same way, with the operation name and the request URL.
TEST(BuildAnswer, RefusalIsLoggedAsGetBuildLogsIt) {
    std::string buffered, streamed;
    {
        LogCapture log(DEBUG_ServerComm);
        Buffered("no\nTWE=\n");
        buffered = log.text();
    }
    {
        LogCapture log(DEBUG_ServerComm);
        Streamed("no\nTWE=\n", {1});
        streamed = log.text();
    }
    EXPECT_EQ(streamed, "ServerCommClass: GetBuild failed [" + kUrl + "]\n");
    EXPECT_EQ(streamed, buffered);
}

// The 11 announced bytes, less the three of "ok\n", leave 8 text characters. Those decode to at
// most 6 bytes, and 6 is the bound the sink receives.
TEST(BuildAnswer, AnnouncedLengthBoundsTheBuild) {
    CollectedBuild sink;
    BuildAnswer answer(sink);
    answer.Expect(11);  // "ok\nTWFu\n" and a little more
    EXPECT_EQ(sink.expected, 6u);
}

// The list comes back sorted by build string, so 1250 lands before 1300. A line without ";" still
// gives a build with an empty version. "x", an empty line and ";2.0.0" are skipped. A repeated
// build keeps its first version, fields after the second are dropped, and "\r" is stripped. When
// refused, the parser leaves the list alone.
TEST(ServerAnswer, GetBuildListSkipsShortLinesAndKeepsTheFirstVersion) {
    UpdateServerRequest::BuildList builds;
    ASSERT_TRUE(ServerAnswer::GetBuildList("ok\n1200;2.10.1\n1300;2.12.0\nx\n1250", kUrl, builds));
    EXPECT_THAT(builds, ElementsAre(Pair("1200", "2.10.1"), Pair("1250", ""), Pair("1300", "2.12.0")));

    builds.clear();
    ASSERT_TRUE(ServerAnswer::GetBuildList(
        "okay\r\n1200;2.10.1\r\n1200;9.9.9\n1300;2.12.0;extra\n;2.0.0\n1400;\n\n1500\r\n", kUrl, builds));
    EXPECT_THAT(builds, ElementsAre(Pair("1200", "2.10.1"), Pair("1300", "2.12.0"), Pair("1400", ""),
                                    Pair("1500", "")));

    builds = {{"old", "1.0.0"}};
    EXPECT_FALSE(ServerAnswer::GetBuildList("refused\n1200;2.10.1\n", kUrl, builds));
    EXPECT_THAT(builds, ElementsAre(Pair("old", "1.0.0")));
}

// Each raw line is logged first, then the pair. In the pair line the version is cut to ten
// characters ("2.10.1-ver").
TEST(ServerAnswer, GetBuildListLogsEachEntryAndPair) {
    LogCapture log(DEBUG_ServerComm);
    UpdateServerRequest::BuildList builds;
    ASSERT_TRUE(ServerAnswer::GetBuildList("ok\n1200;2.10.1-very-long-version\n", kUrl, builds));
    EXPECT_EQ(log.text(),
              "GetBuildList processing entry: [1200;2.10.1-very-long-version]\n"
              "GetBuildList [1200][2.10.1-ver]\n");
}

struct RecoveryCase {
    const char* body;
    bool ok;
    uint32_t serial;
    uint32_t build;
};

// The serial is read as hex, in either case. The build is read with its base taken from the text:
// "0x4D2", "1234" and the octal "02322" are all 1234. A present line that is empty, negative or
// above 0xFFFFFFFF refuses the whole answer. In that case neither output is written, not even a
// serial that did parse.
TEST(ServerAnswer, GetRecoveryInfoReadsHexSerialAndBuildInAnyBase) {
    const uint32_t kKeep = 0x11111111;
    const RecoveryCase cases[] = {
        {"ok\n0000ABCD\n0x4D2\n", true, 0x0000ABCD, 1234},
        {"ok\n0000ABCD\n1234\n", true, 0x0000ABCD, 1234},
        {"ok\n0000ABCD\n02322\n", true, 0x0000ABCD, 1234},
        {"ok\n0000abcd\r\n1234\r\n", true, 0x0000ABCD, 1234},
        {"ok\n0000ABCD\n", true, 0x0000ABCD, kKeep},
        {"ok\n", true, kKeep, kKeep},
        {"ok\nFFFFFFFF\n4294967295", true, 0xFFFFFFFF, 0xFFFFFFFF},
        // Lines that are there but hold no 32-bit number refuse the answer.
        {"ok\nzz\n1234\n", false, kKeep, kKeep},
        {"ok\n1FFFFFFFF\n1234\n", false, kKeep, kKeep},
        {"ok\n-1\n1234\n", false, kKeep, kKeep},
        {"ok\n0000ABCD\n4294967296\n", false, kKeep, kKeep},
        {"ok\n\n1234\n", false, kKeep, kKeep},
        {"ok\n99999999999999999999999\n1\n", false, kKeep, kKeep},
        {"no\n0000ABCD\n1234\n", false, kKeep, kKeep},
    };
    for (const RecoveryCase& c : cases) {
        uint32_t serial = kKeep, build = kKeep;
        EXPECT_EQ(ServerAnswer::GetRecoveryInfo(c.body, kUrl, serial, build), c.ok) << c.body;
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
}

// The log line shows all three lines exactly as received, before they are converted.
TEST(ServerAnswer, GetRecoveryInfoLogsTheThreeLines) {
    LogCapture log(DEBUG_ServerComm);
    uint32_t serial = 0, build = 0;
    ASSERT_TRUE(ServerAnswer::GetRecoveryInfo("ok\n0000ABCD\n0x4D2", kUrl, serial, build));
    EXPECT_EQ(log.text(), "GetRecoveryInfo [ok][0000ABCD][0x4D2]\n");
}

struct TokenCase {
    const char* body;
    bool ok;
    const char* token;
};

// Line two must have at least three dot-separated parts, each of two or more characters. A fourth
// part is accepted. Base64url characters and "=" pass, but a space or an escape sequence is
// refused. Unlike the other parsers, a missing line two refuses the answer, and the token is
// written only on success.
TEST(ServerAnswer, GetDeviceJWTNeedsThreePartsOfTwoOrMoreCharacters) {
    const TokenCase cases[] = {
        {"ok\naa.bb.cc\n", true, "aa.bb.cc"},
        {"ok\naa.bb.cc\r\n", true, "aa.bb.cc"},
        {"ok\neyJh.eyJz.c2ln-_=\n", true, "eyJh.eyJz.c2ln-_="},
        {"ok\naa.bb.cc.dd\n", true, "aa.bb.cc.dd"},
        {"ok\na.bb.cc\n", false, "keep"},
        {"ok\naa.b.cc\n", false, "keep"},
        {"ok\naa.bb.c\n", false, "keep"},
        {"ok\naa..cc\n", false, "keep"},
        {"ok\naa.bbcc\n", false, "keep"},
        {"ok\nab\n", false, "keep"},
        {"ok\n", false, "keep"},
        {"ok\naa.b\x1b[2Jb.cc\n", false, "keep"},
        {"ok\naa.b b.cc\n", false, "keep"},
        {"err\naa.bb.cc\n", false, "keep"},
    };
    for (const TokenCase& c : cases) {
        std::string token = "keep";
        EXPECT_EQ(ServerAnswer::GetDeviceJWT(c.body, kUrl, token), c.ok) << c.body;
        EXPECT_EQ(token, c.token) << c.body;
    }
}

// Only exactly two dots give a result, and empty parts are kept as "". Any other count gives an
// empty vector.
TEST(UpdateServerRequest, SplitQuillcoreVersionNeedsExactlyThreeParts) {
    using V = std::vector<std::string>;
    EXPECT_EQ(UpdateServerRequest::SplitQuillcoreVersion("2.12.2"), (V{"2", "12", "2"}));
    EXPECT_EQ(UpdateServerRequest::SplitQuillcoreVersion("2.12"), V{});
    EXPECT_EQ(UpdateServerRequest::SplitQuillcoreVersion("2.12.2.1"), V{});
    EXPECT_EQ(UpdateServerRequest::SplitQuillcoreVersion(""), V{});
    EXPECT_EQ(UpdateServerRequest::SplitQuillcoreVersion("2"), V{});
    EXPECT_EQ(UpdateServerRequest::SplitQuillcoreVersion("a..c"), (V{"a", "", "c"}));
}

// Versions are compared part by part as numbers, so 2.12.0 beats 2.10.1 and 1.0.10 beats 1.0.9.
// Builds with equal versions keep their input order ("2" before "4").
TEST(UpdateServerRequest, SortsNewestVersionFirst) {
    EXPECT_THAT(
        UpdateServerRequest::SortBuildsByVersion({{"1200", "2.10.1"}, {"1300", "2.12.0"}, {"1100", "2.9.3"}}),
        ElementsAre(Pair("1300", "2.12.0"), Pair("1200", "2.10.1"), Pair("1100", "2.9.3")));
    // Patch and major decide too; equal versions keep build order.
    EXPECT_THAT(UpdateServerRequest::SortBuildsByVersion(
                    {{"1", "1.0.9"}, {"2", "1.0.10"}, {"3", "3.0.0"}, {"4", "1.0.10"}, {"5", "0.99.99"}}),
                ElementsAre(Pair("3", "3.0.0"), Pair("2", "1.0.10"), Pair("4", "1.0.10"), Pair("1", "1.0.9"),
                            Pair("5", "0.99.99")));
    EXPECT_TRUE(UpdateServerRequest::SortBuildsByVersion({}).empty());
}

// Versions that do not parse go after all the parsed ones, in their input order. The single log
// line comes from std::stoi throwing on "x.1.2". "" and "2.1" do not have three parts and add no
// line.
TEST(UpdateServerRequest, VersionsThatDoNotParseGoLastAndAreLogged) {
    LogCapture log(DEBUG_ServerComm);
    EXPECT_THAT(
        UpdateServerRequest::SortBuildsByVersion(
            {{"1000", "x.1.2"}, {"1100", "2.9.3"}, {"1200", ""}, {"1300", "2.12.0"}, {"1400", "2.1"}}),
        ElementsAre(Pair("1300", "2.12.0"), Pair("1100", "2.9.3"), Pair("1000", "x.1.2"), Pair("1200", ""),
                    Pair("1400", "2.1")));
    EXPECT_EQ(log.text(), "_sortVersion: Exception converting version: stoi\n");
}

struct DecodeCase {
    const char* text;
    bool ok;
    const char* bytes;
};

// Only complete four-character groups are accepted, with "=" allowed only at the very end. A
// trailing "\r" or "\n", a "*" and the URL-safe "-_" are all refused. On failure the length keeps
// its sentinel 12345. On success a zero byte follows the data.
TEST(Base64, DecodeAcceptsOnlyWellFormedText) {
    const DecodeCase cases[] = {
        {"", true, ""},        {"TWE=", true, "Ma"},        {"TWFu", true, "Man"},
        {"TQ==", true, "M"},   {"TWFuTWE=", true, "ManMa"}, {"/+8=", true, "\xff\xef"},
        {"TWFuTW", false, ""}, {"TWE", false, ""},          {"TW=a", false, ""},
        {"T===", false, ""},   {"====", false, ""},         {"TQ==TWFu", false, ""},
        {"TWF\n", false, ""},  {"TWF*", false, ""},         {"TWE=\r", false, ""},
        {"TW-_", false, ""},   {"TWE=\r\n\r\n", false, ""},
    };
    for (const DecodeCase& c : cases) {
        size_t length = 12345;
        std::unique_ptr<uint8_t[]> bytes = UpdateServerRequest::base64_decode(c.text, strlen(c.text), length);
        ASSERT_EQ(bytes != nullptr, c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(length, 12345u) << c.text;
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), length), c.bytes) << c.text;
        EXPECT_EQ(bytes[length], 0) << "terminating zero after " << c.text;
    }
}

// The text is padded to (n + 2) / 3 * 4 characters, so 4 bytes give 8. Round-tripping every length
// from 0 to 300 covers every remainder mod 3. The i * 7 + 3 pattern wraps through byte values with
// the high bit set.
TEST(Base64, EncodePadsAndRoundTripsEveryLength) {
    const auto encode = [](const std::string& s) {
        return UpdateServerRequest::base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("M"), "TQ==");
    EXPECT_EQ(encode("Ma"), "TWE=");
    EXPECT_EQ(encode("Man"), "TWFu");
    EXPECT_EQ(encode("\xff\xef"), "/+8=");

    std::string data;
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 3);
    for (size_t n = 0; n <= data.size(); ++n) {
        const std::string text = encode(data.substr(0, n));
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        size_t length = 0;
        std::unique_ptr<uint8_t[]> bytes =
            UpdateServerRequest::base64_decode(text.data(), text.size(), length);
        ASSERT_TRUE(bytes) << n;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), length), data.substr(0, n));
    }
}
