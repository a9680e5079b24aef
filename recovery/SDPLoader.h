/*
 * SDPLoader.h - the part of the i.MX RT1050 boot ROM's Serial Download
 * Protocol that recovery needs: check that the ROM answers, read the two
 * fuse words that identify the chip, write a loader into RAM and jump to it.
 *
 * The transport is a separate object behind SDPLoader_Interface: USB HID
 * (HID_SDPLoader) or a serial device node (Serial_SDPLoader). SDPLoader
 * owns the one it is given. Every packet sent and every answer received is
 * dumped to Log under DEBUG_iMXSerial. Single-threaded.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;
constexpr uint32_t CFG1_OFFSET = 0x420;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

constexpr size_t MAX_COMMAND_BYTES = 17;  // report id and the 16-byte command
constexpr size_t MAX_READ_BYTES = 65;     // one HID input report
constexpr size_t MAX_WRITE_BYTES = 1024;  // data bytes per data report

/* Report ids: command and data out; security state and status in. */
constexpr uint8_t SDP_REPORT_COMMAND = 1;
constexpr uint8_t SDP_REPORT_DATA = 2;
constexpr uint8_t SDP_REPORT_HAB = 3;
constexpr uint8_t SDP_REPORT_STATUS = 4;

/* Command types. */
constexpr uint16_t SDP_READ_REGISTER = 0x0101;
constexpr uint16_t SDP_WRITE_FILE = 0x0404;
constexpr uint16_t SDP_ERROR_STATUS = 0x0505;
constexpr uint16_t SDP_JUMP_ADDRESS = 0x0B0B;
constexpr uint8_t SDP_FORMAT_32 = 0x20;

/* First status word after a completed write file, and the acknowledge. */
constexpr uint32_t SDP_WRITE_COMPLETE = 0x88888888;
constexpr uint32_t SDP_ACK = 0xF0F0F0F0;

class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    /* True when the transport is ready. */
    virtual bool init() = 0;
    /* Sends one packet (report id first); the number of its bytes that went
     * out, the report id counted, or -1. */
    virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;
    /* Appends what the ROM answers within the time-out; the number appended. */
    virtual ssize_t readData(std::vector<uint8_t>& answer, int timeoutMs) = 0;
    /* True when the answer has the shape of one; value gets the little-endian
     * word of its status or data part (index at most 15). */
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& value) = 0;
};

class SDPLoader {
public:
    SDPLoader();
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    /* Takes the transport; refused when there is none or one is set already. */
    bool setLoader(std::unique_ptr<SDPLoader_Interface> loader);

    /* 0 ready, 1 no transport, 6 the transport did not open. */
    int init();
    /* 0 written; 2 the ROM does not answer; 3 the ROM spoke during the
     * transfer; 4 no completion word; 6 a packet could not be sent. */
    int writeLoader(const uint8_t* image, size_t size, uint32_t address);
    int writeLoader(const std::vector<uint8_t>& image, uint32_t address);
    /* Sends the jump and drops whatever answers within 100 ms; 0, or 6 when
     * the command could not be sent. */
    int startLoader(uint32_t address);
    /* CFG0 in bits 0-31 and CFG1 in bits 32-63; 0, 2 the ROM does not
     * answer, 7 a register answer of the wrong shape. */
    int getFingerprint(uint64_t& fingerprint);

private:
    bool _isConnectionAlive();
    ssize_t _send(const std::vector<uint8_t>& packet);
    std::vector<uint8_t> _receive(int timeoutMs);
    bool _readRegister(uint32_t address, uint32_t& value);

    std::unique_ptr<SDPLoader_Interface> loader_;
};
