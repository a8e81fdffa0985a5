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

// The scheduler advances the counters at every catch-up, mostly by a few
// cycles that reach no target and wrap nothing. Such an advance only adds
// whole ticks and keeps the remainder, and each counter's next event stays
// at the same system cycle, so the divisors, the span free of boundaries and
// the events are kept until a boundary is crossed or an input (mode, value,
// target, remainder, line length) changes.
namespace {
constexpr uint64_t kNoEvent = ~0ull;
struct TimerCache {
  int valid;
  uint32_t line;       // the line length the divisors were taken with
  uint64_t quiet;      // an advance shorter than this reaches no boundary
  uint64_t event[3];   // cycles to each counter's irq, or kNoEvent
  uint64_t event_min;  // the soonest of the three (the scheduler asks for all lines)
  uint32_t div[3];
};
TimerCache cache;
}  // namespace

// Applies n cycles the old, tick-exact way (boundaries, flags, irqs).
static void advance_exact(uint32_t n) {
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

// Takes divisors, the quiet span and the events from the applied state.
static void refresh() {
  cache.line = g_video.cycles_per_line;
  uint64_t quiet = kNoEvent, event_min = kNoEvent;
  for (int n = 0; n < 3; n++) {
    const RootCounter& c = g_timers.ctr[n];
    const uint32_t div = divisor(n);
    const uint64_t rem = g_timers.remainder[n];
    cache.div[n] = div;
    const uint32_t d = (uint16_t)(c.target - c.value);
    const uint32_t to_target = d ? d : 0x10000;
    const uint32_t to_wrap = 0x10000u - c.value;
    const uint64_t b = (uint64_t)(to_target < to_wrap ? to_target : to_wrap) * div;
    const uint64_t q = b > rem ? b - rem : 0;
    if (q < quiet) quiet = q;
    cache.event[n] = kNoEvent;
    if (c.mode & (MODE_IRQ_TARGET | MODE_IRQ_WRAP)) {
      uint32_t ticks = 0xFFFFFFFFu;
      if (c.mode & MODE_IRQ_TARGET) ticks = to_target;
      if ((c.mode & MODE_IRQ_WRAP) && to_wrap < ticks) ticks = to_wrap;
      const uint64_t cycles = (uint64_t)ticks * div;
      cache.event[n] = cycles > rem ? cycles - rem : 0;
      if (cache.event[n] < event_min) event_min = cache.event[n];
    }
  }
  cache.event_min = event_min;
  cache.quiet = quiet;
  cache.valid = 1;
}

// Drops the cache after the counters change outside an advance.
// quiet 0 keeps timer_advance off its fast path until the next refresh.
static void invalidate() {
  cache.valid = 0;
  cache.quiet = 0;
}

void timer_advance(uint32_t n) {
  if (n == 0) return;
  if (cache.line == g_video.cycles_per_line && n < cache.quiet) {
    for (int i = 0; i < 3; i++) {
      const uint32_t div = cache.div[i];
      uint32_t t = n;
      if (div > 1) {
        const uint64_t sum = (uint64_t)g_timers.remainder[i] + n;
        t = (uint32_t)(sum / div);
        g_timers.remainder[i] = (uint32_t)(sum - (uint64_t)t * div);
      }
      g_timers.ctr[i].value = (uint16_t)(g_timers.ctr[i].value + t);
      if (cache.event[i] != kNoEvent) cache.event[i] -= n;
    }
    if (cache.event_min != kNoEvent) cache.event_min -= n;
    cache.quiet -= n;
    return;
  }
  advance_exact(n);
  refresh();
}

uint32_t timer_next_event(uint32_t line_mask) {
  if (!cache.valid || cache.line != g_video.cycles_per_line) refresh();
  uint64_t best = kNoEvent;
  if (((line_mask >> IRQ_TIMER0) & 7) == 7) {
    best = cache.event_min;
  } else {
    for (int n = 0; n < 3; n++) {
      if (!(line_mask & (1u << (IRQ_TIMER0 + n)))) continue;
      if (cache.event[n] < best) best = cache.event[n];
    }
  }
  if (best == kNoEvent) return 0xFFFFFFFFu;
  return best > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)best;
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
  invalidate();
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
  invalidate();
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
  invalidate();
  g_timers = t;
  return 1;
}
