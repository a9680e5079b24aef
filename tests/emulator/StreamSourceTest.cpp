/*
 * The emulated device's streams, driven byte by byte without a transport:
 * the stream-control requests and their answers, the sample packets of
 * every kind that a subscription with "any" elements brings, the rate, and
 * unsubscribing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/aTime.h"
#include "common/aUEI.h"
#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/SensorEntity.h"
#include "tools/emulator/StreamSource.h"

namespace {

using namespace emulator;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAddress = 6;
constexpr uint8_t kSensor = SensorEntity::kCommand;

class Streams : public ::testing::Test {
protected:
    void SetUp() override {
        DeviceIdentity identity;
        identity.moduleAddress = kAddress;
        identity.heartbeatMs = 0;
        identity.streamRateHz = 100;
        model = std::make_unique<DeviceModel>(identity);
        model->setSink([this](const uint8_t* b, size_t n) { sent.emplace_back(b + 2, b + n); });
        model->connectionOpened(aTime_GetMonotonicMS());
    }

    /* A stream-control set (code 1 subscribe, 2 unsubscribe); the answer's data. */
    Bytes control(uint8_t code, uint8_t command, uint8_t option, uint8_t index, uint8_t address = kAddress) {
        Bytes packet = {kAddress,
                        7,
                        cmdSTREAM,
                        static_cast<uint8_t>(code | aUEI_OP_SET),
                        aUEI_INDEX_REQUEST,
                        address,
                        command,
                        option,
                        index};
        sent.clear();
        model->receive(packet.data(), packet.size());
        return sent.empty() ? Bytes{} : sent.back();
    }
    /* The samples a tick ms from now sends. */
    std::vector<Bytes> samplesAfter(uint64_t ms) {
        sent.clear();
        model->tick(aTime_GetMonotonicMS() + ms);
        return sent;
    }
    Bytes streaming() {
        const Bytes get = {kAddress, 3, cmdSTREAM, 1 | aUEI_OP_GET, aUEI_INDEX_REQUEST};
        sent.clear();
        model->receive(get.data(), get.size());
        return sent.empty() ? Bytes{} : sent.back();
    }

    std::unique_ptr<DeviceModel> model;
    std::vector<Bytes> sent;
};

TEST_F(Streams, ControlRequestsAreAnsweredAndRefused) {
    EXPECT_EQ(streaming(), (Bytes{cmdSTREAM, 1, 0, 0}));
    EXPECT_EQ(control(1, kSensor, 3, 0), (Bytes{cmdSTREAM, 0xC1, 0, kAddress, kSensor, 3, 0}));
    EXPECT_EQ(streaming(), (Bytes{cmdSTREAM, 1, 0, 1}));
    struct Refusal {
        Bytes key;
        uint8_t code;
    } refusals[] = {
        {{4, kSensor, 3, 0}, aErrParam},                 // another module's address
        {{kAddress, 0x77, 3, 0}, aErrInvalidEntity},     // no such entity
        {{kAddress, kSensor, 3, 2}, aErrIndexRange},     // two sensors only
        {{kAddress, kSensor, 40, 0}, aErrInvalidOption}  // no such option
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(control(1, r.key[1], r.key[2], r.key[3], r.key[0]), (Bytes{cmdSTREAM, 0xC1, 0x80, r.code}))
            << int(r.code);
    }
    EXPECT_EQ(model->streams().subscriptions(), (std::vector<uint32_t>{0x06120300}));
    EXPECT_EQ(control(2, kSensor, 0xFF, 0), (Bytes{cmdSTREAM, 0xC2, 0, kAddress, kSensor, 0xFF, 0}));
    EXPECT_TRUE(model->streams().subscriptions().empty());
    EXPECT_EQ(streaming(), (Bytes{cmdSTREAM, 1, 0, 0}));
}

TEST_F(Streams, AnySubscriptionSendsEveryKindOnceAPeriod) {
    ASSERT_EQ(control(1, kSensor, 0xFF, 1).size(), 7u);
    ASSERT_EQ(control(1, kSensor, 3, 1).size(), 7u);  // covered already: no second sample
    std::vector<Bytes> samples = samplesAfter(10);    // one period at 100 Hz
    // Options 1 to 3 one each, 4 to 6 one per subindex, 7 a 30-byte run of two chunks.
    ASSERT_EQ(samples.size(), 3u + 3 * 2 + 2);
    struct Want {
        uint8_t option, kind, length;
        int subindex;
    } wants[] = {{1, 1, 14, -1}, {2, 2, 15, -1}, {3, 3, 17, -1}, {4, 5, 15, 0}, {4, 5, 15, 1},
                 {5, 6, 16, 0},  {5, 6, 16, 1},  {6, 7, 18, 0},  {6, 7, 18, 1}};
    for (size_t i = 0; i < std::size(wants); i++) {
        const Bytes& s = samples[i];
        const Want& w = wants[i];
        ASSERT_EQ(s.size(), w.length) << i;
        EXPECT_EQ(s[0], kSensor);
        EXPECT_EQ(s[1], w.option);
        EXPECT_EQ(s[2], 1 | aUEI_INDEX_STREAM);
        EXPECT_EQ(s[3], w.kind);
        if (w.subindex >= 0) {
            EXPECT_EQ(s[4], w.subindex);
        }
        EXPECT_EQ(s.back(), 0);  // a sample's sequence byte
    }
    // The record streams as a byte run: the first chunk carries "more".
    EXPECT_EQ(samples[9].size(), 28u);
    EXPECT_EQ(samples[9][27], 0x80);
    EXPECT_EQ(samples[10].back(), 0x01);
    // Every reading advanced by one: the next period's values are one more.
    std::vector<Bytes> next = samplesAfter(20);
    ASSERT_EQ(next.size(), samples.size());
    EXPECT_EQ(next[2][15], samples[2][15] + 1);  // the 32-bit value's last byte
}

TEST_F(Streams, RateAndUnsubscribing) {
    ASSERT_EQ(control(1, cmdSYSTEM, 39, 0).size(), 7u);  // unique identifier: four subindexes
    EXPECT_EQ(samplesAfter(1000).size(), 4u * 5);        // capped at 50 ms of periods (5 at 100 Hz)
    model->streams().setRate(1000);
    EXPECT_EQ(samplesAfter(1000).size(), 4u * 50);
    ASSERT_EQ(control(2, 0xFF, 0xFF, 0xFF).size(), 7u);
    EXPECT_TRUE(samplesAfter(1000).empty());
    EXPECT_EQ(model->tick(aTime_GetMonotonicMS()), -1);
    EXPECT_EQ(model->streams().counters().subscribes, 1u);
}

}  // namespace
