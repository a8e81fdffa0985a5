/*
 * Guest code is driven here in two ways, and each run records why it stopped. The slice path tests
 * whether an interrupt is deliverable or an event is near, then alternates interpreter steps with
 * the deliverable test, takes at most one interrupt and goes on until the dispatcher can take over
 * the PC. The confined path publishes its physical bounds in confine_lo and confine_hi, loops over
 * dispatch_host, and hands calls that leave the range to bios_module_call. Both paths keep their
 * state in globals, so neither may start again inside itself.
 */
#include "runtime/core/precise_slice.h"

#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/services_table.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"

SliceRecord g_slice;
int slice_active = 0;
// The idle skip has always been told that no slice runs; whether it should
// stand aside during a slice (slice_active) is a behaviour change of its own.
// The idle skip keeps this answer: a change would call sched_idle_session_changed.
int cpu_precise_slice_active() { return 0; }
uint32_t confine_lo = 0, confine_hi = 0;

namespace {
int s_enabled = 0;
int s_always = -1;
// Below zero means the environment has not been read. This value alone gates the read of both
// settings, and a missing, zero or negative margin is stored as 0, so the read is not repeated.
int s_margin = -1;
ConfinedRunStats s_confined;

uint32_t word_at(uint32_t pc) { return cpu_fetch_word(pc); }

// False only for a PC inside the game text that is not an entry and that the bus does not send to
// the interpreter; a slice standing there has to keep interpreting.
bool dispatchable(uint32_t pc) {
  return !dispatch_game_in_text(pc) || bus_must_interpret(pc) || dispatch_game_is_entry(pc);
}

// Delivery at p; returns the PC to continue at.
uint32_t deliver_at(CpuContext* cpu, uint32_t p, bool entry) {
  // Copied before host_deliver_at runs, so the record shows the state that led to the delivery.
  g_slice.slice_committed = p;
  g_slice.slice_istat = g_irq.i_stat;
  g_slice.slice_imask = g_irq.i_mask;
  g_slice.slice_sr = cpu->cop0[COP0_SR];
  irq_check_mark = insns_run;
  uint32_t left = host_deliver_at(cpu, p, DELIVERY_SITE_PRECISE_SLICE);
  g_slice.slice_irq_taken++;
  if (left == 0) {
    if (entry) g_hostd.async_rfe_fire++;
    return p;
  }
  return left;
}
}  // namespace

void cpu_precise_slice_config() {
  int cache = -1;
  s_enabled = env_opt_in("PSX_PRECISE_SLICE", &cache);
}
int cpu_precise_slices_enabled() { return s_enabled; }
// Module code tests the switch's word before it calls the slice check: the
// word is lent to the services table before start-up builds it.
[[maybe_unused]] static const int s_switch_lent = overlay_services_set(SVC_PRECISE_SLICE_ON, &s_enabled);
void cpu_precise_slice_set_enabled(int on) { s_enabled = on != 0; }
void cpu_precise_slice_forget_env() {
  s_always = -1;
  s_margin = -1;
}

int slice_irq_deliverable(CpuContext* cpu) {
  uint32_t sr = cpu->cop0[COP0_SR];
  uint32_t soft = sr & cpu->cop0[COP0_CAUSE] & 0x300u;
  uint32_t hard = g_irq.i_stat & g_irq.i_mask;
  // Both kinds need SR bit 0; a hardware request also needs SR bit 10. With i_stat 5 and i_mask 4,
  // hard is 4: SR 0x401 gives true, SR 0x001 gives false.
  return (soft || hard) && (sr & 1) && !exc_in_handler() && ((sr & 0x400u) || soft);
}

// Returns 0 before touching cpu->pc when no slice is due, or 1 after a run, with cpu->pc at the
// place to go on from.
int cpu_precise_slice(CpuContext* cpu, uint32_t pc, uint32_t cost, int force) {
  if (!s_enabled || slice_active || exc_in_handler()) return 0;
  if (s_margin < 0) {
    env_opt_in("PSX_PRECISE_ALWAYS", &s_always);
    const char* m = env_str("PSX_PRECISE_MARGIN");
    int v = (m && *m) ? atoi(m) : 0;
    s_margin = v > 0 ? v : 0;
  }
  const uint32_t d = sched_cycles_to_next_event();
  const int entry = slice_irq_deliverable(cpu);
  if (!entry && s_always != 1 && !force) {
    uint32_t limit = cost + (uint32_t)s_margin;
    // The sum can wrap: cost 0xFFFFFFF0 with margin 0x20 gives 0x10, which would make a near event
    // look too far away. The limit then becomes the largest value.
    if (limit < cost) limit = 0xFFFFFFFFu;
    if (d > limit) return 0;
  }
  g_slice.slice_entry_deliverable = (uint32_t)entry;
  g_slice.slice_fired++;
  cpu->pc = pc;
  const int old_active = slice_active, old_host = dispatch_host_active, old_phase = cpu_exec_phase;
  slice_active = dispatch_host_active = 1;
  cpu_exec_phase = EXEC_PHASE_DISPATCHER;
  g_slice.slice_block = g_slice.slice_first_pc = pc;
  g_slice.slice_first_insn = word_at(pc);
  g_slice.exit_pc = pc;
  g_slice.reason = g_slice.iterations = g_slice.dispatchable = g_slice.want = 0;
  g_slice.dirty = (uint32_t)bus_must_interpret(pc);
  g_slice.in_text = (uint32_t)dispatch_game_in_text(pc);

  bool delivered = false;
  uint32_t iter = 0;
  uint32_t p = pc;
  for (;;) {
    // Catches an interrupt already deliverable on entry, before anything is interpreted. Later
    // ones are caught right after the step that made them deliverable.
    if (!delivered && slice_irq_deliverable(cpu)) {
      p = deliver_at(cpu, p, true);
      cpu->pc = p;
      if (dispatchable(p)) {
        g_slice.reason = SLICE_EXIT_DISPATCHABLE;
        g_slice.want = 1;
        break;
      }
      delivered = true;
      if (++iter >= 200000) {
        g_slice.reason = SLICE_EXIT_ITERATIONS;
        break;
      }
      continue;
    }
    interp_abort.flag = 0;
    uint32_t next;
    int r = cpu_interpret_block(cpu, p, word_at(p), &next);
    insns_run++;
    uint32_t np = r ? cpu->pc : next;
    if (interp_abort.flag) {
      interp_abort.flag = 0;
      g_slice.reason = SLICE_EXIT_REFUSED;
      g_slice.want = 0;
      // The refused step does not count as progress, so the PC goes back to where it began.
      cpu->pc = p;
      break;
    }
    if (delivered) {
      p = np;
      cpu->pc = p;
      if (dispatch_bail) {
        g_slice.reason = SLICE_EXIT_BAILED;
        break;
      }
      if (dispatchable(p)) {
        g_slice.reason = SLICE_EXIT_DISPATCHABLE;
        g_slice.want = 1;
        break;
      }
    } else {
      bool now = false;
      if (slice_irq_deliverable(cpu)) {
        np = deliver_at(cpu, np, false);
        delivered = now = true;
      }
      p = np;
      cpu->pc = p;
      if (dispatch_bail) {
        g_slice.reason = SLICE_EXIT_BAILED;
        g_slice.want = now ? 1 : 0;
        break;
      }
      // Without a delivery or a PC set by the interpreter (r nonzero), falling through onto a
      // dispatchable PC does not end the slice.
      if ((now || r) && dispatchable(p)) {
        g_slice.reason = SLICE_EXIT_DISPATCHABLE;
        g_slice.want = 1;
        break;
      }
    }
    if (++iter >= 200000) {
      if (!g_slice.reason) g_slice.reason = SLICE_EXIT_ITERATIONS;
      break;
    }
  }
  g_slice.iterations = iter;
  g_slice.exit_pc = cpu->pc;
  g_slice.dispatchable = dispatchable(cpu->pc);
  g_slice.dirty = (uint32_t)bus_must_interpret(cpu->pc);
  g_slice.in_text = (uint32_t)dispatch_game_in_text(cpu->pc);
  slice_active = old_active;
  dispatch_host_active = old_host;
  cpu_exec_phase = old_phase;
  return 1;
}

int cpu_run_confined(CpuContext* cpu, uint32_t start, uint32_t end, uint64_t budget) {
  // A run that reaches its end leaves these stats all zero, insns included; only failures fill
  // them in.
  s_confined = ConfinedRunStats{};
  if (!cpu || confine_hi != 0 || (start >> 29) != (end >> 29) || (start & 3) || (end & 3) ||
      (start & 0x1FFFFFFFu) >= (end & 0x1FFFFFFFu)) {
    s_confined.outcome = CONFINED_BAD_REQUEST;
    s_confined.stop_pc = start;
    return 0;
  }
  const uint64_t insns0 = insns_run;
  confine_lo = start & 0x1FFFFFFFu;
  confine_hi = end & 0x1FFFFFFFu;
  cpu->pc = start;
  uint32_t p = start, outcome = CONFINED_REACHED_END, ra = 0, callee_exit = 0;
  for (;;) {
    ra = cpu->gpr[REG_RA];
    // Tested before the range, because end lies outside the half-open bounds and would otherwise
    // count as leaving them.
    if (p == end) {
      outcome = CONFINED_REACHED_END;
      break;
    }
    if (p == 0) {
      outcome = CONFINED_PC_ZERO;
      break;
    }
    if (dispatch_bail) {
      outcome = CONFINED_BAILED;
      break;
    }
    uint32_t ph = p & 0x1FFFFFFFu;
    if (ph >= confine_lo && ph < confine_hi) {
      // Checked only between dispatches, so one dispatch can overrun the budget, and a budget of 0
      // still allows the first.
      if (insns_run - insns0 > budget) {
        outcome = CONFINED_BUDGET;
        break;
      }
      if (!dispatch_host(cpu, p, end)) {
        outcome = CONFINED_DISPATCH_REFUSED;
        break;
      }
      p = cpu->pc;
      continue;
    }
    // A call's return address is 8 bytes past it, beyond the delay slot: ra 0x80010008 gives m
    // 0x10000. The word there must be JAL (opcode 3) or JALR (opcode 0, function 9).
    uint32_t m = (ra - 8) & 0x1FFFFFFFu;
    uint32_t rph = ra & 0x1FFFFFFFu;
    uint32_t mw = word_at(ra - 8);
    bool call = (mw >> 26) == 3 || ((mw >> 26) == 0 && (mw & 63) == 9);
    if (!(m >= confine_lo && m < confine_hi) || !(ra == end || (rph >= confine_lo && rph < confine_hi)) || !call) {
      outcome = CONFINED_LEFT_RANGE;
      break;
    }
    // Cleared so that afterwards 0 or ra means a normal return, and another value means the callee
    // went elsewhere.
    cpu->pc = 0;
    bios_module_call(cpu, p, ra);
    if (dispatch_bail) {
      outcome = CONFINED_BAILED;
      break;
    }
    if (cpu->pc != 0 && cpu->pc != ra) {
      callee_exit = cpu->pc;
      outcome = CONFINED_CALLEE_LEFT;
      break;
    }
    cpu->pc = ra;
    p = ra;
  }
  confine_lo = confine_hi = 0;
  interp_delayed_load_commit(cpu);
  if (outcome == CONFINED_REACHED_END) return 1;
  s_confined = {outcome, p, start, end, ra, outcome == CONFINED_CALLEE_LEFT ? callee_exit : 0, insns_run - insns0};
  return 0;
}

void cpu_confine_range_get(uint32_t* lo, uint32_t* hi) {
  if (lo) *lo = confine_lo;
  if (hi) *hi = confine_hi;
}
// Stores the bounds unchecked; while hi is nonzero, cpu_run_confined refuses to start.
void cpu_confine_range_set(uint32_t lo, uint32_t hi) {
  confine_lo = lo;
  confine_hi = hi;
}
void cpu_confined_run_stats(ConfinedRunStats* out) { *out = s_confined; }

void interp_resync_marks() {
  irq_check_mark = insns_run;
  dirty_entry_poll_counter = 0;
}
