#include "runtime/core/wait_skip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

#include "platform/env.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/precise_slice.h"

namespace {

enum : uint32_t {
  // Confirmed identical passes before a skip: the loop has settled (the
  // first passes after a delivery still differ in cycles).
  kConfirmations = 3,
  kMaxPassCycles = 32768,
  // One skip at most this far: the clock stays within one charge.
  kMaxSkipCycles = 0x40000000u,
  // The code around the call that is checked for other uses of the countdown.
  kScanBytes = 0x40,
};

struct WaitTrack {
  CpuContext snap;  // the context at the last visit
  uint64_t cycle;   // the clock at the last visit
  uint64_t stores, io;
  uint32_t ra;
  int valid;
  uint32_t period;  // cycles per pass of the candidate, 0 = none
  int32_t reg;      // -1 no register changes, 1-31 the countdown
  uint32_t repeats;
};

WaitTrack s_track;
WaitSkipStats s_stats;
int s_on = -1;

}  // namespace

// No batching other than the plain batch and no load acceleration (a scaled
// pass has no fixed cost).
bool wait_skip_machine_plain(int handler_ok) {
  const SchedState& s = g_sched;
  if (s.shadow || s.conservative || s.budget_mode || s.in_catch_up || s.ext_pending) return false;
  if (s.scale != 0 && s.scale != SCHED_SCALE_ONE) return false;
  if (cpu_lockstep_mode || cpu_precise_slice_active() || (!handler_ok && exc_in_handler()) || g_exc.defer_pending ||
      dispatch_bail)
    return false;
  // Inside a native overlay module the clock lacks the module's batched
  // cycles and the registers may be the module's copies.
  if (render_pass_active || overlay_irq_delivery_depth != 0 || overlay_unit_call_depth != 0) return false;
  return !netplay_is_active() && !machine_hooks.rollback_selfcheck_enabled();
}

namespace {

// The context's bytes a snapshot holds: all but the access handlers.
constexpr size_t kHandlersFrom = offsetof(CpuContext, read32), kHandlersTo = offsetof(CpuContext, hilo_ready);
constexpr size_t kGprBytes = offsetof(CpuContext, pc);

inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline bool bytes_same(__m128i x, __m128i y) { return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) == 0xFFFF; }

}  // namespace

void wait_skip_snap(CpuContext* snap, const CpuContext* cpu) {
  char* b = reinterpret_cast<char*>(snap);
  const char* a = reinterpret_cast<const char*>(cpu);
  memcpy(b, a, kHandlersFrom);
  memcpy(b + kHandlersTo, a + kHandlersTo, sizeof(CpuContext) - kHandlersTo);
}

// Every visit of a settled wait compares and snapshots the whole context:
// each 16 bytes are read once from both, compared and stored, rather than a
// copy after a compare register by register.
int32_t wait_skip_pass_change(const CpuContext* cpu, CpuContext* snap, size_t tail_from) {
  static_assert(kGprBytes % 16 == 0 && (kHandlersFrom - kGprBytes) % 16 == 0, "the compare runs in whole vectors");
  static_assert(sizeof(CpuContext) - kHandlersTo >= 16, "the tail's last vector overlaps its others");
  if (tail_from < kHandlersTo || tail_from > sizeof(CpuContext)) {
    fprintf(stderr, "wait_skip_pass_change: tail offset %zu outside %zu..%zu\n", tail_from, kHandlersTo, sizeof(CpuContext));
    abort();
  }
  const char* a = reinterpret_cast<const char*>(cpu);
  char* b = reinterpret_cast<char*>(snap);
  // The registers: a bit for each that differs (r0 is never compared).
  uint32_t same = 0;
#pragma GCC unroll 8
  for (size_t i = 0; i < kGprBytes / 16; i++)
    same |= (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(load16(a + 16 * i), load16(b + 16 * i))))
            << (4 * i);
  const uint32_t diff = ~same & ~1u;
  int32_t reg = -1;
  if (diff) {
    const uint32_t r = (uint32_t)__builtin_ctz(diff);
    reg = (diff & (diff - 1)) == 0 && cpu->gpr[r] == snap->gpr[r] - 1 ? (int32_t)r : -2;
  }
  if (reg == -2) {
    // Decided by the registers (most visits that change anything): the rest
    // is only taken.
    wait_skip_snap(snap, cpu);
    return -2;
  }
  memcpy(b, a, kGprBytes);
  // pc up to the access handlers.
  __m128i eq = _mm_set1_epi32(-1);
#pragma GCC unroll 25
  for (size_t o = kGprBytes; o < kHandlersFrom; o += 16) {
    const __m128i x = load16(a + o);
    eq = _mm_and_si128(eq, _mm_cmpeq_epi8(x, load16(b + o)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + o), x);
  }
  bool ok = _mm_movemask_epi8(eq) == 0xFFFF;
  // The tail from tail_from, compared before the snapshot takes it (its last
  // vector overlaps the one before).
  constexpr size_t end = sizeof(CpuContext);
  size_t o = tail_from;
  for (; o + 16 <= end; o += 16) ok &= bytes_same(load16(a + o), load16(b + o));
  if (o < end) {
    if (end - tail_from >= 16) ok &= bytes_same(load16(a + end - 16), load16(b + end - 16));
    else ok &= memcmp(a + o, b + o, end - o) == 0;
  }
  memcpy(b + kHandlersTo, a + kHandlersTo, end - kHandlersTo);
  return ok ? reg : -2;
}

bool wait_skip_switch_on() {
  if (s_on < 0) {
    const char* v = env_str("PSX_WAIT_SKIP");
    s_on = !(v && v[0] == '0');
  }
  return s_on != 0;
}

namespace {

// The registers an instruction reads (bit r set for register r; bit 0 never).
uint32_t sources(uint32_t w) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  const uint32_t both = (1u << rs) | (1u << rt);
  uint32_t m;
  switch (op) {
    case 0: {
      const uint32_t f = w & 63;
      if (f <= 3) m = 1u << rt;                         // shifts by an immediate
      else if (f == 8 || f == 9 || f == 17 || f == 19) m = 1u << rs;  // jr, jalr, mthi, mtlo
      else if (f == 12 || f == 13 || f == 16 || f == 18) m = 0;       // syscall, break, mfhi, mflo
      else m = both;
      break;
    }
    case 1: case 6: case 7: m = 1u << rs; break;
    case 2: case 3: case 15: m = 0; break;
    case 8: case 9: case 10: case 11: case 12: case 13: case 14: m = 1u << rs; break;
    case 16: case 17: case 18: case 19: m = ((rs & 0x1D) == 4) ? 1u << rt : 0; break;  // mtcN, ctcN
    case 32: case 33: case 35: case 36: case 37: case 50: m = 1u << rs; break;
    default: m = both; break;
  }
  return m & ~1u;
}

// The uses of a countdown the skip keeps exact: its own decrement by 1 and
// tests against zero, and stores (a pass that stores is never skipped, so
// they can only lie outside the loop, like the prologue's save). Any other
// reading instruction near the call could make a pass depend on the count.
bool countdown_use_ok(uint32_t w, uint32_t r) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  if (op >= 40 && op <= 46) return true;
  if (op == 9) return rs == r && rt == r && (w & 0xFFFF) == 0xFFFF;      // addiu r, r, -1
  if (op == 4 || op == 5) return (rs == r && rt == 0) || (rs == 0 && rt == r);  // beq/bne r, zero
  if (op == 1 || op == 6 || op == 7) return rs == r;                    // branches on r's sign
  return false;
}

// Read afresh for every skip: the code may have changed since the last one.
bool countdown_only_counted(uint32_t ra, uint32_t r) {
  for (uint32_t a = ra - kScanBytes; a != ra + kScanBytes; a += 4) {
    uint32_t w;
    if (!bus_peek32(a, &w)) return false;
    if ((sources(w) >> r & 1) && !countdown_use_ok(w, r)) return false;
  }
  return true;
}

// take_context: the snapshot is stale (the pass compare took it otherwise).
void note(const CpuContext* cpu, uint64_t now, bool take_context) {
  if (take_context) wait_skip_snap(&s_track.snap, cpu);
  s_track.cycle = now;
  s_track.stores = g_bus.store_count;
  s_track.io = g_irq.io_access_count;
  s_track.ra = cpu->gpr[REG_RA];
  s_track.valid = 1;
}

void forget() {
  s_track.period = 0;
  s_track.reg = -2;
  s_track.repeats = 0;
}

// Cycles to the first event a pass could see: an interrupt I_MASK lets
// through, a running DMA (it writes RAM the loop may read) and the VBlank
// (its tick also re-evaluates load acceleration), and the drive's next
// sector: CD audio and XA sectors feed the SPU's CD input, and a skip past
// one would have the SPU mix silence before the sector's samples arrive.
// Other device events change only state the loop reads through registers,
// which it does not.
uint32_t cycles_to_visible_event() {
  const uint32_t m = g_irq.i_mask;
  uint32_t e = vblank_cycles_left(), v;
  if ((v = cdrom_cycles_to_next_sector()) < e) e = v;
  if ((v = timer_next_event(m)) < e) e = v;
  if ((v = device_ports.cdrom_cycles_to_next_event(m)) < e) e = v;
  if ((v = dma_next_event_all()) < e) e = v;
  if ((v = device_ports.sio_cycles_to_next_event(m)) < e) e = v;
  if ((m & (1u << IRQ_SPU)) && (v = spu_tick_next_event()) < e) e = v;
  return e;
}

// The loop's code lies in the kernel, the compiled game text or ROM: RAM from
// the overlay floor up is code the overlay machinery captures, compiles and
// compares by its entries, and skipped passes are entries it would not see.
bool loop_below_overlay_floor(uint32_t ra) {
  const uint32_t p = ra & 0x1FFFFFFFu;
  if (p >= 0x800000u) return (p & 0x1FF80000u) == 0x1FC00000u;
  return (p & g_mem.ram_mask) < g_pages.overlay_region_floor;
}

uint32_t try_skip(CpuContext* cpu, uint32_t period, int32_t reg) {
  const uint32_t sr = cpu->cop0[COP0_SR];
  if ((g_irq.i_stat & g_irq.i_mask) || (sr & cpu->cop0[COP0_CAUSE] & 0x300u)) return 0;
  // A count in an argument register would make every query a call of its own.
  if (reg >= REG_A0 && reg <= REG_A3) return 0;
  if (!loop_below_overlay_floor(cpu->gpr[REG_RA])) return 0;
  // The devices to the present, so the distance counts from this visit.
  sched_sync_io();
  const uint64_t now = g_sched.counter;
  if (cpu->hilo_ready > now || cpu->gte_ready > now) return 0;
  const uint64_t e = cycles_to_visible_event();
  if (e == 0) return 0;  // an event is due now
  // The pass after the last skipped one must still end before the event.
  uint64_t k = (e - 1) / period;
  if (k < 2) return 0;
  k -= 1;
  if (reg > 0) {
    // The count stays above zero: the loop's own exit test decides at zero.
    const uint32_t v = cpu->gpr[reg];
    if (v == 0) return 0;
    if (v - 1 < k) k = v - 1;
  }
  if (k * period > kMaxSkipCycles) k = kMaxSkipCycles / period;
  if (k == 0) return 0;
  if (reg > 0 && !countdown_only_counted(cpu->gpr[REG_RA], (uint32_t)reg)) return 0;
  if (reg > 0) cpu->gpr[reg] -= (uint32_t)k;
  sched_charge_now((uint32_t)(k * period));
  s_stats.skips++;
  s_stats.passes += k;
  s_stats.cycles += k * period;
  return (uint32_t)k;
}

}  // namespace

uint32_t wait_skip_visit(CpuContext* cpu) {
  if (!wait_skip_switch_on()) return 0;
  if (!wait_skip_machine_plain(0)) {
    s_track.valid = 0;
    forget();
    return 0;
  }
  const uint64_t now = sched_now_inline();
  if (!s_track.valid || s_track.ra != cpu->gpr[REG_RA] || s_track.stores != g_bus.store_count ||
      s_track.io != g_irq.io_access_count || now <= s_track.cycle) {
    forget();
    note(cpu, now, true);
    return 0;
  }
  const uint64_t d = now - s_track.cycle;
  const int32_t reg = wait_skip_pass_change(cpu, &s_track.snap, offsetof(CpuContext, load_delay));
  uint32_t skipped = 0;
  bool tried = false;  // a skip's attempt may move the registers after the compare took them
  if (reg == -2 || d > kMaxPassCycles) {
    forget();
  } else if (s_track.period == d && s_track.reg == reg) {
    if (++s_track.repeats >= kConfirmations) {
      skipped = try_skip(cpu, (uint32_t)d, reg);
      tried = true;
      if (skipped) s_track.repeats = 0;
    }
  } else {
    s_track.period = (uint32_t)d;
    s_track.reg = reg;
    s_track.repeats = 1;
  }
  note(cpu, sched_now_inline(), tried);
  return skipped;
}

void wait_skip_reset() {
  memset(&s_track, 0, sizeof s_track);
  forget();
  s_on = -1;
}

WaitSkipStats wait_skip_stats() { return s_stats; }
