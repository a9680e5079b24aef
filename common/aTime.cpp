/*
 * Reads a wall and a monotonic millisecond clock and sleeps for a span of milliseconds, cut into
 * slices of less than a second. Each slice uses nanosleep and resumes after a signal.
 */
#include "common/aTime.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

/* usleep takes less than a second. */
constexpr uint64_t kMaxSlice = 999999;

void sSleepSlice(uint32_t microseconds, void*) {
    struct timespec left {
        // nanosleep writes the time still left back into left, so each retry after EINTR sleeps
        // only the rest.
        0, static_cast<long>(microseconds) * 1000
    };
    // A signal must not cut the sleep short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

uint64_t aTime_GetMSTicks() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    return ms == UINT64_MAX ? 0 : ms;
}

uint64_t aTime_GetMonotonicMS() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

int aTime_MSSleepSliced(uint64_t milliseconds, aTimeSliceProc slice, void* ref) {
    // Example: 2500 ms becomes 2,500,000 µs, slept as 999999, 999999 and 500002.
    for (uint64_t left = milliseconds * 1000; left > 0;) {
        uint64_t now = left < kMaxSlice ? left : kMaxSlice;
        slice(static_cast<uint32_t>(now), ref);
        left -= now;
    }
    return 0;
}

int aTime_MSSleep(uint64_t milliseconds) { return aTime_MSSleepSliced(milliseconds, sSleepSlice, nullptr); }
