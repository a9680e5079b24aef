/*
 * Stream subscriptions of a Link against the emulated device: what the
 * device is told, the value cache that UEI gets consult, callbacks on the
 * worker and subscriptions with "any" elements, the worker's lifetime, a
 * callback that blocks while samples pile up, refusals that undo a
 * subscription, and the device's own streaming while gets run.
 *
 * Exact sample packets come from the device through a trigger command of
 * the test (the device's own sampling is off for those).
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/aUEI.h"
#include "tests/api/ApiTestSupport.h"
#include "tests/support/Wait.h"
#include "tools/emulator/SensorEntity.h"
#include "tools/emulator/StreamSource.h"

namespace {

using namespace apitest;
using qctest::WaitFor;
using Sensor = emulator::SensorEntity;

// The Scripted device answers this command with whatever packets were queued through answer(),
// which lets a test make the device send exact samples.
constexpr uint8_t kTrigger = 0x7E;  // the device answers it with the packets queued
constexpr uint8_t kCmd = Sensor::kCommand;

/* A sample from the device: its data bytes. */
Bytes sSample(uint8_t option, uint8_t index, uint8_t kind, uint32_t value, int subindex = -1) {
    // The stream bit is ORed into the index byte, as the device marks its samples.
    Bytes d = {kCmd, option, static_cast<uint8_t>(index | aUEI_INDEX_STREAM), kind};
    if (subindex >= 0) d.push_back(static_cast<uint8_t>(subindex));
    for (int i = 0; i < 8; i++) d.push_back(static_cast<uint8_t>(i));  // time stamp
    uint8_t size = kind == 1 || kind == 5 ? 1 : kind == 2 || kind == 6 ? 2 : 4;
    // The value is written most significant byte first in 1, 2 or 4 bytes by kind, so sSample(3,
    // 0, 3, v) is 4 + 8 + 4 + 1 = 17 bytes, with the value at offset 12.
    for (int i = size - 1; i >= 0; i--) d.push_back(static_cast<uint8_t>(value >> (8 * i)));
    d.push_back(0);
    return d;
}

size_t sThreads() {
    size_t n = 0;
    // Each entry of /proc/self/task is one thread of this process. "." and ".." are skipped, and
    // the result is 0 if the directory cannot be opened.
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

/* What a callback saw, shared with the test thread. */
struct Seen {
    // Guards packets and threads, which the callback appends to on another thread while the test
    // reads them.
    std::mutex lock;
    std::vector<Bytes> packets;
    std::vector<std::thread::id> threads;

    // Matches the link's callback signature and receives the Seen object through context. It
    // records the packet's data bytes and the calling thread, then returns 0.
    static uint8_t Record(const aPacket* p, void* context) {
        auto* seen = static_cast<Seen*>(context);
        std::lock_guard<std::mutex> guard(seen->lock);
        seen->packets.emplace_back(p->data, p->data + p->length);
        seen->threads.push_back(std::this_thread::get_id());
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return packets.size();
    }
    std::vector<Bytes> all() {
        std::lock_guard<std::mutex> guard(lock);
        return packets;
    }
};

class StreamSubscriptions : public ConnectedDevice {
protected:
    void SetUp() override {
        // The rate is set before the base SetUp connects, so the device never streams on its own
        // during these tests unless a test sets a rate later.
        model.streams().setRate(0);
        ConnectedDevice::SetUp();
        sensor.init(&module, kCmd, 0);
        system.init(&module, 0);
    }
    /* The device sends the packets, unasked as far as the link can tell. */
    void inject(const std::vector<Bytes>& packets) {
        // The packets are queued before the trigger is sent, so they are ready when the trigger
        // request reaches the device.
        trigger.answer(packets);
        ASSERT_EQ(link->sendPacket(kAddress, kTrigger, 0, nullptr), aErrNone);
    }
    bool cached(uint8_t option, uint8_t index = 0, uint8_t subindex = 0) {
        // Any active key matching all five elements counts, so this turns false once the
        // subscription covering it is gone.
        return !link->filterActiveStreamKeys(kAddress, kCmd, option, index, subindex).empty();
    }

    EntityClass sensor;
    SystemClass system;
    Scripted trigger{model, kTrigger};
};

TEST_F(StreamSubscriptions, ACachedSampleIsReadOnceThenStaleWithoutAsking) {
    ASSERT_EQ(sensor.setStreamEnabled(true), aErrNone);
    EXPECT_EQ(model.streams().subscriptions(), (std::vector<uint32_t>{0x04120000 | 0xFF00}));
    inject({sSample(3, 0, 3, 0xCAFEF00D)});
    ASSERT_TRUE(WaitFor([&] { return cached(3); }));
    // Packets the device has received so far. The two cached gets below must not add to this
    // count.
    const uint64_t before = model.snapshot().packetsReceived;
    uint32_t value = 0;
    EXPECT_EQ(sensor.getUEI32(3, &value), aErrNone);
    EXPECT_EQ(value, 0xCAFEF00Du);
    value = 0;
    // A second read of the same sample is stale, but it still hands back the last value instead of
    // leaving the output untouched.
    EXPECT_EQ(sensor.getUEI32(3, &value), aErrStreamStale);
    EXPECT_EQ(value, 0xCAFEF00Du);
    EXPECT_EQ(model.snapshot().packetsReceived, before);  // nothing went to the device
    inject({sSample(3, 0, 3, 7)});
    // A new sample makes the value fresh again. The loop waits for it because the worker caches
    // packets asynchronously.
    ASSERT_TRUE(WaitFor([&] { return link->getStreamValue(kAddress, kCmd, 3, 0, 0, &value) == aErrNone; }));
    EXPECT_EQ(value, 7u);
    // A value never streamed is still asked of the device.
    EXPECT_EQ(sensor.getUEI32(2, &value), aErrNone);
    EXPECT_GT(model.snapshot().packetsReceived, before);
}

TEST_F(StreamSubscriptions, OnlyWholeSamplesAreCached) {
    ASSERT_EQ(sensor.setStreamEnabled(true), aErrNone);
    Bytes shortSample = sSample(2, 0, 2, 0x1234);
    // Erasing at end() - 2 drops the last value byte and keeps the trailing 0, which leaves 14
    // bytes where a 16-bit sample needs 15.
    shortSample.erase(shortSample.end() - 2);  // 14 bytes: a 16-bit sample one value byte short
    Bytes subindexed = sSample(5, 0, 6, 0x4321, 1);
    inject({shortSample, sSample(3, 0, 3, 1), subindexed});
    // This waits on the last of the three injected packets before checking the other two.
    ASSERT_TRUE(WaitFor([&] { return cached(5, 0, 1); }));
    EXPECT_TRUE(cached(3));
    EXPECT_FALSE(cached(2));
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kAddress, kCmd, 5, 0, 1, &value), aErrNone);
    EXPECT_EQ(value, 0x4321u);
    uint16_t reading = 0;
    // Option 2 was never cached, so the get goes to the device, whose own sampling is off and
    // reads 0.
    EXPECT_EQ(sensor.getUEI16(2, &reading), aErrNone);  // the device's own reading
    EXPECT_EQ(reading, 0);
}

TEST_F(StreamSubscriptions, SubscriptionsWithAnyElements) {
    struct Case {
        const char* what;
        uint8_t command, option, index;
        // One flag for each entry of packets below, in the same order, telling whether this
        // subscription should see that packet.
        std::vector<bool> receives;  // of the packets below
    } cases[] = {
        {"one option", kCmd, 3, 0, {false, true, false, false, false}},
        {"any option", kCmd, 0xFF, 0, {true, true, false, false, false}},
        {"any index", kCmd, 3, 0xFF, {false, true, true, false, false}},
        {"any command", 0xFF, 3, 0, {false, true, false, true, false}},
        {"anything", 0xFF, 0xFF, 0xFF, {true, true, true, true, true}},
    };
    const std::vector<Bytes> packets = {
        sSample(1, 0, 1, 1),
        sSample(3, 0, 3, 2),
        sSample(3, 1, 3, 3),
        {cmdSYSTEM, 3, aUEI_INDEX_STREAM, 1, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0},
        {kCmd, 5, 0x41, 'r', 'u', 'n', 0x81},  // a byte run's chunk: delivered, never cached
    };
    // Every case receives this packet, so seeing it last means all earlier packets have been
    // handled and the comparison below is complete.
    const Bytes sentinel = sSample(3, 0, 3, 0xEE);  // every subscription below takes it
    for (const Case& c : cases) {
        Seen seen;
        ASSERT_EQ(
            link->registerStreamCallback(kAddress, c.command, c.option, c.index, true, Seen::Record, &seen),
            aErrNone)
            << c.what;
        inject(packets);
        inject({sentinel});
        ASSERT_TRUE(WaitFor([&] {
            std::vector<Bytes> got = seen.all();
            return !got.empty() && got.back() == sentinel;
        })) << c.what;
        std::vector<Bytes> want;
        for (size_t i = 0; i < packets.size(); i++) {
            if (c.receives[i]) want.push_back(packets[i]);
        }
        want.push_back(sentinel);
        EXPECT_EQ(seen.all(), want) << c.what;
        ASSERT_EQ(
            link->registerStreamCallback(kAddress, c.command, c.option, c.index, false, nullptr, nullptr),
            aErrNone);
        // Unregistering with the same wildcard elements removes the one key that registration
        // made, and the device ends up with no subscriptions after all cases.
        EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, 0xFF, 0xFF, 0xFF, 0xFF).empty()) << c.what;
    }
    EXPECT_TRUE(model.streams().subscriptions().empty());
}

TEST_F(StreamSubscriptions, TheWorkerLivesWhileSubscriptionsDo) {
    // Taken before any subscription. The worker thread is counted against this baseline.
    const size_t idle = sThreads();
    uint8_t streaming = 9;
    ASSERT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
    Seen seen;
    ASSERT_EQ(sensor.registerOptionCallback(3, true, Seen::Record, &seen), aErrNone);
    // A subscription without a callback still counts, so after one callback and one bare
    // subscription there is exactly one worker thread.
    ASSERT_EQ(sensor.registerOptionCallback(1, true, nullptr, nullptr), aErrNone);
    EXPECT_EQ(sThreads(), idle + 1);
    ASSERT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);
    ASSERT_EQ(sensor.registerOptionCallback(3, false, nullptr, nullptr), aErrNone);
    // The worker stays while option 1 is still subscribed and ends only when the last subscription
    // goes.
    EXPECT_EQ(sThreads(), idle + 1);
    ASSERT_EQ(sensor.registerOptionCallback(1, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(sThreads(), idle);
    // Without the filter, stream packets are the link's again.
    inject({sSample(3, 0, 3, 5)});
    const uint8_t filter[3] = {kCmd, 3, 0x40};
    uint8_t length = sizeof(filter), reply[aPACKET_MAXDATA];
    // With no subscription left, the sample is no longer taken by the stream filter and is
    // returned by a plain receive matching its first three bytes.
    ASSERT_EQ(sensor.receivePacket(filter, &length, reply), aErrNone);
    EXPECT_EQ(Bytes(reply, reply + length), sSample(3, 0, 3, 5));
    EXPECT_FALSE(cached(3));
    ASSERT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

TEST_F(StreamSubscriptions, ABlockedCallbackDropsWhatTheQueueCannotHold) {
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::vector<uint32_t> values;
    auto blocking = [&](const aPacket* p, void*) -> uint8_t {
        std::unique_lock<std::mutex> guard(lock);
        // The callback blocks until released, for at most 20 seconds. Meanwhile the 600 samples
        // arrive faster than it consumes them.
        released.wait_for(guard, std::chrono::seconds(20), [&] { return release; });
        uint32_t v = 0;
        Link::getStreamSample(p, nullptr, &v, nullptr);
        values.push_back(v);
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(kAddress, kCmd, 3, 0, true, blocking, nullptr), aErrNone);
    std::vector<Bytes> burst;
    for (uint32_t v = 1; v <= 600; v++) burst.push_back(sSample(3, 0, 3, v));
    inject(burst);
    uint32_t latest = 0;
    ASSERT_TRUE(WaitFor([&] {
        link->getStreamValue(kAddress, kCmd, 3, 0, 0, &latest);
        // The cache is written as packets arrive, independent of the callback queue, so it reaches
        // 600 even for samples the queue dropped.
        return latest == 600;  // the cache saw every sample, dropped or not
    }));
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    released.notify_all();
    auto delivered = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return values;
    };
    // At least 499 samples reach the callback once it is released. That number is the test's bound
    // on what the queue held.
    ASSERT_TRUE(WaitFor([&] { return delivered().size() >= 499; }));
    // After the queue drains, sample 601 must get through, which shows that dropping was
    // temporary.
    inject({sSample(3, 0, 3, 601)});  // the queue has room again
    ASSERT_TRUE(WaitFor([&] { return !delivered().empty() && delivered().back() == 601; }));
    std::vector<uint32_t> got = delivered();
    // One in the callback and at most 499 waiting: the first ones in order, and
    // perhaps one later sample that found the slot the callback's sample left.
    ASSERT_GE(got.size(), 1u + 499);
    ASSERT_LE(got.size(), 1u + 500);
    for (size_t i = 0; i < 499; i++) EXPECT_EQ(got[i], i + 1);
    // Past the first 499, any later deliveries only need to increase, because samples in between
    // may have been dropped.
    for (size_t i = 499; i < got.size(); i++) EXPECT_GT(got[i], got[i - 1]);
}

TEST_F(StreamSubscriptions, ARefusalOrSilenceUndoesTheSubscription) {
    const size_t idle = sThreads();
    Seen seen;
    // Option 40 is refused, and the refusal leaves nothing behind: the key list below holds only
    // option 1's key.
    EXPECT_EQ(link->registerStreamCallback(kAddress, kCmd, 40, 0, true, Seen::Record, &seen),
              aErrInvalidOption);
    EXPECT_EQ(sensor.registerOptionCallback(1, true, Seen::Record, &seen), aErrNone);
    // An unknown command is refused as an entity. No callback is needed for that check.
    EXPECT_EQ(link->registerStreamCallback(kAddress, 0x77, 1, 0, true, nullptr, nullptr), aErrInvalidEntity);
    EXPECT_EQ(link->filterActiveStreamKeys(kAddress, 0xFF, 0xFF, 0xFF, 0xFF),
              (std::vector<uint64_t>{Link::createStreamKey(kAddress, kCmd, 1, 0, 0xFF)}));
    Scripted silent(model, cmdSTREAM);
    // The device ignores the next stream request, so enabling streaming times out.
    silent.ignoreNext();
    EXPECT_EQ(sensor.setStreamEnabled(true), aErrTimeout);
    // The silent device's refusal took every subscription of the entity, and the worker with them.
    EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, 0xFF, 0xFF, 0xFF, 0xFF).empty());
    EXPECT_EQ(sThreads(), idle);

    for (uint8_t address : {uint8_t(0xFF), uint8_t(3), uint8_t(0)}) {
        // Addresses 0xFF, 3 and 0 are rejected as parameters, before anything is sent.
        EXPECT_EQ(link->registerStreamCallback(address, kCmd, 1, 0, true, nullptr, nullptr), aErrParam);
    }
    EntityClass orphan;
    // An entity never initialised has no module to use, so it reports a resource error. An entity
    // on an unconnected module reports a connection error instead.
    EXPECT_EQ(orphan.setStreamEnabled(true), aErrResource);
    Module unconnected{2, 0};
    EntityClass away;
    away.init(&unconnected, kCmd, 0);
    EXPECT_EQ(away.setStreamEnabled(true), aErrConnection);
    EXPECT_EQ(sThreads(), idle);
}

TEST_F(StreamSubscriptions, StatusListsTheCachedValues) {
    Link::StreamStatusEntry entries[4] = {};
    size_t count = 9;
    ASSERT_EQ(sensor.setStreamEnabled(true), aErrNone);
    ASSERT_EQ(link->enableStream(kAddress, kCmd, 0xFF, 1, true), aErrNone);
    inject({sSample(1, 0, 1, 0x11), sSample(3, 0, 3, 0x33), sSample(3, 1, 3, 0x99)});
    // The sample for index 1 is cached through the enableStream above, but the status lists only
    // entries for this entity's index 0.
    ASSERT_TRUE(WaitFor([&] { return cached(3, 1); }));  // index 1: not this entity's
    ASSERT_EQ(sensor.getStreamStatus(entries, 4, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    // Entries come in key order: option 1 before option 3.
    EXPECT_EQ(entries[0].key, Link::createStreamKey(kAddress, kCmd, 1, 0, 0));
    EXPECT_EQ(entries[0].value, 0x11u);
    EXPECT_EQ(entries[1].key, Link::createStreamKey(kAddress, kCmd, 3, 0, 0));
    EXPECT_EQ(entries[1].value, 0x33u);
    // With room for one entry out of two, the call reports aErrSize and count comes back as 1.
    EXPECT_EQ(sensor.getStreamStatus(entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    // A capacity of zero or a null array is a parameter error, checked before the connection is.
    EXPECT_EQ(sensor.getStreamStatus(entries, 0, &count), aErrParam);
    EXPECT_EQ(sensor.getStreamStatus(nullptr, 4, &count), aErrParam);
    module.disconnect();
    EXPECT_EQ(sensor.getStreamStatus(entries, 4, &count), aErrConnection);
}

TEST_F(StreamSubscriptions, DisconnectingEndsDeliveryAndTellsTheDevice) {
    const size_t idle = sThreads();
    Seen seen;
    ASSERT_EQ(sensor.registerOptionCallback(3, true, Seen::Record, &seen), aErrNone);
    ASSERT_EQ(link->enableStream(kAddress, cmdSYSTEM, 0xFF, 0, true), aErrNone);
    ASSERT_EQ(model.streams().subscriptions().size(), 2u);
    ASSERT_EQ(module.disconnect(), aErrNone);
    // Disconnecting tells the device to drop both subscriptions. The test waits because the device
    // handles that request asynchronously.
    EXPECT_TRUE(WaitFor([&] { return model.streams().subscriptions().empty(); }));
    EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, 0xFF, 0xFF, 0xFF, 0xFF).empty());
    // The baseline was taken before the worker started, so two fewer threads means the worker and
    // the link's own two threads have all ended.
    EXPECT_EQ(sThreads(), idle - 2);  // the link's own two threads went too
}

TEST_F(StreamSubscriptions, ACallbackMayEndItsOwnSubscription) {
    const size_t idle = sThreads();
    std::atomic<int> calls{0};
    std::atomic<aErr> result{aErrUnknown};
    auto once = [&](const aPacket*, void*) -> uint8_t {
        calls++;
        // Unregistering from inside the callback, on the worker thread, must succeed, and it must
        // not deliver the two other samples already queued.
        result = link->registerStreamCallback(kAddress, kCmd, 3, 0, false, nullptr, nullptr);
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(kAddress, kCmd, 3, 0, true, once, nullptr), aErrNone);
    inject({sSample(3, 0, 3, 1), sSample(3, 0, 3, 2), sSample(3, 0, 3, 3)});
    ASSERT_TRUE(WaitFor([&] { return result != aErrUnknown; }));
    EXPECT_EQ(result, aErrNone);
    // Nothing more is delivered to it, and a later subscription gets a worker again.
    Seen seen;
    ASSERT_EQ(sensor.registerOptionCallback(1, true, Seen::Record, &seen), aErrNone);
    inject({sSample(3, 0, 3, 4), sSample(1, 0, 1, 5)});
    ASSERT_TRUE(WaitFor([&] { return seen.count() == 1; }));
    // Only the option 1 sample is seen, and the once callback never ran again for the later option
    // 3 sample.
    EXPECT_EQ(calls, 1);
    // The worker that ended with the self-removed subscription is replaced by a new one.
    EXPECT_EQ(sThreads(), idle + 1);
}

TEST_F(StreamSubscriptions, UsersOfASharedLinkKeepTheirOwnFilter) {
    Module other(kAddress, false, 0);
    // The second Module shares the first module's link, and with it the link's single stream
    // filter.
    ASSERT_EQ(other.connectThroughLinkModule(&module), aErrNone);
    Seen seen;
    ASSERT_EQ(sensor.registerOptionCallback(3, true, Seen::Record, &seen), aErrNone);
    // One filter a link: the second user is told, not silently given the first's samples.
    EXPECT_EQ(other.getLink()->enableStream(kAddress, kCmd, 1, 0, true), aErrBusy);
    ASSERT_EQ(other.disconnect(), aErrNone);  // leaves the first user's filter alone
    inject({sSample(3, 0, 3, 9)});
    EXPECT_TRUE(WaitFor([&] { return seen.count() == 1; }));
}

TEST_F(StreamSubscriptions, DeviceSamplesReachTheCallbackWhileGetsRun) {
    // The device streams on its own at this rate, so its samples arrive between the replies to the
    // 40 gets below.
    model.streams().setRate(500);
    Seen seen;
    ASSERT_EQ(sensor.registerOptionCallback(3, true, Seen::Record, &seen), aErrNone);
    for (int i = 0; i < 40; i++) {
        uint32_t serial = 0;
        ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, kSerial);
    }
    ASSERT_TRUE(WaitFor([&] { return seen.count() >= 50; }));
    ASSERT_EQ(sensor.registerOptionCallback(3, false, nullptr, nullptr), aErrNone);
    std::vector<Bytes> got = seen.all();
    // Locked while reading seen.threads, even though the callback was unregistered just before.
    std::lock_guard<std::mutex> guard(seen.lock);
    uint32_t first = 0;
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].size(), 17u);
        // The value sits at offset 12, after the 4 header bytes and the 8-byte stamp, and the
        // samples are 17 bytes long.
        uint32_t v = aUEI_RetrieveInt(got[i].data() + 12);
        if (i == 0) first = v;
        // Consecutive readings show that no device sample was lost or repeated while the gets
        // shared the link.
        EXPECT_EQ(v, first + i);  // the device's readings, none lost or repeated
        EXPECT_NE(seen.threads[i], std::this_thread::get_id());
        // Every delivery ran on one thread, and that thread was not the test thread.
        EXPECT_EQ(seen.threads[i], seen.threads[0]);
    }
}

}  // namespace
