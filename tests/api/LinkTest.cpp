/*
 * UEI exchanges over a connected link, through EntityClass: gets and sets
 * of every value size with and without subindex, calls, byte runs both ways
 * and how they travel, replies of another size, error replies, chunks out
 * of sequence, stale replies and dropping them, the longer wait for large
 * runs, values sent unasked, store requests; and what the link refuses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/aUEI.h"
#include "tests/api/ApiTestSupport.h"
#include "tools/emulator/UeiEntity.h"

namespace {

using namespace apitest;
using emulator::UeiOption;
using emulator::UeiRequest;
using emulator::ValueKind;

constexpr uint8_t kCommand = 0x30;  // a UEI entity of the test's own
// Option numbers of the test's entity: three sized settings, a byte run, a call, a subindexed
// value and a counter of calls.
enum : uint8_t { kU8 = 1, kU16 = 2, kU32 = 3, kRun = 4, kCall = 5, kIndexed = 6, kCalls = 7 };

/* The test entity's state; reached only from the device's side. */
struct Values {
    // Start values with distinct bytes per width, so a get of the wrong size or byte order shows.
    uint32_t u8 = 0x12, u16 = 0x3456, u32 = 0x789ABCDE, calls = 0;
    uint32_t indexed[4] = {};
    std::vector<uint8_t> run;
};

// A plain setting backed by one word. The get ignores any subindex, while the set refuses one with
// aErrParam.
UeiOption sSetting(ValueKind kind, uint32_t* value) {
    UeiOption o;
    o.kind = kind;
    o.get = [value](const UeiRequest&, uint32_t& v) {
        v = *value;
        return aErrNone;
    };
    o.set = [value](const UeiRequest& r, uint32_t v) {
        if (r.hasSubindex) return aErrParam;
        *value = v;
        return aErrNone;
    };
    return o;
}

std::shared_ptr<emulator::UeiEntity> sTestEntity(std::shared_ptr<Values> values) {
    // Command kCommand. Only index 0 answers: TheDevicesOwnErrors sees aErrIndexRange at index 1.
    auto entity = std::make_shared<emulator::UeiEntity>(kCommand, 1);
    Values* v = values.get();
    entity->addOption(kU8, sSetting(ValueKind::U8, &v->u8));
    entity->addOption(kU16, sSetting(ValueKind::U16, &v->u16));
    entity->addOption(kU32, sSetting(ValueKind::U32, &v->u32));
    // kCalls reads the call counter as an 8-bit value, so callUEI's effect can be read back.
    entity->addOption(kCalls, sSetting(ValueKind::U8, &v->calls));
    UeiOption run;
    run.kind = ValueKind::Bytes;
    run.getBytes = [values](const UeiRequest&, std::vector<uint8_t>& r) {
        r = values->run;
        return aErrNone;
    };
    run.setBytes = [values](const UeiRequest&, const std::vector<uint8_t>& r) {
        values->run = r;
        return aErrNone;
    };
    entity->addOption(kRun, run);
    UeiOption call;
    call.kind = ValueKind::Call;
    call.call = [values](const UeiRequest&) {
        values->calls++;
        return aErrNone;
    };
    entity->addOption(kCall, call);
    UeiOption indexed;
    indexed.kind = ValueKind::U32;
    indexed.get = [values](const UeiRequest& r, uint32_t& value) {
        // Only subindexes 0 to 3 are accepted, and a request without one is refused too.
        if (!r.hasSubindex || r.subindex > 3) return aErrParam;
        value = values->indexed[r.subindex];
        return aErrNone;
    };
    indexed.set = [values](const UeiRequest& r, uint32_t value) {
        if (!r.hasSubindex || r.subindex > 3) return aErrParam;
        values->indexed[r.subindex] = value;
        return aErrNone;
    };
    entity->addOption(kIndexed, indexed);
    return entity;
}

class Exchanges : public TcpDevice {
protected:
    void SetUp() override {
        // The entity is added before the transport starts, so the module finds it from its first
        // exchange.
        model.addEntity(sTestEntity(std::make_shared<Values>()));
        TcpDevice::SetUp();
        ASSERT_EQ(Connect(module), aErrNone);
        entity.init(&module, kCommand, 0);
    }
    Link& link() { return *module.getLink(); }

    Module module{2, 0};
    EntityClass entity;
};

Bytes sRun(size_t n) {
    Bytes run(n);
    // i * 7 + 1 gives a different byte at each position of a chunk, wrapping past 255 in long
    // runs.
    for (size_t i = 0; i < n; i++) run[i] = static_cast<uint8_t>(i * 7 + 1);
    return run;
}

TEST_F(Exchanges, GetsAndSetsOfEverySize) {
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    EXPECT_EQ(entity.getUEI8(kU8, &u8), aErrNone);
    EXPECT_EQ(u8, 0x12);
    EXPECT_EQ(entity.getUEI16(kU16, &u16), aErrNone);
    EXPECT_EQ(u16, 0x3456);
    EXPECT_EQ(entity.getUEI32(kU32, &u32), aErrNone);
    EXPECT_EQ(u32, 0x789ABCDEu);

    EXPECT_EQ(entity.setUEI8(kU8, 0xA5), aErrNone);
    EXPECT_EQ(entity.setUEI16(kU16, 0xBEEF), aErrNone);
    EXPECT_EQ(entity.setUEI32(kU32, 0xCAFEF00D), aErrNone);
    EXPECT_EQ(entity.getUEI8(kU8, &u8), aErrNone);
    EXPECT_EQ(entity.getUEI16(kU16, &u16), aErrNone);
    EXPECT_EQ(entity.getUEI32(kU32, &u32), aErrNone);
    EXPECT_EQ(u8, 0xA5);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(u32, 0xCAFEF00Du);

    EXPECT_EQ(entity.setUEI32(kIndexed, 2, 0x01020304), aErrNone);
    EXPECT_EQ(entity.setUEI8(kIndexed, 1, 0x55), aErrSize);  // the option takes 32 bits
    EXPECT_EQ(entity.getUEI32(kIndexed, 2, &u32), aErrNone);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(entity.getUEI32(kIndexed, 9, &u32), aErrParam);  // the device refuses the subindex
    EXPECT_EQ(u32, 0x01020304u);                               // and the output keeps its value

    EXPECT_EQ(entity.callUEI(kCall), aErrNone);
    EXPECT_EQ(entity.callUEI(kCall), aErrNone);
    EXPECT_EQ(entity.getUEI8(kCalls, &u8), aErrNone);
    EXPECT_EQ(u8, 2);
    EXPECT_EQ(entity.getUEI8(kU8, nullptr), aErrParam);
}

TEST_F(Exchanges, ByteRunsBothWays) {
    // 24 bytes is exactly one chunk, 50 takes three, and 0 tests the empty run.
    for (size_t n : {size_t{0}, size_t{1}, size_t{24}, size_t{50}, size_t{1000}}) {
        Bytes run = sRun(n);
        ASSERT_EQ(entity.setUEIBytes(kRun, run.data(), run.size()), aErrNone) << n;
        Bytes back(1024, 0);
        // 99 shows that length is replaced by the run's real size.
        size_t length = 99;
        ASSERT_EQ(entity.getUEIBytes(kRun, back.data(), back.size(), &length), aErrNone) << n;
        back.resize(length);
        EXPECT_EQ(back, run) << n;
    }
    Bytes run = sRun(50);
    ASSERT_EQ(entity.setUEIBytes(kRun, run.data(), run.size()), aErrNone);
    uint8_t small[30];
    size_t length = 0;
    // A 50-byte run into 30 bytes: the first 24-byte chunk fits, the second would reach 48, so the
    // call stops with aErrMemory.
    EXPECT_EQ(entity.getUEIBytes(kRun, small, sizeof(small), &length), aErrMemory);
    EXPECT_EQ(length, 24u);  // the first chunk fitted, the second did not
    EXPECT_EQ(entity.getUEIBytes(kRun, nullptr, 10, &length), aErrParam);
    // A null buffer or a zero capacity is refused before anything is sent.
    EXPECT_EQ(entity.getUEIBytes(kRun, small, 0, &length), aErrParam);
}

TEST_F(Exchanges, AByteRunTravelsInSequencedChunks) {
    Scripted device(model, kCommand);
    Bytes run = sRun(50);
    // Only the last chunk is acknowledged; the first two get no reply at all.
    device.answer({});
    device.answer({});
    device.answer({{kCommand, kRun | 0xC0, 0}});
    ASSERT_EQ(entity.setUEIBytes(kRun, run.data(), run.size()), aErrNone);
    std::vector<Bytes> sent = device.requests();
    ASSERT_EQ(sent.size(), 3u);
    const size_t chunks[3] = {24, 24, 2};
    // The low bits count the chunks 0, 1, 2; the 0x80 bit marks that more chunks follow.
    const uint8_t sequence[3] = {0x80, 0x81, 0x02};
    for (size_t i = 0; i < 3; i++) {
        // Each request is command, kRun | 0x80, 0x20, up to 24 data bytes, then the sequence byte.
        ASSERT_EQ(sent[i].size(), 4 + chunks[i]) << i;
        EXPECT_EQ(Bytes(sent[i].begin(), sent[i].begin() + 3), (Bytes{kCommand, kRun | 0x80, 0x20})) << i;
        EXPECT_EQ(Bytes(sent[i].begin() + 3, sent[i].end() - 1),
                  Bytes(run.begin() + 24 * i, run.begin() + 24 * i + chunks[i]))
            << i;
        EXPECT_EQ(sent[i].back(), sequence[i]) << i;
    }
    device.answer({{kCommand, kRun | 0xC0, 0}});
    ASSERT_EQ(entity.setUEIBytes(kRun, nullptr, 0), aErrNone);
    // An empty run is a single request whose sequence byte is 0, with no data.
    EXPECT_EQ(device.requests().back(), (Bytes{kCommand, kRun | 0x80, 0x20, 0x00}));
}

TEST_F(Exchanges, RepliesOfAnotherSizeAndErrorReplies) {
    Scripted device(model, kCommand);
    struct Case {
        const char* what;
        Bytes reply;
        aErr err;
        // 0x7777 shows the output was left untouched on an error.
        uint32_t value;  // what a 16-bit get shows
    } cases[] = {
        {"one byte into 16 bits", {kCommand, kU16, 0x00, 0xAB}, aErrNone, 0x00AB},
        {"two bytes", {kCommand, kU16, 0x00, 0xAB, 0xCD}, aErrNone, 0xABCD},
        {"error 3", {kCommand, kU16, 0x80, 3}, aErrNotFound, 0x7777},
        {"error without its code", {kCommand, kU16, 0x80}, aErrUnknown, 0x7777},
        {"error code 0", {kCommand, kU16, 0x80, 0}, aErrUnknown, 0x7777},
    };
    for (const Case& c : cases) {
        device.answer({c.reply});
        uint16_t value = 0x7777;
        EXPECT_EQ(entity.getUEI16(kU16, &value), c.err) << c.what;
        EXPECT_EQ(value, c.value) << c.what;
        // A get request is command, option | 0x40, 0x20.
        EXPECT_EQ(device.requests().back(), (Bytes{kCommand, kU16 | 0x40, 0x20})) << c.what;
    }
    device.answer({{kCommand, 5, 0x80, 3}});
    EXPECT_EQ(entity.callUEI(5), aErrTimeout);  // a set is answered with option | 0xC0, not this
    device.answer({{kCommand, 5 | 0xC0, 0x80, 3}});
    EXPECT_EQ(entity.callUEI(5), aErrNotFound);
}

TEST_F(Exchanges, TheDevicesOwnErrors) {
    uint8_t value = 0;
    // Option 40 is not defined, and a 32-bit set of an 8-bit option is refused by the device with
    // aErrSize.
    EXPECT_EQ(entity.getUEI8(40, &value), aErrInvalidOption);
    EXPECT_EQ(entity.setUEI32(kU8, 1), aErrSize);
    EntityClass second;
    second.init(&module, kCommand, 1);
    // The device has no entity at index 1 of this command.
    EXPECT_EQ(second.getUEI8(kU8, &value), aErrIndexRange);
    EntityClass orphan;
    // An EntityClass never given a module fails with aErrResource, even for a raw packet.
    EXPECT_EQ(orphan.getUEI8(kU8, &value), aErrResource);
    EXPECT_EQ(orphan.sendPacket(kCommand, 0, nullptr), aErrResource);
}

TEST_F(Exchanges, AChunkOutOfSequenceStaysInTheFifo) {
    Scripted device(model, kCommand);
    device.answer({{kCommand, kRun, 0x00, 'a', 'b', 0x81}});  // sequence 1 while 0 is expected
    uint8_t buffer[64];
    size_t length = 0;
    // The chunk is not consumed, the read times out, and nothing is counted as received.
    EXPECT_EQ(entity.getUEIBytes(kRun, buffer, sizeof(buffer), &length), aErrTimeout);
    EXPECT_EQ(length, 0u);
    const uint8_t filter[3] = {kCommand, kRun, 0x00};
    uint8_t reply[28];
    // n goes in as the filter length and comes out as the reply length.
    uint8_t n = sizeof(filter);
    ASSERT_EQ(link().receivePacket(kAddress, filter, &n, reply), aErrNone);
    EXPECT_EQ(Bytes(reply, reply + n), (Bytes{kCommand, kRun, 0x00, 'a', 'b', 0x81}));
}

TEST_F(Exchanges, StaleRepliesAreDropped) {
    Scripted device(model, kCommand);
    auto reply = [](uint8_t v) { return Bytes{kCommand, kU8, 0x00, v}; };
    // A module query answered means that everything the device sent before it is here.
    auto settle = [&] {
        uint32_t build = 0;
        ASSERT_EQ(module.getBuild(&build), aErrNone);
    };
    uint8_t value = 0;
    // The extra reply is left in the link's queue once the first one answers the get.
    device.answer({reply(1), reply(1)});  // one reply too many
    ASSERT_EQ(entity.getUEI8(kU8, &value), aErrNone);
    EXPECT_EQ(value, 1);
    settle();
    device.answer({reply(2)});
    ASSERT_EQ(entity.getUEI8(kU8, &value), aErrNone);
    EXPECT_EQ(value, 1);  // left alone, the stale reply answers the next request
    settle();
    // drainUEI throws away replies already waiting for the option, so the next get sees only its
    // own reply.
    EXPECT_EQ(entity.drainUEI(kU8), aErrNone);
    device.answer({reply(3)});
    ASSERT_EQ(entity.getUEI8(kU8, &value), aErrNone);
    EXPECT_EQ(value, 3);
}

TEST_F(Exchanges, LargeRunsWaitFourSecondsForTheirAnswer) {
    // The device takes 1.5 s to acknowledge a whole run.
    model.setCommandHandler(kCommand, [](emulator::DeviceModel& m, const aPacket& p) {
        // Continuation chunks are swallowed, and only the final chunk is acknowledged, after 1.5
        // s.
        if (p.length < 4 || aUEI_getBytesContinue(&p)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const uint8_t ack[3] = {kCommand, kRun | 0xC0, 0};
        m.reply(ack, sizeof(ack));
    });
    Bytes big = sRun(2000), small = sRun(1000);
    // The 2000-byte run waits long enough for the 1.5 s acknowledgement; the 1000-byte run does
    // not.
    EXPECT_EQ(entity.setUEIBytes(kRun, big.data(), big.size()), aErrNone);
    EXPECT_EQ(entity.setUEIBytes(kRun, small.data(), small.size()), aErrTimeout);
}

TEST_F(Exchanges, AValueSentUnasked) {
    Scripted device(model, kCommand);
    // A scripted reply with no request for it; the empty sendPacket only gives the device a packet
    // to answer.
    device.answer({{kCommand, kU32, 0x00, 0x11, 0x22, 0x33, 0x44}});
    ASSERT_EQ(entity.sendPacket(kCommand, 0, nullptr), aErrNone);  // anything that makes it talk
    uint32_t value = 0;
    // A wait of 0 uses the default and picks up the value already queued.
    EXPECT_EQ(entity.awaitUEI32Val(kU32, &value, 0), aErrNone);
    EXPECT_EQ(value, 0x11223344u);
    device.answer({{kCommand, kU32, 0x80, 6}});
    ASSERT_EQ(entity.sendPacket(kCommand, 0, nullptr), aErrNone);
    // Error code 6 in the unasked value's reply comes back as aErrIO.
    EXPECT_EQ(entity.awaitUEI32Val(kU32, &value, 0), aErrIO);
    EXPECT_EQ(entity.awaitUEI32Val(kU32, nullptr, 0), aErrParam);
}

TEST_F(Exchanges, AWaitForAValueTakesTheTimeItIsGiven) {
    // The device sends the value 1.2 s after it was asked to.
    model.setCommandHandler(kCommand, [](emulator::DeviceModel& m, const aPacket&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const uint8_t value[7] = {kCommand, kU32, 0x00, 0, 0, 0, 42};
        m.reply(value, sizeof(value));
    });
    uint32_t value = 0;
    ASSERT_EQ(entity.sendPacket(kCommand, 0, nullptr), aErrNone);
    // The 3000 ms wait covers the 1.2 s delay.
    EXPECT_EQ(entity.awaitUEI32Val(kU32, &value, 3000), aErrNone);
    EXPECT_EQ(value, 42u);
    ASSERT_EQ(entity.sendPacket(kCommand, 0, nullptr), aErrNone);
    EXPECT_EQ(entity.awaitUEI32Val(kU32, &value, 0), aErrTimeout);  // the usual second
}

TEST_F(Exchanges, StoreRequestsNameTheEntity) {
    Scripted store(model, cmdSTORE);
    struct Case {
        // Each entity store request paired with the option number it sends.
        aErr (EntityClass::*request)();
        uint8_t option;
    } cases[] = {{&EntityClass::saveEntityToStore, 0},
                 {&EntityClass::resetEntityToFactoryDefaults, 1},
                 {&EntityClass::loadEntityFromStore, 2}};
    for (const Case& c : cases) {
        store.answer({{cmdSTORE, static_cast<uint8_t>(c.option | 0xC0), 0x00}});
        EXPECT_EQ((entity.*c.request)(), aErrNone) << int(c.option);
        EXPECT_EQ(store.requests().back(),
                  (Bytes{cmdSTORE, static_cast<uint8_t>(c.option | 0x80), 0x20, 0x00, 0x00, kCommand, 0x00}));
    }
}

TEST_F(Exchanges, TheLinkRefusesBadAddressesAndLengths) {
    Link& l = link();
    uint8_t data[28] = {};
    uint8_t buffer[28];
    uint8_t n = 1;
    uei message;
    // Addresses 0 and 3 are refused with aErrPacket by every send, receive and drop call, before
    // anything is sent.
    for (uint8_t address : {0, 3}) {
        EXPECT_EQ(l.sendPacket(address, cmdDEBUG, 0, data), aErrPacket) << int(address);
        EXPECT_EQ(l.receivePacket(address, data, &n, buffer), aErrPacket) << int(address);
        message.module = address;
        EXPECT_EQ(l.sendUEI(message), aErrPacket) << int(address);
        EXPECT_EQ(l.receiveUEI(address, kCommand, 1, 0, &message), aErrPacket) << int(address);
        EXPECT_EQ(l.dropMatchingUEIPackets(address, kCommand, 1, 0), aErrPacket) << int(address);
    }
    // A 28-byte payload is refused as aErrParam.
    EXPECT_EQ(l.sendPacket(kAddress, cmdDEBUG, 28, data), aErrParam);
    message.module = kAddress;
    message.type = 3;
    EXPECT_EQ(l.sendUEI(message), aErrParam);  // no such value type
    message.type = ueiTypeBytes;
    // A byte run with a subindex is refused.
    EXPECT_EQ(l.sendUEI(message, 1), aErrParam);  // byte runs take no subindex
    EXPECT_EQ(entity.getUEIBytesCheck(nullptr, 1), aErrParam);
    size_t count = 10;
    EXPECT_EQ(entity.getUEIBytesCheck(&count, 0), aErrParam);
    EXPECT_EQ(entity.getUEIBytesCheck(&count, 4), aErrMemory);
    EXPECT_EQ(entity.getUEIBytesCheck(&count, 5), aErrNone);
    EXPECT_EQ(count, 2u);

    module.disconnect();
    // The Link pointer taken while connected still answers after disconnect, now with
    // aErrConnection, and so do entity calls.
    EXPECT_EQ(l.sendPacket(kAddress, cmdDEBUG, 0, data), aErrConnection);
    uint8_t value = 0;
    EXPECT_EQ(entity.getUEI8(kU8, &value), aErrConnection);
}

}  // namespace
