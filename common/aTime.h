/*
 * aTime.h - millisecond clocks and sleep.
 *
 * Time stamps come from the wall clock; time-outs and elapsed times from the
 * monotonic clock, which a clock step (NTP, a user setting the date) never
 * moves.
 */
#pragma once

#include <cstdint>

/* Milliseconds since the Unix epoch; 0 when the clock cannot be read. A
 * time stamp: differences of two readings are no elapsed time. */
uint64_t aTime_GetMSTicks();

/* Milliseconds on the monotonic clock, from an arbitrary start: for
 * time-outs and elapsed times. */
uint64_t aTime_GetMonotonicMS();

/* Sleeps at least the given milliseconds; returns 0. */
int aTime_MSSleep(uint64_t milliseconds);

/* The slices aTime_MSSleep sleeps in, for callers that want to see them. */
typedef void (*aTimeSliceProc)(uint32_t microseconds, void* ref);
int aTime_MSSleepSliced(uint64_t milliseconds, aTimeSliceProc slice, void* ref);
