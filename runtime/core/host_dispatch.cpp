#include "runtime/core/host_dispatch.h"
#include "runtime/core/host_dispatch_call.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/xprobe.h"
#include "runtime/core/xlat_call.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fatal_stop.h"
#include "platform/env.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/exc_quiet.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fn_entry_inline.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/game_dispatch_memo.h"
#include "runtime/core/hle.h"
#include "debug/dbg.h"
#include "mods/mods.h"
#include "overlay/overlay.h"
#include "runtime/core/insn_freeze.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/precise_slice.h"

uint32_t dirty_safe_resume_pc = 0;
int dispatch_host_active = 0;
int cpu_exec_phase = EXEC_PHASE_NONE;
HostDispatchStats g_hostd;
uint64_t irq_check_mark = 0;
uint32_t last_exit_pc = 0;
uint32_t async_rfe_resume_pc = 0;
uint32_t dirty_entry_poll_counter = 0;

namespace {

int s_recursion_limit = 0;
bool s_guard_tripped = false;
int s_entry_poll = -1;
DirtyBlockStat s_stats[DIRTY_BLOCK_SLOTS];

DirtyBlockStat* stat_slot(uint32_t pc, uint32_t phys) {
  if (phys == 0) return nullptr;
  uint32_t idx = (pc * 227761u) & (DIRTY_BLOCK_SLOTS - 1);
  for (int step = 0; step < 64; step++) {
    for (uint32_t k = 0; k < 2; k++) {
      DirtyBlockStat& s = s_stats[(idx + k) & (DIRTY_BLOCK_SLOTS - 1)];
      if (s.pc == phys) return &s;
      if (s.pc == 0) {
        s.pc = phys;
        return &s;
      }
    }
    idx += 2;
  }
  return nullptr;
}

inline uint32_t ram_off(uint32_t phys) { return phys < 0x800000u ? phys & g_mem.ram_mask : phys; }

inline uint32_t ram_word_at(uint32_t pc) {
  uint32_t off = ram_off(pc & 0x1FFFFFFFu);
  uint32_t w = 0;
  if (off + 4 <= g_mem.ram_size) memcpy(&w, g_mem.ram + off, 4);
  else bus_peek32(pc & ~3u, &w);
  return w;
}

inline bool differs29(uint32_t a, uint32_t b) { return ((a ^ b) & 0x1FFFFFFFu) != 0; }

void set_entry_bits(uint32_t pc, uint32_t phys) {
  if (phys >= g_mem.ram_size) return;
  uint32_t bit = 1u << ((pc >> 2) & 31);
  block_entry_bits[phys >> 7] |= bit;
  int seg = pc < 0x20000000u ? 0 : (pc >= 0x80000000u && pc < 0xA0000000u) ? 1
                                    : (pc >= 0xA0000000u && pc < 0xC0000000u) ? 2 : -1;
  if (seg >= 0) block_entry_seg_bits[seg][phys >> 7] |= bit;
}

struct Phase {
  int active, phase;
  Phase() : active(dispatch_host_active), phase(cpu_exec_phase) {
    dispatch_host_active = 1;
    cpu_exec_phase = EXEC_PHASE_DISPATCHER;
  }
  ~Phase() { restore(); }
  void restore() const {
    dispatch_host_active = active;
    cpu_exec_phase = phase;
  }
};

int recursion_limit() {
  if (!s_recursion_limit) {
    const char* v = env_str("PSX_RECURSION_LIMIT");
    int n = (v && *v) ? atoi(v) : 256;
    s_recursion_limit = n < 33 ? 32 : n;
  }
  return s_recursion_limit;
}

}  // namespace

void dispatch_host_forget_env() {
  s_recursion_limit = 0;
  s_guard_tripped = false;
  s_entry_poll = -1;
}

const DirtyBlockStat* dirty_block_stat_table() { return s_stats; }

uint32_t host_deliver_at(CpuContext* cpu, uint32_t resume_pc, int32_t site) {
  uint32_t old_site = g_exc.snapshot_site;
  uint32_t old_safe = dirty_safe_resume_pc;
  g_exc.snapshot_site = (uint32_t)site;
  dirty_safe_resume_pc = resume_pc;
  cpu->pc = resume_pc;
  exc_deliver(cpu);
  g_exc.snapshot_site = old_site;
  dirty_safe_resume_pc = (site == DELIVERY_SITE_GUARD_YIELD || site == DELIVERY_SITE_FORCED_CHECK) ? 0 : old_safe;
  return cpu->pc;
}

int cpu_irq_check_at(CpuContext* cpu, uint32_t pc, int32_t site) {
  irq_check_mark = insns_run;
  if (!exc_irq_checked_here(pc)) {
    uint32_t left = host_deliver_at(cpu, pc, site);
    if (dispatch_bail) return 1;
    if (left == 0) {
      g_hostd.async_rfe_fire++;
    } else if (differs29(left, pc)) {
      return 1;
    }
  }
  cpu->pc = pc;
  return 0;
}

namespace {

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

// A runaway self-call would overflow the host stack; stop once, loudly.
inline void check_recursion_guard() {
  // The limit is never below 32: a shallower dispatch needs no look at it.
  if (!s_guard_tripped && dispatch_depth > 32 && dispatch_depth > (uint32_t)recursion_limit()) {
    s_guard_tripped = true;
    g_hostd.recursion_func = current_func;
    app_fatal(
        "dispatch recursion guard tripped — runaway self-call (see dispatch_depth + dirty_block cycle for the "
        "recursing PC)");
  }
}

// The exception-return sentinel: a handler that returns to it ends its
// delivery (the unwind does not come back); outside a handler it is a trap.
inline int leave_at_sentinel(CpuContext* cpu, uint32_t pc, const Phase& phase) {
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

// The same under the function-level lockstep comparison: armed before the
// body (whose entry hook records it), checked against the interpreter after.
__attribute__((noinline, cold)) int run_compiled_compared(CpuContext* cpu, const GameCodeEntry* entry, uint32_t pc) {
  cpu_lockstep_func_arm(pc, cpu);
  int r = run_in_compiled_phase([&] { return dispatch_game_enter(cpu, entry); });
  cpu_lockstep_func_account(pc, cpu, r);
  return r;
}

// The round that follows a body's exits, as the host dispatcher's front
// found it for the entry under way (XL_ROUND_*), and the round's stop PC.
uint8_t s_entry_kind = XL_ROUND_NONE;
uint32_t s_entry_until = 0;

// Runs compiled game code from its entry (0 when the entry has no body),
// telling the body which round follows its exits so that it may call
// compiled functions in place.
__attribute__((always_inline)) inline int run_compiled_entry(CpuContext* cpu, const GameCodeEntry* entry,
                                                             uint32_t pc) {
  if (__builtin_expect(cpu_lockstep_window_live != 0, 0)) return run_compiled_compared(cpu, entry, pc);
  const XlCallRound saved = g_xl_call;
  const uint8_t kind = s_entry_kind;
  g_xl_call.depth = kind ? mixed_depth_now + 1 : 0;
  g_xl_call.until = s_entry_until;
  g_xl_call.kind = kind;
  g_xl_call.nest = 0;
  const int r = run_in_compiled_phase([&] { return dispatch_game_enter_inline(cpu, entry); });
  const uint64_t calls = g_xl_call.calls;
  g_xl_call = saved;
  g_xl_call.calls = calls;
  return r;
}

// Code that is neither must-interpret nor compiled text is interpreted only
// in the overlay region or between the first 64 KiB and the text image, and
// only when its first word is an instruction; its page then counts as written
// so it stays interpreted.
inline bool admit_plain_ram_entry(uint32_t off) {
  if (off >= g_mem.ram_size) return false;
  if (!(off >= g_pages.overlay_region_floor || (off >= 0x10000u && off < g_pages.text_image_lo))) return false;
  uint32_t w;
  memcpy(&w, g_mem.ram + off, 4);
  if (w == 0xFFFFFFFFu || w == 0xFFFFFFFDu || !cpu_insn_supported(w)) return false;
  bus_note_ram_write(off, 4);
  return true;
}

// Interpreted entries in game text that no segment has as an entry (a wait
// loop's return point): the segment check finds nothing there again while the
// code table is the same (its epoch), so it is asked once per PC and table.
struct SegmentClear {
  uint32_t pc, epoch;
};
SegmentClear s_segment_clear[64];

inline void segment_check_entry(CpuContext* cpu, uint32_t pc) {
  SegmentClear& c = s_segment_clear[(pc >> 2) & 63];
  if (c.pc == pc && c.epoch == g_game_dispatch_epoch) return;
  if (!dispatch_segment_check(pc, dispatch_game_is_entry, cpu->gpr[REG_RA], cpu->gpr[REG_SP], cpu_frame_index()))
    c = SegmentClear{pc, g_game_dispatch_epoch};
}

// One interpreter run from an entry: what its exits decide from.
struct InterpRun {
  CpuContext* cpu;
  uint32_t entry_pc, until_pc;
  bool inside;        // within a confined run's range: stop at every transfer
  bool text_entry;    // entered in compiled game text: hand back to compiled code when possible
  bool entered_high;  // entered above the first 64 KiB of RAM
  DirtyBlockStat* slot;
  uint32_t n;         // blocks run so far
  uint32_t cur_page;  // the RAM page being interpreted
  bool page_must;     // whether that page must be interpreted
};

// Whether a transfer target is still code this run interprets: must-interpret
// code above 64 KiB, entered above 64 KiB, and not the caller's stop PC.
__attribute__((always_inline)) inline bool target_stays_interpreted(const InterpRun& run, uint32_t t, uint32_t toff) {
  return t != run.until_pc && run.entered_high && toff > 0xFFFFu && bus_must_interpret_inline(t);
}

// The run goes on in the page at RAM offset off: a page it enters by a jump,
// or by falling through from compiled text, is one that must be interpreted.
__attribute__((always_inline)) inline void enter_page(InterpRun& run, uint32_t off) {
  if ((off >> 12) != run.cur_page) {
    run.cur_page = off >> 12;
    run.page_must = true;
  }
}

// ---- The executor resolver ----
//
// One place answers which executor takes a guest PC: compiled game code, a
// native overlay module, a natively run kernel routine (the dispatch loop's
// BIOS table), the block interpreter, or none of this dispatcher's (the
// dispatch loop's own tables, the caller). It is asked where the dispatch
// loop enters (compiled code first, on the dispatcher's short frame, then the
// other tries out of line), where an interpreted jump lands, where an
// interpreted block falls through and where an interpreted call hands its
// callee on, and the order of the tries is the site's: at an entry compiled
// code is the common answer; a jump that lands in written code is taken by
// the module compiled from those bytes before compiled text; falling through
// goes on into compiled code first, then stops at the caller's PC or a
// patched kernel routine; a call tries compiled code, then a module, then
// stays in the interpreter, else the dispatch loop runs the callee.
enum ExecSite : int {
  SITE_ENTRY,         // a PC the dispatch loop hands over: compiled code, on the dispatcher's short frame
  SITE_ENTRY_REST,    // the same PC's other tries, in the dispatcher's out-of-line part
  SITE_TRANSFER,      // where an interpreted jump or branch lands
  SITE_FALL_THROUGH,  // the instruction after an interpreted block
  SITE_CALL_THROUGH,  // the callee of a call the interpreter does not follow in place
};

// The resolver for a PC at site S. An entry gives known (the caller's
// compiled entry, nullptr: asked here) and whether it is inside a confined
// run; its other tries set *in_text, whether the PC lies in compiled game
// text (a confined run counts as inside it). A transfer or fall-through
// gives the run asking, whose page state it moves on when the run goes on.
// A call-through gives jal: a jal's callee stays interpreted only when the
// interpreter runs its first word. It clears cpu->pc before each native try.
template <ExecSite S>
__attribute__((always_inline)) inline Executor resolve_executor(CpuContext* cpu, uint32_t pc, InterpRun* run,
                                                                const GameCodeEntry* known, bool inside,
                                                                bool* in_text, bool jal = false) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  if constexpr (S == SITE_ENTRY) {
    // Compiled game code at exactly this PC with its guest bytes intact.
    if (!inside)
      if (const GameCodeEntry* entry = known ? known : dispatch_game_native_entry_memo(pc))
        if (run_compiled_entry(cpu, entry, pc)) return EXECUTOR_COMPILED;
    return EXECUTOR_ASK_REST;
  } else if constexpr (S == SITE_ENTRY_REST) {
    // The scratchpad is data memory only: the console answers a fetch from
    // it with an instruction bus error, which the guest's handler takes.
    if ((phys & ~0x3FFu) == 0x1F800000u) {
      exc_raise(cpu, EXC_CODE_INSN_BUS, 0, pc, 0, 0);
      return EXECUTOR_FETCH_FAULT;
    }
    *in_text = inside;
    if (inside) return EXECUTOR_INTERPRETER;
    *in_text = dispatch_game_in_text(pc) != 0;
    if (*in_text) segment_check_entry(cpu, pc);
    if (machine_hooks.overlay_dispatch_native(cpu, pc)) return EXECUTOR_MODULE;
    if (!bus_must_interpret_inline(phys) && !*in_text && !admit_plain_ram_entry(ram_off(phys)))
      return EXECUTOR_DECLINED;
    return EXECUTOR_INTERPRETER;
  } else if constexpr (S == SITE_TRANSFER) {
    const uint32_t off = ram_off(phys);
    if (run->inside) return EXECUTOR_CALLER;
    if (!target_stays_interpreted(*run, pc, off)) return EXECUTOR_LOOP;
    if (machine_hooks.overlay_word_covered(phys) && machine_hooks.overlay_dispatch_native(cpu, pc))
      return EXECUTOR_MODULE;
    if (run->text_entry && cpu_call_compiled(cpu, pc)) return EXECUTOR_COMPILED;
    enter_page(*run, off);
    return EXECUTOR_INTERPRETER;
  } else if constexpr (S == SITE_FALL_THROUGH) {
    if (run->text_entry && dispatch_game_entry_intact(pc) && cpu_call_compiled(cpu, pc)) return EXECUTOR_COMPILED;
    if (run->until_pc && pc == run->until_pc) return EXECUTOR_CALLER;
    const uint32_t off = ram_off(phys);
    if (off < 0x10000u && !interp_delayed_load.active && bus_kbless_patch_listed(off) && bus_kbless_check(off))
      return EXECUTOR_KERNEL;
    // Leaving interpreted code: go on only into compiled text without a body.
    const bool leaves = (off >> 12) != run->cur_page || !run->page_must;
    if (leaves && !run->inside && !bus_must_interpret_inline(pc)) {
      if (!dispatch_game_in_text(pc) || dispatch_game_has_native(pc)) return EXECUTOR_LOOP;
      run->cur_page = off >> 12;
      run->page_must = false;
    } else {
      enter_page(*run, off);
    }
    return EXECUTOR_INTERPRETER;
  } else {
    // A native callee leaves cpu->pc at 0 when it returned to the caller.
    cpu->pc = 0;
    if (cpu_call_compiled(cpu, pc)) return EXECUTOR_COMPILED;
    cpu->pc = 0;
    if (machine_hooks.overlay_dispatch_from_interpreter(cpu, pc)) return EXECUTOR_MODULE;
    if (cpu_target_interpreted(pc) && (!jal || cpu_insn_supported(ram_word_at(pc)))) return EXECUTOR_INTERPRETER;
    return EXECUTOR_LOOP;
  }
}

int host_rest(CpuContext* cpu, uint32_t pc, uint32_t until_pc, bool inside);

}  // namespace

namespace {

__attribute__((always_inline)) inline int host_front(CpuContext* cpu, uint32_t pc, uint32_t until_pc,
                                                     const GameCodeEntry* known) {
  const bool from_loop = dispatch_loop_entering != 0;
  dispatch_loop_entering = 0;
  check_recursion_guard();
  dispatch_reentry_note_dispatch(pc);
  if (g_fn_entry.rare) boot_state_maybe_capture(cpu, pc);  // nothing to capture otherwise
  Phase phase;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  if (pc == EXC_SENTINEL_EPC) return leave_at_sentinel(cpu, pc, phase);
  const bool inside = confine_hi != 0 && phys >= confine_lo && phys < confine_hi;
  if (plugin_entry_hook_count && !inside && cpu_entry_hooks_at_dispatch(cpu, pc))
    return host_exit(cpu, pc);
  if (ws_sprite_tag_live && !inside) machine_hooks.widescreen_sprite_tag_entry(cpu, pc);
  // A compiled body learns which round follows its exits, so that it may
  // call compiled functions in place (runtime/core/xlat_call.h).
  s_entry_kind = from_loop ? XL_ROUND_LOOP : (dispatch_host_bare_loop && !until_pc) ? XL_ROUND_HOST : XL_ROUND_NONE;
  s_entry_until = until_pc;
  if (resolve_executor<SITE_ENTRY>(cpu, pc, nullptr, known, inside, nullptr) == EXECUTOR_COMPILED)
    return host_exit(cpu, pc);
  return host_rest(cpu, pc, until_pc, inside);
}

}  // namespace

int dispatch_host(CpuContext* cpu, uint32_t pc, uint32_t until_pc) { return host_front(cpu, pc, until_pc, nullptr); }

int dispatch_host_known(CpuContext* cpu, uint32_t pc, uint32_t until_pc, const GameCodeEntry* known) {
  return host_front(cpu, pc, until_pc, known);
}

Executor dispatch_call_through(CpuContext* cpu, uint32_t target, bool jal) {
  return resolve_executor<SITE_CALL_THROUGH>(cpu, target, nullptr, nullptr, false, nullptr, jal);
}

namespace {

// Marks the entry in the entry bitmaps and its statistics slot (nullptr when
// the table is full).
inline DirtyBlockStat* note_entry(CpuContext* cpu, uint32_t pc, uint32_t phys) {
  DirtyBlockStat* slot = stat_slot(pc, phys);
  if (slot) slot->hits++;
  set_entry_bits(pc, phys);
  if (pc != last_exit_pc && slot) {
    slot->entries++;
    slot->occ_crc = machine_hooks.overlay_occupancy_crc(phys, &slot->occ_ok);
    slot->ext_ra = cpu->gpr[REG_RA];
  }
  return slot;
}

// The interrupt poll at entry (PSX_DIRTY_ENTRY_POLL): when an interrupt is
// due, or every 64th entry, check before interpreting. 1 when delivery moved
// the PC away from the entry.
inline bool entry_poll_moved(CpuContext* cpu, uint32_t pc) {
  if (!(s_entry_poll >= 0 ? s_entry_poll : env_default_on("PSX_DIRTY_ENTRY_POLL", &s_entry_poll))) return false;
  bool due = (g_irq.i_stat & g_irq.i_mask) && !exc_in_handler() && (cpu->cop0[COP0_SR] & 0x401u) == 0x401u;
  if (!due) due = (++dirty_entry_poll_counter % 64) == 0;
  if (!due) return false;
  cpu->pc = pc;
  irq_check_mark = insns_run;
  exc_irq_check(cpu, pc);
  if (cpu->pc == 0) cpu->pc = pc;
  return differs29(cpu->pc, pc);
}

// The first block refused after others ran: recorded, and the run stops with
// the instruction named. Ending it with PC 0 would look like a return and let
// the program end as a success in the middle of its work. (The cold stages
// take values, not the run, so that its state stays in registers.)
[[noreturn]] __attribute__((cold, noinline)) void note_midblock_abort(CpuContext* cpu, uint32_t entry_pc,
                                                                       uint32_t n) {
  g_hostd.midblock++;
  g_hostd.abort_entry = entry_pc;
  g_hostd.abort_ra = cpu->gpr[REG_RA];
  g_hostd.abort_sp = cpu->gpr[REG_SP];
  g_hostd.abort_insns = n;
  g_hostd.abort_pc = interp_abort.pc;
  g_hostd.abort_insn = interp_abort.insn;
  g_hostd.abort_reason = interp_abort.reason;
  cpu->pc = interp_abort.pc;
  char buf[192];
  snprintf(buf, sizeof buf, "unsupported guest instruction 0x%08X @ PC=0x%08X (%s), in the run entered at 0x%08X",
           interp_abort.insn, interp_abort.pc, interp_abort.reason ? interp_abort.reason : "?", entry_pc);
  fprintf(stderr, "FATAL: %s\n", buf);
  fflush(stderr);
  hle_fatal(buf);
}

// An MTC0 to SR that enabled a pending software interrupt: deliver it before
// the next instruction, resuming where the block went.
__attribute__((always_inline)) inline void deliver_after_sr_write(CpuContext* cpu, uint32_t w, int transferred,
                                                                  uint32_t next, uint32_t p) {
  if (!((w & 0xFFE0F000u) == 0x40806000u && (cpu->cop0[COP0_SR] & cpu->cop0[COP0_CAUSE] & 0x300u) &&
        (cpu->cop0[COP0_SR] & 1)))
    return;
  uint32_t resume = transferred == 0 ? next : (cpu->pc ? cpu->pc : p + 4);
  uint32_t old_safe = dirty_safe_resume_pc;
  cpu->pc = resume;
  dirty_safe_resume_pc = resume;
  interp_delayed_load_commit(cpu);
  exc_deliver(cpu);
  dirty_safe_resume_pc = old_safe;
}

// A run that stops after a block: the block counts, a hand-off to a native
// executor counts as one, and the PC the run left at is kept for the next
// entry's statistics.
__attribute__((always_inline)) inline void note_run_stop(CpuContext* cpu, Executor e) {
  if (e == EXECUTOR_COMPILED || e == EXECUTOR_MODULE || e == EXECUTOR_KERNEL) g_hostd.native_handoffs++;
  g_hostd.blocks_run++;
  last_exit_pc = cpu->pc;
}

// After a block that transferred control (to cpu->pc): true when the run
// stops; otherwise *q is where it goes on.
__attribute__((always_inline)) inline bool stop_after_transfer(InterpRun& run, uint32_t* q) {
  CpuContext* cpu = run.cpu;
  if (dispatch_bail) {
    g_hostd.blocks_run++;
    return true;
  }
  if (g_exc.rfe_noted) exc_return_check(cpu);
  uint32_t t = cpu->pc;
  if (t == 0) {
    g_hostd.blocks_run++;
    last_exit_pc = 0;
    return true;
  }
  // Interrupt check at the target (a quiet edge needs no delivery round).
  irq_check_mark = insns_run;
  if (!exc_checked_here_inline(t) && !exc_quiet_or_idle_edge(cpu, t)) {
    uint32_t left = host_deliver_at(cpu, t, DELIVERY_SITE_TRANSFER);
    if (dispatch_bail || (left != 0 && differs29(left, t))) {
      g_hostd.blocks_run++;
      last_exit_pc = cpu->pc;
      return true;
    }
    if (left == 0) g_hostd.async_rfe_fire++;
  }
  cpu->pc = t;
  const Executor e = resolve_executor<SITE_TRANSFER>(cpu, t, &run, nullptr, run.inside, nullptr);
  if (__builtin_expect(e == EXECUTOR_INTERPRETER, 1)) {
    *q = t;
    if (((run.n + 1) & 4095) == 0) machine_hooks.dbg_dispatch_command();
    return false;
  }
  if (e == EXECUTOR_MODULE) insn_freeze_check(t & 0x1FFFFFFFu);  // taken natively: the loop never starts a block there
  note_run_stop(cpu, e);
  return true;
}

// After a block that fell through to next: true when the run stops;
// otherwise *q is where it goes on.
__attribute__((always_inline)) inline bool stop_after_fall_through(InterpRun& run, uint32_t next, uint32_t* q) {
  CpuContext* cpu = run.cpu;
  *q = next;
  const Executor e = resolve_executor<SITE_FALL_THROUGH>(cpu, next, &run, nullptr, run.inside, nullptr);
  if (__builtin_expect(e == EXECUTOR_INTERPRETER, 1)) return false;
  if (e == EXECUTOR_CALLER) {
    // The caller's stop PC: check interrupts there and hand it back.
    const uint32_t until_pc = run.until_pc;
    cpu->pc = until_pc;
    irq_check_mark = insns_run;
    if (!exc_irq_checked_here(until_pc)) {
      uint32_t left = host_deliver_at(cpu, until_pc, DELIVERY_SITE_UNTIL_PC);
      if (left == 0) g_hostd.async_rfe_fire++;
      if (!dispatch_bail && !(left != 0 && differs29(left, until_pc))) cpu->pc = until_pc;
    }
  } else if (e == EXECUTOR_KERNEL) {
    cpu->pc = next;
  } else if (e == EXECUTOR_LOOP) {
    cpu->pc = next;
    cpu_irq_check_at(cpu, next, DELIVERY_SITE_LEAVING_CODE);
  }
  note_run_stop(cpu, e);
  return true;
}

// The instruction guard: after INTERP_GUARD_INSNS blocks the run yields at p,
// with an interrupt check if none ran for a while.
__attribute__((cold, noinline)) void yield_at_instruction_guard(CpuContext* cpu, DirtyBlockStat* slot, uint32_t p) {
  g_hostd.abort_pc = p;
  g_hostd.abort_insn = ram_word_at(p);
  g_hostd.abort_reason = "instruction guard";
  g_hostd.guard_yields++;
  g_hostd.blocks_run++;
  cpu->pc = p;
  if (slot) slot->insns += INTERP_GUARD_INSNS;
  last_exit_pc = p;
  if (insns_run - irq_check_mark > 4095) {
    irq_check_mark = insns_run;
    interp_delayed_load_commit(cpu);
    uint32_t left = host_deliver_at(cpu, p, DELIVERY_SITE_GUARD_YIELD);
    if (left == 0) {
      cpu->pc = p;
      g_hostd.async_rfe_fire++;
    }
  }
}

// The interpreter loop: blocks until an exit stage stops the run. 0 when the
// first block refused (nothing ran).
__attribute__((always_inline)) inline int interpret_until_exit(InterpRun& run) {
  CpuContext* cpu = run.cpu;
  uint32_t p = run.entry_pc;
  // The entry of a run from outside was counted by the dispatch loop; inside
  // the run, each jump target is counted where the jump lands.
  if (run.inside) insn_freeze_check(p & 0x1FFFFFFFu);
  for (;;) {
    uint32_t w = ram_word_at(p);
    // An entry at an erased word is no code of the guest's: declined, so that
    // the dispatcher reports the target rather than raising an exception.
    if (run.n == 0 && (w == 0xFFFFFFFFu || w == 0xFFFFFFFDu)) return 0;
    uint32_t next;
    int r = cpu_interpret_block(cpu, p, w, &next);
    if (__builtin_expect(interp_abort.flag, 0)) {
      if (run.n == 0) return 0;
      note_midblock_abort(cpu, run.entry_pc, run.n);
    }
    insns_run++;
    deliver_after_sr_write(cpu, w, r, next, p);
    uint32_t q;
    bool stop;
    if (r) {
      stop = stop_after_transfer(run, &q);
      if (!stop) insn_freeze_check(q & 0x1FFFFFFFu);
    } else
      stop = stop_after_fall_through(run, next, &q);
    if (stop) {
      if (run.slot) run.slot->insns += run.n + 1;
      return 1;
    }
    p = q;
    if (++run.n >= INTERP_GUARD_INSNS) {
      yield_at_instruction_guard(cpu, run.slot, p);
      return 1;
    }
  }
}

// Everything past compiled game code (inside the phase the caller set): the
// entry's other executors, then for the interpreter the entry's bookkeeping,
// the entry poll and the interpreter loop.
__attribute__((noinline)) int host_rest(CpuContext* cpu, uint32_t pc, uint32_t until_pc, bool inside) {
  bool in_text;
  switch (resolve_executor<SITE_ENTRY_REST>(cpu, pc, nullptr, nullptr, inside, &in_text)) {
    case EXECUTOR_INTERPRETER: break;
    case EXECUTOR_DECLINED: return 0;
    default: return host_exit(cpu, pc);  // a module or the fetch fault ran
  }
  const uint32_t phys = pc & 0x1FFFFFFFu;
  const uint32_t off = ram_off(phys);
  interp_abort.flag = 0;
  DirtyBlockStat* slot = nullptr;
  if (!inside) {
    if (phys < 0x10000u || off >= g_pages.overlay_region_floor || bus_must_interpret_inline(phys))
      g_hostd.dirty_entries++;
    if (plugin_pc_hooks_active && machine_hooks.plugin_dispatch_pc_hooks(cpu, pc)) return host_exit(cpu, pc);
    slot = note_entry(cpu, pc, phys);
  }
  last_exit_pc = 0;
  if (entry_poll_moved(cpu, pc)) {
    g_hostd.blocks_run++;
    last_exit_pc = cpu->pc;
  } else {
    InterpRun run = {cpu,  pc,   until_pc, inside, !inside && in_text && !bus_force_interp_inline(),
                     !inside && off > 0xFFFFu, slot, 0, off >> 12, bus_must_interpret_inline(phys) != 0};
    if (!interpret_until_exit(run)) return 0;
  }
  interp_delayed_load_commit(cpu);
  return host_exit(cpu, pc);
}

}  // namespace
