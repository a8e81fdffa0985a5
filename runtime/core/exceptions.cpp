#include "runtime/core/exceptions.h"
#include "runtime/core/xlat_call.h"

#include "runtime/core/exc_quiet.h"
#include "runtime/core/irq_diag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "platform/env.h"
#include "platform/fiber.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/hle.h"
#include "app/netplay.h"
#include "debug/dbg.h"
#include "debug/dbg_hooks.h"
#include "mods/mods.h"
#include "overlay/overlay.h"
#include "present/present.h"
#include "runtime/bus/load_accel.h"
#include "runtime/core/host_dispatch.h"
#include "savestate/savestate.h"

// The poll count starts at 0 (its countdown a whole period from the turn).
static constexpr ExcDeliveryState exc_initial_state() {
  ExcDeliveryState s{};
  s.poll_turn = EXC_SERVICE_PERIOD;
  s.poll_left = EXC_SERVICE_PERIOD;
  return s;
}
ExcDeliveryState g_exc = exc_initial_state();
ExcStats g_exc_stats = {};

static int s_clear_latch = -1;      // PSX_EXC_CLEAR_RESUME_LATCH
static int s_same_thread = -2;      // PSX_SAME_THREAD_RESTORE, -2 = not read
static int s_defer_switch = -1;     // PSX_DEFER_SWITCH
static int s_idle_read = 0;

static int clear_latch_on() {
  if (s_clear_latch < 0) {
    const char* v = env_str("PSX_EXC_CLEAR_RESUME_LATCH");
    s_clear_latch = (v && *v) ? (atoi(v) != 0) : 1;
  }
  return s_clear_latch;
}

static int same_thread_mode() {
  if (s_same_thread == -2) {
    const char* v = env_str("PSX_SAME_THREAD_RESTORE");
    s_same_thread = -1;
    if (v && v[0] >= '0' && v[0] <= '3' && v[1] == 0) s_same_thread = v[0] - '0';
  }
  if (s_same_thread >= 0) return s_same_thread;
  return (netplay_is_active() || machine_hooks.rollback_selfcheck_enabled()) ? 3 : 1;
}

static inline uint32_t pending_irqs() { return g_irq.i_stat & g_irq.i_mask; }
static inline uint32_t resume_candidate() { return dirty_safe_resume_pc ? dirty_safe_resume_pc : g_exc.resume_hint; }

static void set_irq_state(uint16_t code) {
  if (code >= IRQ_STATE_REENTRY && code <= IRQ_STATE_MASKED && code != g_exc.irq_state)
    machine_hooks.dbg_event_ring_push_bare(DBG_EV_IRQ_GATE, (uint8_t)(code & 0xFF));
  g_exc.irq_state = code;
}

static void run_services(CpuContext* cpu, uint32_t pc, bool debug_poll) {
  g_exc_stats.services_runs++;
  machine_hooks.savestate_service(cpu, pc);
  machine_hooks.netplay_safe_point(cpu, pc);
  machine_hooks.rollback_selfcheck_take_snapshot(cpu, pc);
  machine_hooks.host_safe_point_hook(cpu, pc);
  if (debug_poll) machine_hooks.dbg_dispatch_command();
}

static uint32_t current_tcb_phys() {
  uint32_t pcb = bus_read32(0x108);
  if (!pcb) return 0;
  return bus_read32(pcb & 0x1FFFFFFFu);
}

// A thread switch a delivery deferred, taken at this check when it is still
// the same switch and the PC is a safe resume point; returns only when the
// switch stays pending or is cancelled.
static void deferred_switch(CpuContext* cpu) {
  if (!hle_scheduler_enabled()) return;
  uint32_t from = g_exc.defer_from_tcb, to = g_exc.defer_to_tcb, pc = g_exc.last_check_pc;
  if (!from || !to || hle_current_tcb(cpu) != from) {
    g_exc.defer_pending = 0;
    g_exc.defer_from_tcb = g_exc.defer_to_tcb = 0;
    machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_DEFERRED_DROPPED, cpu, from, to, pc);
    return;
  }
  if (g_exc.snapshot_site || pc == 0 || (pc & 3) || !savestate_resume_pc_ok(pc)) return;
  if (machine_hooks.overlay_shadow_request_abort()) return;
  g_exc.defer_pending = 0;
  g_exc.defer_from_tcb = g_exc.defer_to_tcb = 0;
  save_context_to_tcb(cpu, from, pc);
  hle_set_current_tcb(cpu, to);
  machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_DEFERRED_TAKEN, cpu, from, to, pc);
  dispatch_host_active = 0;
  g_exc.resume_hint = 0;
  cpu_host_access_leave();
  hle_scheduler_escape(1, to, 0);
}

// The guest word at the sentinel while a delivery borrowed it.
struct SentinelLoan {
  bool active;
  uint32_t old_word;
};

// Handler address from the kernel's vector: LUI r / ADDIU-or-ORI r, r / JR r is
// performed here and entered directly; any other vector is run as code.
static uint32_t vector_handler(CpuContext* cpu) {
  uint32_t w0 = cpu->read32(EXC_VECTOR_WORD0);
  uint32_t w1 = cpu->read32(EXC_VECTOR_WORD1);
  uint32_t w2 = cpu->read32(EXC_VECTOR_WORD1 + 4);
  uint32_t r = (w0 >> 16) & 31;
  uint32_t op1 = w1 >> 26;
  bool pair = (w0 >> 26) == 15 && (op1 == 9 || op1 == 13) && ((w1 >> 21) & 31) == r && ((w1 >> 16) & 31) == r &&
              w2 == (0x00000008u | (r << 21));
  if (!pair) return EXC_VECTOR_WORD0;
  uint32_t lo = w1 & 0xFFFF;
  uint32_t handler = (w0 << 16) + (op1 == 9 ? (uint32_t)(int32_t)(int16_t)lo : lo);
  if (op1 == 13) handler = (w0 << 16) | lo;
  if (r) cpu->gpr[r] = handler;
  return handler;
}

const char* exc_code_name(uint32_t code) {
  switch (code) {
    case EXC_CODE_RESERVED: return "reserved instruction";
    case EXC_CODE_COP_UNUSABLE: return "coprocessor unusable";
    case EXC_CODE_ADDRESS_LOAD: return "address error (load or fetch)";
    case EXC_CODE_ADDRESS_STORE: return "address error (store)";
    case EXC_CODE_INSN_BUS: return "instruction bus error";
    default: return "exception";
  }
}

// The R3000 entry of an exception the instruction itself raises: Cause
// (code, coprocessor number, BD), EPC, the SR mode stack, then the kernel's
// handler continues in place of the instruction. Without a handler to take
// it (no kernel vector yet, or boot-time vectors with nothing in ROM) the run
// cannot go on and stops with the instruction named.
int exc_handler_reachable(CpuContext* cpu) {
  const bool bev = (cpu->cop0[COP0_SR] & 0x400000u) != 0;
  return (bev ? cpu->read32(EXC_BEV_VECTOR) : cpu->read32(EXC_VECTOR_WORD0)) != 0;
}

void exc_raise(CpuContext* cpu, uint32_t code, uint32_t ce, uint32_t pc, uint32_t branch_pc, uint32_t word) {
  const uint32_t sr = cpu->cop0[COP0_SR];
  const bool bev = (sr & 0x400000u) != 0;
  if (!exc_handler_reachable(cpu)) {
    char buf[192];
    snprintf(buf, sizeof buf, "unhandled guest exception: %s (cause code %u) @ PC=0x%08X, instruction 0x%08X%s",
             exc_code_name(code), code, pc, word, bev ? " (boot-time vectors)" : " (no kernel exception vector)");
    fprintf(stderr, "FATAL: %s\n", buf);
    fflush(stderr);
    hle_fatal(buf);
  }
  uint32_t cause = cpu->cop0[COP0_CAUSE] & ~(0x7Cu | CAUSE_CE_MASK | CAUSE_BD);
  cause |= (code & 31) << 2 | (ce & 3) << 28;
  if (branch_pc) cause |= CAUSE_BD;
  cpu->cop0[COP0_CAUSE] = cause;
  cpu->cop0[COP0_EPC] = branch_pc ? branch_pc : pc;
  cpu->cop0[COP0_SR] = (sr & ~0x3Fu) | ((sr & 0x0Fu) << 2);
  cpu->pc = bev ? EXC_BEV_VECTOR : vector_handler(cpu);
}

// What a delivery keeps from the interrupted code, to put back when the
// handler returns to it.
struct InterruptedCode {
  uint8_t in_handler;  // the delivery nests in another handler
  uint32_t istat;
  uint32_t sr;
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint32_t tcb;  // the current thread's control block (0 = none)
};

// Records the delivery (irq state, event ring, diagnostics, counters).
static void note_delivery(CpuContext* cpu, uint32_t hint) {
  set_irq_state(IRQ_STATE_DELIVERED);
  machine_hooks.dbg_event_ring_push(DBG_EV_IRQ_DELIVER, DBG_SUB_NONE, hint);
  const uint32_t pend_entry = pending_irqs();
  irq_diag_entry_begin(cpu, pend_entry);
  cpu_lockstep_irq_note();
  g_exc_stats.deliveries++;
  if (pend_entry & (1u << IRQ_VBLANK)) g_exc_stats.vblank_deliveries++;
  if (pend_entry & (1u << IRQ_CDROM)) g_exc_stats.cdrom_deliveries++;
}

// EPC: the resume candidate when it is a usable PC, otherwise the sentinel,
// which a handler's return then reaches. The sentinel needs a no-op word
// while the handler may return to it; the loan puts the guest's word back.
static SentinelLoan set_resume_epc(CpuContext* cpu, uint32_t hint) {
  uint32_t cand = hint;
  if (cand == 0 && hle_restore_pending()) cand = cpu->pc;
  bool usable = cand != 0 && !(cand & 3) &&
                ((cand & 0x1FFFFFFFu) < g_mem.ram_size ||
                 ((cand & 0x1FF80000u) == 0x1FC00000u && savestate_resume_pc_ok(cand)));
  SentinelLoan loan = {false, 0};
  if (usable) {
    cpu->cop0[COP0_EPC] = cand;
    g_exc.resume_state = RESUME_REAL;
  } else {
    loan.active = true;
    loan.old_word = bus_read32(EXC_SENTINEL_EPC);
    bus_host_write32(EXC_SENTINEL_EPC, 0);
    cpu->cop0[COP0_EPC] = EXC_SENTINEL_EPC;
    g_exc.resume_state = RESUME_SENTINEL;
  }
  g_exc.resume_epc = cpu->cop0[COP0_EPC];
  irq_diag_entry_resume(cand, g_exc.resume_epc, cpu->gpr[REG_SP], g_exc.snapshot_site);
  return loan;
}

// Runs the guest handler from its entry under the delivery's jump point.
// A jump back carries DELIVERY_JUMP_DONE (the handler returned) or
// DELIVERY_JUMP_CONTINUE (go on at the context's pc).
static void run_handler(CpuContext* cpu, uint32_t handler, const PluginContext* plugin_ctx, uint32_t call_depth) {
  volatile uint32_t target = handler;
  // The jump skips the host dispatcher frames that would put back the round
  // the interrupted body called in place under.
  const XlCallRound round = g_xl_call;
  for (;;) {
    int jv = setjmp(g_exc.deliver_env);
    if (jv == 0) {
      bios_module_dispatch(cpu, target);
      break;
    }
    const uint64_t calls = g_xl_call.calls;
    g_xl_call = round;
    g_xl_call.calls = calls;
    machine_hooks.plugin_context_restore(plugin_ctx);
    g_exc.host_call_depth = call_depth;
    if (jv == DELIVERY_JUMP_CONTINUE) {
      g_exc_stats.restarts++;
      irq_diag_restart();
      dispatch_depth = 0;
      machine_hooks.dbg_exc_trace_hook(EXC_TRACE_RESTART, cpu->pc, DELIVERY_JUMP_CONTINUE);
      target = cpu->pc;
      continue;
    }
    if (jv == DELIVERY_JUMP_DONE) {
      dispatch_depth = 0;
      machine_hooks.dbg_exc_trace_hook(EXC_TRACE_RETURNED, cpu->pc, DELIVERY_JUMP_DONE);
    }
    break;
  }
}

// Whether the handler came back to the interrupted thread, so its registers
// are put back (PSX_SAME_THREAD_RESTORE picks the test). A return to the
// sentinel in the same thread also resumes it, at the restore PC when a
// restore is pending, else through PC 0.
static bool returned_to_interrupted_thread(CpuContext* cpu, uint32_t tcb_before, uint32_t tcb_after) {
  bool same = false;
  const uint32_t rs = g_exc.resume_state;
  const uint32_t repc = g_exc.resume_epc;
  const bool pc_at_epc = ((cpu->pc ^ repc) & 0x1FFFFFFFu) == 0;
  switch (same_thread_mode()) {
    case 3:
      same = (rs == RESUME_RFE || rs == RESUME_THREAD) && tcb_before && tcb_before == tcb_after;
      break;
    case 2: same = rs != RESUME_SENTINEL && repc && pc_at_epc && tcb_before && tcb_before == tcb_after; break;
    case 1: same = rs != RESUME_SENTINEL && repc && pc_at_epc; break;
    default: same = false; break;
  }
  if (repc == EXC_SENTINEL_EPC && tcb_before && tcb_before == tcb_after && (rs == RESUME_RFE || rs == RESUME_THREAD)) {
    if (!hle_restore_pending()) {
      cpu->pc = 0;
    } else {
      uint32_t p = g_exc.resume_hint ? g_exc.resume_hint : g_exc.last_check_pc;
      if (p) cpu->pc = p;
    }
    same = true;
  }
  return same;
}

// The pause before the next delivery: long when the same interrupts are still
// pending, none when the serial port's interrupt was acknowledged by the
// handler or is pending (its transfers wait on it), short otherwise.
static void start_cooldown(uint32_t istat_at_entry) {
  const uint32_t pending_now = pending_irqs();
  const uint64_t now = sched_now();
  if (pending_now && g_irq.i_stat == istat_at_entry)
    g_exc.cooldown_until = now + EXC_COOLDOWN_SAME;
  else if ((((istat_at_entry & ~g_irq.i_stat) | pending_now) & (1u << IRQ_SIO)) != 0)
    g_exc.cooldown_until = 0;
  else
    g_exc.cooldown_until = now + EXC_COOLDOWN_DEFAULT;
}

// The handler left another thread current: switch to it now, or, while a
// compiled caller or an overlay unit is still on the host stack, put the
// interrupted thread back and defer the switch to the next safe check.
// Returns only when the switch is deferred or not taken.
static void switch_to_handler_thread(CpuContext* cpu, const InterruptedCode& was, uint32_t tcb_after,
                                     uint32_t resume_epc) {
  if (was.in_handler) return;
  if (!hle_scheduler_enabled() || !was.tcb || !tcb_after || was.tcb == tcb_after) return;
  if (bus_read32(tcb_after & 0x1FFFFFFFu) != 0x4000) return;
  if (machine_hooks.overlay_shadow_request_abort()) return;
  const uint32_t e = resume_epc;
  uint32_t& sr = cpu->cop0[COP0_SR];
  if (env_default_on("PSX_DEFER_SWITCH", &s_defer_switch) && (e & 0x1FFF0000u) &&
      (overlay_unit_call_depth > 0 || dispatch_depth != 0) && e != 0 && e != EXC_SENTINEL_EPC && !(e & 3) &&
      savestate_resume_pc_ok(e)) {
    memcpy(cpu->gpr, was.gpr, sizeof was.gpr);
    cpu->hi = was.hi;
    cpu->lo = was.lo;
    sr = was.sr;
    cpu->pc = e;
    hle_set_current_tcb(cpu, was.tcb);
    g_exc.defer_from_tcb = was.tcb;
    g_exc.defer_to_tcb = tcb_after;
    g_exc.defer_pending = 1;
    g_exc.resume_hint = 0;
    machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_SWITCH_DEFERRED, cpu, was.tcb, tcb_after, cpu->pc);
    return;
  }
  machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_SWITCH_AFTER_IRQ, cpu, was.tcb, tcb_after, cpu->pc);
  g_exc.resume_hint = 0;
  dispatch_host_active = 0;
  hle_scheduler_escape(1, tcb_after, 0);
}

// One interrupt delivery: enter the exception, run the guest handler nested
// on the host stack, return to the interrupted code. Returns normally unless
// the handler switched threads (then it leaves through the scheduler's escape
// point).
static void deliver(CpuContext* cpu, bool* lowered) {
  const uint32_t hint = resume_candidate();
  note_delivery(cpu, hint);

  // Exception entry: the handler state, Cause and the SR mode stack.
  InterruptedCode was;
  was.in_handler = g_exc.in_handler;
  g_exc.nesting++;
  g_exc.in_handler = 1;
  g_exc_stats.entries++;
  was.istat = g_irq.i_stat;
  uint32_t& sr = cpu->cop0[COP0_SR];
  // An interrupt is taken between instructions, never in a delay slot.
  cpu->cop0[COP0_CAUSE] &= ~(0x7Cu | CAUSE_BD);
  irq_refresh_cause();
  was.sr = sr;
  sr = (sr & ~0x3Fu) | ((sr & 0x0Fu) << 2);
  g_exc.rfe_noted = 0;

  const SentinelLoan loan = set_resume_epc(cpu, hint);

  memcpy(was.gpr, cpu->gpr, sizeof was.gpr);
  was.hi = cpu->hi;
  was.lo = cpu->lo;
  was.tcb = current_tcb_phys();
  const uint32_t handler = (was.sr & 0x400000u) ? EXC_BEV_VECTOR : vector_handler(cpu);

  // The dispatcher state the handler runs under: a fresh nesting level, put
  // back when it returns.
  PsxFiber* const old_fiber = g_exc.delivering_fiber;
  const int32_t old_reason = g_exc.switch_reason;
  g_exc.delivering_fiber = psx_fiber_current();
  g_exc.switch_reason = 0;
  if (dispatch_bail) {
    bail_anomaly++;
    dispatch_bail = 0;
  }
  const int old_host_active = dispatch_host_active;
  dispatch_host_active = 0;
  const uint32_t old_latch = dirty_safe_resume_pc;
  const bool latch = clear_latch_on();
  if (latch) dirty_safe_resume_pc = 0;
  const int old_phase = cpu_exec_phase;
  cpu_exec_phase = EXEC_PHASE_COMPILED;
  const uint32_t old_depth = dispatch_depth;
  dispatch_depth = 0;
  jmp_buf old_env;
  memcpy(old_env, g_exc.deliver_env, sizeof old_env);
  PluginContext plugin_ctx;
  machine_hooks.plugin_context_save(&plugin_ctx);
  const uint32_t old_call_depth = g_exc.host_call_depth;

  g_exc.delivery_seq++;
  run_handler(cpu, handler, &plugin_ctx, old_call_depth);

  g_exc.delivering_fiber = old_fiber;
  g_exc.switch_reason = old_reason;
  dispatch_host_active = old_host_active;
  memcpy(g_exc.deliver_env, old_env, sizeof old_env);
  if (latch) dirty_safe_resume_pc = old_latch;
  cpu_exec_phase = old_phase;
  dispatch_depth = old_depth;

  // Return to the interrupted code: its registers when the handler came back
  // to it, the sentinel's word, the SR mode stack (unless the handler popped
  // it), the handler state and the cooldown.
  const uint32_t tcb_after = current_tcb_phys();
  const uint32_t rs = g_exc.resume_state;
  const uint32_t repc = g_exc.resume_epc;
  const bool same = returned_to_interrupted_thread(cpu, was.tcb, tcb_after);
  const bool restored = same || rs == RESUME_SENTINEL;
  irq_diag_entry_exit(cpu, rs, same, restored, was.gpr[REG_V0], was.gpr[REG_V1], was.gpr[REG_RA]);
  if (restored) {
    memcpy(cpu->gpr, was.gpr, sizeof was.gpr);
    cpu->hi = was.hi;
    cpu->lo = was.lo;
  }
  if (loan.active && bus_read32(EXC_SENTINEL_EPC) == 0) bus_host_write32(EXC_SENTINEL_EPC, loan.old_word);

  g_exc.rfe_noted = 0;
  g_exc.resume_state = RESUME_REAL;
  if (!(sr & 1)) sr = (sr & ~0x3Fu) | ((sr >> 2) & 0x0Fu);
  g_exc.in_handler = was.in_handler;
  if (g_exc.nesting > 0) g_exc.nesting--;
  start_cooldown(was.istat);
  cpu_host_access_leave();
  *lowered = true;

  switch_to_handler_thread(cpu, was, tcb_after, repc);
}

int exc_idle_edge(CpuContext* cpu, uint32_t resume_pc) {
  uint32_t p;
  if (!exc_quiet_clock_side(&p)) return 0;
  if ((cpu->cop0[COP0_SR] & cpu->cop0[COP0_CAUSE] & 0x300u) || pending_irqs() || exc_quiet_poll_due()) return 0;
  // The full check flushes first too, so a refused visit below leaves it
  // nothing different to do.
  exc_quiet_flush(p);
  // A poll loop's visits are all new sites: noted inline; the snapshot and
  // compare visits out of line; a skip attempt and the refusals in the full
  // check.
  if (resume_pc != 0 && sched_idle_visit_may_record_quiet() && sched_idle_visit_is_new_site(resume_pc))
    sched_idle_visit_new_site(resume_pc);
  else if (!sched_idle_visit_quiet(cpu, resume_pc))
    return 0;
  s_idle_read = 1;
  exc_idle_noted(resume_pc);
  return 1;
}

void exc_deliver(CpuContext* cpu) {
  if (exc_quiet_edge(cpu) || exc_idle_quiet(cpu, resume_candidate())) return;
  if (render_pass_active) return;
  sched_flush_pending();
  bool raised = false, lowered = false;
  uint32_t sr = cpu->cop0[COP0_SR];
  uint32_t pending = pending_irqs();

  g_exc_stats.checks_main++;
  if (!g_exc.in_handler && !g_exc.defer_pending && pending && (sr & 0x401u) != 0x401u) {
    g_exc_stats.masked_checks++;
    if (exc_poll_step())
      run_services(cpu, resume_candidate(), true);
    else if (dbg_request_waiting())
      machine_hooks.dbg_dispatch_command();
    return;
  }
  if (!s_idle_read) {
    s_idle_read = 1;
    (void)sched_idle_skip_enabled();
  }
  uint32_t soft = sr & cpu->cop0[COP0_CAUSE] & 0x300u;

  enum { NONE, HARDWARE, SOFTWARE } route = NONE;
  if (g_exc.in_handler) {
    if (!(sr & 1)) return;
    route = SOFTWARE;
  } else if (pending || soft || g_exc.defer_pending) {
    route = (g_exc.defer_pending || (!pending && soft)) ? SOFTWARE : HARDWARE;
  } else {
    if (sched_idle_skip_enabled()) {
      g_exc.last_check_pc = resume_candidate();
      g_exc.last_check_cycle = sched_now();
      sched_idle_skip_when_enabled(cpu, g_exc.last_check_pc);
      if (pending_irqs()) route = HARDWARE;
    }
    if (route == NONE) {
      g_exc_stats.idle_checks++;
      if (exc_poll_step())
        run_services(cpu, resume_candidate(), true);
      else if (dbg_request_waiting())
        machine_hooks.dbg_dispatch_command();
      return;
    }
  }

  cpu_host_access_enter();
  raised = true;
  g_exc.last_check_pc = resume_candidate();
  g_exc.last_check_cycle = sched_now();
  g_exc.check_count++;
  bool nth = g_exc.check_count % EXC_SERVICE_PERIOD == 0;
  if (route == HARDWARE) {
    if (nth)
      run_services(cpu, g_exc.last_check_pc, true);
    else if (dbg_request_waiting())
      machine_hooks.dbg_dispatch_command();
  } else {
    if (nth || dbg_request_waiting()) machine_hooks.dbg_dispatch_command();
    vblank_tick();
    if (!pending_irqs()) sched_idle_skip(cpu, g_exc.last_check_pc);
    if (!g_exc.in_handler) {
      run_services(cpu, g_exc.last_check_pc, false);
      if (g_exc.defer_pending)
        deferred_switch(cpu);
      else
        g_exc.service_checks_since_vblank++;
    }
    if (g_irq.i_stat != g_exc.last_istat) {
      g_exc.last_istat = g_irq.i_stat;
      machine_hooks.dbg_event_ring_push_bare(DBG_EV_ISTAT_CHANGE, DBG_SUB_NONE);
    }
  }

  // Decision.
  g_exc_stats.decisions++;
  sr = cpu->cop0[COP0_SR];
  pending = pending_irqs();
  soft = sr & cpu->cop0[COP0_CAUSE] & 0x300u;
  do {
    if (!pending && !soft) {
      set_irq_state(IRQ_STATE_NONE);
      break;
    }
    if (g_exc.in_handler) {
      bool block = true;
      if (g_exc.nesting >= 2) g_exc_stats.block_nesting++;
      else if (g_exc.rfe_noted) g_exc_stats.block_rfe++;
      else if (g_exc.resume_state != 0) g_exc_stats.block_resume++;
      else if (!(sr & 1)) g_exc_stats.block_iec++;
      else block = false;
      if (block) {
        g_exc_stats.reentry_blocks++;
        set_irq_state(IRQ_STATE_REENTRY);
        break;
      }
    }
    if (g_exc.cooldown_until) {
      if (sched_now() < g_exc.cooldown_until) {
        set_irq_state(IRQ_STATE_COOLDOWN);
        break;
      }
      g_exc.cooldown_until = 0;
    }
    if (!(sr & 1)) {
      set_irq_state(IRQ_STATE_IEC_CLEAR);
      break;
    }
    if (!((pending && (sr & 0x400u)) || soft)) {
      set_irq_state(IRQ_STATE_MASKED);
      break;
    }
    deliver(cpu, &lowered);
  } while (false);

  if (raised && !lowered) cpu_host_access_leave();
}

void exc_irq_check(CpuContext* cpu, uint32_t pc) {
  uint32_t old = g_exc.resume_hint;
  g_exc.resume_hint = pc;
  exc_deliver(cpu);
  g_exc.resume_hint = old;
}

int exc_irq_checked_here(uint32_t pc) { return exc_checked_here_inline(pc); }

void exc_irq_check_once(CpuContext* cpu, uint32_t pc) { exc_irq_check_once_inline(cpu, pc); }

void exc_rfe_note() {
  if (g_exc.in_handler != 1) return;
  g_exc.rfe_noted = 1;
  if (g_exc.resume_state != RESUME_SENTINEL) g_exc.resume_state = RESUME_RFE;
}

[[noreturn]] static void jump_to_delivery(int value) {
  if (g_exc.nesting <= 0) app_fatal("exception delivery jump with no delivery in progress");
  longjmp(g_exc.deliver_env, value);
}

void exc_return_check(CpuContext* cpu) {
  if (!g_exc.rfe_noted || !g_exc.in_handler || cpu->pc == EXC_SENTINEL_EPC) return;
  if (psx_fiber_current() != g_exc.delivering_fiber) return;
  g_exc.rfe_noted = 0;
  if (g_exc.resume_state == RESUME_SENTINEL) g_exc.resume_state = RESUME_RFE;
  machine_hooks.overlay_shadow_check_escape(g_exc.delivery_seq);
  jump_to_delivery(DELIVERY_JUMP_DONE);
}

static uint32_t current_cpu_pc() {
  CpuContext* cpu = bus_bound_cpu();
  return cpu ? cpu->pc : 0;
}

void exc_unwind_to_delivery() {
  machine_hooks.dbg_exc_trace_hook(EXC_TRACE_UNWIND, current_cpu_pc(), DELIVERY_JUMP_DONE);
  machine_hooks.overlay_shadow_check_escape(g_exc.delivery_seq);
  if (g_exc.delivering_fiber && g_exc.delivering_fiber != psx_fiber_current()) {
    g_exc.switch_reason = DELIVERY_JUMP_DONE;
    psx_fiber_switch(g_exc.delivering_fiber);
  }
  jump_to_delivery(DELIVERY_JUMP_DONE);
}

void exc_handler_exit() {
  if (g_exc.in_handler != 1) return;
  machine_hooks.dbg_exc_trace_hook(EXC_TRACE_HANDLER_EXIT, current_cpu_pc(), DELIVERY_JUMP_CONTINUE);
  machine_hooks.overlay_shadow_check_escape(g_exc.delivery_seq);
  if (g_exc.delivering_fiber && g_exc.delivering_fiber != psx_fiber_current()) {
    g_exc.switch_reason = DELIVERY_JUMP_CONTINUE;
    psx_fiber_switch(g_exc.delivering_fiber);
  }
  jump_to_delivery(DELIVERY_JUMP_CONTINUE);
}

int exc_irq_deliverable(CpuContext* cpu) {
  if (render_pass_active) return 0;
  if (g_exc.defer_pending) {
    g_exc_stats.deliverable_deferred++;
    return 1;
  }
  uint32_t pending = pending_irqs();
  if (!pending) {
    g_exc_stats.deliverable_none++;
    return 0;
  }
  if ((cpu->cop0[COP0_SR] & 0x401u) != 0x401u) {
    g_exc_stats.deliverable_masked++;
    return 0;
  }
  if (g_exc.cooldown_until && sched_now() < g_exc.cooldown_until) {
    g_exc_stats.deliverable_cooldown++;
    return 0;
  }
  if (g_exc.in_handler && (g_exc.nesting > 1 || g_exc.rfe_noted || g_exc.resume_state != 0)) {
    g_exc_stats.deliverable_handler++;
    return 0;
  }
  g_exc_stats.deliverable_yes++;
  return 1;
}

void exc_set_resume_pc(uint32_t pc) {
  if (pc == 0 || (pc & 3)) return;
  g_exc.resume_hint = pc;
  g_exc.last_check_pc = pc;
}

void exc_host_call_reset() { g_exc.host_call_depth = 0; }
uint32_t exc_host_call_depth() { return g_exc.host_call_depth; }
void exc_host_call_depth_set(uint32_t depth) { g_exc.host_call_depth = depth; }
int exc_in_handler() { return g_exc.in_handler; }

static void clear_defer() {
  g_exc.defer_pending = 0;
  g_exc.defer_from_tcb = 0;
  g_exc.defer_to_tcb = 0;
}

void exc_reset() {
  g_exc.service_checks_since_vblank = 0;
  g_exc.in_handler = 0;
  g_exc.nesting = 0;
  dispatch_depth = 0;
  g_exc.check_count = 0;
  g_exc.cooldown_until = 0;
  g_exc_stats.entries = 0;
  g_exc_stats.reentry_blocks = 0;
  vblank_reset();
  g_irq.i_stat = 0;
  g_irq.i_mask = 0;
  irq_refresh_cause();
  clear_defer();
  g_exc.resume_hint = 0;
  g_exc.last_check_pc = 0;
  g_exc.resume_epc = 0;
  g_exc.resume_state = 0;
  g_exc.rfe_noted = 0;
  g_exc.switch_reason = 0;
  exc_poll_count_set(0);
  dirty_safe_resume_pc = 0;
  g_exc.last_check_cycle = ~0ull;
}

void exc_reset_after_restore() {
  g_exc.cooldown_until = 0;
  g_exc.service_checks_since_vblank = 0;
  g_exc.in_handler = 0;
  g_exc.nesting = 0;
  vblank_resync_after_restore();
  clear_defer();
  g_exc.resume_epc = 0;
  g_exc.resume_state = 0;
  g_exc.rfe_noted = 0;
  g_exc.switch_reason = 0;
  g_exc.resume_hint = 0;
  g_exc.last_check_pc = 0;
  exc_poll_count_set(0);
  g_exc.check_count = 0;
  dirty_safe_resume_pc = 0;
  g_exc.last_check_cycle = ~0ull;
  cpu_host_access_reset();
  gpu_clear_frame_hook_pending();
}

uint32_t sched_cycles_to_next_event() {
  uint32_t m = g_irq.i_mask;
  uint32_t e = 0xFFFFFFFFu, v;
  if ((m & (1u << IRQ_VBLANK)) && (v = vblank_cycles_left()) < e) e = v;
  if ((v = timer_next_event(m)) < e) e = v;
  if ((v = device_ports.cdrom_cycles_to_next_event(m)) < e) e = v;
  if ((v = dma_next_event(m)) < e) e = v;
  if ((v = device_ports.sio_cycles_to_next_event(m)) < e) e = v;
  return e;
}
