// Wall-clock frame pacer.
#include "present/present_pacer.h"

#include <SDL.h>

#include <cerrno>
#include <ctime>

#include "debug/dbg.h"
#include "debug/dbg_hooks.h"

namespace {

uint64_t host_now(void*) { return SDL_GetPerformanceCounter(); }

uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// SDL's counter may run on another clock than CLOCK_MONOTONIC, so the sleep
// takes its own absolute deadline there.
void host_sleep_ms(void*, uint32_t ms) {
  uint64_t until = mono_ns() + (uint64_t)ms * 1000000ull;
  for (uint64_t t = mono_ns(); t < until; t = mono_ns()) {
    uint64_t slice = until - t > 1000000u ? t + 1000000u : until;
    timespec ts;
    ts.tv_sec = (time_t)(slice / 1000000000ull);
    ts.tv_nsec = (long)(slice % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    // The frame hook is a safe point: a tool's waiting request is served
    // here instead of after the whole sleep.
    if (dbg_request_waiting()) dbg_dispatch_command();
  }
}

PacerClock s_host_clock = {host_now, 0, host_sleep_ms, nullptr};

}  // namespace

const PacerClock* present_host_clock() {
  if (!s_host_clock.frequency) s_host_clock.frequency = SDL_GetPerformanceFrequency();
  return &s_host_clock;
}

uint64_t pacer_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t period) {
  if (now >= deadline || frequency == 0) return 0;
  uint64_t left = deadline - now < period ? deadline - now : period;
  uint64_t ms = left * 1000 / frequency;
  return ms < 2 ? 0 : ms - 1;
}

uint64_t present_frame_sleep_on(PresentPacer* pacer, double period_ms, const PacerClock* clock) {
  if (!pacer || !clock || !(period_ms > 0) || clock->frequency == 0) return 0;
  const uint64_t freq = clock->frequency;
  const uint64_t period = (uint64_t)(period_ms / 1000.0 * (double)freq);
  uint64_t now = clock->now(clock->ctx);
  // Up to twelve periods late the following frames make the lost time up
  // (audio queued against real time stays fed); further behind, the cadence
  // restarts from now so no long burst of unpaced frames follows.
  if (pacer->deadline == 0 || now >= pacer->deadline + 12 * period) {
    pacer->deadline = now + period;
    return 0;
  }
  const uint64_t start = now;
  const uint64_t deadline = pacer->deadline;
  if (now < deadline) {
    // Sleep the bulk, one millisecond short; spin the rest, which the
    // scheduler would overshoot.
    for (uint64_t ms; now < deadline && (ms = pacer_sleep_ms(now, deadline, freq, period)) != 0;
         now = clock->now(clock->ctx))
      clock->sleep_ms(clock->ctx, (uint32_t)ms);
    while (now < deadline) now = clock->now(clock->ctx);
  }
  pacer->deadline = deadline + period;
  uint64_t waited = now > start ? now - start : 0;
  return (uint64_t)((double)waited * 1e9 / (double)freq);
}

uint64_t present_frame_sleep(PresentPacer* pacer, double period_ms) {
  return present_frame_sleep_on(pacer, period_ms, present_host_clock());
}
