/*
 * lpc_program_bench - programs a 256 KB image into the emulated LPC17xx
 * boot ROM over a pseudo-terminal paced at the line's rate, as recovery
 * does (pieces of 4096 bytes written to RAM at 0x10001000 with echo off,
 * their sectors prepared, copied to flash), and compares the useful data
 * rate with what the line can carry once the data is uuencoded in lines.
 *
 *     build/bench/lpc_program_bench [BAUD] [KILOBYTES]
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "recovery/NXPSerialClass.h"
#include "tools/lpc-isp-rom/LpcIspPort.h"

namespace {

constexpr uint32_t kPiece = 4096;

/* Characters the data lines of n bytes take on the line: length
 * character, four per three bytes, CR LF. */
uint64_t LineChars(uint32_t n) {
    uint64_t chars = 0;
    for (uint32_t at = 0; at < n; at += MAX_BYTES_PER_LINE) {
        const uint32_t bytes = n - at < MAX_BYTES_PER_LINE ? n - at : MAX_BYTES_PER_LINE;
        chars += 1 + (bytes + 2) / 3 * 4 + 2;
    }
    return chars;
}

bool Check(aErr err, const char* what) {
    if (err == aErrNone) return true;
    fprintf(stderr, "lpc_program_bench: %s failed (%u)\n", what, err);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t baud = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 115200;
    const uint32_t size = (argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)) : 256) * 1024;
    if (size == 0 || size > lpcrom::kFlashSize || size % kPiece) {
        fprintf(stderr, "usage: lpc_program_bench [BAUD] [KILOBYTES, a multiple of 4 up to 512]\n");
        return 2;
    }
    std::vector<uint8_t> image(size);
    std::mt19937 random(7);
    for (uint8_t& b : image) b = static_cast<uint8_t>(random());

    lpcrom::LpcIspRom rom;
    lpcrom::LpcIspPort port(rom);
    std::string error;
    if (!port.start(error)) {
        fprintf(stderr, "lpc_program_bench: %s\n", error.c_str());
        return 1;
    }
    NXPSerialClass host;
    if (!Check(host.Connect(port.path().c_str(), baud), "Connect") || !Check(host.Sync(), "Sync") ||
        !Check(host.Unlock(), "Unlock") || !Check(host.Prepare(0, 29), "Prepare") ||
        !Check(host.Erase(0, 29), "Erase") || !Check(host.SetEcho(false), "SetEcho"))
        return 1;

    const auto start = std::chrono::steady_clock::now();
    for (uint32_t address = 0; address < size; address += kPiece) {
        const int first = NXPSerialClass::SectorFromAddress(address);
        const int last = NXPSerialClass::SectorFromAddress(address + kPiece - 1);
        if (!Check(host.Write(WRITE_ADDRESS, kPiece, image.data() + address), "Write") ||
            !Check(host.Prepare(first, last), "Prepare") ||
            !Check(host.CopyToFlash(address, WRITE_ADDRESS, kPiece), "CopyToFlash"))
            return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    host.Disconnect();
    port.stop();

    const std::vector<uint8_t> flash = rom.flash();
    const bool same = std::equal(image.begin(), image.end(), flash.begin());
    const double charsPerSecond = baud / 10.0;  // start bit, 8 data bits, stop bit
    const uint64_t dataChars = LineChars(kPiece) * (size / kPiece);
    const double ceiling = size / (dataChars / charsPerSecond);
    const double rate = size / seconds;
    printf("programmed %u bytes at %u baud in %.3f s; flash %s\n", size, baud, seconds,
           same ? "matches" : "DIFFERS");
    printf("useful rate %.0f bytes/s; the line carries %.0f bytes/s in data lines (%llu characters)\n", rate,
           ceiling, static_cast<unsigned long long>(dataChars));
    printf("share of the line's capacity: %.1f %%\n", 100.0 * rate / ceiling);
    return same ? 0 : 1;
}
