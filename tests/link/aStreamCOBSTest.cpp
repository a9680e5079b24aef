/*
 * Tests a stream that carries packets as COBS frames over a script the test fills and inspects.
 * Writing packet bytes emits one zero-terminated frame per packet, and reading decodes incoming
 * frames and returns the packet bytes one at a time. In the cases, a packet starts with an address
 * byte, then the count of data bytes that follow. SerialFrame from the test support builds the
 * expected frames. The tests cover exact frames, full packets, packets split across writes, bytes
 * that form no packet, partial, damaged and empty frames, failing reads, noise, and ownership at
 * creation.
 */
#include <gtest/gtest.h>

#include "common/aStreamCOBS.h"
#include "tests/link/LinkTestSupport.h"
#include "tests/support/SerialFrames.h"

namespace {

using qctest::SerialFrame;

using linktest::Script;
using linktest::ScriptGet;
using linktest::ScriptPut;
using linktest::ScriptWrite;
using Bytes = std::vector<uint8_t>;

/* A COBS stream over a script the test keeps. */
class CobsStream : public ::testing::Test {
protected:
    void SetUp() override {
        // The script is passed as the callbacks' reference with no delete callback, so the test
        // keeps owning it.
        ASSERT_EQ(aStream_CreateCobsEncoding(ScriptGet, ScriptPut, ScriptWrite, nullptr, &script, &stream),
                  aErrNone);
    }
    void TearDown() override { aStream_Destroy(stream); }

    aErr get(uint8_t* byte) { return aStream_Read(stream, byte, 1); }
    /* Reads bytes until the stream reports something else than a byte. */
    Bytes drain(aErr* last = nullptr) {
        Bytes got;
        uint8_t byte;
        aErr err;
        while ((err = get(&byte)) == aErrNone) got.push_back(byte);
        if (last) *last = err;
        return got;
    }
    // Joins every write call the stream made, in order.
    Bytes written() {
        Bytes all;
        for (const Bytes& w : script.written()) all.insert(all.end(), w.begin(), w.end());
        return all;
    }

    Script script;
    aStreamRef stream = nullptr;
};

TEST_F(CobsStream, PacketsGoOutAsFramesByteForByte) {
    struct Case {
        Bytes packet;
        Bytes frame;
    };
    const Case cases[] = {
        {{0x04, 0x00}, {0x02, 0x04, 0x02, 0x3B, 0x00}},
        {{0xAD, 0x00}, {0x02, 0xAD, 0x02, 0x67, 0x00}},
        {{0x06, 0x03, 0x03, 0x48, 0x20}, {0x07, 0x06, 0x03, 0x03, 0x48, 0x20, 0x3E, 0x00}},
    };
    for (const Case& c : cases) {
        size_t before = script.written().size();
        ASSERT_EQ(aStream_Write(stream, c.packet.data(), c.packet.size()), aErrNone);
        auto writes = script.written();
        // Each packet goes out in exactly one write call holding its whole frame.
        ASSERT_EQ(writes.size(), before + 1);
        EXPECT_EQ(writes.back(), c.frame);
    }
}

TEST_F(CobsStream, FullPacketsTravelBothWays) {
    Bytes packet = {0x02, 28};
    for (uint8_t i = 0; i < 28; i++) packet.push_back(static_cast<uint8_t>(i * 9));  // zeros among them
    ASSERT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
    Bytes frame = written();
    EXPECT_EQ(frame, SerialFrame(packet));
    // A packet with 28 data bytes gives the largest frame, aCOBS_FRAME_MAX bytes plus the
    // delimiter.
    EXPECT_EQ(frame.size(), aCOBS_FRAME_MAX + 1);

    Bytes noZeros = {0x02, 28};
    for (uint8_t i = 0; i < 28; i++) noZeros.push_back(static_cast<uint8_t>(0x30 + i));
    script.bytes(SerialFrame(packet));
    script.bytes(SerialFrame(noZeros));
    Bytes both = packet;
    both.insert(both.end(), noZeros.begin(), noZeros.end());
    EXPECT_EQ(drain(), both);  // frames back to back read as one run of packets
}

TEST_F(CobsStream, PacketsMaySpanWritesAndSeveralMayShareOne) {
    // Two whole packets plus the first two bytes of a third; the third is finished by the next
    // write.
    const Bytes two = {0x04, 0x00, 0xAD, 0x00, 0x06, 0x03};
    ASSERT_EQ(aStream_Write(stream, two.data(), two.size()), aErrNone);
    const Bytes rest = {0x03, 0x48, 0x20};
    ASSERT_EQ(aStream_Write(stream, rest.data(), rest.size()), aErrNone);
    Bytes expected = SerialFrame({0x04, 0x00});
    for (const Bytes& f : {SerialFrame({0xAD, 0x00}), SerialFrame({0x06, 0x03, 0x03, 0x48, 0x20})})
        expected.insert(expected.end(), f.begin(), f.end());
    EXPECT_EQ(written(), expected);
}

TEST_F(CobsStream, BytesThatFormNoPacketAreRefusedAndTheNextPacketGoesOut) {
    // 0x1D (29) is one more than the 28 data bytes of the full packet above; the write fails, yet
    // the {0x04, 0x00} after it still goes out.
    const Bytes badLength = {0x02, 0x1D, 0x04, 0x00};
    EXPECT_EQ(aStream_Write(stream, badLength.data(), badLength.size()), aErrPacket);
    EXPECT_EQ(written(), SerialFrame({0x04, 0x00}));
    // A zero address is refused, and the packet after it is sent.
    const Bytes zeroAddress = {0x00, 0xAD, 0x00};
    EXPECT_EQ(aStream_Write(stream, zeroAddress.data(), zeroAddress.size()), aErrPacket);
    EXPECT_EQ(script.written().back(), SerialFrame({0xAD, 0x00}));
}

TEST_F(CobsStream, AGoodFrameIsReadAsItsPacket) {
    script.bytes({0x02, 0x04, 0x02, 0x3B, 0x00});
    uint8_t byte = 0;
    ASSERT_EQ(get(&byte), aErrNone);  // the call that reads the delimiter
    EXPECT_EQ(byte, 0x04);
    ASSERT_EQ(get(&byte), aErrNone);
    EXPECT_EQ(byte, 0x00);
    // Once the packet's bytes are read, a read with no further input gives aErrNotReady.
    EXPECT_EQ(get(&byte), aErrNotReady);
}

TEST_F(CobsStream, FramesBrokenOffByAQuietLineComplete) {
    // Half a frame reads as aErrNotReady, and the decoder keeps it until the rest arrives.
    script.bytes({0x02, 0x04});
    uint8_t byte;
    EXPECT_EQ(get(&byte), aErrNotReady);
    script.bytes({0x02, 0x3B, 0x00});
    EXPECT_EQ(drain(), (Bytes{0x04, 0x00}));
}

TEST_F(CobsStream, DamagedFramesAreReportedOnceAtTheirDelimiter) {
    struct Case {
        const char* name;
        Bytes raw;
    };
    // aCOBS_FRAME_MAX + 1 nonzero bytes, one more than any frame allows.
    Bytes overlong(aCOBS_FRAME_MAX + 1, 0x11);
    Bytes goodButLong = SerialFrame({0x02, 0x01, 0x17});
    goodButLong.pop_back();
    // A good frame without its delimiter, preceded by the overlong run, as if a delimiter had been
    // lost between them.
    goodButLong.insert(goodButLong.begin(), overlong.begin(), overlong.end());  // a lost delimiter
    overlong.push_back(0);
    goodButLong.push_back(0);
    const Case cases[] = {
        {"BadCRC", {0x02, 0x04, 0x02, 0x3C, 0x00}},
        {"LengthTooShort", SerialFrame({0x04, 0x01})},
        {"LengthTooLong", SerialFrame({0x04, 0x00, 0x17})},
        {"TooShortForAPacket", {0x02, 0x04, 0x00}},
        {"CodePastTheEnd", {0x05, 0x04, 0x02, 0x3B, 0x00}},
        {"Overlong", overlong},
        {"FramesRunTogether", goodButLong},
    };
    for (const Case& c : cases) {
        script.bytes(c.raw);
        aErr last = aErrNone;
        // Each damaged frame yields no bytes and a single aErrPacket, then aErrNotReady; the next
        // good frame decodes normally.
        EXPECT_EQ(drain(&last), Bytes{}) << c.name;
        EXPECT_EQ(last, aErrPacket) << c.name;
        uint8_t byte;
        EXPECT_EQ(get(&byte), aErrNotReady) << c.name;
        script.bytes(SerialFrame({0x04, 0x00}));  // the next frame starts afresh
        EXPECT_EQ(drain(), (Bytes{0x04, 0x00})) << c.name;
    }
}

TEST_F(CobsStream, EmptyFramesAndFailingReadsLookLikeAQuietLine) {
    // Zero bytes on their own read as empty frames and give aErrNotReady, not an error.
    script.bytes({0x00, 0x00});
    uint8_t byte;
    EXPECT_EQ(get(&byte), aErrNotReady);
    script.bytes({0x02, 0x04, 0x02});
    script.error(aErrIO);
    EXPECT_EQ(get(&byte), aErrNotReady);
    script.bytes({0x3B, 0x00, 0x00, 0x00});
    EXPECT_EQ(drain(), (Bytes{0x04, 0x00}));
}

TEST_F(CobsStream, ALineOfNoiseDoesNotKeepItsReader) {
    // 5000 nonzero bytes form no delimiter, so they can never end a frame.
    script.bytes(Bytes(5000, 0x55));
    uint8_t byte;
    EXPECT_EQ(get(&byte), aErrNotReady);  // returns long before the noise ends
    // The script is inspected under its own mutex; more than 4000 entries left in steps shows the
    // read gave up early.
    std::lock_guard<std::mutex> g(script.lock);
    EXPECT_GT(script.steps.size(), 4000u);
}

TEST(CobsStreamCreate, OutParameterAndOwnership) {
    // Static, so the lambda can count without capturing and still be passed as a plain callback.
    static int deletes = 0;
    auto countDelete = [](void*) -> aErr {
        deletes++;
        return aErrNone;
    };
    // A null out parameter fails with aErrParam, yet the delete callback still runs once.
    EXPECT_EQ(aStream_CreateCobsEncoding(nullptr, nullptr, nullptr, countDelete, nullptr, nullptr),
              aErrParam);
    EXPECT_EQ(deletes, 1);  // the record was given away
    aStreamRef s = nullptr;
    // Creation succeeds with null get, put and write; only the write then fails, with aErrMode.
    ASSERT_EQ(aStream_CreateCobsEncoding(nullptr, nullptr, nullptr, countDelete, nullptr, &s), aErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Write(s, &byte, 1), aErrMode);  // no put to pass the byte to
    EXPECT_EQ(aStream_Destroy(s), aErrNone);
    EXPECT_EQ(deletes, 2);
}

TEST(CobsStreamCreate, PacketizedSerialFailsAsTheSerialStreamDoes) {
    // s starts non-null so the test shows that a failing create clears the out parameter.
    aStreamRef s = reinterpret_cast<aStreamRef>(1);
    EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/quillcore-no-such-port", 6, 0, 0, 0, &s), aErrNotFound);
    EXPECT_EQ(s, nullptr);
    // A null port name fails with aErrResource.
    EXPECT_EQ(aStream_CreateSerial_Packetized(nullptr, 6, 0, 0, 0, &s), aErrResource);
}

}  // namespace
