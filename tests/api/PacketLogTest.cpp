/*
 * The packet log of a module's link written to a text file while the link
 * runs: the lines and their order, disabling and enabling again, another
 * file, a disconnect or the module's end while logging, and what cannot
 * be logged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/Link.h"
#include "tests/api/ApiTestSupport.h"
#include "tests/support/Wait.h"
#include "tools/emulator/SerialTransport.h"

namespace {

using namespace apitest;

// Each test starts with a connected module and a fresh log path; TearDown removes every path
// makePath handed out.
class PacketLogFile : public TcpDevice {
protected:
    void SetUp() override {
        TcpDevice::SetUp();
        ASSERT_EQ(Connect(module), aErrNone);
        path = makePath();
    }
    void TearDown() override {
        for (const std::string& p : paths) unlink(p.c_str());
    }
    std::string makePath() {
        char name[] = "/tmp/qc-packetlog-XXXXXX";
        // mkstemp only reserves a unique name; the descriptor is closed at once.
        int fd = mkstemp(name);
        close(fd);
        unlink(name);  // the log makes it
        paths.push_back(name);
        return name;
    }
    // The file is read in binary so each line keeps its trailing \r once getline has removed the
    // \n.
    static std::vector<std::string> Lines(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    // Returns npos when the line is absent; from lets a search start after an earlier match.
    static size_t Find(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
        for (size_t i = from; i < lines.size(); i++)
            if (lines[i] == line) return i;
        return std::string::npos;
    }
    // The size is cast to uint8_t, so callers keep to short byte lists.
    aErr echo(std::vector<uint8_t> bytes) {
        return module.debug(bytes.data(), static_cast<uint8_t>(bytes.size()));
    }

    Module module{2, 0};
    std::string path;
    std::vector<std::string> paths;
};

TEST_F(PacketLogFile, OneLinePerPacketRequestsBeforeReplies) {
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    ASSERT_EQ(echo({1, 2, 3}), aErrNone);
    ASSERT_EQ(module.disablePacketLog(), aErrNone);  // what was recorded is in the file now
    auto lines = Lines(path);
    ASSERT_FALSE(lines.empty());
    // In every expected line the leading number equals the count of fields after the arrow: START
    // has 5 letters, and 0x4 0x4 0x17 0x1 0x2 0x3 is six fields.
    EXPECT_EQ(lines[0], "5 < START\r");
    size_t sent = Find(lines, "6 > 0x4 0x4 0x17 0x1 0x2 0x3 \r");
    size_t received = Find(lines, "6 < 0x4 0x4 0x17 0x1 0x2 0x3 \r");
    ASSERT_NE(sent, std::string::npos);
    ASSERT_NE(received, std::string::npos);
    EXPECT_LT(sent, received);
    // Each line is a number, a direction, then either uppercase hex bytes each followed by a
    // space, or START, and ends with \r.
    const std::regex form(R"(\d+ [<>] ((0x[0-9A-F]+ )*|START)\r)");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST_F(PacketLogFile, DisabledNothingIsRecordedEnabledAgainItAppends) {
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    ASSERT_EQ(echo({0x11}), aErrNone);
    ASSERT_EQ(module.disablePacketLog(), aErrNone);
    ASSERT_EQ(echo({0x22}), aErrNone);
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    ASSERT_EQ(echo({0x33}), aErrNone);
    std::string other = makePath();
    ASSERT_EQ(module.enablePacketLog(other.c_str()), aErrNone);  // another file: the first is complete
    ASSERT_EQ(echo({0x44}), aErrNone);
    ASSERT_EQ(module.disablePacketLog(), aErrNone);

    auto first = Lines(path);
    // The search starts at 1 to skip the opening START; a second START means enabling the same
    // path again appended to it.
    size_t restart = Find(first, "5 < START\r", 1);
    ASSERT_NE(restart, std::string::npos);
    EXPECT_LT(Find(first, "4 > 0x4 0x2 0x17 0x11 \r"), restart);
    EXPECT_EQ(Find(first, "4 > 0x4 0x2 0x17 0x22 \r"), std::string::npos);
    EXPECT_NE(Find(first, "4 < 0x4 0x2 0x17 0x33 \r", restart), std::string::npos);
    EXPECT_EQ(Find(first, "4 > 0x4 0x2 0x17 0x44 \r"), std::string::npos);
    auto second = Lines(other);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0], "5 < START\r");
    EXPECT_NE(Find(second, "4 < 0x4 0x2 0x17 0x44 \r"), std::string::npos);
}

TEST_F(PacketLogFile, ADisconnectOrTheModulesEndWritesEverythingRecorded) {
    {
        Module other(2, 0);
        ASSERT_EQ(Connect(other), aErrNone);
        ASSERT_EQ(other.enablePacketLog(path.c_str()), aErrNone);
        // Each echo is one byte, 0 to 99, logged as 0x0 to 0x63 in the uppercase form used at 567.
        for (uint8_t i = 0; i < 100; i++) ASSERT_EQ(other.debug(&i, 1), aErrNone);
    }  // the module ends while logging
    auto lines = Lines(path);
    for (int i = 0; i < 100; i++) {
        char line[64];
        snprintf(line, sizeof(line), "4 < 0x4 0x2 0x17 0x%X \r", i);
        EXPECT_NE(Find(lines, line), std::string::npos) << line;
    }

    std::string second = makePath();
    ASSERT_EQ(module.enablePacketLog(second.c_str()), aErrNone);
    ASSERT_EQ(echo({0x55}), aErrNone);
    ASSERT_EQ(module.disconnect(), aErrNone);
    EXPECT_NE(Find(Lines(second), "4 < 0x4 0x2 0x17 0x55 \r"), std::string::npos);
    // After the disconnect there is no link, so the log can neither be enabled nor disabled.
    EXPECT_EQ(module.enablePacketLog(second.c_str()), aErrConfiguration);  // no link now
    EXPECT_EQ(module.disablePacketLog(), aErrConfiguration);
}

TEST_F(PacketLogFile, AFileThatCannotBeOpenedIsRefusedAndTheLinkRunsOn) {
    // An unopenable file gives aErrResource and an empty or null name aErrParam; the echo after
    // them shows the link unharmed.
    EXPECT_EQ(module.enablePacketLog("/nonexistent-dir/packets.log"), aErrResource);
    EXPECT_EQ(module.enablePacketLog(""), aErrParam);
    EXPECT_EQ(module.enablePacketLog(nullptr), aErrParam);
    EXPECT_EQ(echo({0x66}), aErrNone);
    Link unconnected("unconnected");
    EXPECT_EQ(unconnected.enablePacketLog(path.c_str()), aErrConfiguration);
    EXPECT_EQ(unconnected.disablePacketLog(), aErrConfiguration);
}

/* The same over a serial line, with heartbeats coming in as the file fills. */
TEST(PacketLogSerial, WrittenWhileASerialLinkRuns) {
    emulator::DeviceIdentity identity = Identity();
    // Heartbeats every 10 ms arrive while the echoes are logged; the wait at 611 needs two more
    // answered heartbeats before the log is closed.
    identity.heartbeatMs = 10;
    emulator::DeviceModel model(identity);
    emulator::SerialTransport transport(model);
    std::string error;
    ASSERT_TRUE(transport.start(error)) << error;
    linkSpec s{};
    s.type = LINKTYPE_SERIAL;
    s.serialNumber = kSerial;
    s.baudRate = 115200;
    // Copying at most sizeof - 1 leaves the last byte as the zero from s{}.
    strncpy(s.portName, transport.path().c_str(), sizeof(s.portName) - 1);
    Module module(2, 0);
    module.setConfig(Direct());
    ASSERT_EQ(module.connectFromSpec(s), aErrNone);
    char name[] = "/tmp/qc-packetlog-serial-XXXXXX";
    // Here the file is left in place, empty, and the log still starts with START at offset 0.
    close(mkstemp(name));
    ASSERT_EQ(module.enablePacketLog(name), aErrNone);
    uint64_t answered = model.snapshot().heartbeatAnswers;
    for (uint8_t i = 0; i < 20; i++) ASSERT_EQ(module.debug(&i, 1), aErrNone);
    EXPECT_TRUE(qctest::WaitFor([&] { return model.snapshot().heartbeatAnswers >= answered + 2; }));
    ASSERT_EQ(module.disablePacketLog(), aErrNone);
    std::ifstream in(name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // rfind from position 0 matches only at the start, so this checks that the text begins with
    // the START line.
    EXPECT_EQ(text.rfind("5 < START\r\n", 0), 0u);
    // 0x13 is the last echo, 19; its reply line must directly follow its request line.
    EXPECT_NE(text.find("4 > 0x4 0x2 0x17 0x13 \r\n4 < 0x4 0x2 0x17 0x13 \r\n"), std::string::npos);
    EXPECT_NE(text.find("4 < 0x4 0x2 0x0 0x0 \r\n"), std::string::npos);  // a heartbeat
    EXPECT_NE(text.find("4 > 0x4 0x2 0x0 0x2 \r\n"), std::string::npos);  // and its answer
    unlink(name);
}

}  // namespace
