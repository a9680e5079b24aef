/*
 * The link over a serial line to the emulator (in this process) on a
 * pseudo-terminal, every packet in a COBS frame with a CRC-8:
 *   EchoRoundTripSerial  request/reply of the 0x17 echo through the framed
 *                        stream and the link engine (median and p99 in
 *                        microseconds), beside EchoRoundTrip over TCP
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/support/LinkMeasures.h"
#include "common/aLink.h"
#include "tools/emulator/SerialTransport.h"

namespace {

using namespace emulator;

uint8_t IsEcho(const aPacket* p, void*) { return p->length && p->data[0] == cmdDEBUG; }

void EchoRoundTripSerial(benchmark::State& state) {
    DeviceIdentity identity;
    identity.serialNumber = 0x5E000100;
    identity.heartbeatMs = 0;
    DeviceModel model(identity);
    SerialTransport transport(model);
    std::string error;
    if (!transport.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint32_t id = aLink_CreateSerial(identity.serialNumber, transport.path().c_str(), 230400);
    if (!id) {
        state.SkipWithError("no serial link");
        return;
    }
    const uint8_t request[4] = {cmdDEBUG, 1, 2, 3};
    linkbench::RoundTrips(state, id, request, sizeof(request), IsEcho);
    aLink_Destroy(id);
}
BENCHMARK(EchoRoundTripSerial)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
