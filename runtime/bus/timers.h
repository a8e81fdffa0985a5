// Root counters 0-2 (0x1F801100-0x1F80112F) beyond the scheduler ports of
// devices.h: their state, reset, the save-state chunk and the per-counter
// view of the freeze heartbeat.
#pragma once
#include <cstddef>
#include <cstdint>

struct RootCounter {
  uint16_t value;
  uint32_t mode;
  uint16_t target;
  uint32_t toggle;
};

// The three root counters. `remainder` carries the system-clock cycles not
// yet turned into ticks of a divided source; `irq_count` is diagnostic only.
struct TimerState {
  RootCounter ctr[3];
  uint32_t remainder[3];
  uint64_t irq_count[3];
};
extern TimerState g_timers;

enum : uint32_t { TIMER_CHUNK_SIZE = 48 };

void timer_reset();
void timer_channel_state(uint32_t n, uint32_t* value, uint32_t* target, uint32_t* mode, uint64_t* irq_count);
// Save-state chunk 5 (48 bytes, little-endian): values, modes, targets,
// toggles and remainders, each as three in a row. Any other length is refused.
// One walk over `t` sizes, saves and loads it.
struct ByteWalk;
void timer_chunk_walk(ByteWalk& w, TimerState& t);
void timer_chunk_save(uint8_t out[TIMER_CHUNK_SIZE]);
int timer_chunk_load(const uint8_t* data, size_t len);

// The register port, next event and advance the IO router and the scheduler call.
uint32_t timer_read_reg(uint32_t addr);
void timer_write_reg(uint32_t addr, uint32_t value);
uint32_t timer_next_event(uint32_t line_mask);
void timer_advance(uint32_t n);
