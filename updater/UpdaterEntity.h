/*
 * UpdaterEntity.h - the host side of a device's upgrade entity (command
 * 0x5F): start the device's loader, move a RAM loader into it and start it,
 * move each firmware block into it in checked chunks that the loader writes,
 * and reboot it.
 *
 * Every exchange is one request answered by one reply, matched on its
 * leading bytes within the one-second wait of EntityClass::receivePacket;
 * a whole chunk may instead travel as one option-10 byte run when the device
 * has it. Replies that come too late to count are dropped before the next
 * request, so a slow device cannot make one reply stand for another.
 * Every operation returns an aErr; debug lines go to DEBUG_Network_FIRM.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/Entity.h"
#include "common/UpdaterDisplay.h"
#include "common/aPacket.h"
#include "common/aUpgrade.h"

class UpdaterEntity : public Tarnwell::Quillcore::EntityClass {
public:
    /* Payload of one DATA packet. */
    static constexpr size_t kPieceSize = 26;
    /* Sends of one piece whose accepted count keeps differing from its length. */
    static constexpr int kPieceSends = 5;
    static constexpr int kReconnectAttempts = 5;
    static constexpr uint32_t kRebootPassMs = 250;
    /* How long a directly connected device may take to drop its link on REBOOT. */
    static constexpr uint32_t kRebootWaitMs = 15000;

    UpdaterEntity() = default;
    ~UpdaterEntity() override = default;

    void init(Tarnwell::Quillcore::Module* module, uint8_t index, bool validateSums, bool indirect);

    aErr LoaderInit();
    /* data: a BIRD block's data, its load address first (big-endian). */
    aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t* blockSize);
    aErr LoaderTransfer(const uint8_t* data, uint32_t length);
    aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                          UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint16_t length);
    aErr LoaderStart();
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();
    aErr LoaderReboot(UpdaterDisplayInterface& display);

    uint32_t LoadBase() const { return loadBase_; }
    bool UsesUEIData() const { return ueiData_; }
    /* For tests: a shorter bound on the reboot wait. */
    void SetRebootWaitMs(uint32_t ms) { rebootWaitMs_ = ms; }

private:
    aErr _reconnect(uint32_t delayMs);
    /* One data transfer: the bytes in pieces or as one byte run, then the sum check. */
    aErr transferData(const uint8_t* bytes, size_t length);
    /* DATA pieces of at most 26 bytes; done counts the bytes accepted. */
    aErr sendPieces(const uint8_t* bytes, size_t length, uint32_t& sum, size_t& done);
    aErr checkSum(uint32_t sum);
    /* Replies of this entity that came after their wait ended. */
    void dropLateReplies();
    /* Drops late replies, then sends the sub-command and its bytes. */
    aErr request(uint8_t subCommand, const uint8_t* bytes = nullptr, uint8_t length = 0);
    /* Waits for the reply that begins with the command byte and this byte. */
    aErr awaitReply(uint8_t first, uint8_t* reply, uint8_t* length);
    /* Waits for a status reply: a success of exactly the expected length, or a failure. */
    aErr awaitStatus(uint8_t expected, uint8_t* reply, uint8_t* length);

    Tarnwell::Quillcore::Module* module_ = nullptr;
    bool validateSums_ = true;
    bool indirect_ = false;
    bool ueiData_ = false;
    uint32_t loadBase_ = 0;
    uint32_t pieces_ = 0;  // transferred in the last data transfer, for the log
    uint32_t rebootWaitMs_ = kRebootWaitMs;
};
