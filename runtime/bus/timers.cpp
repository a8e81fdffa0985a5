#include "runtime/bus/timers.h"

#include <cstring>

#include "platform/byte_stream.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/bus/vblank.h"
#include "debug/dbg_hooks.h"

TimerState g_timers;

enum : uint32_t {
  MODE_RESET_AT_TARGET = 1u << 3,
  MODE_IRQ_TARGET = 1u << 4,
  MODE_IRQ_WRAP = 1u << 5,
  MODE_REPEAT = 1u << 6,
  MODE_TOGGLE = 1u << 7,
  MODE_LINE_RELEASED = 1u << 10,
  MODE_REACHED = 1u << 11,
  MODE_WRAPPED = 1u << 12,
};

// Divisor of the alternate clock source, or 1 when the counter runs on the system clock.
static inline uint32_t divisor(int n) {
  uint32_t m = g_timers.ctr[n].mode;
  switch (n) {
    case 0: return (m & 0x100) ? 5 : 1;
    case 1: {
      if (!(m & 0x100)) return 1;
      // Read in place (vblank_cycles_per_line's value): a call here would make
      // the next-event scan, asked at every catch-up, save and restore registers.
      uint32_t l = g_video.cycles_per_line;
      return l ? l : 1;
    }
    default: return (m & 0x200) ? 8 : 1;
  }
}

static void irq_event(int n) {
  RootCounter& c = g_timers.ctr[n];
  g_timers.irq_count[n]++;
  if (!(c.mode & MODE_TOGGLE)) {
    c.mode &= ~MODE_LINE_RELEASED;
    irq_raise(IRQ_TIMER0 + n, c.value);
    c.mode |= MODE_LINE_RELEASED;
  } else {
    c.toggle ^= 1;
    if (c.toggle) {
      c.mode &= ~MODE_LINE_RELEASED;
      irq_raise(IRQ_TIMER0 + n, c.value);
    } else {
      c.mode |= MODE_LINE_RELEASED;
    }
  }
  if (!(c.mode & MODE_REPEAT)) c.mode &= ~(MODE_IRQ_TARGET | MODE_IRQ_WRAP | MODE_REPEAT);
  machine_hooks.dbg_event_ring_push(DBG_EV_DEQUEUE, (uint8_t)(DBG_SUB_TIMER0 + n), c.value);
}

static void count_ticks(int n, uint32_t t) {
  RootCounter& c = g_timers.ctr[n];
  while (t > 0) {
    uint32_t d = (uint16_t)(c.target - c.value);
    if (d == 0) d = 0x10000;
    uint32_t f = t;
    if (d < f) f = d;
    if (0x10000u - c.value < f) f = 0x10000u - c.value;
    uint32_t old = c.value;
    c.value = (uint16_t)(old + f);
    if (f == d) {
      c.mode |= MODE_REACHED;
      if (c.mode & MODE_IRQ_TARGET) irq_event(n);
      if (c.mode & MODE_RESET_AT_TARGET) c.value = 0;
    }
    if (old + f > 0xFFFF) {
      c.mode |= MODE_WRAPPED;
      if (c.mode & MODE_IRQ_WRAP) irq_event(n);
    }
    t -= f;
  }
}

void timer_advance(uint32_t n) {
  if (n == 0) return;
  for (int i = 0; i < 3; i++) {
    uint32_t div = divisor(i);
    uint32_t t = n;
    if (div > 1) {
      uint64_t sum = (uint64_t)g_timers.remainder[i] + n;
      // Catch-ups are short: a 32-bit division whenever the sum fits.
      if (sum <= 0xFFFFFFFFu) {
        const uint32_t s32 = (uint32_t)sum;
        t = s32 / div;
        g_timers.remainder[i] = s32 - t * div;
      } else {
        t = (uint32_t)(sum / div);
        g_timers.remainder[i] = (uint32_t)(sum % div);
      }
    }
    if (t) count_ticks(i, t);
  }
}

uint32_t timer_next_event(uint32_t line_mask) {
  uint32_t best = 0xFFFFFFFFu;
  for (int n = 0; n < 3; n++) {
    const RootCounter& c = g_timers.ctr[n];
    if (!(line_mask & (1u << (IRQ_TIMER0 + n)))) continue;
    if (!(c.mode & (MODE_IRQ_TARGET | MODE_IRQ_WRAP))) continue;
    uint32_t ticks = 0xFFFFFFFFu;
    if (c.mode & MODE_IRQ_TARGET) {
      uint32_t d = (uint16_t)(c.target - c.value);
      ticks = d ? d : 0x10000;
    }
    if (c.mode & MODE_IRQ_WRAP) {
      uint32_t w = 0x10000u - c.value;
      if (w < ticks) ticks = w;
    }
    uint64_t cycles = (uint64_t)ticks * divisor(n);
    cycles = cycles > g_timers.remainder[n] ? cycles - g_timers.remainder[n] : 0;
    if (cycles > 0xFFFFFFFFu) cycles = 0xFFFFFFFFu;
    if (cycles < best) best = (uint32_t)cycles;
  }
  return best;
}

uint32_t timer_read_reg(uint32_t addr) {
  if (addr < 0x1F801100u || addr > 0x1F80112Fu) return 0;
  RootCounter& c = g_timers.ctr[(addr - 0x1F801100u) / 16];
  switch (addr & 0xF) {
    case 0: return c.value;
    case 4: {
      uint32_t m = c.mode;
      c.mode &= ~(MODE_REACHED | MODE_WRAPPED);
      return m;
    }
    case 8: return c.target;
    default: return 0;
  }
}

void timer_write_reg(uint32_t addr, uint32_t value) {
  if (addr < 0x1F801100u || addr > 0x1F80112Fu) return;
  int n = (int)((addr - 0x1F801100u) / 16);
  RootCounter& c = g_timers.ctr[n];
  switch (addr & 0xF) {
    case 0: c.value = (uint16_t)value; break;
    case 4:
      c.mode = (value & 0x3FF) | MODE_LINE_RELEASED;
      c.value = 0;
      c.toggle = 0;
      g_timers.remainder[n] = 0;
      machine_hooks.dbg_event_ring_push(DBG_EV_ENQUEUE, (uint8_t)(DBG_SUB_TIMER0 + n), c.target);
      break;
    case 8: c.target = (uint16_t)value; break;
    default: break;
  }
}

void timer_reset() {
  memset(g_timers.ctr, 0, sizeof g_timers.ctr);
  memset(g_timers.remainder, 0, sizeof g_timers.remainder);
}

void timer_channel_state(uint32_t n, uint32_t* value, uint32_t* target, uint32_t* mode, uint64_t* irq_count) {
  if (n > 2) return;
  if (value) *value = g_timers.ctr[n].value;
  if (target) *target = g_timers.ctr[n].target;
  if (mode) *mode = g_timers.ctr[n].mode;
  if (irq_count) *irq_count = g_timers.irq_count[n];
}

void timer_chunk_walk(ByteWalk& w, TimerState& t) {
  RootCounter* c = t.ctr;
  for (int i = 0; i < 3; i++) w.u16(c[i].value);
  for (int i = 0; i < 3; i++) w.u32(c[i].mode);
  for (int i = 0; i < 3; i++) w.u16(c[i].target);
  for (int i = 0; i < 3; i++) w.u32(c[i].toggle);
  for (int i = 0; i < 3; i++) w.u32(t.remainder[i]);
}

void timer_chunk_save(uint8_t out[TIMER_CHUNK_SIZE]) {
  ByteWriter o{out};
  ByteWalk w{&o, nullptr};
  timer_chunk_walk(w, g_timers);
}

int timer_chunk_load(const uint8_t* data, size_t len) {
  if (!data || len != TIMER_CHUNK_SIZE) return 0;
  TimerState t = g_timers;
  ByteReader r{data, (uint32_t)len};
  ByteWalk w{nullptr, &r};
  timer_chunk_walk(w, t);
  if (!r.ok) return 0;
  g_timers = t;
  return 1;
}
