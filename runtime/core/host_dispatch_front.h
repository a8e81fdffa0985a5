// The host dispatcher's front, inline: what every dispatch checks first and
// the run of intact compiled game code at the PC. The BIOS dispatch loop
// enters game text it already knows this way, without a call; everything
// else goes on in dispatch_host_rest.
#pragma once
#include <cstdint>

#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fn_entry_inline.h"
#include "runtime/core/game_dispatch_memo.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/xprobe.h"
#include "mods/mods.h"

// The recursion guard past the first 32 levels (the limit is never lower).
void host_recursion_check_deep();
// A compiled entry run under the function-level lockstep comparison: armed
// before the body (whose entry hook records it), checked after.
__attribute__((noinline, cold)) int host_run_compiled_compared(CpuContext* cpu, const GameCodeEntry* entry,
                                                               uint32_t pc);
// Everything past compiled game code at the PC: the text checks, overlays,
// the entry bookkeeping, the entry poll and the interpreter loop.
int dispatch_host_rest(CpuContext* cpu, uint32_t pc, uint32_t until_pc, bool inside);

// The dispatcher's phase while it runs, given back when it returns.
struct HostPhase {
  int active, phase;
  HostPhase() : active(dispatch_host_active), phase(cpu_exec_phase) {
    dispatch_host_active = 1;
    cpu_exec_phase = EXEC_PHASE_DISPATCHER;
  }
  ~HostPhase() { restore(); }
  void restore() const {
    dispatch_host_active = active;
    cpu_exec_phase = phase;
  }
};

// Every handled dispatch ends here: the pc-zero record and the forced
// interrupt check after a long stretch without one.
inline int host_exit(CpuContext* cpu, uint32_t pc) {
  if (cpu->pc == 0) {
    g_hostd.pczero_count++;
    if (!g_hostd.pczero_recorded) {
      g_hostd.pczero_recorded = 1;
      g_hostd.pczero_addr = pc;
      g_hostd.pczero_ra = cpu->gpr[REG_RA];
      g_hostd.pczero_in_exc = (uint32_t)exc_in_handler();
      g_hostd.pczero_async_rfe = async_rfe_resume_pc;
      g_hostd.pczero_dirty_safe = dirty_safe_resume_pc;
    }
  }
  if (insns_run - irq_check_mark > 4095) {
    uint64_t gap = insns_run - irq_check_mark;
    if (gap > g_hostd.largest_check_gap) g_hostd.largest_check_gap = gap;
    irq_check_mark = insns_run;
    g_hostd.forced_checks++;
    uint32_t prev = cpu->pc;
    uint32_t left = host_deliver_at(cpu, prev, DELIVERY_SITE_FORCED_CHECK);
    if (left == 0 && prev != 0) {
      cpu->pc = prev;
      g_hostd.async_rfe_fire++;
    }
  }
  return 1;
}

// The exception-return sentinel: a handler that returns to it ends its
// delivery (the unwind does not come back); outside a handler it is a trap.
inline int host_leave_at_sentinel(CpuContext* cpu, uint32_t pc, const HostPhase& phase) {
  g_hostd.reach_dirty++;
  if (!exc_in_handler()) g_hostd.reach_traps++;
  g_hostd.reach_async = async_rfe_resume_pc;
  cpu->pc = 0;
  if (exc_in_handler()) {
    phase.restore();  // the jump skips this frame's cleanup
    exc_unwind_to_delivery();
  }
  return host_exit(cpu, pc);
}

// Runs compiled game code from its entry (0 when the entry has no body).
__attribute__((always_inline)) inline int host_run_compiled_entry(CpuContext* cpu, const GameCodeEntry* entry,
                                                                  uint32_t pc) {
  if (__builtin_expect(cpu_lockstep_window_live != 0, 0)) return host_run_compiled_compared(cpu, entry, pc);
  return run_in_compiled_phase([&] { return dispatch_game_enter_inline(cpu, entry); });
}

// dispatch_host, inline, for a PC whose intact compiled entry the caller may
// already have answered under the same conditions as the game dispatch's
// remembered answers (nullptr: asked here). A runaway self-call would
// overflow the host stack: the guard stops it once, loudly.
__attribute__((always_inline)) inline int host_front(CpuContext* cpu, uint32_t pc, uint32_t until_pc,
                                                     const GameCodeEntry* known) {
  if (dispatch_depth > 32) host_recursion_check_deep();
  dispatch_reentry_note_dispatch(pc);
  if (g_fn_entry.rare) boot_state_maybe_capture(cpu, pc);  // nothing to capture otherwise
  HostPhase phase;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  if (pc == EXC_SENTINEL_EPC) return host_leave_at_sentinel(cpu, pc, phase);
  const bool inside = confine_hi != 0 && phys >= confine_lo && phys < confine_hi;
  if (plugin_entry_hook_count && !inside && plugin_dispatch_entry_hooks(cpu, pc)) return host_exit(cpu, pc);
  // Compiled game code at exactly this PC with its guest bytes intact: the
  // common case, kept on a short frame.
  if (!inside) {
    if (const GameCodeEntry* entry = known ? known : dispatch_game_native_entry_memo(pc))
      if (host_run_compiled_entry(cpu, entry, pc)) return host_exit(cpu, pc);
  }
  return dispatch_host_rest(cpu, pc, until_pc, inside);
}
