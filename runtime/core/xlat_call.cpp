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

// What the host dispatcher's check at a compiled entry would do there
// (exc_irq_check_once_inline): nothing when it checked this PC at this cycle
// already, else the quiet edge's plan at the check's resume PC. The full
// check and the idle edge are not reproduced.
struct CheckPlan {
  bool done;
  uint32_t resume;
  QuietEdgePlan quiet;
};

__attribute__((always_inline)) inline CheckPlan plan_entry_check(const CpuContext* cpu, uint32_t pc) {
  CheckPlan c = {exc_checked_here_inline(pc), 0, {}};
  if (c.done) return c;
  c.resume = exc_check_resume_pc(pc);
  c.quiet = exc_quiet_edge_plan(cpu, c.resume);
  return c;
}

inline bool plan_needs_full_check(const CheckPlan& c) { return !c.done && c.quiet.kind == QUIET_EDGE_NONE; }

// The compiled entry a round for pc would run, or nullptr when the round
// would do anything besides what is reproduced here: the exit's and the
// loop's tests after a body, then the loop's and the host dispatcher's tests
// before the next one. (The round's stop PC is the caller's to test.)
__attribute__((always_inline)) inline const GameCodeEntry* round_entry(const CpuContext* cpu, uint32_t pc) {
  const XlCallRound& r = g_xl_call;
  // After the exit: its flush and the forced interrupt check. Before the
  // next body, the host dispatcher's front: the recursion guard (idle at
  // this depth), confined runs, plugin entry hooks, the sprite tag, the
  // lockstep window, and boot capture.
  const uint32_t extras = (uint32_t)plugin_entry_hook_count | (uint32_t)ws_sprite_tag_live | cpu_lockstep_window_live |
                          confine_hi | g_sched.pending | (uint32_t)(dispatch_depth > 32) |
                          (uint32_t)(insns_run - irq_check_mark > 4095);
  if (extras || (g_sched.ext_pending && *g_sched.ext_pending)) return nullptr;
  if (g_fn_entry.rare && (r.kind == XL_ROUND_LOOP || boot_state_capture_armed())) return nullptr;
  const GameCodeEntry* known = nullptr;
  if (r.kind == XL_ROUND_LOOP) {
    // After the body, the noted RFE and the bail; at the loop's top, its
    // entry record, the instruction freeze, plugin PC hooks, the HLE hook,
    // then the remembered verdict that sends pc to the host dispatcher.
    const uint32_t sp = cpu->gpr[REG_SP];
    const FnEntryState& f = g_fn_entry;
    const uint32_t loop_extras = (uint32_t)g_exc.rfe_noted | (uint32_t)dispatch_bail | g_insn_freeze.addr |
                                 (uint32_t)plugin_pc_hooks_active | (uint32_t)mod_boot_writes_live |
                                 (uint32_t)xlate_entry_hook_live | (uint32_t)dbg_parity_on |
                                 (uint32_t)(bail_flattened != f.last_flattened) |
                                 (uint32_t)((pc & 0x1FFFFFC0u) == 0) |
                                 (uint32_t)(((sp ^ f.last_sp) > 0xFFFFu) && f.last_sp != 0);
    if (loop_extras) return nullptr;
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
__attribute__((always_inline)) inline void round_effects(CpuContext* cpu, uint32_t pc, const CheckPlan& c) {
  if (g_xl_call.kind == XL_ROUND_LOOP) {
    FnEntryState& f = g_fn_entry;
    const uint32_t sp = cpu->gpr[REG_SP];
    f.ring[f.seq & 0x7F] = {sched_now_inline(), pc, cpu->gpr[REG_RA], sp};
    f.seq++;
    f.last_sp = sp;
  }
  dispatch_reentry_note_dispatch(pc);
  if (!c.done) exc_quiet_edge_apply(c.quiet, c.resume);
}

}  // namespace

int xl_call_enter(CpuContext* cpu, uint32_t pc, uint32_t ret, XlBodyFn fn) {
  XlCallRound& r = g_xl_call;
  if (!r.kind || r.depth != mixed_depth_now || r.nest >= XL_CALL_NEST_MAX || pc == r.until || ret == r.until ||
      pc == EXC_SENTINEL_EPC || ret == EXC_SENTINEL_EPC)
    return 0;
  const GameCodeEntry* e = round_entry(cpu, pc);
  if (!e || e->fn != fn || e->resume_pc != 0) return 0;
  const CheckPlan c = plan_entry_check(cpu, e->pc);
  if (plan_needs_full_check(c)) return 0;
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
  if (plan_needs_full_check(c)) return 0;
  round_effects(cpu, ret, c);
  // The re-entry's own start: the switches taken again, the PC cleared.
  cpu_body_switches_refresh();
  cpu->pc = 0;
  r.calls++;
  return 1;
}

int xl_call_direct(CpuContext* cpu, uint32_t pc, uint32_t ret, XlBodyFn fn, XlBodyFn self) {
  if (!xl_call_enter(cpu, pc, ret, fn)) {
    cpu->pc = pc;
    return 0;
  }
  fn(cpu);
  return xl_call_back(cpu, ret, self);
}
