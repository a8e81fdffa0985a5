// The wall-clock frame pacer of the host frame: holds the frame rate to a
// period by sleeping to an absolute deadline on the performance counter.
#pragma once
#include <cstdint>

// One deadline in counter ticks, 0 before the first call.
struct PresentPacer {
  uint64_t deadline;
};

// The counter the pacer reads and how it sleeps; tests pass a simulated one.
struct PacerClock {
  uint64_t (*now)(void* ctx);
  uint64_t frequency;  // ticks per second
  // Sleeps about ms whole milliseconds (the pacer spins the rest).
  void (*sleep_ms)(void* ctx, uint32_t ms);
  void* ctx;
};
// SDL's performance counter; the sleep is absolute on CLOCK_MONOTONIC in
// slices of at most 1 ms so a waiting debug request is served meanwhile.
const PacerClock* present_host_clock();

// Whole milliseconds to sleep before a deadline: 0 when due or the
// frequency is 0, else min(deadline - now, period) in ms minus one, 0 below 2.
uint64_t pacer_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t period);

// Waits until the frame's deadline and schedules the next one. The first
// call and a call twelve or more periods late restart from now without
// waiting; a call late by less keeps the phase (the next frames make the time
// up). Returns the nanoseconds waited. A period of 0 or less does nothing.
uint64_t present_frame_sleep(PresentPacer* pacer, double period_ms);
uint64_t present_frame_sleep_on(PresentPacer* pacer, double period_ms, const PacerClock* clock);
