// Inline RAM paths of the bus for translated code linked into the program.
//
// Each function does exactly what the out-of-line path would do for the
// common case (a plain RAM access with no layer, observer or tracked page
// involved) and hands every other case to that path untouched, so callers
// see no difference but the cost.
#pragma once
#include <cstdint>
#include <cstring>

#include "debug/dbg_hooks.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "overlay/overlay.h"
#include "present/present.h"
#include "savestate/savestate.h"
#include "sio/sio.h"
#include "runtime/config/guest_sites.h"
#include "runtime/core/translated_runtime.h"

// The PSX_LOAD_DELAY cache behind bus_load_delay_enabled (-1 until read) and
// the PSX_POLL_PROOF cycles (-1 until read).
extern int bus_load_delay_switch;
extern int bus_poll_proof_cycles;

// The store watchers a plain RAM store runs while one is live (debug parity,
// serial read watch), out of line to keep the inline path short.
void bus_ram_store_notes(uint32_t ram_offset, uint32_t value, uint32_t size);

#define BUS_INLINE static inline __attribute__((always_inline))

// RAM offset of the active title's watched word, whose stores are ringed; 0
// when the title has none (offset 0 is the kernel's, never a title's).
BUS_INLINE uint32_t bus_watched_word_offset() { return guest_sites_title()->watched_word & 0x1FFFFFFFu; }

// The clock's mode takes charges the plain way: no external accumulator, no
// catch-up running, no shadow or conservative mode, no load acceleration.
// The flags are ORed so that the answer takes one test, not one per flag.
BUS_INLINE bool sched_plain_flags() {
  const SchedState& s = g_sched;
  return ((uint32_t)(s.ext_pending != nullptr) | (uint32_t)s.in_catch_up | (uint32_t)s.shadow |
          (uint32_t)s.conservative | (s.scale & ~(uint32_t)SCHED_SCALE_ONE)) == 0;
}
// The clock takes charges the plain way inside a body, which holds the batch.
// Outside a body the answer is the first test.
BUS_INLINE bool sched_plain_state() { return g_sched.batch_hold > 0 && sched_plain_flags(); }
// sched_charge with its common case inline: inside a body with the clock
// plain, the charge only grows the pending batch.
BUS_INLINE void sched_charge_inline(uint32_t n) {
  if (__builtin_expect(sched_plain_state(), 1)) {
    const uint32_t t = g_sched.pending + n;
    if (t >= n) {
      g_sched.pending = t;
      return;
    }
  }
  sched_charge(n);
}
BUS_INLINE bool sched_plain_charges() { return sched_plain_state() && g_sched.pending < 0x80000000u; }

// Adds the taken pending cycles plus `n` to the counter (the flush of a
// plain charge) and runs the catch-up when the deadline is due.
BUS_INLINE void sched_plain_settle(uint32_t n) {
  SchedState& s = g_sched;
  uint32_t total = s.pending + n;
  if (s.pending) {
    s.pending = 0;
    s.batch_limit = 0;
  }
  s.counter += total;
  if (s.deadline == 0 || s.counter >= s.deadline) sched_catch_up();
}

// The load-delay bookkeeping of a RAM load after its stall test: the
// registers the instruction reads leave the delay table, the previous load
// commits (into slot 0 when it loads the same register) and this one starts.
// Returns the cycles the load charges; the caller charges them and then
// records rt as the pending load.
BUS_INLINE uint32_t bus_load_delay_commit(CpuContext* cpu, uint32_t rt, uint32_t mask) {
  for (uint32_t m = mask & ~1u; m; m &= m - 1) cpu->load_delay[__builtin_ctz(m)] = 0;
  uint32_t r = cpu->pending_load_reg;
  if (r == rt) r = 0;
  cpu->load_delay[r] = (uint8_t)cpu->pending_load_latency;
  cpu->last_load_reg = (uint8_t)r;
  cpu->load_delay[(r & 31) | cpu->stall_reg] = 0;
  cpu->stall_reg = 0;
  cpu->pending_load_latency = 5;
  return ((uint32_t)(cpu->last_load_reg >> 4) & 2u) | 5u;
}

// The commit with its cycles charged as the timed load charges them (scaled
// under a cycle multiplier) and rt recorded as the pending load.
BUS_INLINE void bus_load_delay_commit_charged(CpuContext* cpu, uint32_t rt, uint32_t mask) {
  const uint32_t charge = bus_load_delay_commit(cpu, rt, mask);
  if (g_sched.scale && g_sched.scale != SCHED_SCALE_ONE)
    sched_charge_scaled_now(charge);
  else
    sched_charge_now_inline(charge);
  cpu->pending_load_reg = (uint8_t)rt;
}

// The load-delay step of a RAM load (cpu_read32_timed's inline step) with
// the clock known to be plain.
BUS_INLINE void bus_ram_load_step_plain(CpuContext* cpu, uint32_t rt, uint32_t mask) {
  uint32_t extra = 0;
  uint8_t& slot = cpu->load_delay[cpu->stall_reg];
  if (slot)
    slot--;
  else
    extra = 1;
  uint32_t charge = bus_load_delay_commit(cpu, rt, mask);
  cpu->pending_load_reg = (uint8_t)rt;
  sched_plain_settle(extra + charge);
}

BUS_INLINE bool bus_plain_loads() {
  return cpu_lockstep_mode == 0 && !datashard_capture_armed && !(bus_mem_watch & BUS_WATCH_RAM_LOADS);
}

// The pieces of a plain RAM load for translated code that runs the step on
// its own copies: whether the load is plain, the charge of the step's
// cycles (`local`, the body's own count with the drain) plus the load's, and
// the RAM read after it.
BUS_INLINE bool bus_load_fast32(uint32_t addr) {
  return (addr & 0x1FFFFFFFu) < 0x800000u && bus_plain_loads() && bus_load_delay_switch == 1 && sched_plain_charges();
}
BUS_INLINE bool bus_load_fast16(uint32_t addr) { return bus_load_fast32(addr); }
BUS_INLINE bool bus_load_fast8(uint32_t addr) {
  return addr < 0xC0000000u && bus_poll_proof_cycles == 0 && bus_load_fast32(addr);
}
// The pending batch, the local cycles and the charge onto the counter;
// returns whether the catch-up is due (the caller runs it).
BUS_INLINE bool sched_plain_settle_due(uint32_t local, uint32_t charge) {
  SchedState& s = g_sched;
  uint32_t p = s.pending + local;
  if (p) {
    s.pending = 0;
    s.batch_limit = 0;
  }
  s.counter += (uint64_t)p + charge;
  return s.deadline == 0 || s.counter >= s.deadline;
}
// Returns whether the catch-up ran.
BUS_INLINE bool sched_plain_settle_with(uint32_t local, uint32_t charge) {
  if (!sched_plain_settle_due(local, charge)) return false;
  sched_catch_up();
  return true;
}
BUS_INLINE uint32_t bus_ram32(uint32_t addr) {
  uint32_t v;
  memcpy(&v, g_mem.ram + ((addr & 0x1FFFFFFFu) & g_mem.ram_mask), 4);
  return v;
}
BUS_INLINE uint32_t bus_ram16(uint32_t addr) {
  uint16_t v;
  memcpy(&v, g_mem.ram + ((addr & 0x1FFFFFFFu) & g_mem.ram_mask), 2);
  return v;
}
BUS_INLINE uint32_t bus_ram8(uint32_t addr) { return g_mem.ram[(addr & 0x1FFFFFFFu) & g_mem.ram_mask]; }

// A word or halfword load the inline path may serve: plain RAM with the
// load-delay model on and the clock plain.
BUS_INLINE bool bus_plain_ram_load(uint32_t addr) {
  return (addr & 0x1FFFFFFFu) < 0x800000u && bus_plain_loads() && bus_load_delay_switch == 1 && sched_plain_charges();
}

BUS_INLINE uint32_t bus_read32_timed_inline(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (__builtin_expect(bus_plain_ram_load(addr), 1)) {
    bus_ram_load_step_plain(cpu, rt, mask);
    return bus_ram32(addr);
  }
  return cpu_read32_timed(cpu, addr, rt, mask);
}

BUS_INLINE uint32_t bus_read16_timed_inline(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (__builtin_expect(bus_plain_ram_load(addr), 1)) {
    bus_ram_load_step_plain(cpu, rt, mask);
    return bus_ram16(addr);
  }
  return cpu_read16_timed(cpu, addr, rt, mask);
}

// The byte load: bus_load8_timed's step (the same RAM wait as a word load
// when no poll-proof cycles are set) and its direct RAM read.
BUS_INLINE uint32_t bus_read8_timed_inline(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  uint32_t p = addr & 0x1FFFFFFFu;
  if (__builtin_expect(addr < 0xC0000000u && p < 0x800000u && bus_plain_loads() && bus_load_delay_switch == 1 &&
                           bus_poll_proof_cycles == 0 && sched_plain_charges(),
                       1)) {
    bus_ram_load_step_plain(cpu, rt, mask);
    return g_mem.ram[p & g_mem.ram_mask];
  }
  return bus_load8_timed(cpu, addr, rt, mask);
}

// bus_text_write_check with its common cases inline: a store outside the
// compiled-text guard does nothing; an aligned word inside it that differs
// from the image marks its page written. A word some verdict was taken on
// also counts its page's write and drops the remembered verdicts on every
// such store; any other word (data beside the code) drops them only when it
// is the first to mark its page, which is all a later verdict reads of it.
BUS_INLINE void bus_text_write_check_inline(uint32_t b, uint32_t value, uint32_t size) {
  const uint8_t* img = g_pages.text_image;
  if (!img || b < g_pages.text_guard_lo || b + size > g_pages.text_guard_hi) return;
  if (size != 4 || (b & 3u)) {
    bus_text_write_check(b, value, size);
    return;
  }
  const uint32_t page = b >> PAGE_SHIFT;
  uint32_t& m = g_pages.text_written_pages[page >> 5];
  const uint32_t bit = 1u << (page & 31);
  const bool code = (bus_text_code_words[b >> 7] >> ((b >> 2) & 31u)) & 1u;
  if (!code && (m & bit)) return;
  if (code) bus_text_page_gen[page]++;
  uint32_t w;
  memcpy(&w, img + (b - g_pages.text_guard_lo), 4);
  if (w != value) {
    m |= bit;
    bus_text_guard_gen++;
  }
}

// The part of a plain RAM store's test that only the runtime changes (no
// guest store or load can): no observer, watch or lockstep, the cache not
// isolated, no DMA or host write under way.
BUS_INLINE bool bus_ram_store_state_plain() {
  if (render_pass_write_observer || render_pass_active || cpu_lockstep_mode || datashard_capture_armed || bus_mem_watch & BUS_WATCH_STORES)
    return false;
  if (g_bus.sr && (*g_bus.sr & 0x10000u)) return false;  // isolated: goes to the cache
  return g_dma.write_ctx.dma_depth <= 0 && g_bus.host_write_depth <= 0;
}

// The rest of the test and the store, with that state known plain and
// `watched` the title's watched word (bus_watched_word_offset). `notes` false
// only where the store watchers are known off.
BUS_INLINE bool bus_ram_store_at(uint32_t addr, uint32_t value, int size, uint32_t watched, bool notes) {
  if (addr >= 0xC0000000u) return false;
  uint32_t p = addr & 0x1FFFFFFFu;
  if (p >= 0x800000u) return false;
  uint32_t b = p & g_mem.ram_mask;
  // Kernel-area stores carry the dirty and bless notes and the store guards;
  // the title's watched word is ringed and 0x2000 words may be guarded.
  if (b < 0x10000u || (size == 4 && (value == 0x2000u || b == watched))) return false;
  uint32_t page = b >> PAGE_SHIFT;
  if (((exec_page_bitmap[page >> 5] | g_pages.native_overlay_pages[page >> 5]) >> (page & 31)) & 1u) return false;
  g_bus.store_count++;
  if (notes && (dbg_parity_writes_live | sio_read_watch_live)) bus_ram_store_notes(b, value, (uint32_t)size);
  bus_text_write_check_inline(b, value, (uint32_t)size);
  uint8_t* m = g_mem.ram + b;
  if (size == 4) {
    memcpy(m, &value, 4);
  } else if (size == 2) {
    uint16_t h = (uint16_t)value;
    memcpy(m, &h, 2);
  } else {
    *m = (uint8_t)value;
  }
  return true;
}

// A CPU store (through the context's write slot) that ends in RAM with only
// the always-run store hooks to call; `size` 4, 2 or 1, `value` already cut
// to the width. Returns false, having done nothing, for every other store.
BUS_INLINE bool bus_ram_store_inline(uint32_t addr, uint32_t value, int size) {
  return bus_ram_store_state_plain() && bus_ram_store_at(addr, value, size, bus_watched_word_offset(), true);
}

// The store through the context's slot when it is the bus's own and the
// store is a plain RAM store; false, having done nothing, otherwise.
BUS_INLINE bool bus_cpu_store_fast32(CpuContext* cpu, uint32_t addr, uint32_t value) {
  return __builtin_expect(cpu->write32 == bus_write32, 1) && bus_ram_store_inline(addr, value, 4);
}
BUS_INLINE bool bus_cpu_store_fast16(CpuContext* cpu, uint32_t addr, uint32_t value) {
  return __builtin_expect(cpu->write16 == bus_write16, 1) && bus_ram_store_inline(addr, value & 0xFFFFu, 2);
}
BUS_INLINE bool bus_cpu_store_fast8(CpuContext* cpu, uint32_t addr, uint32_t value) {
  return __builtin_expect(cpu->write8 == bus_write8, 1) && bus_ram_store_inline(addr, value & 0xFFu, 1);
}

BUS_INLINE void bus_cpu_write32_inline(CpuContext* cpu, uint32_t addr, uint32_t value) {
  if (__builtin_expect(cpu->write32 == bus_write32, 1) && bus_ram_store_inline(addr, value, 4)) return;
  cpu->write32(addr, value);
}

BUS_INLINE void bus_cpu_write16_inline(CpuContext* cpu, uint32_t addr, uint32_t value) {
  if (__builtin_expect(cpu->write16 == bus_write16, 1) && bus_ram_store_inline(addr, value & 0xFFFFu, 2)) return;
  cpu->write16(addr, value);
}

BUS_INLINE void bus_cpu_write8_inline(CpuContext* cpu, uint32_t addr, uint32_t value) {
  if (__builtin_expect(cpu->write8 == bus_write8, 1) && bus_ram_store_inline(addr, value & 0xFFu, 1)) return;
  cpu->write8(addr, value);
}
