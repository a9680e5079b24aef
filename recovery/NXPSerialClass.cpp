/*
 * Runs the host side of an LPC17xx ISP session over a serial stream: Connect or Attach supplies
 * the stream, Sync performs the opening handshake, and each command method sends a text line,
 * reads back its echo when echo_ is on, then reads the return code line. Write and Read move data
 * as uuencoded lines grouped under a checksum that the far side confirms with OK or answers with
 * RESEND. unanswered_ counts bytes sent since the last answer, so each read's deadline grows with
 * the time those bytes take on the line at baud_. Pause is the only wait, and a subclass can
 * replace it.
 */
#include "recovery/NXPSerialClass.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Log.h"
#include "common/aError.h"
#include "common/aStreamSerial.h"
#include "common/aTime.h"
#include "recovery/IspCodec.h"

// Indexed by the chip's return code; GetErrorText maps any code outside the table to
// ERROR_TEXT[MAX_ERROR].
const char* const ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error"};

// Start, size and number of each flash sector: sixteen of 4 KiB from 0, then fourteen of 32 KiB up
// to 0x80000; the entry at 0xFFFFFFFF with size 0 marks the end, and SectorFromAddress returns its
// number 30 for any address past the flash.
const NXPSector NXP_LPC17XX_sectors[31] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, 30}};

namespace {

// Position in this list is the rate code passed to aStream_CreateSerial; RateFor rounds a
// requested baud up to the next entry.
constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr int kFallbackCode = 2;  // 9600
// These are millisecond budgets rather than counts: each read loop adds one of them to the time
// the unanswered bytes need on the line, and sleeps 1 ms between empty reads.
constexpr uint32_t kEchoTries = 100;
constexpr uint32_t kAnswerTries = 100;
constexpr uint32_t kChecksumTries = 2000;
// Every line buffer holds 127 characters plus the closing zero; GetLine returns a longer line in
// pieces.
constexpr size_t kLineSize = 128;
constexpr size_t kAnswerChars = 8;  // a return code or checksum answer, with its CR LF
// The only byte counts CopyToFlash accepts, and the sizes CopyLength rounds up to.
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
constexpr char kSynchronized[] = "Synchronized\r\n";
constexpr char kOk[] = "OK\r\n";
constexpr char kResend[] = "RESEND\r\n";

/* Bytes in hexadecimal, then as characters with CR and LF spelt out. */
void sDump(const char* label, const void* data, size_t count) {
    // Costs nothing when no log file is open or the send/receive channel is off.
    if (!Log::fh || !Log::IsActive(DEBUG_NXPSerial_SR)) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string hex, text;
    for (size_t i = 0; i < count; i++) {
        char two[4];
        snprintf(two, sizeof(two), i ? " %02X" : "%02X", bytes[i]);
        hex += two;
        if (bytes[i] == '\r') {
            text += "\\r";
        } else if (bytes[i] == '\n') {
            text += "\\n";
        } else {
            text += isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
        }
    }
    Log::log(DEBUG_NXPSerial_SR, "%s[%s] [%s]\n", label, hex.c_str(), text.c_str());
}

bool sEndsWithTerminator(const char* line, size_t length) {
    // Only a line whose last two characters are CR LF counts as whole, so a line cut short by a
    // full buffer does not.
    return length >= TERMINATION_SIZE && line[length - 2] == '\r' && line[length - 1] == '\n';
}

/* The chip's return code in an answer line: with echo off the number at its
 * start; with echo on the digits just before the terminator, since echoed
 * characters may precede them. -1 when the line holds no code. */
long sReturnCode(const char* line, bool echo) {
    size_t end = strlen(line);
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) end--;
    size_t start = 0;
    // With echo on, start walks back over the trailing digits: "x12\r\n" gives 12 with echo on and
    // -1 with echo off, since it does not start with a digit.
    if (echo) {
        start = end;
        while (start > 0 && isdigit(static_cast<unsigned char>(line[start - 1]))) start--;
    }
    if (start >= end || !isdigit(static_cast<unsigned char>(line[start]))) return -1;
    // strtol reads only the leading digits, so with echo off "12abc" gives 12.
    return strtol(line + start, nullptr, 10);
}

/* The command as shown in log lines: without its terminator. */
std::string sShown(const char* command) {
    std::string shown = command;
    while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.pop_back();
    return shown;
}

/* A whole line that is one unsigned 32-bit number, in any base strtoul reads. */
bool sParseWord(const char* line, uint32_t& value) {
    // Refuses a leading sign or space, which strtoull would otherwise accept.
    if (!isdigit(static_cast<unsigned char>(line[0]))) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0, so "0x1F\r\n" reads as 31 and a leading 0 means octal.
    unsigned long long v = strtoull(line, &end, 0);
    if (errno != 0 || end == line || v > 0xFFFFFFFFull) return false;
    // Only CR LF or nothing may follow the number; "12 \r\n" is refused.
    if (strcmp(end, "\r\n") != 0 && *end != '\0') return false;
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

void NXPSerialClass::Pause(uint32_t ms) { aTime_MSSleep(ms); }

// For example 100000 gives 115200 with code 6, and anything above 230400 falls back to 9600 with
// code 2.
uint32_t NXPSerialClass::RateFor(uint32_t baud, int* code) {
    for (size_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); i++) {
        if (kRates[i] >= baud) {
            if (code) *code = static_cast<int>(i);
            return kRates[i];
        }
    }
    if (code) *code = kFallbackCode;
    return kRates[kFallbackCode];
}

aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
    Disconnect();
    if (!port) return aErrParam;
    // Only a character device can be a serial port; anything else fails
    // here, before an open that could wait or change the file.
    struct stat info;
    // A path that stat cannot find goes on to aStream_CreateSerial, which reports its own error.
    if (stat(port, &info) == 0 && !S_ISCHR(info.st_mode)) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", port, aError_GetErrorText(aErrMode));
        return aErrMode;
    }
    int code = 0;
    const uint32_t rate = RateFor(baud, &code);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, code,
             static_cast<int>(rate));
    aStreamRef stream = nullptr;
    aErr err = aStream_CreateSerial(port, code, 0, 0, 0, &stream);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", port, aError_GetErrorText(err));
        return err;
    }
    stream_ = stream;
    // The rounded rate, not the requested one, times every later read.
    baud_ = rate;
    port_ = port;
    unanswered_ = 0;
    return aErrNone;
}

aErr NXPSerialClass::Attach(aStreamRef stream, uint32_t baud) {
    Disconnect();
    // An invalid stream is refused only after the old stream has been disconnected.
    if (!aStream_IsValid(stream)) return aErrParam;
    stream_ = stream;
    baud_ = baud;
    port_.clear();
    unanswered_ = 0;
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    if (!stream_) return aErrNone;
    return aStream_Destroy(stream_);
}

aErr NXPSerialClass::ReadByte(uint8_t* byte) { return aStream_Read(stream_, byte, 1); }

uint32_t NXPSerialClass::LineTimeMs(size_t answerChars) const {
    // The time the bytes still awaiting an answer, plus the answer's own characters, take at
    // baud_.
    return WAIT_TIME_MS(static_cast<uint32_t>(unanswered_ + answerChars), baud_);
}

aErr NXPSerialClass::Send(const char* text, size_t length, bool echo) {
    sDump("Sending:", text, length);
    aErr err = aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // Cleared only when an echo matches in full or a read succeeds.
    unanswered_ += length;
    // A one-byte send has no echo checked, since the last character is never matched.
    if (echo && length > 1) GetEcho(text, length - 1);
    return aErrNone;
}

aErr NXPSerialClass::SendCommand(const char* command, uint32_t waitMs) {
    if (!stream_) return aErrNotReady;
    const size_t length = strlen(command);
    sDump("Sending:", command, length);
    aErr err = aStream_Write(stream_, reinterpret_cast<const uint8_t*>(command), length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    unanswered_ += length;
    // The wait before reading the echo gives slow commands time to finish; with echo off nothing
    // is read here and the caller reads the return code.
    if (waitMs) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n",
                 static_cast<int>(waitMs));
        Pause(waitMs);
    }
    if (echo_ && length > 1) GetEcho(command, length - 1);
    return aErrNone;
}

/* Matches the echo byte by byte; a stray byte is logged and dropped. The
 * last character of a command stays in the input: the next line read skips
 * the LF it leaves. */
aErr NXPSerialClass::GetEcho(const char* expected, size_t count) {
    // The deadline is 100 ms plus the time the unanswered bytes take at baud_.
    const uint64_t deadline = aTime_GetMonotonicMS() + kEchoTries + LineTimeMs(0);
    size_t matched = 0;
    std::string received;
    aErr err = aErrNone;
    while (matched < count) {
        uint8_t byte = 0;
        err = ReadByte(&byte);
        if (err == aErrNone) {
            received += static_cast<char>(byte);
            // A mismatch does not restart matching, so an echo with stray bytes still succeeds
            // once every expected byte has appeared in order.
            if (byte == static_cast<uint8_t>(expected[matched])) {
                matched++;
            } else {
                Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, static_cast<uint8_t>(expected[matched]));
            }
            continue;
        }
        // Any stream error other than not-ready ends the wait at once; not-ready before the
        // deadline sleeps 1 ms and reads again.
        if (err != aErrNotReady || aTime_GetMonotonicMS() >= deadline) break;
        Pause(1);
    }
    sDump("Echo:", received.data(), received.size());
    if (matched == count) {
        unanswered_ = 0;
        return aErrNone;
    }
    Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
             static_cast<int>(count));
    // An echo that ran out of time becomes aErrTimeout; a stream error is passed on as it is.
    return err == aErrNone || err == aErrNotReady ? aErrTimeout : err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, uint32_t tries) {
    // The deadline is tries ms plus the time for the unanswered bytes and an eight-character
    // answer.
    const uint64_t deadline = aTime_GetMonotonicMS() + tries + LineTimeMs(kAnswerChars);
    size_t stored = 0;
    aErr result = aErrNone;
    while (stored + 1 < size) {
        uint8_t byte = 0;
        result = ReadByte(&byte);
        if (result == aErrNone) {
            // Only an LF in first position is dropped; a leading CR is stored, so an echoed empty
            // line comes back as "\r\n".
            if (stored == 0 && byte == '\n') continue;
            buffer[stored++] = static_cast<char>(byte);
            // Stops at the first CR LF and keeps it in the line, as the comparisons with kOk and
            // kResend need.
            if (sEndsWithTerminator(buffer, stored)) break;
            continue;
        }
        if (result != aErrNotReady || aTime_GetMonotonicMS() >= deadline) break;
        Pause(1);
    }
    buffer[stored] = '\0';
    sDump("Received:", buffer, stored);
    // On a timeout the result is aErrNotReady, and the partial line is still terminated and left
    // in buffer.
    if (result == aErrNone) unanswered_ = 0;
    return result;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, const char* expected, size_t expectedLength) {
    // Waits once for the expected characters plus 20 ms, then reads only what has arrived: the
    // first empty read ends the answer.
    Pause(WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baud_) + 20);
    size_t want = expected ? expectedLength : size - 1;
    // At most size - 1 characters, leaving room for the closing zero.
    if (want > size - 1) want = size - 1;
    size_t stored = 0;
    aErr err = aErrNone;
    while (stored < want) {
        uint8_t byte = 0;
        err = ReadByte(&byte);
        if (err != aErrNone) break;
        // Skips CR or LF before the first stored character, such as the LF left behind by an echo
        // read without its last character.
        if (stored == 0 && (byte == '\r' || byte == '\n')) continue;
        // NUL bytes while fewer than three characters are stored are dropped.
        if (stored < 3 && byte == 0) continue;
        // A mismatch is only logged; the byte is kept, and callers judge the answer by comparing
        // buffer themselves.
        if (expected && byte != static_cast<uint8_t>(expected[stored])) {
            Log::log(
                DEBUG_NXPSerial_E,
                "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                static_cast<int>(stored), byte, isprint(byte) ? byte : '.', expected[stored],
                static_cast<uint8_t>(expected[stored]));
        }
        buffer[stored++] = static_cast<char>(byte);
        if (sEndsWithTerminator(buffer, stored)) break;
    }
    buffer[stored] = '\0';
    sDump("Received:", buffer, stored);
    if (err == aErrNone) unanswered_ = 0;
    return err;
}

aErr NXPSerialClass::CheckReturnCode(const char* command, const char* errorFormat) {
    char line[kLineSize];
    aErr err = GetLine(line, sizeof(line), kAnswerTries);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", sShown(command).c_str(),
                 aError_GetErrorText(err));
        return err;
    }
    const long code = sReturnCode(line, echo_);
    // Only code 0 succeeds; a line with no code (-1) or any other code gives aErrParam after that
    // code's text is logged.
    if (code == 0) return aErrNone;
    if (errorFormat) Log::log(DEBUG_NXPSerial, errorFormat, GetErrorText(code));
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", sShown(command).c_str(),
             GetErrorText(code));
    return aErrParam;
}

aErr NXPSerialClass::Sync() {
    if (!stream_) return aErrNotReady;
    char answer[kLineSize] = {};
    aErr err = Send("?", 1, false);
    if (err == aErrNone) err = Response(answer, sizeof(answer), kSynchronized, strlen(kSynchronized));
    // answer holds whatever Response read even when it failed, which the "?" test below depends
    // on.
    if (err != aErrNone) {
        // A chip that an earlier connection synchronised echoes "?" as the
        // start of a command line instead of answering it.
        if (strcmp(answer, "?") == 0 && FinishProbeLine() == aErrNone) {
            Log::log(DEBUG_NXPSerial, "Device is synchronised already\n");
            return aErrNone;
        }
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n", "?",
                 answer);
        return err;
    }
    // A wrong first answer is only logged; the handshake goes on.
    if (strncmp(answer, kSynchronized, strlen(kSynchronized)) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", answer);

    if ((err = Send(kSynchronized, strlen(kSynchronized), false)) != aErrNone) return err;
    // Reads the echo of the line without its LF, which the next Response skips as a leading line
    // end; the result of this read is ignored.
    Response(answer, sizeof(answer), kSynchronized, strlen(kSynchronized) - 1);
    // Cleared so the OK test sees only the new reply.
    memset(answer, 0, sizeof(answer));
    err = Response(answer, sizeof(answer), kOk, strlen(kOk));
    if (strncmp(answer, "OK", 2) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", answer, kOk);

    char crystal[16];
    // The crystal value times 1000, rounded to nearest: a value of 14.7456 would go out as
    // "14746\r\n".
    snprintf(crystal, sizeof(crystal), "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5f));
    const size_t length = strlen(crystal);
    if ((err = Send(crystal, length, false)) != aErrNone) return err;
    Response(answer, sizeof(answer), crystal, length - 1);
    memset(answer, 0, sizeof(answer));
    err = Response(answer, sizeof(answer), kOk, strlen(kOk));
    if (err != aErrNone) return err;
    // Only a chip that confirms the crystal counts as synchronised: the
    // fingerprint step takes any other answer for a different boot ROM.
    if (strcmp(answer, kOk) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", answer, kOk);
        return aErrParam;
    }
    return aErrNone;
}

/* Ends the line the "?" began: the echo of CR LF, then the chip refuses the
 * line with a return code, which shows that it takes commands. */
aErr NXPSerialClass::FinishProbeLine() {
    // The CR LF goes out unchecked; its echo can come back as a line of its own, so up to two
    // lines are read to reach the return code.
    aErr err = Send("\r\n", TERMINATION_SIZE, false);
    for (int line = 0; err == aErrNone && line < 2; line++) {
        char answer[kLineSize];
        err = GetLine(answer, sizeof(answer), kAnswerTries);
        // Any non-negative code is accepted here, not only 0.
        if (err == aErrNone && sReturnCode(answer, false) >= 0) return aErrNone;
    }
    // Two lines without a code give aErrParam; a read failure is passed on.
    return err == aErrNone ? aErrParam : err;
}

aErr NXPSerialClass::ReadNumbers(const char* command, uint32_t* values, size_t count) {
    aErr err = SendCommand(command);
    if (err == aErrNone) err = CheckReturnCode(command, nullptr);
    // Each number arrives on its own line after the return code; the first failure stops the loop,
    // with earlier values already stored.
    for (size_t i = 0; err == aErrNone && i < count; i++) {
        char line[kLineSize];
        err = GetLine(line, sizeof(line), kAnswerTries);
        if (err == aErrNone && !sParseWord(line, values[i])) {
            Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", sShown(command).c_str(), line);
            err = aErrParse;
        }
    }
    return err;
}

aErr NXPSerialClass::GetDeviceID() {
    uint32_t words[4];
    aErr err = ReadNumbers("N\r\n", words, 4);
    // deviceId_ changes only when all four words parsed.
    if (err == aErrNone) memcpy(deviceId_, words, sizeof(deviceId_));
    return err;
}

aErr NXPSerialClass::GetPartNumber(uint32_t& partNumber) {
    aErr err = ReadNumbers("J\r\n", &partNumber, 1);
    if (err == aErrNone)
        Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
                 static_cast<long long>(partNumber));
    return err;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint32_t& major, uint32_t& minor) {
    uint32_t words[2];
    aErr err = ReadNumbers("K\r\n", words, 2);
    if (err != aErrNone) return err;
    major = words[0];
    minor = words[1];
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", static_cast<int>(major),
             static_cast<int>(minor));
    return aErrNone;
}

aErr NXPSerialClass::Unlock() {
    const char command[] = "U 23130\r\n";
    aErr err = SendCommand(command);
    return err == aErrNone ? CheckReturnCode(command, nullptr) : err;
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    const char* command = on ? "A 1\r\n" : "A 0\r\n";
    aErr err = SendCommand(command);
    if (err == aErrNone) err = CheckReturnCode(command, nullptr);
    // echo_ follows the chip only after it confirms, and the command itself is read back under the
    // old setting, so turning echo off still reads the echo of "A 0".
    if (err == aErrNone) echo_ = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t baud) {
    char command[48];
    snprintf(command, sizeof(command), "B %u %d\r\n", baud, 1);
    aErr err = SendCommand(command);
    return err == aErrNone ? CheckReturnCode(command, nullptr) : err;
}

aErr NXPSerialClass::SectorCommand(char letter, uint32_t first, uint32_t last) {
    // A reversed range is refused before sending; whether the sectors exist is left to the chip.
    if (last < first) return aErrParam;
    char command[48];
    snprintf(command, sizeof(command), "%c %u %u\r\n", letter, first, last);
    aErr err = SendCommand(command);
    return err == aErrNone ? CheckReturnCode(command, "Error response ==>[%s]\n") : err;
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) { return SectorCommand('P', first, last); }

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) { return SectorCommand('E', first, last); }

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    bool size = false;
    for (uint32_t s : kCopySizes) size = size || s == count;
    // Refused locally: the flash address must be a multiple of 256 and the count one of
    // kCopySizes, so 4096 passes and 2048 fails.
    if (flashAddress % 256 != 0 || !size) return aErrParam;
    char command[64];
    snprintf(command, sizeof(command), "C %u %u %u\r\n", flashAddress, ramAddress, count);
    aErr err = SendCommand(command);
    return err == aErrNone ? CheckReturnCode(command, "Error response ==>[%s]\n") : err;
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char command[48];
    snprintf(command, sizeof(command), "G %u T\r\n", address);
    // No return code line is read after this command.
    return SendCommand(command);
}

aErr NXPSerialClass::SendChecksum(uint32_t checksum, char* answer, size_t size) {
    char line[24];
    // The checksum goes out as a decimal line, echoed when echo_ is on, and its OK or RESEND
    // answer may take up to kChecksumTries ms beyond the line time.
    snprintf(line, sizeof(line), "%u\r\n", checksum);
    aErr err = Send(line, strlen(line), echo_);
    if (err != aErrNone) return err;
    const uint64_t start = aTime_GetMonotonicMS();
    err = GetLine(answer, size, kChecksumTries);
    Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
             static_cast<int>(aTime_GetMonotonicMS() - start));
    return err;
}

/* W or R: whole words only, refused before anything is sent. */
aErr NXPSerialClass::StartTransfer(char letter, uint32_t address, uint32_t count, const void* data,
                                   const char* errorFormat) {
    if (count == 0 || count % 4 != 0 || !data) return aErrParam;
    char command[48];
    snprintf(command, sizeof(command), "%c %u %u\r\n", letter, address, count);
    aErr err = SendCommand(command);
    return err == aErrNone ? CheckReturnCode(command, errorFormat) : err;
}

aErr NXPSerialClass::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data) {
    aErr err = StartTransfer('W', ramAddress, count, data, "Write() Error response ==>[%s]\n");
    if (err != aErrNone) return err;
    uint32_t confirmed = 0;
    int resends = 0;
    // Each pass sends one block starting at confirmed, of up to 20 lines of up to 45 bytes, 900
    // bytes at most: 1000 bytes go as a 900-byte block, then lines of 45, 45 and 10.
    while (confirmed < count) {
        uint32_t position = confirmed;
        for (size_t lines = 0; lines < LINES_PER_CHECKSUM && position < count; lines++) {
            const size_t n = count - position < MAX_BYTES_PER_LINE ? count - position : MAX_BYTES_PER_LINE;
            char text[isp::MAX_LINE_CHARS + 1];
            const size_t length = isp::uuencode(data + position, n, text, sizeof(text));
            // A line and its CR LF go out as two sends, each with its own echo check when echo_ is
            // on.
            if ((err = Send(text, length, echo_)) != aErrNone || (err = Send("\r\n", 2, echo_)) != aErrNone)
                return err;
            position += static_cast<uint32_t>(n);
        }
        // The checksum covers only this block, not the bytes confirmed earlier.
        const uint32_t checksum = isp::sum(data + confirmed, position - confirmed);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%u)\n", checksum, checksum);
        char answer[kLineSize];
        if ((err = SendChecksum(checksum, answer, sizeof(answer))) != aErrNone) return err;
        // answer keeps GetLine's CR LF, so it must equal "OK\r\n" exactly.
        if (strcmp(answer, kOk) == 0) {
            confirmed = position;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(confirmed), static_cast<int>(count), 100.0 * confirmed / count);
        } else if (strcmp(answer, kResend) == 0) {
            // RESEND leaves confirmed unchanged, so the same block goes again; resends are counted
            // over the whole transfer, not per block.
            if (++resends >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
        } else {
            // Any other answer ends the write with aErrIO.
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", answer);
            return aErrIO;
        }
    }
    return aErrNone;
}

/* Receives the lines of one checksum block into buffer[start, end); true in
 * position when every line decoded to exactly the bytes it had to carry. */
aErr NXPSerialClass::ReceiveBlock(uint8_t* buffer, uint32_t start, uint32_t end, uint32_t& position) {
    bool intact = true;
    position = start;
    for (size_t lines = 0; lines < LINES_PER_CHECKSUM && position < end; lines++) {
        // n is this line's share, so passing it as capacity keeps every decode inside
        // buffer[start, end), since a line announcing more decodes nothing.
        const uint32_t n = end - position < MAX_BYTES_PER_LINE ? end - position : MAX_BYTES_PER_LINE;
        char line[kLineSize];
        aErr err = GetLine(line, sizeof(line), kAnswerTries);
        if (err != aErrNone) return err;
        bool complete = false;
        const size_t decoded = isp::uudecode(line, strlen(line), buffer + position, n, &complete);
        // A short, overlong or unterminated line marks the block damaged, but reading goes on so
        // that the checksum line stays in step.
        intact = intact && complete && decoded == n && sEndsWithTerminator(line, strlen(line));
        // position advances by the expected share, not by what decoded, so the block's range stays
        // fixed.
        position += n;
    }
    char line[kLineSize];
    aErr err = GetLine(line, sizeof(line), kAnswerTries);
    if (err != aErrNone) return err;
    uint32_t checksum = 0;
    // The checksum line must be a single number equal to the byte sum of buffer[start, position).
    const bool matches =
        intact && sParseWord(line, checksum) && checksum == isp::sum(buffer + start, position - start);
    // aErrParse means the block should be resent; a stream error is returned as it is.
    return matches ? aErrNone : aErrParse;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
    aErr err = StartTransfer('R', address, count, buffer, "Error response ==>[%s]\n");
    if (err != aErrNone) return err;
    uint32_t confirmed = 0;
    int resends = 0;
    while (confirmed < count) {
        uint32_t position = confirmed;
        err = ReceiveBlock(buffer, confirmed, count, position);
        if (err == aErrNone) {
            // OK tells the chip to go on with the next block.
            if ((err = Send(kOk, strlen(kOk), echo_)) != aErrNone) return err;
            confirmed = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(confirmed), static_cast<int>(count), 100.0 * confirmed / count);
            continue;
        }
        // Only a damaged block is retried; a read error ends the transfer.
        if (err != aErrParse) return err;
        if (++resends >= MAX_READ_RETRY) {
            Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
            return aErrTimeout;
        }
        // RESEND makes the chip send the same block again, which lands in the same part of buffer.
        if ((err = Send(kResend, strlen(kResend), echo_)) != aErrNone) return err;
    }
    return aErrNone;
}

const char* NXPSerialClass::GetErrorText(long code) {
    // Negative codes, such as sReturnCode's -1, and codes from MAX_ERROR up all get
    // ERROR_TEXT[MAX_ERROR].
    return code >= 0 && code < MAX_ERROR ? ERROR_TEXT[code] : ERROR_TEXT[MAX_ERROR];
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    if (!line) return ERROR_TEXT[MAX_ERROR];
    char* end = nullptr;
    // Base 0, so "0x0A" gives 10 and COMPARE_ERROR; text with no leading number gets
    // ERROR_TEXT[MAX_ERROR].
    const long code = strtol(line, &end, 0);
    return end == line ? ERROR_TEXT[MAX_ERROR] : GetErrorText(code);
}

uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    for (uint32_t size : kCopySizes) {
        // The smallest allowed copy size that holds n: 300 gives 512, and 0 gives 256.
        if (n <= size) return size;
    }
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
    // Above 4096 the length comes back unchanged, which CopyToFlash then refuses.
    return n;
}

int NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const NXPSector& s : NXP_LPC17XX_sectors) {
        // The end entry catches every address at or beyond 0x80000.
        if (s.start == 0xFFFFFFFF) return s.number;
        // Subtracting first keeps the test from overflowing; for example 0x1F000 lies in sector
        // 17, which starts at 0x18000.
        if (address >= s.start && address - s.start < s.size) return s.number;
    }
    return NXP_LPC17XX_SECTOR_COUNT;
}
