/*
 * NXPSerialClass.h - the host side of the NXP LPC17xx boot ROM's serial
 * in-system programming: synchronisation, identification, unlock, sector
 * prepare and erase, uuencoded RAM writes and reads with checksums, copies
 * from RAM to flash and the jump into the new firmware.
 *
 * Every operation returns an aErr; aErrParam also stands for a non-zero
 * return code of the chip. Debug lines go to Log under DEBUG_NXPSerial
 * (commands), DEBUG_NXPSerial_E (echo and waits) and DEBUG_NXPSerial_SR
 * (every byte sent and received). Single-threaded: one object per port.
 *
 * Waiting for the chip is bounded by time on the monotonic clock: every
 * answer gets the time the line needs to carry what is still on its way,
 * plus a fixed allowance, so a silent chip fails promptly at any baud rate.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/aDefs.h"
#include "common/aStream.h"
#include "recovery/IspCodec.h"

constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz, announced in kHz
using isp::LINES_PER_CHECKSUM;  // one line format for the client and the boot-ROM emulator
using isp::MAX_BYTES_PER_LINE;
constexpr int MAX_READ_RETRY = 3;
constexpr uint32_t WRITE_ADDRESS = 0x10001000;
constexpr int MAX_ERROR = 20;
constexpr size_t TERMINATION_SIZE = 2;

/* The boot ROM's return codes by number; MAX_ERROR is "Unknown error". */
extern const char* const ERROR_TEXT[MAX_ERROR + 1];

struct NXPSector {
    uint32_t start;
    uint32_t size;
    int number;
};

/* The 512 KB part: 16 sectors of 4 KB, then 14 of 32 KB; closed by an
 * entry starting at 0xFFFFFFFF with number 30. */
extern const NXPSector NXP_LPC17XX_sectors[31];
constexpr int NXP_LPC17XX_SECTOR_COUNT = 30;

/* Time for n characters and two more, 9 bits each, at the baud rate, plus 1 ms. */
constexpr uint32_t WAIT_TIME_MS(uint32_t n, uint32_t baud) {
    return baud == 0 ? 1 : static_cast<uint32_t>((9000ull * n + 18000ull) / baud + 1);
}

class NXPSerialClass {
public:
    NXPSerialClass();
    virtual ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    /* Opens the serial port at the first rate of the table not below baud
     * (none: 9600). A path that is not a terminal fails at once. */
    aErr Connect(const char* port, uint32_t baud);
    /* Uses the given stream (owned from here on) as if it were the port at
     * that baud rate: for emulated chips in tests and benchmarks. */
    aErr Attach(aStreamRef stream, uint32_t baud);
    aErr Disconnect();

    /* Synchronises with the chip; a chip that an earlier connection
     * synchronised (with echo on) is recognised and taken as it is. */
    aErr Sync();
    aErr GetDeviceID();
    aErr GetPartNumber(uint32_t& partNumber);
    aErr GetBootLoaderVersion(uint32_t& major, uint32_t& minor);
    aErr Unlock();
    aErr SetEcho(bool on);
    aErr SetBaudRate(uint32_t baud);
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    aErr Write(uint32_t ramAddress, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    aErr ExecuteFrom(uint32_t address);

    /* The four words GetDeviceID read, in the order received. */
    const uint32_t* DeviceID() const { return deviceId_; }
    bool Echo() const { return echo_; }
    uint32_t BaudRate() const { return baud_; }
    const std::string& PortName() const { return port_; }
    bool Connected() const { return stream_ != nullptr; }

    /* Text of the decimal code at the start of the line; "Unknown error" outside 0-19. */
    static const char* GetErrorText(const char* line);
    static const char* GetErrorText(long code);
    /* n rounded up to a copy size (256, 512, 1024 or 4096); larger n is returned as is. */
    static uint32_t CopyLength(uint32_t n);
    /* The sector holding the address; 30 outside the flash. */
    static int SectorFromAddress(uint32_t address);
    /* The rate Connect picks for a requested baud rate, and its stream rate code. */
    static uint32_t RateFor(uint32_t baud, int* code);

protected:
    /* Every pause of the protocol goes through here (tests and fuzzing shorten it). */
    virtual void Pause(uint32_t ms);

private:
    aErr SendCommand(const char* command, uint32_t waitMs = 0);
    aErr Send(const char* text, size_t length, bool echo);
    aErr GetEcho(const char* expected, size_t count);
    aErr GetLine(char* buffer, size_t size, uint32_t tries);
    aErr Response(char* buffer, size_t size, const char* expected, size_t expectedLength);
    aErr CheckReturnCode(const char* command, const char* errorFormat);
    aErr FinishProbeLine();
    aErr ReadNumbers(const char* command, uint32_t* values, size_t count);
    aErr SectorCommand(char letter, uint32_t first, uint32_t last);
    aErr StartTransfer(char letter, uint32_t address, uint32_t count, const void* data,
                       const char* errorFormat);
    aErr ReadByte(uint8_t* byte);
    aErr SendChecksum(uint32_t checksum, char* answer, size_t size);
    aErr ReceiveBlock(uint8_t* buffer, uint32_t start, uint32_t end, uint32_t& position);
    /* Time the line needs for what was sent since the last answer, and the answer. */
    uint32_t LineTimeMs(size_t answerChars) const;

    aStreamRef stream_ = nullptr;
    bool echo_ = true;
    uint32_t baud_ = 0;
    std::string port_;
    uint32_t deviceId_[4] = {0, 0, 0, 0};
    size_t unanswered_ = 0;  // characters written since the chip last answered
};
