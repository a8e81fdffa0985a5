#include "runtime/core/xlat_call.h"

#include "runtime/bus/machine_edge.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exc_quiet.h"
#include "runtime/core/fn_entry_inline.h"
#include "runtime/core/game_dispatch_memo.h"
#include "runtime/core/hle_tier.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/host_verdict.h"
#include "runtime/core/insn_freeze.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/core/xprobe.h"

XlCallRound g_xl_call;
int dispatch_host_bare_loop = 0;
uint32_t dispatch_loop_entering = 0;

namespace {

// What the host dispatcher's check at a compiled entry would do there.
enum EntryCheck : int {
  CHECK_FULL,     // the full check: not reproduced
  CHECK_DONE,     // checked at this PC and cycle already: nothing
  CHECK_QUIET,    // the quiet edge's flush and counts
  CHECK_IDLE,     // the quiet edge with the idle skip's new-site visit
};

struct CheckPlan {
  EntryCheck kind;
  uint32_t batch, resume;
  bool masked;
};

// exc_irq_check_once_inline's answer for pc, taken without changing anything.
inline CheckPlan plan_entry_check(const CpuContext* cpu, uint32_t pc) {
  CheckPlan c = {CHECK_FULL, 0, 0, false};
  if (exc_checked_here_inline(pc)) {
    c.kind = CHECK_DONE;
    return c;
  }
  c.resume = exc_check_resume_pc(pc);
  if (!exc_quiet_clock_side(&c.batch)) return c;
  const uint32_t sr = cpu->cop0[COP0_SR];
  if ((sr & cpu->cop0[COP0_CAUSE] & 0x300u) || exc_quiet_poll_due()) return c;
  const uint32_t pending = g_irq.i_stat & g_irq.i_mask;
  if (exc_quiet_pending(sr, pending)) {
    c.kind = CHECK_QUIET;
    c.masked = pending != 0;
  } else if (!pending && c.resume != 0 && sched_idle_visit_may_record_quiet() &&
             sched_idle_visit_is_new_site(c.resume)) {
    c.kind = CHECK_IDLE;
  }
  return c;
}

// The effects exc_quiet_or_idle_edge has for that answer.
inline void apply_entry_check(const CheckPlan& c) {
  if (c.kind == CHECK_QUIET) {
    exc_quiet_flush(c.batch);
    exc_quiet_count(c.masked);
  } else if (c.kind == CHECK_IDLE) {
    exc_quiet_flush(c.batch);
    sched_idle_visit_new_site(c.resume);
    exc_idle_noted(c.resume);
  }
}

// Whether the body's exit flush would change nothing (its batch hold stays
// raised while it goes on, so it must have nothing to flush).
inline bool exit_flush_idle() {
  const SchedState& s = g_sched;
  return !s.pending && !(s.ext_pending && *s.ext_pending);
}

// The function-entry hook's common case for the loop's round at pc (the one
// cpu_fn_entry_hook_inline records without calling the hook).
inline bool fn_entry_plain(const CpuContext* cpu, uint32_t pc) {
  const uint32_t sp = cpu->gpr[REG_SP];
  const FnEntryState& f = g_fn_entry;
  return !(mod_boot_writes_live || xlate_entry_hook_live || f.rare || (pc & 0x1FFFFFC0u) == 0 ||
           bail_flattened != f.last_flattened || (((sp ^ f.last_sp) > 0xFFFFu) && f.last_sp != 0) || dbg_parity_on);
}

// The compiled entry a round for pc would run, or nullptr when the round
// would do anything besides what is reproduced here: the exit's and the
// loop's tests after a body, then the loop's and the host dispatcher's tests
// before the next one.
inline const GameCodeEntry* round_entry(const CpuContext* cpu, uint32_t pc) {
  const XlCallRound& r = g_xl_call;
  // After the exit: the forced interrupt check, and for the loop the noted
  // RFE, the bail and the loop's stop PC.
  if (insns_run - irq_check_mark > 4095 || !exit_flush_idle()) return nullptr;
  if (pc == r.until || pc == EXC_SENTINEL_EPC) return nullptr;
  // The host dispatcher's front: recursion guard (idle at this depth), boot
  // capture, confined runs, plugin entry hooks, the sprite tag, the lockstep
  // window.
  if (dispatch_depth > 32 || (g_fn_entry.rare && boot_state_capture_armed()) || confine_hi != 0 ||
      plugin_entry_hook_count || ws_sprite_tag_live || cpu_lockstep_window_live)
    return nullptr;
  const GameCodeEntry* known = nullptr;
  if (r.kind == XL_ROUND_LOOP) {
    if (g_exc.rfe_noted || dispatch_bail) return nullptr;
    // The loop's top: its entry record, the instruction freeze, plugin PC
    // hooks, the HLE hook, then the remembered verdict that sends pc to the
    // host dispatcher.
    if (!fn_entry_plain(cpu, pc) || g_insn_freeze.addr != 0 || plugin_pc_hooks_active) return nullptr;
    if (hle_dispatch_hook && (hle_dispatch_hook != hle_bios_call || hle_bios_call_wanted(pc & 0x1FFFFFFFu)))
      return nullptr;
    const HostVerdict& v = host_verdict_slot(pc);
    if (!host_verdict_holds(v, pc)) return nullptr;
    known = host_verdict_entry(v);
  }
  return known ? known : dispatch_game_native_entry_memo(pc);
}

// The effects of the round: the loop's entry record, the re-entry
// statistics, the entry's quiet check.
inline void round_effects(CpuContext* cpu, uint32_t pc, const CheckPlan& c) {
  if (g_xl_call.kind == XL_ROUND_LOOP) {
    FnEntryState& f = g_fn_entry;
    const uint32_t sp = cpu->gpr[REG_SP];
    f.ring[f.seq & 0x7F] = {sched_now_inline(), pc, cpu->gpr[REG_RA], sp};
    f.seq++;
    f.last_sp = sp;
  }
  dispatch_reentry_note_dispatch(pc);
  apply_entry_check(c);
}

}  // namespace

int xl_call_enter(CpuContext* cpu, uint32_t pc, uint32_t ret, XlBodyFn fn) {
  XlCallRound& r = g_xl_call;
  if (!r.kind || r.depth != mixed_depth_now || r.nest >= XL_CALL_NEST_MAX || ret == r.until) return 0;
  const GameCodeEntry* e = round_entry(cpu, pc);
  if (!e || e->fn != fn || e->resume_pc != 0) return 0;
  const CheckPlan c = plan_entry_check(cpu, e->pc);
  if (c.kind == CHECK_FULL) return 0;
  round_effects(cpu, pc, c);
  cpu->pc = 0;
  r.nest++;
  return 1;
}

int xl_call_back(CpuContext* cpu, uint32_t ret, XlBodyFn self) {
  XlCallRound& r = g_xl_call;
  r.nest--;
  if (cpu->pc != ret || r.depth != mixed_depth_now) return 0;
  const GameCodeEntry* e = round_entry(cpu, ret);
  if (!e || e->fn != self || e->resume_pc != ret) return 0;
  const CheckPlan c = plan_entry_check(cpu, e->pc);
  if (c.kind == CHECK_FULL) return 0;
  round_effects(cpu, ret, c);
  // The re-entry's own start: the switches taken again, the PC cleared.
  cpu_body_switches_refresh();
  cpu->pc = 0;
  r.calls++;
  return 1;
}
