// Root counters 0-2 (0x1F801100-0x1F80112F) beyond the scheduler ports of
// devices.h: reset, state copy for save states and checkpoints, and the
// per-counter view of the freeze heartbeat.
#pragma once
#include <cstddef>
#include <cstdint>

struct RootCounter {
  uint16_t value;
  uint32_t mode;
  uint16_t target;
  uint32_t toggle;
};

enum : uint32_t { TIMER_CHUNK_SIZE = 48 };

void timer_reset();
void timer_state_get(uint16_t values[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                     uint32_t remainders[3]);
void timer_state_set(const uint16_t values[3], const uint32_t modes[3], const uint16_t targets[3],
                     const uint32_t toggles[3], const uint32_t remainders[3]);
void timer_channel_state(uint32_t n, uint32_t* value, uint32_t* target, uint32_t* mode, uint64_t* irq_count);
void timer_hblank_tick(uint32_t n);
// Save-state chunk 5 (48 bytes).
void timer_chunk_save(uint8_t out[TIMER_CHUNK_SIZE]);
int timer_chunk_load(const uint8_t* data, size_t len);

// The register port, next event and advance the IO router and the scheduler call.
uint32_t timer_read_reg(uint32_t addr);
void timer_write_reg(uint32_t addr, uint32_t value);
uint32_t timer_next_event(uint32_t line_mask);
void timer_advance(uint32_t n);
