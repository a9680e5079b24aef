/*
 * Drives an emulated device over a real link: each test builds a DeviceModel from a
 * DeviceIdentity, serves it with a TcpTransport on a loopback port, opens a link with
 * aLink_CreateTCPIP, and talks to it through Host. The fixture fills the identity in SetUp, tests
 * may change it before calling start(), and TearDown destroys the link before stopping the
 * transport. The exchanges cover module queries, echo, system-entity gets and sets, the name sent
 * as a byte run, error replies, heartbeats and the sync handshake, with the model's snapshot
 * counters confirming what the device saw. Two further tests read identity JSON and run the
 * emulator program.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aUEI.h"
#include "common/aVersion.h"
#include "tests/emulator/HostSupport.h"
#include "tests/support/Process.h"
#include "tools/emulator/SystemEntity.h"
#include "tools/emulator/TcpTransport.h"

namespace {

using namespace emulator;
using namespace emulatortest;

class Emulator : public ::testing::Test {
protected:
    void SetUp() override {
        // Adding the random seed gives each run its own serial above 0x2000.
        identity.serialNumber =
            0x2000 + static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed());
        identity.heartbeatMs = 0;
        // The build 0x1234 comes back as the last two bytes of the 0x49 0xFF answer.
        identity.build = 0x1234;
        identity.firmwareVersion = aVersion_Pack(2, 15, 7);
        identity.name = "Bench Hub";
        identity.uniqueIdentifier = {0xA0A0A0A0, 0xB1B1B1B1, 0xC2C2C2C2, 0xD3D3D3D3};
        identity.protocolFeatures = 0x5;
    }
    // The model is built from identity here, so tests set identity fields before calling start();
    // transport start(0, ...) followed by port() gives the port actually used.
    void start() {
        model = std::make_unique<DeviceModel>(identity);
        transport = std::make_unique<TcpTransport>(*model);
        std::string error;
        ASSERT_TRUE(transport->start(0, error)) << error;
        id = aLink_CreateTCPIP(identity.serialNumber, TcpTransport::loopbackAddress(), transport->port());
        ASSERT_NE(id, 0u);
    }
    // A failed ASSERT in start() can leave id at 0 or transport empty, so each is checked before
    // it is released.
    void TearDown() override {
        if (id) aLink_Destroy(id);
        if (transport) transport->stop();
    }

    DeviceIdentity identity;
    std::unique_ptr<DeviceModel> model;
    std::unique_ptr<TcpTransport> transport;
    uint32_t id = 0;
};

TEST_F(Emulator, AnswersModuleQueriesAndEcho) {
    start();
    Host host(id);
    // A 0x49 0xFF query is answered with 0, 0 and then the build, 0x12 0x34.
    EXPECT_EQ(host.exchange({0x49, 0xFF}, {0x49, 0xFF}), (Bytes{0x49, 0xFF, 0x00, 0x00, 0x12, 0x34}));
    struct UeiCase {
        Bytes request;
        uint8_t answer;
    };
    // Each answer must echo bytes 2 to 4 of its request and end with the expected error code; the
    // trailing comments say what each request asks.
    const UeiCase cases[] = {
        {{0x49, 0x01, 3, 9, 0, 0x40}, aErrNone},           // serial number can be read
        {{0x49, 0x01, 3, 4, 0, 0x80}, aErrNone},           // LED can be set
        {{0x49, 0x01, 3, 7, 0, 0x80}, aErrMode},           // version cannot
        {{0x49, 0x01, 3, 5, 0, 0x40}, aErrInvalidOption},  // no option 5
        {{0x49, 0x01, 3, 9, 1, 0x40}, aErrIndexRange},     // one system entity
        {{0x49, 0x01, 8, 0, 0, 0x40}, aErrInvalidEntity},  // no I2C entity yet
    };
    for (const UeiCase& c : cases) {
        Bytes reply = host.exchange(c.request, {0x49, 0x01});
        ASSERT_EQ(reply.size(), 6u);
        EXPECT_EQ(Bytes(reply.begin() + 2, reply.begin() + 5),
                  Bytes(c.request.begin() + 2, c.request.begin() + 5));
        EXPECT_EQ(reply[5], c.answer) << int(c.request[3]);
    }
    // 0x49 0x04 reports how many entities of a kind exist: one system entity (3) and no I2C entity
    // (8).
    EXPECT_EQ(host.exchange({0x49, 0x04, 3}, {0x49, 0x04}), (Bytes{0x49, 0x04, 3, 1}));
    EXPECT_EQ(host.exchange({0x49, 0x04, 8}, {0x49, 0x04}), (Bytes{0x49, 0x04, 8, 0}));
    EXPECT_EQ(host.exchange({0x49, 0x05, 3, 0}, {0x49, 0x05}), (Bytes{0x49, 0x05, 3, 0, 0}));
    EXPECT_EQ(host.exchange({0x49, 0x06, 3, 0}, {0x49, 0x06}), (Bytes{0x49, 0x06, 3, 0, 0}));

    Bytes echo = {0x17};
    // A 28-byte echo, 0x17 followed by 0xA0 through 0xBA, must come back unchanged, and the model
    // counts one echo.
    for (uint8_t i = 0; i < 27; i++) echo.push_back(static_cast<uint8_t>(0xA0 + i));
    EXPECT_EQ(host.exchange(echo, {0x17}), echo);
    EXPECT_EQ(model->snapshot().echoes, 1u);
}

TEST_F(Emulator, SystemEntityGetsSetsAndCalls) {
    start();
    Host host(id);
    // A get reply is entity, option, index, then the value; Value folds the bytes from index 3 on,
    // high byte first.
    Bytes serial = host.get(9);
    ASSERT_EQ(serial.size(), 7u);
    EXPECT_EQ(serial[2], 0);  // bare index in the answer
    EXPECT_EQ(Value(serial), identity.serialNumber);
    EXPECT_EQ(Value(host.get(7)), identity.firmwareVersion);
    EXPECT_EQ(host.get(8), (Bytes{3, 8, 0, identity.model}));
    EXPECT_EQ(host.get(1), (Bytes{3, 1, 0, 2}));
    EXPECT_EQ(Value(host.get(43)), 0x1234u);
    EXPECT_EQ(Value(host.get(45)), 0x5u);
    // Option 39 holds four 32-bit words: subindex 2 gives the third, 0xC2C2C2C2, and subindex 4
    // lies past the end, so it fails with aErrParam.
    EXPECT_EQ(Value(host.get(39, 2)), 0xC2C2C2C2u);
    EXPECT_EQ(host.get(39, 4), (Bytes{3, 39, 0x80, aErrParam}));

    // A set is acknowledged under the option ORed with 0xC0, 0xC4 for option 4, with the value
    // echoed back.
    EXPECT_EQ(host.set(4, {7}), (Bytes{3, 0xC4, 0, 7}));
    EXPECT_EQ(host.get(4), (Bytes{3, 4, 0, 7}));
    // Four value bytes 0, 1, 0, 0, high byte first, read back as 0x10000.
    EXPECT_EQ(host.set(34, {0, 1, 0, 0}), (Bytes{3, 0xC0 | 34, 0, 0, 1, 0, 0}));
    EXPECT_EQ(Value(host.get(34)), 0x10000u);
    EXPECT_EQ(host.set(10, {}), (Bytes{3, 0xC0 | 10, 0}));  // save
    EXPECT_EQ(model->snapshot().saves, 1u);
    // Changing 4 to 9 after the save lets the reset show that it brought back 7 rather than
    // keeping 9.
    EXPECT_EQ(host.set(4, {9}), (Bytes{3, 0xC4, 0, 9}));
    EXPECT_EQ(host.set(11, {}), (Bytes{3, 0xC0 | 11, 0}));  // reset brings back what was saved
    EXPECT_EQ(host.get(4), (Bytes{3, 4, 0, 7}));
}

TEST_F(Emulator, ErrorRepliesForWhatTheDeviceCannotDo) {
    start();
    Host host(id);
    // An error reply sets 0x80 in the index byte and puts the error code where the value would go.
    EXPECT_EQ(host.get(5), (Bytes{3, 5, 0x80, aErrInvalidOption}));
    EXPECT_EQ(host.set(5, {1}), (Bytes{3, 0xC5, 0x80, aErrInvalidOption}));
    EXPECT_EQ(host.set(7, {0, 0, 0, 1}), (Bytes{3, 0xC7, 0x80, aErrMode}));
    EXPECT_EQ(host.set(4, {1, 2}), (Bytes{3, 0xC4, 0x80, aErrParam}));  // an 8-bit value behind a subindex
    EXPECT_EQ(host.set(4, {1, 2, 3}), (Bytes{3, 0xC4, 0x80, aErrSize}));
    EXPECT_EQ(host.exchange({3, 0x49, 0x21}, {3, 9}), (Bytes{3, 9, 0x81, aErrIndexRange}));
}

TEST_F(Emulator, NameTravelsAsAByteRun) {
    start();
    Host host(id);
    std::vector<uint8_t> sequences;
    // The 9-byte name fits one chunk, so the only sequence byte is 0x00, without the continue bit.
    EXPECT_EQ(host.getRun(32, &sequences), Bytes(identity.name.begin(), identity.name.end()));
    EXPECT_EQ(sequences, Bytes{0x00});

    std::string name = "A name of exactly thirty bytes";
    ASSERT_EQ(name.size(), 30u);
    // Thirty bytes take two chunks: the first sequence byte, 0x80, carries the continue bit and
    // the second, 0x01, does not, which ends getRun's loop.
    EXPECT_EQ(host.setRun(32, Bytes(name.begin(), name.end())), (Bytes{3, 0xC0 | 32, 0}));
    sequences.clear();
    EXPECT_EQ(host.getRun(32, &sequences), Bytes(name.begin(), name.end()));
    EXPECT_EQ(sequences, (Bytes{0x80, 0x01}));

    // kMaxName + 1 bytes are refused with aErrSize, while an empty run is accepted and leaves an
    // empty name.
    Bytes tooLong(SystemEntity::kMaxName + 1, 'x');
    EXPECT_EQ(host.setRun(32, tooLong), (Bytes{3, 0xC0 | 32, 0x80, aErrSize}));
    EXPECT_EQ(host.setRun(32, {}), (Bytes{3, 0xC0 | 32, 0}));
    sequences.clear();
    EXPECT_EQ(host.getRun(32, &sequences), Bytes{});
    // A chunk out of order ends the run with an error.
    EXPECT_EQ(host.exchange({3, 0x80 | 32, 0x20, 'a', 0x01}, {3, 0xC0 | 32}),
              (Bytes{3, 0xC0 | 32, 0x80, aErrPacket}));
}

TEST_F(Emulator, HeartbeatsAreAnsweredByTheLink) {
    // With a 20 ms interval the loop waits up to 200 times 10 ms, two seconds, for three answers.
    identity.heartbeatMs = 20;
    start();
    for (int i = 0; i < 200 && model->snapshot().heartbeatAnswers < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    DeviceCounters c = model->snapshot();
    EXPECT_GE(c.heartbeatAnswers, 3u);
    // Answers can lag behind the heartbeats sent, but never outnumber them.
    EXPECT_LE(c.heartbeatAnswers, c.heartbeatsSent);
    EXPECT_EQ(aLink_GetPacket(id), nullptr);  // heartbeats are not filed
}

TEST_F(Emulator, SyncHandshakeOverTcp) {
    start();
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_GE(model->snapshot().syncRequests, 1u);
    Host host(id);
    EXPECT_EQ(host.get(1), (Bytes{3, 1, 0, 2}));
    // With sync answers off, aLink_Sync returns aErrNotReady and the link stays in aLINK_SYNCING;
    // turned back on, the link must reach aLINK_RUNNING within the two-second poll.
    model->setAnswerSync(false);
    EXPECT_EQ(aLink_Sync(id), aErrNotReady);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_SYNCING);
    model->setAnswerSync(true);
    for (int i = 0; i < 200 && aLink_GetStatus(id) != aLINK_RUNNING; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);  // the next round of the handshake is answered
}

TEST(EmulatorIdentity, ReadsJson) {
    DeviceIdentity identity;
    std::string error;
    // Numbers may be written as hex strings, also inside uniqueIdentifier, and firmwareVersion is
    // dotted text that must equal aVersion_Pack of its three parts.
    ASSERT_TRUE(LoadIdentityJson(R"({"serialNumber": "0x40F5849A", "model": 13, "moduleAddress": 6,
        "routerAddress": 4, "firmwareVersion": "2.10.4", "build": 99, "name": "Lab hub",
        "protocolFeatures": 3, "uniqueIdentifier": [1, "0x2", 3, 4], "heartbeatMs": 0})",
                                 identity, error))
        << error;
    EXPECT_EQ(identity.serialNumber, 0x40F5849Au);
    EXPECT_EQ(identity.model, 13);
    EXPECT_EQ(identity.moduleAddress, 6);
    EXPECT_EQ(identity.routerAddress, 4);
    EXPECT_EQ(identity.firmwareVersion, aVersion_Pack(2, 10, 4));
    EXPECT_EQ(identity.build, 99u);
    EXPECT_EQ(identity.name, "Lab hub");
    EXPECT_EQ(identity.uniqueIdentifier[1], 2u);
    EXPECT_EQ(identity.heartbeatMs, 0u);

    // Rejected: a top level that is not an object, moduleAddress 3, model 256 (above a byte), a
    // uniqueIdentifier of two words instead of four, a version that is not numeric, a negative
    // serial, and text that is not JSON.
    const char* bad[] = {"[1]",
                         "{\"moduleAddress\": 3}",
                         "{\"model\": 256}",
                         "{\"uniqueIdentifier\": [1, 2]}",
                         "{\"firmwareVersion\": \"2.x\"}",
                         "{\"serialNumber\": -1}",
                         "not json"};
    for (const char* text : bad) EXPECT_FALSE(LoadIdentityJson(text, identity, error)) << text;
}

/* The program, started with a JSON identity, serves a link. */
TEST(EmulatorProgram, ServesTheIdentityOfItsConfigFile) {
    std::string config = testing::TempDir() + "/emulator-identity.json";
    FILE* f = fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // 3735928559 is 0xDEADBEEF in decimal, which the get of option 9 below must return.
    fputs(R"({"serialNumber": 3735928559, "moduleAddress": 4, "heartbeatMs": 0})", f);
    fclose(f);
    qctest::BackgroundProcess run(
        {qctest::BuildProgram("quillcore-emulator"), "--config", config, "--build", "77"});
    // The program's first output line names its listening port; 0 means the line said something
    // else.
    uint16_t port = ListeningPort(run.line());
    ASSERT_NE(port, 0);

    uint32_t id = aLink_CreateTCPIP(0xDEADBEEF, TcpTransport::loopbackAddress(), port);
    ASSERT_NE(id, 0u);
    Host host(id, 4);
    EXPECT_EQ(Value(host.get(9)), 0xDEADBEEFu);
    // --build 77 shows up as the build in the module query answer: 0, then 77.
    EXPECT_EQ(host.exchange({0x49, 0xFF}, {0x49, 0xFF}), (Bytes{0x49, 0xFF, 0, 0, 0, 77}));
    aLink_Destroy(id);

    EXPECT_EQ(run.stop(), 0);
    remove(config.c_str());
}

}  // namespace
