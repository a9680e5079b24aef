/*
 * UpdaterEntity against the emulated device's upgrade entity over TCP on
 * 127.0.0.1 (a module connected from a TCP specifier, no discovery): how
 * data travels and is checked, what each failed exchange gives, the late
 * replies of a slow device, the loader start that loses its link, and the
 * wait for the reboot.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Log.h"
#include "tests/api/ApiTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/Wait.h"
#include "tools/emulator/BusRestarter.h"
#include "tools/emulator/ImageIdentity.h"
#include "updater/UpdaterEntity.h"

namespace {

using namespace emulator;
using Bytes = std::vector<uint8_t>;
using Tarnwell::Quillcore::Module;

// Same addresses as kLoaderAt and kImageAt in UpdateTestSupport.h.
constexpr uint32_t kBase = 0x20000000;
constexpr uint32_t kFlash = 0x08004000;

/* A BIRD block's data: the load address, then the bytes. */
Bytes Block(uint32_t address, const Bytes& bytes) {
    Bytes b(4 + bytes.size());
    // Big-endian: 0x20000000 becomes 20 00 00 00 ahead of the bytes.
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
    std::copy(bytes.begin(), bytes.end(), b.begin() + 4);
    return b;
}

Bytes Pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    // Wraps modulo 256. With seed 1 the bytes run 1, 14, 27, and so on.
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// 64-byte blocks and no byte runs unless a test asks for them.
UpgradeProfile Profile(uint16_t blockSize = 64, bool ueiData = false) {
    UpgradeProfile p;
    p.blockSize = blockSize;
    p.ueiData = ueiData;
    return p;
}

/* An updatable device on TCP whose restarts drop the connection, and a
 * module connected to it directly. */
class Upgrade : public ::testing::Test {
protected:
    // The order matters: the model exists before the transport serving it, and the restart handler
    // is installed before the module connects. Port 0 lets the transport pick its port, which is
    // then read back for the specifier.
    void Start(const UpgradeProfile& profile, uint32_t features = 0) {
        DeviceIdentity identity = apitest::Identity();
        identity.upgrade = profile;
        identity.protocolFeatures = features;
        model = std::make_unique<DeviceModel>(identity);
        transport = std::make_unique<TcpTransport>(*model);
        std::string error;
        ASSERT_TRUE(transport->start(0, error)) << error;
        restarts = TcpRestarts(*transport);
        model->upgrade().setRestartHandler(restarts->handler());
        module.setConfig(apitest::Direct());
        ASSERT_EQ(module.connectFromSpec(apitest::TcpSpecifier(transport->port())), aErrNone);
        entity.init(&module, 0, true, false);
    }
    // The module disconnects first. The handler came from restarts, so it is removed from the
    // device before restarts is destroyed.
    void TearDown() override {
        module.disconnect();
        if (model) model->upgrade().setRestartHandler(nullptr);
        restarts.reset();
        if (transport) transport->stop();
    }

    UpgradeEntity& device() { return model->upgrade(); }

    /* INIT, one loader block and LOAD: the device's loader runs. */
    void StartLoader() {
        ASSERT_EQ(entity.LoaderInit(), aErrNone);
        Bytes loader = Block(kBase, Pattern(40));
        uint16_t size = 0;
        ASSERT_EQ(entity.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, &size), aErrNone);
        ASSERT_EQ(entity.LoaderTransfer(loader.data(), uint32_t(loader.size())), aErrNone);
        ASSERT_EQ(entity.LoaderStart(), aErrNone);
        ASSERT_EQ(device().state(), UpgradeState::Loader);
    }

    /* PREPARE and the whole block. */
    aErr SendBlock(const Bytes& block) {
        uint16_t size = 0;
        aErr err = entity.TransferPrepare(block.data(), uint32_t(block.size()), 2, &size);
        return err != aErrNone ? err
                               : entity.FirmwareTransfer(block.data(), uint32_t(block.size()), size, display);
    }

    std::unique_ptr<DeviceModel> model;
    std::unique_ptr<TcpTransport> transport;
    std::unique_ptr<BusRestarter> restarts;
    Module module{0, 0};
    UpdaterEntity entity;
    qctest::RecordingDisplay display;
};

TEST_F(Upgrade, SixtyBytesGoAsPiecesOf26And26And8AndOneSum) {
    Start(Profile());
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    EXPECT_EQ(entity.LoadBase(), kBase);
    Bytes loader = Block(kBase, Pattern(60));
    uint16_t size = 0;
    ASSERT_EQ(entity.TransferPrepare(loader.data(), uint32_t(loader.size()), 5, &size), aErrNone);
    // PREPARE reports the profile's block size of 64.
    EXPECT_EQ(size, 64);
    ASSERT_EQ(entity.LoaderTransfer(loader.data(), uint32_t(loader.size())), aErrNone);
    UpgradeCounters c = device().counters();
    // 60 data bytes go as two 26-byte pieces and one of 8 (26 + 26 + 8 = 60), followed by a single
    // SUM.
    EXPECT_EQ(c.pieces, Bytes({26, 26, 8}));
    EXPECT_EQ(c.of(UpgradeStep::Sum), 1u);
    EXPECT_EQ(c.lastFlags, 5);
    ASSERT_EQ(entity.LoaderStart(), aErrNone);
    // After LOAD the loader's RAM at its base holds exactly the 60 data bytes, without the
    // address.
    EXPECT_EQ(device().loaderRam().at(kBase), Pattern(60));
}

TEST_F(Upgrade, TheSumIsOfUnsignedBytesAndAMismatchIsLoggedWhateverTheMask) {
    Start(Profile());
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    Bytes loader = Block(kBase, {0xFF, 0x01});
    uint16_t size = 0;
    {
        LogCapture log(DEBUG_Network_FIRM);
        // Length 6 is the 4-byte address plus two data bytes.
        ASSERT_EQ(entity.TransferPrepare(loader.data(), 6, 0, &size), aErrNone);
        EXPECT_EQ(entity.LoaderTransfer(loader.data(), 6), aErrNone);
        // The sum covers only the data bytes: unsigned 0xFF + 0x01 = 0x100. The address bytes are
        // excluded, since including them would add 0x20.
        EXPECT_NE(log.text().find("[00000100 == 00000100]"), std::string::npos) << log.text();
    }
    device().injectFault(UpgradeStep::Sum, 1, UpgradeFault::WrongSum);
    // A mask of 0 captures nothing optional, so the mismatch line below must be logged at every
    // mask.
    LogCapture log(0);
    ASSERT_EQ(entity.TransferPrepare(loader.data(), 6, 0, &size), aErrNone);
    EXPECT_EQ(entity.LoaderTransfer(loader.data(), 6), aErrInvalidOption);
    EXPECT_EQ(log.text(), "\nNETWORK: Unable to validate transfer [00] [00000100 != 00000101].\n");
}

TEST_F(Upgrade, FailedExchangesGiveTheirErrors) {
    struct Case {
        const char* name;
        UpgradeStep step;
        UpgradeFault fault;
        aErr want;
    };
    const Case cases[] = {
        {"an INIT reply of 5 bytes", UpgradeStep::Init, UpgradeFault::Refuse, aErrPacket},
        {"no INIT reply", UpgradeStep::Init, UpgradeFault::NoReply, aErrTimeout},
        {"a refused PREPARE", UpgradeStep::Prepare, UpgradeFault::Refuse, aErrInvalidOption},
        {"no DATA reply", UpgradeStep::Data, UpgradeFault::NoReply, aErrPacket},
        {"no SUM reply", UpgradeStep::Sum, UpgradeFault::NoReply, aErrPacket},
        {"a refused SUM", UpgradeStep::Sum, UpgradeFault::Refuse, aErrInvalidOption},
        {"no WRITE status", UpgradeStep::Write, UpgradeFault::NoReply, aErrInvalidOption},
        {"a refused WRITE", UpgradeStep::Write, UpgradeFault::Refuse, aErrInvalidOption},
    };
    Start(Profile());
    StartLoader();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device().injectFault(c.step, 1, c.fault);
        Bytes block = Block(kFlash, Pattern(100));
        aErr err = c.step == UpgradeStep::Init ? entity.LoaderInit() : SendBlock(block);
        EXPECT_EQ(err, c.want);
        // A failed INIT leaves the loader unstarted, so it is started again before the block is
        // retried.
        if (c.step == UpgradeStep::Init) StartLoader();
        // The next try of the same block goes through.
        EXPECT_EQ(SendBlock(block), aErrNone);
        // Each case must leave the next whole attempt able to write the block correctly.
        EXPECT_EQ(device().readFlash(kFlash, 100), Pattern(100));
    }
}

TEST_F(Upgrade, APieceIsSentAgainAFewTimesThenTheTransferFails) {
    Start(Profile());
    StartLoader();
    Bytes block = Block(kFlash, Pattern(30));
    device().injectFault(UpgradeStep::Data, 1, UpgradeFault::Refuse, 4);
    uint64_t before = device().counters().of(UpgradeStep::Data);
    EXPECT_EQ(SendBlock(block), aErrNone);
    // The 30 bytes go as a 26-byte piece and a 4-byte piece, and the first piece is refused four
    // times.
    EXPECT_EQ(device().counters().of(UpgradeStep::Data) - before, 6u);  // 26 five times, then 4
    EXPECT_EQ(device().readFlash(kFlash, 30), Pattern(30));

    device().injectFault(UpgradeStep::Data, 1, UpgradeFault::Refuse, 1000);
    before = device().counters().of(UpgradeStep::Data);
    EXPECT_EQ(SendBlock(block), aErrPacket);
    // With refusals that never end, a piece is sent exactly kPieceSends times before the block
    // fails.
    EXPECT_EQ(device().counters().of(UpgradeStep::Data) - before, uint64_t(UpdaterEntity::kPieceSends));
}

TEST_F(Upgrade, ABlockSizeOfZeroFailsTheBlock) {
    Start(Profile(0));
    StartLoader();
    Bytes block = Block(kFlash, Pattern(30));
    EXPECT_EQ(SendBlock(block), aErrInvalidOption);
    // The loader's 40 bytes went as 26 + 14. The zero-size firmware block sent no DATA at all.
    EXPECT_EQ(device().counters().of(UpgradeStep::Data), 2u);  // the loader's only
}

TEST_F(Upgrade, ALateStatusReplyIsNeverTakenForAnother) {
    // With 32-byte blocks, the 96 bytes go as three chunks, each with its own SUM.
    Start(Profile(32));
    StartLoader();
    Bytes image = Pattern(96, 7);
    Bytes block = Block(kFlash, image);
    // The second SUM's answer comes after the host gave up on it; it then
    // arrives while the retried PREPARE waits for its own.
    device().injectFault(UpgradeStep::Sum, 2, UpgradeFault::Late);
    // The first chunk is written before the second SUM times out.
    EXPECT_EQ(SendBlock(block), aErrPacket);
    EXPECT_EQ(SendBlock(block), aErrNone);
    EXPECT_EQ(device().readFlash(kFlash, 96), image);
    // 32 bytes from the failed attempt plus all 96 from the retry show the late answer was not
    // taken for the retried PREPARE's reply.
    EXPECT_EQ(device().counters().bytesWritten, 32u + 96u);
}

TEST_F(Upgrade, ChunksGoAsByteRunsAndPackedWhenTheDeviceHasBoth) {
    Start(Profile(1024, true), 0x80000000);
    StartLoader();
    ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    EXPECT_TRUE(entity.UsesUEIData());
    ASSERT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
    Bytes image = Pattern(3000, 3);
    ASSERT_EQ(SendBlock(Block(kFlash, image)), aErrNone);
    UpgradeCounters c = device().counters();
    // 3000 bytes in 1024-byte chunks gives three byte runs: 1024, 1024 and 952.
    EXPECT_EQ(c.of(UpgradeStep::DataUei), 3u);
    EXPECT_EQ(c.of(UpgradeStep::Data), 2u);  // the loader's
    EXPECT_EQ(device().readFlash(kFlash, 3000), image);
}

TEST_F(Upgrade, WithoutByteRunsTheDeviceGetsDataPackets) {
    Start(Profile(64, false), 0x80000000);
    // A profile without byte runs makes the check fail, and the entity keeps using DATA packets.
    EXPECT_EQ(entity.CheckUEIDataSupport(), aErrInvalidOption);
    EXPECT_FALSE(entity.UsesUEIData());
}

TEST_F(Upgrade, ALoaderThatDropsTheLinkIsReachedAgain) {
    UpgradeProfile p = Profile();
    p.reenumerateOnLoad = true;
    p.loadAwayMs = 200;
    Start(p);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    Bytes loader = Block(kBase, Pattern(10));
    uint16_t size = 0;
    // 14 is the 4-byte address plus 10 data bytes.
    ASSERT_EQ(entity.TransferPrepare(loader.data(), 14, 0, &size), aErrNone);
    ASSERT_EQ(entity.LoaderTransfer(loader.data(), 14), aErrNone);
    LogCapture log(DEBUG_Network | DEBUG_Network_FIRM);
    // No answer before or after the reconnect: a time-out, which the loader transfer takes as started.
    EXPECT_EQ(entity.LoaderStart(), aErrTimeout);
    EXPECT_TRUE(module.isConnected());
    EXPECT_NE(log.text().find("NETWORK: Attempting to reconnect. Attempt: 1 of 5\n"), std::string::npos);
    EXPECT_NE(log.text().find("NETWORK: Reconnected to device\n"), std::string::npos);
    // Despite the time-out, the device is in its loader and accepts a block over the reconnected
    // link.
    EXPECT_EQ(device().state(), UpgradeState::Loader);
    EXPECT_EQ(SendBlock(Block(kFlash, Pattern(20))), aErrNone);
}

TEST_F(Upgrade, RebootRunsTheNewImage) {
    Start(Profile(64));
    StartLoader();
    Bytes image = Pattern(200);
    // Places the same version and build values that Build stamps at offset 32 of the image, so the
    // device reports build 1300 once it runs this image.
    StoreImageIdentity(image.data() + 32, ImageIdentity{0x02100000, 1300});
    ASSERT_EQ(SendBlock(Block(kFlash, image)), aErrNone);
    // Over TCP/IP the link outlives the device's restart: no wait for a drop.
    EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
    EXPECT_TRUE(display.lines.empty());
    // The restart must finish before the build is queried, since the reboot drops the TCP
    // connection.
    ASSERT_TRUE(qctest::WaitFor([&] { return restarts->idle(); }));
    uint32_t build = 0;
    EXPECT_TRUE(qctest::WaitFor([&] { return module.getBuild(&build) == aErrNone && build == 1300; }));
}

}  // namespace
