// Feeds arbitrary boot-ROM answers to the recovery clients: the ISP host's
// line reader, return codes, identification words, uudecoded data lines and
// checksum lines (through Sync, the queries, Read and Write), and the
// serial download client's answer checks on both transports and through
// every SDPLoader operation. The first byte picks the path; the rest is what
// the chip sends. Decoding what was encoded must give the bytes back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/aStream.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/IspCodec.h"
#include "recovery/NXPSerialClass.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"

namespace {

void Require(bool holds) {
    if (!holds) __builtin_trap();
}

/* The chip's side: the input bytes, then the end; whatever the host writes is dropped. */
struct Answers {
    uint16_t check = 0xF022;
    std::vector<uint8_t> bytes;
    size_t at = 0;
};

aErr sGet(uint8_t* byte, void* ref) {
    auto* a = static_cast<Answers*>(ref);
    if (a->at == a->bytes.size()) return aErrEOF;
    *byte = a->bytes[a->at++];
    return aErrNone;
}

aErr sWrite(const uint8_t*, size_t, void*) { return aErrNone; }
aErr sPut(uint8_t, void*) { return aErrNone; }
aErr sDelete(void* ref) {
    delete static_cast<Answers*>(ref);
    return aErrNone;
}

/* No pauses: the answers are all there at once. */
class Host : public NXPSerialClass {
public:
    Host(const uint8_t* data, size_t size, bool echoOff) {
        auto* answers = new Answers;
        // With echo off first: the echo of "A 0" and its return code lead the answers.
        if (echoOff) {
            const std::string prefix = "A 0\r\n0\r\n";
            answers->bytes.assign(prefix.begin(), prefix.end());
        }
        answers->bytes.insert(answers->bytes.end(), data, data + size);
        Attach(aStream_Create(sGet, sPut, sWrite, sDelete, answers), 115200);
        if (echoOff) SetEcho(false);
    }

protected:
    void Pause(uint32_t) override {}
};

void Isp(uint8_t selector, const uint8_t* data, size_t size) {
    Host host(data, size, selector & 0x10);
    uint8_t buffer[4096 + 8];
    const uint32_t count = size ? (data[0] * 4u) % 4096u + 4u : 4u;
    switch (selector % 5) {
        case 0: host.Sync(); break;
        case 1: {
            uint32_t a = 0, b = 0;
            host.GetDeviceID();
            host.GetPartNumber(a);
            host.GetBootLoaderVersion(a, b);
            break;
        }
        case 2:
            buffer[count] = 0xA5;
            host.Read(WRITE_ADDRESS, count, buffer);
            Require(buffer[count] == 0xA5);  // nothing written past the count
            break;
        case 3: {
            std::vector<uint8_t> bytes(count, 0x3C);
            host.Write(WRITE_ADDRESS, count, bytes.data());
            break;
        }
        default:
            host.Unlock();
            host.Prepare(0, 29);
            host.Erase(0, 29);
            host.CopyToFlash(0x1000, WRITE_ADDRESS, 4096);
            host.SetBaudRate(57600);
            host.ExecuteFrom(0);
            break;
    }
}

/* Data lines straight into the decoder, and back through the encoder. */
void Lines(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    for (size_t capacity : {0, 1, 3, 44, 45, 64}) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[capacity + 1]);
        out[capacity] = 0x5A;
        bool complete = false;
        const size_t n = isp::uudecode(line.data(), line.size(), out.get(), capacity, &complete);
        Require(n <= capacity && out[capacity] == 0x5A);
    }
    const size_t n = std::min<size_t>(size, isp::MAX_BYTES_PER_LINE);
    char text[isp::MAX_LINE_CHARS + 1];
    const size_t length = isp::uuencode(data, n, text, sizeof(text));
    Require(length == 1 + (n + 2) / 3 * 4);
    uint8_t back[isp::MAX_BYTES_PER_LINE];
    bool complete = false;
    Require(isp::uudecode(text, length, back, sizeof(back), &complete) == n && complete);
    Require(std::equal(back, back + n, data));
    NXPSerialClass::GetErrorText(std::string(line).c_str());
}

/* A transport whose reads hand out pieces of the input, each led by its length. */
class Scripted : public SDPLoader_Interface {
public:
    Scripted(const uint8_t* data, size_t size, bool hid) : hid_(hid) {
        for (size_t at = 0; at < size;) {
            const size_t n = std::min<size_t>(data[at], size - at - 1);
            answers_.emplace_back(data + at + 1, data + at + 1 + n);
            at += 1 + n;
        }
    }
    bool init() override { return true; }
    ssize_t writeData(const std::vector<uint8_t>& packet) override {
        return static_cast<ssize_t>(packet.size());
    }
    ssize_t readData(std::vector<uint8_t>& answer, int) override {
        if (answers_.empty()) return 0;
        answer.insert(answer.end(), answers_.front().begin(), answers_.front().end());
        answers_.pop_front();
        return static_cast<ssize_t>(answer.size());
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& value) override {
        if (hid_) return HID_SDPLoader(0, 0).getDataFromBuffer(answer, index, value);
        return Serial_SDPLoader("").getDataFromBuffer(answer, index, value);
    }

private:
    bool hid_;
    std::deque<std::vector<uint8_t>> answers_;
};

void Sdp(uint8_t selector, const uint8_t* data, size_t size) {
    // The answer checks alone, on exactly the input bytes.
    const std::vector<uint8_t> answer(data, data + size);
    for (unsigned index : {0u, 1u, 15u, 16u}) {
        uint32_t value = 0;
        HID_SDPLoader(0, 0).getDataFromBuffer(answer, index, value);
        Serial_SDPLoader("").getDataFromBuffer(answer, index, value);
    }
    SDPLoader loader;
    loader.setLoader(std::make_unique<Scripted>(data, size, selector & 0x10));
    loader.init();
    uint64_t fingerprint = 0;
    const std::vector<uint8_t> image(2100, 0x77);
    switch (selector % 3) {
        case 0: loader.getFingerprint(fingerprint); break;
        case 1: loader.writeLoader(image, 0x20000000); break;
        default: loader.startLoader(0x20000400); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    switch ((selector >> 5) % 3) {
        case 0: Isp(selector, data + 1, size - 1); break;
        case 1: Lines(data + 1, size - 1); break;
        default: Sdp(selector, data + 1, size - 1); break;
    }
    return 0;
}
