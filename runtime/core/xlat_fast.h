// Inline forms of the runtime calls that translated units linked into the
// program make for every instruction or block: the cycle charge and flush,
// the instruction-cache hit test, the RAM loads and stores, the interrupt
// check's quiet edge. Each takes the
// out-of-line routine for anything but the common case and has exactly its
// effects otherwise. C++ only: modules built at run time and C builds keep
// the plain calls (runtime/core/xlat_abi.h, xlat_module_abi.h).
#pragma once
#include <cstdint>

#include "runtime/bus/bus_inline.h"
#include "runtime/bus/sched.h"
#include "runtime/core/exc_quiet.h"
#include "runtime/core/icache.h"
#include "runtime/core/translated_runtime.h"

// cpu_add_cycles: inside a body with the clock plain, the charge only grows
// the pending batch.
static inline void xl_charge_inline(uint32_t n) {
  SchedState& s = g_sched;
  if (__builtin_expect(s.batch_hold > 0 && !s.ext_pending && !s.in_catch_up && !s.shadow && !s.conservative &&
                           (s.scale == 0 || s.scale == SCHED_SCALE_ONE),
                       1)) {
    uint32_t t = s.pending + n;
    if (t >= n) {
      s.pending = t;
      return;
    }
  }
  cpu_add_cycles(n);
}

// cpu_flush_cycles: the pending batch goes onto the counter with one
// deadline test.
static inline void xl_flush_inline() {
  SchedState& s = g_sched;
  if (__builtin_expect(!s.ext_pending && !s.conservative && !s.shadow, 1)) {
    uint32_t v = s.pending;
    if (v) {
      s.pending = 0;
      s.batch_limit = 0;
      s.counter += v;
      if (!s.in_catch_up && (s.deadline == 0 || s.counter >= s.deadline)) sched_catch_up();
    }
    return;
  }
  cpu_flush_cycles();
}

// The body's own count and the pending batch onto the counter in one step
// (the count's charge, then cpu_flush_cycles).
static inline void xl_sync_flush_inline(uint32_t local) {
  SchedState& s = g_sched;
  if (__builtin_expect(s.batch_hold > 0 && !s.ext_pending && !s.in_catch_up && !s.shadow && !s.conservative &&
                           (s.scale == 0 || s.scale == SCHED_SCALE_ONE) && s.pending < 0x80000000u,
                       1)) {
    uint32_t v = s.pending + local;
    if (v) {
      s.pending = 0;
      s.batch_limit = 0;
      s.counter += v;
      if (s.deadline == 0 || s.counter >= s.deadline) sched_catch_up();
    }
    return;
  }
  if (local) xl_charge_inline(local);
  xl_flush_inline();
}

// cpu_body_exit; its flush is a call only when cycles wait to be flushed.
static inline void xl_body_exit_inline() {
  SchedState& s = g_sched;
  if (s.batch_hold > 0) s.batch_hold--;
  if (s.batch_hold == 0 && (s.pending || (s.ext_pending && *s.ext_pending))) cpu_flush_cycles();
}

// cpu_fetch_hook does nothing for a word the cache holds.
static inline void xl_fetch_inline(CpuContext* cpu, uint32_t pc) {
  if (icache_tag_table[(pc & 0xFFCu) >> 2] != pc) cpu_fetch_hook(cpu, pc);
}
