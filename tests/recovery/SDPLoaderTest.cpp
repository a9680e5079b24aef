/*
 * The i.MX serial download client: its results against a scripted
 * transport, the shapes of answers each transport accepts, the serial
 * transport's refusals, and the serial wire byte for byte against the
 * emulated ROM on a paced pseudo-terminal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "tests/recovery/SdpPackets.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Process.h"
#include "tools/imx-sdp-rom/ImxSerialPort.h"

namespace {

using namespace sdptest;

/* Answers each read from a queue and keeps every packet written. */
class ScriptedTransport : public SDPLoader_Interface {
public:
    // init succeeds exactly when opens is true.
    bool init() override { return opens; }
    // Records each packet. The write whose number, counted from 1 after recording, equals
    // shortWrite reports 3 bytes. shortWrite 0 never matches, since written is at least one long
    // at that point.
    ssize_t writeData(const std::vector<uint8_t>& packet) override {
        written.push_back(packet);
        return written.size() == shortWrite ? 3 : static_cast<ssize_t>(packet.size());
    }
    // Logs each timeout. An empty queue, or an empty queued answer, yields 0, which the loader
    // sees as no answer. The return value is answer's whole size after appending, so bytes the
    // caller already held count too.
    ssize_t readData(std::vector<uint8_t>& answer, int timeoutMs) override {
        reads.push_back(timeoutMs);
        if (answers.empty()) return 0;
        answer.insert(answer.end(), answers.front().begin(), answers.front().end());
        answers.pop_front();
        return static_cast<ssize_t>(answer.size());
    }
    // Parses with the HID transport's rules, so scripted answers are built in the HID shape by
    // HidAnswer.
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& value) override {
        HID_SDPLoader hid(0, 0);
        return hid.getDataFromBuffer(answer, index, value);
    }

    bool opens = true;
    size_t shortWrite = 0;  // this write (from 1) goes out short
    std::deque<std::vector<uint8_t>> answers;
    std::vector<std::vector<uint8_t>> written;
    std::vector<int> reads;
};

/* Report 3 and a whole report 4 whose payload starts with the word. */
std::vector<uint8_t> HidAnswer(uint32_t word) {
    // Bytes 0 to 5 are report 3 with its four bytes, then the id of report 4. The word follows at
    // byte 6, little-endian, and the result is padded to the 70 bytes the HID parser requires.
    std::vector<uint8_t> a = {3, 0x56, 0x78, 0x78, 0x56, 4};
    for (int i = 0; i < 4; i++) a.push_back(static_cast<uint8_t>(word >> (8 * i)));
    a.resize(70, 0);
    return a;
}

// loader owns the transport. transport is a raw pointer kept to steer and inspect it, and is valid
// as long as loader lives.
struct Scripted {
    SDPLoader loader;
    ScriptedTransport* transport = nullptr;
    Scripted() {
        auto t = std::make_unique<ScriptedTransport>();
        transport = t.get();
        loader.setLoader(std::move(t));
    }
};

// ReadRegister is report id 1, command 0x0101, the address big-endian, then 0x20 and a count of 4.
// In WriteFile the count 5000 goes out as 0x00001388. DataPackets cuts 5000 bytes into four pieces
// of 1024 and one of 904, each behind a one-byte report id, giving sizes 1025 and 905.
TEST(SDPLoader, PacketsOfTheProtocolByteForByte) {
    EXPECT_EQ(ReadRegisterPacket(0x401F4410),
              (std::vector<uint8_t>{0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04,
                                    0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(WriteFilePacket(0x20000000, 5000),
              (std::vector<uint8_t>{0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x13, 0x88,
                                    0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(JumpPacket(0x20000400),
              (std::vector<uint8_t>{0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const std::vector<std::vector<uint8_t>> data = DataPackets(std::vector<uint8_t>(5000, 7));
    ASSERT_EQ(data.size(), 5u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(data[i].size(), 1025u);
    EXPECT_EQ(data[4].size(), 905u);
}

// Without a transport, init returns 1, and a null transport is refused. A second transport is
// refused while one is set. init returns 0 when the transport opens and 6 when it does not.
TEST(SDPLoader, TakesOneTransportAndReportsWhetherItOpened) {
    SDPLoader none;
    EXPECT_EQ(none.init(), 1);
    EXPECT_FALSE(none.setLoader(nullptr));
    Scripted s;
    EXPECT_FALSE(s.loader.setLoader(std::make_unique<ScriptedTransport>()));
    EXPECT_EQ(s.loader.init(), 0);
    s.transport->opens = false;
    EXPECT_EQ(s.loader.init(), 6);
}

// The loader sends the status command five times, each followed by a 100 ms read. With no answer
// it gives up with 2 and logs. getFingerprint on the same empty script also returns 2.
TEST(SDPLoader, ARomSilentToFiveStatusCommandsIsNotThere) {
    LogCapture log(DEBUG_iMXSerial);
    Scripted s;
    const std::vector<uint8_t> image(100, 0x5A);
    EXPECT_EQ(s.loader.writeLoader(image, 0x20000000), 2);
    EXPECT_EQ(s.transport->written, std::vector<std::vector<uint8_t>>(5, StatusPacket()));
    EXPECT_EQ(s.transport->reads, std::vector<int>(5, 100));
    EXPECT_NE(log.text().find("Error: No ack from iMX device\n"), std::string::npos);
    uint64_t fingerprint = 0;
    EXPECT_EQ(s.loader.getFingerprint(fingerprint), 2);
}

// Each script lists the status answer, then one poll answer before each data piece, then the
// completion; an empty entry reads as silence. 2500 bytes make pieces of 1024, 1024 and 452.
TEST(SDPLoader, LoaderTransferResults) {
    const std::vector<uint8_t> image(2500, 0x11);
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> answers;  // one per read, the status check first
        size_t shortWrite;
        int result;
    } cases[] = {
        {"completed", {HidAnswer(SDP_ACK), {}, {}, {}, HidAnswer(SDP_WRITE_COMPLETE)}, 0, 0},
        {"the ROM speaks during the data", {HidAnswer(SDP_ACK), {}, HidAnswer(0x0BADADD0)}, 0, 3},
        {"another completion word", {HidAnswer(SDP_ACK), {}, {}, {}, HidAnswer(0x12345678)}, 0, 4},
        {"a completion of the wrong size",
         {HidAnswer(SDP_ACK), {}, {}, {}, std::vector<uint8_t>(69, 0x88)},
         0,
         4},
        {"the command does not go out", {HidAnswer(SDP_ACK)}, 2, 6},
        {"a data packet does not go out", {HidAnswer(SDP_ACK), {}, {}}, 4, 6},
        {"the second status answer",
         {{}, HidAnswer(SDP_ACK), {}, {}, {}, HidAnswer(SDP_WRITE_COMPLETE)},
         0,
         0},
    };
    for (const Case& c : cases) {
        Scripted s;
        s.transport->answers.assign(c.answers.begin(), c.answers.end());
        s.transport->shortWrite = c.shortWrite;
        EXPECT_EQ(s.loader.writeLoader(image, 0x20000000), c.result) << c.what;
    }
    Scripted s;
    s.transport->answers = {HidAnswer(SDP_ACK), {}, {}, {}, HidAnswer(SDP_WRITE_COMPLETE)};
    ASSERT_EQ(s.loader.writeLoader(image, 0x20000000), 0);
    // Status, command, three data packets; an early-answer poll before each piece.
    ASSERT_EQ(s.transport->written.size(), 5u);
    EXPECT_EQ(s.transport->written[1], WriteFilePacket(0x20000000, 2500));
    // The last piece is 2500 - 2 * 1024 = 452 bytes, behind its report id.
    EXPECT_EQ(s.transport->written[4].size(), 1u + 452u);
    // 100 ms for the status and for the completion, 0 for each of the three polls before a piece.
    EXPECT_EQ(s.transport->reads, (std::vector<int>{100, 0, 0, 0, 100}));
}

// The word read from 0x401F4410 fills the low half and the one from 0x401F4420 the high half:
// 0x01234567 << 32 | 0x89ABCDEF = 0x0123456789ABCDEF.
TEST(SDPLoader, FingerprintIsCfg1OverCfg0AndNeedsWholeAnswers) {
    Scripted s;
    s.transport->answers = {HidAnswer(SDP_ACK), HidAnswer(0x89ABCDEF), HidAnswer(0x01234567)};
    uint64_t fingerprint = 0xFFFFFFFFFFFFFFFF;  // whatever the caller held does not leak in
    ASSERT_EQ(s.loader.getFingerprint(fingerprint), 0);
    EXPECT_EQ(fingerprint, 0x0123456789ABCDEFull);
    EXPECT_EQ(s.transport->written[1], ReadRegisterPacket(0x401F4410));
    EXPECT_EQ(s.transport->written[2], ReadRegisterPacket(0x401F4420));

    Scripted shortAnswer;
    // A 71-byte answer fails the HID shape check, and getFingerprint returns 7.
    shortAnswer.transport->answers = {HidAnswer(SDP_ACK), HidAnswer(1), std::vector<uint8_t>(71, 0)};
    EXPECT_EQ(shortAnswer.loader.getFingerprint(fingerprint), 7);
}

// startLoader sends only the jump, waits 100 ms for one answer and returns 0 whatever it says. A
// short write of the jump gives 6.
TEST(SDPLoader, StartingSendsTheJumpAndDropsTheAnswer) {
    Scripted s;
    s.transport->answers = {HidAnswer(0x0BAD1E70)};
    EXPECT_EQ(s.loader.startLoader(0x20000400), 0);
    EXPECT_EQ(s.transport->written, std::vector<std::vector<uint8_t>>{JumpPacket(0x20000400)});
    EXPECT_EQ(s.transport->reads, std::vector<int>{100});
    // The first startLoader wrote once, so the next write is the second, and it goes out short.
    s.transport->shortWrite = 2;
    EXPECT_EQ(s.loader.startLoader(0x20000400), 6);
}

// HID answers must be exactly 70 bytes; serial answers must be at least 8 bytes for index 0. With
// the bytes numbered from 1, the accepted values show the word taken little-endian from byte 6 on
// HID and from byte 4 on serial.
TEST(SDPTransports, AcceptOnlyAnswersOfTheirShape) {
    HID_SDPLoader hid(0x1FC9, 0x0130);
    Serial_SDPLoader serial("/nonexistent");
    struct Case {
        SDPLoader_Interface* transport;
        size_t size;
        unsigned index;
        bool accepted;
        uint32_t value;
    } cases[] = {
        {&hid, 69, 0, false, 0},           {&hid, 70, 0, true, 0x0A090807},
        {&hid, 71, 0, false, 0},           {&hid, 70, 15, true, 0x19181716},
        {&hid, 70, 16, false, 0},          {&serial, 7, 0, false, 0},
        {&serial, 8, 0, true, 0x08070605}, {&serial, 70, 0, true, 0x08070605},
        {&serial, 11, 1, false, 0},        {&serial, 12, 1, true, 0x09080706},
        {&serial, 80, 16, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> answer(c.size);
        for (size_t i = 0; i < c.size; i++) answer[i] = static_cast<uint8_t>(i + 1);
        uint32_t value = 0;
        EXPECT_EQ(c.transport->getDataFromBuffer(answer, c.index, value), c.accepted)
            << c.size << "/" << c.index;
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << c.size << "/" << c.index;
        }
    }
}

// Serial_SDPLoader::init refuses a missing path with aErrNotFound. Unlike NXPSerialClass, it
// refuses /dev/null with aErrMode. After a failed init, writeData returns -1 and SDPLoader::init
// reports 6.
TEST(SDPTransports, ASerialPathThatIsNoTerminalFailsAtOnce) {
    qctest::TempDir dir;
    qctest::WriteFile(dir / "file", "x");
    struct Case {
        std::string path;
        aErr err;
    } cases[] = {{dir / "missing", aErrNotFound}, {dir / "file", aErrMode}, {"/dev/null", aErrMode}};
    for (const Case& c : cases) {
        Serial_SDPLoader serial(c.path);
        EXPECT_FALSE(serial.init()) << c.path;
        EXPECT_EQ(serial.error(), c.err) << c.path;
        EXPECT_EQ(serial.writeData(StatusPacket()), -1);
        SDPLoader loader;
        loader.setLoader(std::make_unique<Serial_SDPLoader>(c.path));
        EXPECT_EQ(loader.init(), 6);
    }
}

// Nothing ever reads the master side. writeData must end up returning a count of at least 0 but
// below the packet size, and at most 1000 packets are tried.
TEST(SDPTransports, ASerialWriteThatMakesNoProgressGivesUp) {
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Serial_SDPLoader serial(name);
    ASSERT_TRUE(serial.init());
    // Nobody reads the other end: the pty fills and the write stops moving.
    std::vector<uint8_t> packet(1 + MAX_WRITE_BYTES, 0x42);
    packet[0] = SDP_REPORT_DATA;
    ssize_t written = 0;
    // Repeats full-size writes until one comes back short.
    for (int i = 0; i < 1000 && (written = serial.writeData(packet)) == static_cast<ssize_t>(packet.size());
         i++) {
    }
    EXPECT_GE(written, 0);
    EXPECT_LT(written, static_cast<ssize_t>(packet.size()));
    close(master);
    close(slave);
}

/* The serial wire against the emulated ROM at 115200 baud. */
TEST(SDPTransports, SerialPacketsGoOutWithoutReportIds) {
    // The fingerprint comes from the ROM's default identity, cfg1 over cfg0. The 5000-byte image
    // is then written and started, after which the ROM's memory must hold the image.
    imxrom::ImxSdpRom rom;
    imxrom::ImxSerialPort port(rom);
    std::string error;
    ASSERT_TRUE(port.start(error)) << error;
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(port.path())));
    ASSERT_EQ(loader.init(), 0);

    uint64_t fingerprint = 0;
    ASSERT_EQ(loader.getFingerprint(fingerprint), 0);
    EXPECT_EQ(fingerprint,
              static_cast<uint64_t>(imxrom::ImxIdentity{}.cfg1) << 32 | imxrom::ImxIdentity{}.cfg0);
    const std::vector<uint8_t> image = imxrom::ImxSdpRom::LoaderImage(5000);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);
    EXPECT_EQ(loader.startLoader(0x20000400), 0);
    EXPECT_TRUE(rom.jumped());
    EXPECT_EQ(rom.memory(0x20000000, image.size()), image);

    // The expected traffic is a status before the two register reads and another before the write,
    // then the data pieces and the jump. Nothing from the loader's polls appears, since polling
    // only reads.
    std::vector<std::vector<uint8_t>> packets = {StatusPacket(), ReadRegisterPacket(0x401F4410),
                                                 ReadRegisterPacket(0x401F4420), StatusPacket(),
                                                 WriteFilePacket(0x20000000, 5000)};
    for (const auto& piece : DataPackets(image)) packets.push_back(piece);
    packets.push_back(JumpPacket(0x20000400));
    std::vector<uint8_t> wire;
    // On the serial wire each packet goes without its leading report id byte.
    for (const auto& p : packets) wire.insert(wire.end(), p.begin() + 1, p.end());
    EXPECT_EQ(port.received(), wire);
}

// A stray "?" is written to the port before the loader opens it. The loader's init waits until the
// ROM drops this half command, so the first command the ROM records is a whole status packet and
// the fingerprint read succeeds.
TEST(SDPTransports, ASerialRomDropsAHalfCommandAfterAPause) {
    imxrom::ImxSdpRom rom;
    imxrom::ImxSerialPort port(rom, serialline::LineOptions{false, 0, 16});
    std::string error;
    ASSERT_TRUE(port.start(error)) << error;
    // Another protocol's probe first: a stray "?" on the line.
    int fd = open(port.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "?", 1), 1);
    close(fd);
    SDPLoader loader;
    loader.setLoader(std::make_unique<Serial_SDPLoader>(port.path()));
    ASSERT_EQ(loader.init(), 0);  // waits long enough for the ROM to drop the "?"
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader.getFingerprint(fingerprint), 0);
    const std::vector<uint8_t> status = StatusPacket();
    // Compared without the report id byte, the way the packet travels on serial.
    EXPECT_EQ(rom.commands().front(), std::vector<uint8_t>(status.begin() + 1, status.end()));
}

}  // namespace
