/*
 * Reads the monotonic clock and builds the relative sleeps on one absolute-deadline wait, clamping
 * oversized requests instead of letting them wrap.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

uint64_t platform_clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t platform_clock_ms() { return platform_clock_ns() / 1000000ull; }

void platform_sleep_until_ns(uint64_t deadline_ns) {
  timespec ts;
  ts.tv_sec = (time_t)(deadline_ns / 1000000000ull);
  ts.tv_nsec = (long)(deadline_ns % 1000000000ull);
  // An absolute deadline keeps the total exact when a signal interrupts us.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void platform_sleep_ns(uint64_t ns) {
  if (ns == 0) return;
  uint64_t now = platform_clock_ns();
  // A wrapped sum would be a deadline already in the past and end the sleep at once.
  platform_sleep_until_ns(ns > UINT64_MAX - now ? UINT64_MAX : now + ns);
}

void platform_sleep_us(uint64_t us) {
  // Clamped before multiplying, so the product stays within 64 bits.
  if (us > UINT64_MAX / 1000ull) us = UINT64_MAX / 1000ull;
  platform_sleep_ns(us * 1000ull);
}

void platform_sleep_ms(uint64_t ms) {
  if (ms > UINT64_MAX / 1000000ull) ms = UINT64_MAX / 1000000ull;
  platform_sleep_ns(ms * 1000000ull);
}
