/*
 * The i.MX client over the real hidapi and libusb against the emulated
 * board under umockdev: HID reports byte for byte, answers of the wrong
 * length, and the hand-over to the written loader, which comes up on USB as
 * a device of the family and answers system option 39 through a real link.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/aLink.h"
#include "common/aUEI.h"
#include "common/aUSB.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "tests/recovery/SdpPackets.h"
#include "tests/support/Wait.h"
#include "tools/emulator/EmulatedUsb.h"
#include "tools/imx-sdp-rom/ImxBoard.h"

namespace {

using namespace sdptest;
using imxrom::ImxBoard;
using imxrom::ImxBoardOptions;

// The loader image is written at kLoad and entered 0x400 bytes further in.
constexpr uint32_t kLoad = 0x20000000;
constexpr uint32_t kStart = 0x20000400;
constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kUniqueIdentifier = 39;

// answered is false when no matching reply came within the wait.
struct Uid {
    uint8_t subindex;
    uint32_t value;
    bool answered;
};

uint8_t IsUniqueIdentifier(const aPacket* p, void*) {
    // The option byte also carries operation bits, so it is masked before comparing to 39.
    return p->length >= 3 && p->data[0] == kSystemCommand &&
           (p->data[1] & aUEI_OPTION_MASK) == kUniqueIdentifier;
}

/* Option 39 of the system entity with a subindex, over the link. */
Uid QueryUid(uint32_t id, uint8_t subindex) {
    // The request is the command byte, the option with the GET operation, a zero byte and the
    // subindex.
    const uint8_t request[4] = {kSystemCommand, static_cast<uint8_t>(kUniqueIdentifier | aUEI_OP_GET), 0,
                                subindex};
    aPacket* p = aPacket_CreateWithData(2, sizeof(request), request);
    aLink_PutPacket(id, p);
    aPacket_Destroy(p);
    // Waits up to 2000 ms for the first reply that IsUniqueIdentifier accepts.
    aPacket* reply = aLink_AwaitFirst(id, IsUniqueIdentifier, nullptr, 2000);
    // The value is read from byte 3 only for a 7-byte reply (3 header bytes and a 4-byte integer).
    // Any other length gives 0 while answered stays true.
    Uid uid{subindex, reply && reply->length == 7 ? aUEI_RetrieveInt(reply->data + 3) : 0, reply != nullptr};
    aPacket_Destroy(reply);
    return uid;
}

class ImxBoardTest : public ::testing::Test {
protected:
    void Start(ImxBoardOptions options = {}) {
        ASSERT_TRUE(usb.ok()) << usb.error();
        // An unpaced line lets the serial transfer run without timing delays.
        options.line.paced = false;
        board = std::make_unique<ImxBoard>(usb.testbed(), options);
        std::string error;
        ASSERT_TRUE(board->start(error)) << error;
    }
    void TearDown() override { board.reset(); }

    std::unique_ptr<SDPLoader_Interface> Transport() {
        // The serial transport is used when the board has a serial line; otherwise HID is opened
        // by the i.MX RT1050 vendor and product ids.
        if (board->serial()) return std::make_unique<Serial_SDPLoader>(board->serial()->path());
        return std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    }

    /* Writes the loader and jumps to it; the loader then answers option 39 on USB. */
    void RecoverAndCheckTheLoader(uint32_t serial) {
        const std::vector<uint8_t> image = imxrom::ImxSdpRom::LoaderImage(5000);
        {
            SDPLoader loader;
            ASSERT_TRUE(loader.setLoader(Transport()));
            ASSERT_EQ(loader.init(), 0);
            ASSERT_EQ(loader.writeLoader(image, kLoad), 0);
            ASSERT_EQ(loader.startLoader(kStart), 0);
        }
        // The ROM's memory at kLoad must hold exactly the written image.
        EXPECT_EQ(board->rom().memory(kLoad, image.size()), image);
        ASSERT_TRUE(qctest::WaitFor([&] { return board->loaderRunning(); })) << board->loaderError();
        Quillcore_libusb_exit();  // a fresh context sees the new device
        uint32_t id = aLink_CreateUSB(serial);
        ASSERT_NE(id, 0u);
        // Subindices 0 to 3 are each compared with the board's matching unique identifier word.
        for (uint8_t sub = 0; sub < 4; sub++) {
            const Uid uid = QueryUid(id, sub);
            EXPECT_TRUE(uid.answered) << int(sub);
            EXPECT_EQ(uid.value, options.uniqueIdentifier[sub]) << int(sub);
        }
        aLink_Destroy(id);
    }

    emulator::EmulatedUsb usb;
    ImxBoardOptions options;
    std::unique_ptr<ImxBoard> board;
};

TEST_F(ImxBoardTest, HidReportsByteForByteAndTheFingerprint) {
    Start();
    const std::vector<uint8_t> image = imxrom::ImxSdpRom::LoaderImage(5000);
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(Transport()));
    ASSERT_EQ(loader.init(), 0);
    uint64_t fingerprint = 0;
    ASSERT_EQ(loader.getFingerprint(fingerprint), 0);
    // The fingerprint is cfg1 in the high 32 bits and cfg0 in the low 32 bits, read by the two
    // register reads expected below.
    EXPECT_EQ(fingerprint,
              static_cast<uint64_t>(imxrom::ImxIdentity{}.cfg1) << 32 | imxrom::ImxIdentity{}.cfg0);
    ASSERT_EQ(loader.writeLoader(image, kLoad), 0);
    ASSERT_EQ(loader.startLoader(kStart), 0);

    // The expected reports, in call order, are: a status, the two register reads for the
    // fingerprint, a status, the write-file header for 5000 bytes, the data pieces and the jump.
    std::vector<std::vector<uint8_t>> expected = {StatusPacket(), ReadRegisterPacket(0x401F4410),
                                                  ReadRegisterPacket(0x401F4420), StatusPacket(),
                                                  WriteFilePacket(kLoad, 5000)};
    for (const auto& piece : DataPackets(image)) expected.push_back(piece);
    expected.push_back(JumpPacket(kStart));
    EXPECT_EQ(board->hid()->reports(), expected);
    EXPECT_TRUE(board->rom().jumped());
}

TEST_F(ImxBoardTest, HidAnswersOfTheWrongLengthAreNoAnswers) {
    Start();
    // delta changes the length of the status answer, stray adds an extra report after it, and
    // result is getFingerprint's return code.
    struct Case {
        int delta;
        bool stray;
        int result;
    } cases[] = {
        {-1, false, 2},  // 69 bytes
        {0, true, 2},    // 71: a stray report after a whole answer
        {1, false, 0},   // a longer report 4 is cut to the 65 bytes read: 70
        {0, false, 0},
    };
    // Each case opens a fresh loader, so a stray report from one case cannot be read by the next.
    for (const Case& c : cases) {
        board->hid()->setStatusReportDelta(c.delta);
        board->hid()->setStrayReport(c.stray);
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(Transport()));
        ASSERT_EQ(loader.init(), 0);
        uint64_t fingerprint = 0;
        EXPECT_EQ(loader.getFingerprint(fingerprint), c.result) << c.delta << " " << c.stray;
    }
}

TEST_F(ImxBoardTest, NoRomOnUsbFailsToOpen) {
    Start();
    // With the ROM's HID device gone from the bus, init returns 6.
    board->hid()->unplug();
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(Transport()));
    EXPECT_EQ(loader.init(), 6);
}

TEST_F(ImxBoardTest, AJumpWithoutALoaderIsRefusedAndTheRomStays) {
    Start();
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(Transport()));
    ASSERT_EQ(loader.init(), 0);
    EXPECT_EQ(loader.startLoader(kStart), 0);  // the answer is not looked at
    // No loader was written, so the ROM does not jump and keeps answering, as the fingerprint read
    // shows.
    EXPECT_FALSE(board->rom().jumped());
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader.getFingerprint(fingerprint), 0);
    EXPECT_FALSE(board->loaderRunning());
}

TEST_F(ImxBoardTest, TheLoaderWrittenOverHidComesUpOnUsbAsTheDefaultSerial) {
    Start();
    // Over HID the loader comes up with the default serial, and the ROM's device leaves the bus.
    RecoverAndCheckTheLoader(imxrom::kDefaultLoaderSerial);
    EXPECT_FALSE(board->hid()->plugged());  // the ROM left the bus
}

TEST_F(ImxBoardTest, TheLoaderWrittenOverSerialComesUpWithTheDevicesSerial) {
    // These options are the ones RecoverAndCheckTheLoader compares the four answers against.
    options.serial = true;
    options.loaderSerial = 0x40F5849A;
    options.uniqueIdentifier = {0xA1A2A3A4, 0xB1B2B3B4, 0xC1C2C3C4, 0xD1D2D3D4};
    Start(options);
    RecoverAndCheckTheLoader(0x40F5849A);
}

}  // namespace
