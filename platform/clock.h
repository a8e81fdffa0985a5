// Monotonic host time and precise sleeps.
#pragma once
#include <cstdint>

// Nanoseconds / milliseconds on the monotonic clock (arbitrary origin, never
// goes back, unaffected by wall-clock changes).
uint64_t platform_clock_ns();
uint64_t platform_clock_ms();

// Sleeps until the monotonic clock reaches deadline_ns; returns at once when
// it has passed. Signals do not cut the sleep short.
void platform_sleep_until_ns(uint64_t deadline_ns);
// Relative sleeps; 0 returns at once.
void platform_sleep_ns(uint64_t ns);
void platform_sleep_us(uint64_t us);
void platform_sleep_ms(uint64_t ms);
