/*
 * The device side of the upgrade command, driven packet by packet through a
 * DeviceModel without a transport: what a device answers, what it keeps in
 * flash, when it leaves its bus, and every fault it can be made to show.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "common/aUEI.h"
#include "common/aUpgrade.h"
#include "tests/support/Wait.h"
#include "tools/emulator/BusRestarter.h"
#include "tools/emulator/DeviceModel.h"
#include "tools/emulator/ImageIdentity.h"

namespace {

using namespace emulator;
using Bytes = std::vector<uint8_t>;

// kBase is the address INIT reports and the lowest PREPARE takes for a loader block (four below it
// is refused with aErrRange). Blocks prepared at kFlash are firmware blocks, written to flash with
// WRITE and read back with readFlash.
constexpr uint8_t kAddress = 2;
constexpr uint32_t kBase = 0x20000000;
constexpr uint32_t kFlash = 0x08004000;

// Big-endian, as the device sends 32-bit values: 0x20000000 gives {0x20, 0, 0, 0}.
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Byte i is seed + 7i, wrapping at 256: seed 1 gives 1, 8, 15, 22. Different seeds give images
// that differ from the loader's bytes.
Bytes Pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// An unsigned 32-bit sum of the bytes, wrapping on overflow; SUM answers are expected to carry it
// as four big-endian bytes.
uint32_t Sum(const Bytes& b) { return std::accumulate(b.begin(), b.end(), 0u); }

// One call of the restart handler: how long the device stays away and whether it comes back.
struct Restart {
    uint32_t awayMs;
    bool comeBack;
};

/* A device and the host's side of it: packets in, the answers' data out. */
class Device {
public:
    // The sink appends whole packets, address and length bytes included, to out_, which send then
    // splits. The restart handler only records the request, so no bus is touched.
    explicit Device(UpgradeProfile profile = small()) : model_(identity(profile)) {
        model_.setSink([this](const uint8_t* b, size_t n) { out_.insert(out_.end(), b, b + n); });
        model_.connectionOpened(0);
        upgrade().setRestartHandler([this](uint32_t away, bool back) { restarts.push_back({away, back}); });
    }

    // blockSize is the block size PREPARE announces in its last two answer bytes, which reads as
    // {0, 32} here.
    static UpgradeProfile small() {
        UpgradeProfile p;
        p.blockSize = 32;
        return p;
    }

    /* The data of every packet the device sent in answer. */
    std::vector<Bytes> send(const Bytes& data) {
        // The request is framed as address, length, data. The answers are split by each packet's
        // length byte: out_ = {2, 3, a, b, c, 2, 1, d} gives {a, b, c} and {d}. The i + 2 bound
        // stops before a trailing partial header.
        out_.clear();
        Bytes bytes = Cat({kAddress, uint8_t(data.size())}, data);
        model_.receive(bytes.data(), bytes.size());
        std::vector<Bytes> answers;
        for (size_t i = 0; i + 2 <= out_.size(); i += 2 + out_[i + 1])
            answers.emplace_back(out_.begin() + i + 2, out_.begin() + i + 2 + out_[i + 1]);
        return answers;
    }
    /* The one answer, or nothing. */
    Bytes ask(const Bytes& data) {
        // More than one answer to a single request fails the test.
        std::vector<Bytes> answers = send(data);
        EXPECT_LE(answers.size(), 1u);
        return answers.empty() ? Bytes{} : answers[0];
    }

    // Request codes: 0 INIT, 3 PREPARE (flags, then address), 1 DATA, 4 SUM, 5 WRITE (16-bit
    // big-endian count), 2 LOAD, 6 REBOOT. PREPARE, SUM and WRITE are answered under code 7, with
    // the status byte first.
    Bytes init() { return ask({cmdUPGRADE, 0}); }
    Bytes prepare(uint32_t address, uint8_t flags = 0) {
        return ask(Cat({cmdUPGRADE, 3, flags}, Be32(address)));
    }
    Bytes data(const Bytes& piece) { return ask(Cat({cmdUPGRADE, 1}, piece)); }
    Bytes sum() { return ask({cmdUPGRADE, 4}); }
    Bytes write(uint16_t n) { return ask({cmdUPGRADE, 5, uint8_t(n >> 8), uint8_t(n)}); }
    Bytes load() { return ask({cmdUPGRADE, 2}); }
    // REBOOT goes through send because a successful reboot answers with nothing at all.
    std::vector<Bytes> reboot() { return send({cmdUPGRADE, 6}); }
    /* Every piece accepted in full. */
    void pieces(const Bytes& bytes) {
        // Pieces of at most 26 bytes, so each request is 28 data bytes with the command and code.
        // 60 bytes go as 26, 26, 8, and each accepted piece's answer echoes its length.
        for (size_t at = 0; at < bytes.size(); at += 26) {
            Bytes piece(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 26));
            ASSERT_EQ(data(piece), Bytes({cmdUPGRADE, 1, uint8_t(piece.size())}));
        }
    }
    /* INIT, one loader block and LOAD: the loader runs. */
    void startLoader() {
        // Loader blocks are not held to the announced block size: 40 bytes pass here even with a
        // block size of 32, or of 0.
        init();
        prepare(kBase);
        pieces(Pattern(40));
        ASSERT_EQ(load(), Bytes({cmdUPGRADE, 2, 0}));
    }
    /* One firmware chunk sent, summed and written. */
    void chunk(const Bytes& bytes) {
        // WRITE must name exactly the count received since PREPARE, or it is refused with
        // aErrSize.
        pieces(bytes);
        ASSERT_EQ(sum(), Cat({cmdUPGRADE, 7, 0}, Be32(Sum(bytes))));
        ASSERT_EQ(write(uint16_t(bytes.size())), Bytes({cmdUPGRADE, 7, 0}));
    }
    uint32_t systemGet(uint8_t option) {
        // A good answer is 7 bytes with the 32-bit value at offset 3. Anything else reads as 0.
        Bytes a = ask({cmdSYSTEM, uint8_t(option | aUEI_OP_GET), aUEI_INDEX_REQUEST});
        return a.size() == 7 ? aUEI_RetrieveInt(a.data() + 3) : 0;
    }

    UpgradeEntity& upgrade() { return model_.upgrade(); }
    std::vector<Restart> restarts;

private:
    // The profile is the only part of the identity a test chooses; the rest keeps DeviceIdentity's
    // defaults.
    static DeviceIdentity identity(const UpgradeProfile& profile) {
        DeviceIdentity id;
        id.heartbeatMs = 0;
        id.upgrade = profile;
        return id;
    }

    // model_ must be declared before out_: it is built first, and its sink writes to out_ only
    // once packets flow.
    DeviceModel model_;
    Bytes out_;
};

TEST(UpgradeEntity, TakesLoaderAndFirmwareAndRebootsIntoTheWrittenImage) {
    Device d;
    EXPECT_EQ(d.init(), Cat({cmdUPGRADE, 0}, Be32(kBase)));
    // A refused PREPARE still ends in two zero block-size bytes. Flags 5 are kept and later read
    // back as lastFlags.
    EXPECT_EQ(d.prepare(kBase - 4), Bytes({cmdUPGRADE, 7, aErrRange, 0, 0}));  // below the load base
    EXPECT_EQ(d.prepare(kBase, 5), Bytes({cmdUPGRADE, 7, 0, 0, 32}));
    Bytes loader = Pattern(60);
    d.pieces(loader);
    EXPECT_EQ(d.sum(), Cat({cmdUPGRADE, 7, 0}, Be32(Sum(loader))));
    EXPECT_EQ(d.load(), Bytes({cmdUPGRADE, 2, 0}));
    EXPECT_EQ(d.upgrade().state(), UpgradeState::Loader);
    EXPECT_EQ(d.upgrade().loaderRam().at(kBase), loader);
    EXPECT_EQ(d.upgrade().counters().lastFlags, 5);

    // A 70-byte image written in chunks of the announced 32 bytes; it names version 3.1.4, build 9000.
    Bytes image = Pattern(70, 9);
    // The identity is stored at byte 16 of the image. After the reboot, system options 7 and 43
    // and the module's 0xFF answer report it.
    StoreImageIdentity(image.data() + 16, ImageIdentity{0x03010004, 9000});
    EXPECT_EQ(d.prepare(kFlash), Bytes({cmdUPGRADE, 7, 0, 0, 32}));
    // 70 bytes go as chunks of 32, 32 and 6, each summed and written before the next.
    for (size_t at = 0; at < image.size(); at += 32)
        d.chunk(Bytes(image.begin() + at, image.begin() + std::min(image.size(), at + 32)));
    // Two bytes on each side read 0xFF, so unwritten flash reads as erased and the image sits
    // exactly at kFlash.
    EXPECT_EQ(d.upgrade().readFlash(kFlash - 2, 74), Cat(Cat({0xFF, 0xFF}, image), {0xFF, 0xFF}));
    EXPECT_EQ(d.upgrade().counters().bytesWritten, 70u);

    EXPECT_TRUE(d.reboot().empty());
    ASSERT_EQ(d.restarts.size(), 1u);
    EXPECT_TRUE(d.restarts[0].comeBack);
    EXPECT_EQ(d.upgrade().state(), UpgradeState::Running);
    EXPECT_EQ(d.systemGet(7), 0x03010004u);
    EXPECT_EQ(d.systemGet(43), 9000u);
    EXPECT_EQ(d.ask({cmdMODULE, 0xFF}), Cat({cmdMODULE, 0xFF}, Be32(9000)));
}

TEST(UpgradeEntity, RefusesWhatIsOutOfOrderOrDoesNotFit) {
    Device d;
    // Order is enforced: without INIT and a loaded loader, firmware PREPARE gets aErrMode. DATA
    // with no open block is answered with an accepted count of 0.
    EXPECT_EQ(d.prepare(kFlash), Bytes({cmdUPGRADE, 7, aErrMode, 0, 0}));  // no loader session
    EXPECT_EQ(d.data({1, 2}), Bytes({cmdUPGRADE, 1, 0}));                  // no block open
    d.init();
    EXPECT_EQ(d.load(), Bytes({cmdUPGRADE, 2, aErrMode}));  // nothing to start
    d.prepare(kBase);
    d.pieces(Pattern(10));
    // Refusing WRITE for a loader block leaves it intact, so LOAD still starts it.
    EXPECT_EQ(d.write(10), Bytes({cmdUPGRADE, 7, aErrMode}));  // loader blocks are not written
    EXPECT_EQ(d.load(), Bytes({cmdUPGRADE, 2, 0}));

    d.prepare(kFlash);
    d.pieces(Pattern(26));
    // 26 + 7 = 33 passes 32, so the whole piece is refused with count 0. refusedPieces counts this
    // piece and the earlier DATA with no block.
    EXPECT_EQ(d.data(Pattern(7)), Bytes({cmdUPGRADE, 1, 0}));  // 33 bytes would pass the block size
    // A mismatched WRITE keeps the block, so WRITE(26) then succeeds. It empties the block, so a
    // repeat gets aErrSize.
    EXPECT_EQ(d.write(20), Bytes({cmdUPGRADE, 7, aErrSize}));  // not what was received
    EXPECT_EQ(d.write(26), Bytes({cmdUPGRADE, 7, 0}));
    EXPECT_EQ(d.write(26), Bytes({cmdUPGRADE, 7, aErrSize}));  // nothing left to write
    EXPECT_EQ(d.upgrade().counters().refusedPieces, 2u);
    // PREPARE without flags and address is too short, yet keeps its five-byte answer shape.
    EXPECT_EQ(d.ask({cmdUPGRADE, 3}), Bytes({cmdUPGRADE, 7, aErrShortCommand, 0, 0}));
}

TEST(UpgradeEntity, AnAnnouncedBlockSizeOfZeroTakesNoData) {
    UpgradeProfile p;
    p.blockSize = 0;
    Device d(p);
    d.startLoader();
    EXPECT_EQ(d.prepare(kFlash), Bytes({cmdUPGRADE, 7, 0, 0, 0}));
    // With a block size of 0 every piece is refused: the answer accepts 0 bytes.
    EXPECT_EQ(d.data({1}), Bytes({cmdUPGRADE, 1, 0}));
}

TEST(UpgradeEntity, ChunksTravelAsOption10ByteRunsWhenTheDeviceHasThem) {
    Device d;
    // A module option-1 SET asking whether DATA can come as option-10 byte runs; status 0 means
    // yes, aErrInvalidOption means no.
    const Bytes hasRuns = {cmdMODULE, 1, cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, aUEI_OP_SET};
    EXPECT_EQ(d.ask(hasRuns), Bytes({cmdMODULE, 1, cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0}));
    d.startLoader();
    d.prepare(kFlash);
    Bytes chunk = Pattern(32, 3);
    std::vector<Bytes> answers;
    // answers is replaced on each packet, so only the answers to the run's last packet are
    // checked: a single ACK with status 0.
    for (size_t n = 0; n < aUEI_BytesPacketCount(chunk.size()); n++) {
        aPacket* p = aUEI_CreateBytesPacket(kAddress, cmdUPGRADE, val_UPGRADE_DATA_UEI | aUEI_OP_SET,
                                            aUEI_INDEX_REQUEST, chunk.data(), chunk.size(), n);
        answers = d.send(Bytes(p->data, p->data + p->length));
        aPacket_Destroy(p);
    }
    EXPECT_EQ(answers, std::vector<Bytes>({{cmdUPGRADE, val_UPGRADE_DATA_UEI | aUEI_OP_ACK, 0}}));
    EXPECT_EQ(d.sum(), Cat({cmdUPGRADE, 7, 0}, Be32(Sum(chunk))));
    EXPECT_EQ(d.write(32), Bytes({cmdUPGRADE, 7, 0}));
    EXPECT_EQ(d.upgrade().readFlash(kFlash, 32), chunk);

    UpgradeProfile without = Device::small();
    without.ueiData = false;
    Device old(without);
    EXPECT_EQ(old.ask(hasRuns),
              Bytes({cmdMODULE, 1, cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, aErrInvalidOption}));
}

// An empty answer means no reply is expected. leaves and returns describe the single restart the
// fault should cause.
struct FaultCase {
    const char* name;
    UpgradeStep step;
    UpgradeFault fault;
    Bytes answer;          // to the faulty request
    bool leaves, returns;  // the device asked to leave its bus (and to come back)
};

/* Each fault on the step it is meant for; the step's request comes right
 * after an open firmware block with 10 bytes received. */
TEST(UpgradeEntity, InjectedFaultsStrikeTheNthRequestOfTheirStep) {
    const std::vector<FaultCase> cases = {
        {"init refused: 5 bytes", UpgradeStep::Init, UpgradeFault::Refuse, {cmdUPGRADE, 0, 0x20, 0, 0}, 0, 0},
        {"prepare refused", UpgradeStep::Prepare, UpgradeFault::Refuse, {cmdUPGRADE, 7, 1, 0, 0}, 0, 0},
        {"data refused", UpgradeStep::Data, UpgradeFault::Refuse, {cmdUPGRADE, 1, 0}, 0, 0},
        {"sum wrong", UpgradeStep::Sum, UpgradeFault::WrongSum,
         Cat({cmdUPGRADE, 7, 0}, Be32(Sum(Pattern(10)) + 1)), 0, 0},
        {"sum lost", UpgradeStep::Sum, UpgradeFault::NoReply, {}, 0, 0},
        {"write refused", UpgradeStep::Write, UpgradeFault::Refuse, {cmdUPGRADE, 7, 1}, 0, 0},
        {"write lost", UpgradeStep::Write, UpgradeFault::NoReply, {}, 0, 0},
        {"link drops on data", UpgradeStep::Data, UpgradeFault::DropLink, {}, 1, 1},
        {"vanishes on load", UpgradeStep::Load, UpgradeFault::Vanish, {}, 1, 0},
        {"load ignored", UpgradeStep::Load, UpgradeFault::Ignore, {}, 0, 0},
    };
    // Each case gets a fresh device with an open firmware block holding 10 bytes, so SUM and
    // WRITE(10) would otherwise succeed. Passing 1 to injectFault aims at the step's first
    // request.
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        d.startLoader();
        d.prepare(kFlash);
        d.pieces(Pattern(10));
        d.upgrade().injectFault(c.step, 1, c.fault);
        Bytes request;
        switch (c.step) {
            case UpgradeStep::Init: request = {cmdUPGRADE, 0}; break;
            case UpgradeStep::Prepare: request = Cat({cmdUPGRADE, 3, 0}, Be32(kFlash)); break;
            case UpgradeStep::Data: request = {cmdUPGRADE, 1, 9}; break;
            case UpgradeStep::Sum: request = {cmdUPGRADE, 4}; break;
            case UpgradeStep::Write: request = {cmdUPGRADE, 5, 0, 10}; break;
            // Load is the only step left for the default.
            default: request = {cmdUPGRADE, 2}; break;
        }
        EXPECT_EQ(d.ask(request), c.answer);
        EXPECT_EQ(d.restarts.size(), c.leaves ? 1u : 0u);
        if (c.leaves) {
            EXPECT_EQ(d.restarts[0].comeBack, c.returns);
        }
        EXPECT_EQ(d.upgrade().counters().faults, 1u);
        // Only the one request: the next of the step is served again.
        if (c.step == UpgradeStep::Sum) {
            EXPECT_EQ(d.sum(), Cat({cmdUPGRADE, 7, 0}, Be32(Sum(Pattern(10)))));
        }
    }
}

TEST(UpgradeEntity, AFaultCanStrikeLaterAndSeveralTimes) {
    Device d;
    d.startLoader();
    d.prepare(kFlash);
    d.pieces(Pattern(10));
    // Starting at the step's second request and striking three times: requests 2 to 4 get the
    // wrong sum, while 1 and 5 are right.
    d.upgrade().injectFault(UpgradeStep::Sum, 2, UpgradeFault::WrongSum, 3);
    std::vector<bool> right;
    for (int i = 0; i < 5; i++) right.push_back(d.sum() == Cat({cmdUPGRADE, 7, 0}, Be32(Sum(Pattern(10)))));
    EXPECT_EQ(right, std::vector<bool>({true, false, false, false, true}));
}

TEST(UpgradeEntity, ALoaderThatRestartsUsbLeavesWithoutAnAnswer) {
    UpgradeProfile p = Device::small();
    p.reenumerateOnLoad = true;
    p.loadAwayMs = 1234;
    Device d(p);
    d.init();
    d.prepare(kBase);
    d.pieces(Pattern(8));
    // With reenumerateOnLoad, LOAD gets no answer. The device leaves for loadAwayMs and is marked
    // to come back, while the state is still Loader.
    EXPECT_TRUE(d.load().empty());
    EXPECT_EQ(d.upgrade().state(), UpgradeState::Loader);
    ASSERT_EQ(d.restarts.size(), 1u);
    EXPECT_EQ(d.restarts[0].awayMs, 1234u);
    EXPECT_TRUE(d.restarts[0].comeBack);
    // A new session (the host tries again) is taken in any state.
    EXPECT_EQ(d.init(), Cat({cmdUPGRADE, 0}, Be32(kBase)));
    EXPECT_EQ(d.upgrade().state(), UpgradeState::LoaderInit);
}

TEST(UpgradeEntity, AnImageWithoutIdentityKeepsWhatTheDeviceReported) {
    Device d;
    uint32_t version = d.systemGet(7), build = d.systemGet(43);
    d.startLoader();
    d.prepare(kFlash);
    // These 20 pattern bytes carry no identity the entity takes up, so version and build stay as
    // reported before.
    d.chunk(Pattern(20));
    d.reboot();
    EXPECT_EQ(d.systemGet(7), version);
    EXPECT_EQ(d.systemGet(43), build);
}

// Trace: [100,110) of 1s and [120,130) of 2s leave a gap. [110,115) of 3s meets the first, giving
// two regions. [112,122) of 4s then joins both into [100,130): ten 1s, two 3s, ten 4s and eight
// 2s.
TEST(UpgradeEntity, FlashRegionsMergeWhereTheyMeetOrOverlap) {
    Device d;
    UpgradeEntity& u = d.upgrade();
    u.programFlash(100, Bytes(10, 1));
    u.programFlash(120, Bytes(10, 2));  // a gap of 10
    u.programFlash(110, Bytes(5, 3));   // meets the first
    EXPECT_EQ(u.flash().size(), 2u);
    u.programFlash(112, Bytes(10, 4));  // over the gap and into the second
    ASSERT_EQ(u.flash().size(), 1u);
    Bytes want = Cat(Cat(Cat(Bytes(10, 1), Bytes(2, 3)), Bytes(10, 4)), Bytes(8, 2));
    EXPECT_EQ(u.flash().at(100), want);
    EXPECT_EQ(u.readFlash(98, 34), Cat(Cat({0xFF, 0xFF}, want), {0xFF, 0xFF}));
    // This region ends at 2^32, one past the last 32-bit address, and must still be stored and
    // read whole.
    u.programFlash(0xFFFFFFF0, Bytes(16, 5));  // up to the very end of the address space
    EXPECT_EQ(u.readFlash(0xFFFFFFF0, 16), Bytes(16, 5));
}

TEST(BusRestarter, LeavesAtOnceAndComesBackInOrder) {
    std::mutex lock;
    std::vector<std::string> seen;
    // note takes the mutex so that WaitFor's count is read under the same lock as the callbacks'
    // writes.
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(what);
    };
    {
        BusRestarter r([&] { note("leave"); }, [&] { note("back"); });
        // Each restart leaves at once. The first's return after 30 ms still follows the second
        // leave, hence leave, leave, back.
        r.restart(30, true);
        r.restart(0, false);  // a second leave before the first return
        ASSERT_TRUE(qctest::WaitFor([&] { return r.idle(); }));
        // The restarter is destroyed while this 60-second return is pending; only its leave is
        // seen.
        r.restart(60000, true);  // pending when it goes: dropped
        ASSERT_TRUE(qctest::WaitFor([&] {
            std::lock_guard<std::mutex> g(lock);
            return seen.size() == 4;
        }));
    }
    EXPECT_EQ(seen, std::vector<std::string>({"leave", "leave", "back", "leave"}));
}

}  // namespace
