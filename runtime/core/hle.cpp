#include "runtime/core/hle.h"
#include "runtime/core/xlat_call.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fatal_stop.h"
#include "platform/env.h"
#include "platform/fiber.h"
#include "platform/ring.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/lockstep.h"
#include "app/host_hooks.h"
#include "app/netplay.h"
#include "debug/dbg_hooks.h"
#include "mods/mods.h"
#include "overlay/overlay.h"
#include "platform/file_io.h"

HleSchedState g_hle = {};

static int s_sched_default = 1;
static int s_sched_cached = -1;
static int s_stack_kb_read = 0;
static size_t s_stack_bytes = 0;
static DiagRing<SwitchLogEntry, 256> s_switch_log;
static DiagRing<TcbLogEntry, 256> s_tcb_log;

void hle_fatal(const char* message) {
  FILE* f = platform_fopen_for_write("psx_crash.txt", PLATFORM_WRITE_TRUNCATE, nullptr, 0);
  if (f) {
    fprintf(f, "%s\n", message);
    fclose(f);
  }
  app_fatal(message);
}

[[noreturn]] static void hle_fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void hle_fatalf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  hle_fatal(buf);
}

int hle_scheduler_enabled() {
  if (s_sched_cached < 0) {
    const char* v = env_str("PSX_HLE_SCHEDULER");
    if (v && *v)
      s_sched_cached = v[0] == '0' ? 0 : 1;
    else
      s_sched_cached = s_sched_default;
  }
  return s_sched_cached;
}

void hle_scheduler_default_set(int on) {
  s_sched_default = on != 0;
  // An environment value wins; without one the default applies from now on.
  const char* v = env_str("PSX_HLE_SCHEDULER");
  if (!(v && *v)) s_sched_cached = s_sched_default;
}

size_t hle_fiber_stack_bytes() {
  if (!s_stack_kb_read) {
    s_stack_kb_read = 1;
    int64_t kb = 1024;
    const char* v = env_str("PSX_FIBER_STACK_KB");
    if (v && *v) {
      kb = atoll(v);
      if (kb < 257) kb = 256;
    }
    s_stack_bytes = (size_t)kb * 1024;
  }
  return s_stack_bytes;
}

uint32_t hle_parity_read32(CpuContext* cpu, uint32_t addr) { return cpu->read32(addr); }

// ------------------------------------------------------------ TCB access

uint32_t hle_current_tcb(CpuContext* cpu) {
  uint32_t pcb = cpu->read32(0x108);
  return pcb ? cpu->read32(pcb) : 0;
}

void hle_set_current_tcb(CpuContext* cpu, uint32_t tcb) {
  uint32_t pcb = cpu->read32(0x108);
  if (pcb) cpu->write32(pcb, tcb);
}

int hle_tcb_valid(CpuContext* cpu, uint32_t tcb) {
  uint32_t b = cpu->read32(0x110), s = cpu->read32(0x114);
  if (!b || !s) return 0;
  uint32_t d = tcb - b;
  return d < s && d % TCB_SIZE == 0;
}

uint32_t hle_tcb_status(CpuContext* cpu, uint32_t tcb) {
  return hle_tcb_valid(cpu, tcb) ? cpu->read32(tcb) : 0;
}

static void tcb_log(CpuContext* cpu, uint8_t kind, uint32_t tcb, uint32_t pc) {
  TcbLogEntry& e = s_tcb_log.next();
  e.seq = (uint32_t)s_tcb_log.newest();
  e.frame = (uint32_t)host_frame_count;
  e.kind = kind;
  e.tcb = tcb;
  e.pc = pc;
  e.sp = cpu->gpr[REG_SP];
  e.ra = cpu->gpr[REG_RA];
  e.sr = cpu->cop0[COP0_SR];
  e.epc = cpu->cop0[COP0_EPC];
}

static void switch_log(CpuContext* cpu, uint32_t cur, uint32_t target, uint32_t pc) {
  SwitchLogEntry& e = s_switch_log.next();
  e.seq = (uint32_t)s_switch_log.newest();
  e.frame = (uint32_t)host_frame_count;
  e.kind = 1;
  e.cur_tcb = cur;
  e.target_tcb = target;
  e.zero = 0;
  e.pc = pc;
  e.ra = cpu->gpr[REG_RA];
  e.sp = cpu->gpr[REG_SP];
}

const SwitchLogEntry* hle_switch_log(uint64_t* total) {
  if (total) *total = s_switch_log.total();
  return s_switch_log.items;
}
const TcbLogEntry* hle_tcb_log(uint64_t* total) {
  if (total) *total = s_tcb_log.total();
  return s_tcb_log.items;
}

static inline uint32_t sr_push(uint32_t sr) { return (sr & ~0x3Fu) | ((sr & 0x0Fu) << 2); }
static inline uint32_t sr_pop(uint32_t sr) { return (sr & ~0x3Fu) | ((sr >> 2) & 0x0Fu); }

static void sentinel_fatal(uint32_t tcb, const char* where) {
  hle_fatalf("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", EXC_SENTINEL_EPC, tcb,
             where);
}

void save_context_to_tcb(CpuContext* cpu, uint32_t tcb, uint32_t pc) {
  if (pc == EXC_SENTINEL_EPC) sentinel_fatal(tcb, "save_context_to_tcb");
  for (int i = 1; i < 32; i++)
    if (i != 26) cpu->write32(tcb + TCB_OFF_REGS + 4 * i, cpu->gpr[i]);
  cpu->write32(tcb + TCB_OFF_PC, pc);
  cpu->write32(tcb + TCB_OFF_HI, cpu->hi);
  cpu->write32(tcb + TCB_OFF_LO, cpu->lo);
  cpu->write32(tcb + TCB_OFF_SR, sr_push(cpu->cop0[COP0_SR]));
  cpu->write32(tcb + TCB_OFF_CAUSE, cpu->cop0[COP0_CAUSE]);
  tcb_log(cpu, 0, tcb, pc);
  machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_SAVE, cpu, tcb, tcb, pc);
}

uint32_t restore_context_from_tcb(CpuContext* cpu, uint32_t tcb) {
  for (int i = 1; i < 32; i++)
    if (i != 26) cpu->gpr[i] = cpu->read32(tcb + TCB_OFF_REGS + 4 * i);
  cpu->hi = cpu->read32(tcb + TCB_OFF_HI);
  cpu->lo = cpu->read32(tcb + TCB_OFF_LO);
  cpu->cop0[COP0_SR] = sr_pop(cpu->read32(tcb + TCB_OFF_SR));
  cpu->cop0[COP0_CAUSE] = cpu->read32(tcb + TCB_OFF_CAUSE);
  irq_refresh_cause();
  uint32_t pc = cpu->read32(tcb + TCB_OFF_PC);
  cpu->gpr[26] = pc;
  if (pc == EXC_SENTINEL_EPC) sentinel_fatal(tcb, "restore_context_from_tcb");
  tcb_log(cpu, 1, tcb, pc);
  machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_RESTORE, cpu, hle_current_tcb(cpu), tcb, pc);
  return pc;
}

// Reloads the caller's own saved context (k0 included) for a thread change
// that ends where it began.
static void reload_from_tcb(CpuContext* cpu, uint32_t tcb) {
  for (int i = 1; i < 32; i++) cpu->gpr[i] = cpu->read32(tcb + TCB_OFF_REGS + 4 * i);
  cpu->hi = cpu->read32(tcb + TCB_OFF_HI);
  cpu->lo = cpu->read32(tcb + TCB_OFF_LO);
  cpu->cop0[COP0_SR] = sr_pop(cpu->read32(tcb + TCB_OFF_SR));
  cpu->pc = cpu->read32(tcb + TCB_OFF_PC);
}

// ------------------------------------------------------------ run loop

void hle_scheduler_escape(int32_t state, uint32_t tcb, uint32_t pc) {
  if (!g_hle.sched_running) app_fatal("scheduler escape with no run loop");
  g_hle.sched_state = state;
  g_hle.sched_tcb = (state == SCHED_REQ_RESUME_PC || state == SCHED_REQ_STOP) ? 0 : tcb;
  g_hle.sched_pc = pc;
  longjmp(g_hle.sched_env, 1);
}

static void recover_after_escape() {
  exc_host_call_reset();
  PluginContext none;
  memset(&none, 0, sizeof none);
  machine_hooks.plugin_context_restore(&none);
  machine_hooks.overlay_shadow_escape_now();
  dispatch_depth = 0;
  dispatch_bail = 0;
  // No body is running any more: none may call in place until the host
  // dispatcher enters one again.
  g_xl_call.kind = XL_ROUND_NONE;
  g_xl_call.depth = 0;
  g_xl_call.nest = 0;
  overlay_unit_call_depth = 0;
  overlay_irq_delivery_depth = 0;
  g_sched.in_catch_up = 0;
  g_sched.batch_hold = 0;
  g_sched.pending = 0;
  g_sched.batch_limit = 0;
  if (g_sched.ext_pending) *g_sched.ext_pending = 0;
  g_sched.ext_pending = nullptr;
}

void hle_scheduler_run(CpuContext* cpu) {
  g_hle.sched_running = 1;
  g_hle.sched_state = SCHED_REQ_NONE;
  for (;;) {
    if (setjmp(g_hle.sched_env) != 0) recover_after_escape();
    uint32_t pc;
    int32_t st = g_hle.sched_state;
    if (st == SCHED_REQ_FINISHED || st == SCHED_REQ_STOP) {
      g_hle.sched_running = 0;
      return;
    }
    if (st == SCHED_REQ_FATAL) {
      g_hle.sched_running = 0;
      hle_fatal("scheduler: structured FATAL escape");
    }
    if (st == SCHED_REQ_RESUME_PC && g_hle.sched_pc != 0) {
      pc = g_hle.sched_pc;
      cpu->pc = pc;
      g_hle.sched_state = SCHED_REQ_NONE;
      exc_set_resume_pc(pc);
    } else {
      uint32_t t = hle_current_tcb(cpu);
      if (hle_tcb_valid(cpu, t)) {
        pc = restore_context_from_tcb(cpu, t);
        if (pc == 0 || pc == EXC_SENTINEL_EPC)
          hle_fatalf("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", t, pc);
      } else {
        pc = cpu->pc;
      }
      cpu->pc = pc;
      g_hle.sched_state = SCHED_REQ_NONE;
    }

    bios_module_dispatch(cpu, pc);

    uint32_t r = g_hle.return_tcb;
    if (hle_tcb_valid(cpu, r) && r != hle_current_tcb(cpu)) {
      g_hle.return_tcb = 0;
      hle_set_current_tcb(cpu, r);
      g_hle.sched_state = SCHED_REQ_RUN_TCB;
      switch_log(cpu, hle_current_tcb(cpu), r, cpu->pc);
      continue;
    }
    uint32_t redirect = 0;
    if (machine_hooks.host_scheduler_redirect(cpu, &redirect) && redirect) {
      g_hle.sched_pc = redirect;
      g_hle.sched_tcb = 0;
      g_hle.sched_state = SCHED_REQ_RESUME_PC;
      continue;
    }
    g_hle.sched_state = SCHED_REQ_FINISHED;
    g_hle.sched_running = 0;
    return;
  }
}

void hle_scheduler_stop() {
  g_hle.sched_stop_requested = 1;
  if (g_hle.sched_running) hle_scheduler_escape(SCHED_REQ_STOP, 0, 0);
}
int hle_scheduler_stop_requested() { return g_hle.sched_stop_requested; }
void hle_scheduler_stop_clear() { g_hle.sched_stop_requested = 0; }

void hle_restore_resume(uint32_t pc) {
  if (pc == 0 || pc == EXC_SENTINEL_EPC) hle_fatalf("savestate restore: non-dispatchable resume PC 0x%08X", pc);
  g_hle.restore_pending = 1;
  exc_set_resume_pc(pc);
  hle_scheduler_escape(SCHED_REQ_RESUME_PC, 0, pc);
}
int hle_restore_pending() { return g_hle.restore_pending; }
void hle_restore_pending_clear() { g_hle.restore_pending = 0; }

// ------------------------------------------------------------ fibers

FiberSlot* hle_fiber_for_tcb(uint32_t tcb) {
  for (FiberSlot& s : g_hle.fibers)
    if (s.in_use && s.tcb == tcb) return &s;
  return nullptr;
}

FiberSlot* hle_fiber_slot_alloc() {
  for (FiberSlot& s : g_hle.fibers) {
    if (!s.in_use) {
      memset(&s, 0, sizeof s);
      s.in_use = 1;
      return &s;
    }
  }
  hle_fatal("BIOS thread fiber table full");
}

void hle_fiber_main(void* arg) {
  FiberSlot* slot = (FiberSlot*)arg;
  CpuContext* cpu = slot->cpu;
  machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_FIBER_START, cpu, hle_current_tcb(cpu), slot->tcb, 0);
  hle_set_current_tcb(cpu, slot->tcb);
  uint32_t pc = cpu->read32(slot->tcb + TCB_OFF_PC);
  if (pc == EXC_SENTINEL_EPC) sentinel_fatal(slot->tcb, "thread_fiber_entry dispatch");
  pc = restore_context_from_tcb(cpu, slot->tcb);
  g_hle.last_switch_kind = SWITCH_KIND_NONE;
  if (pc) bios_module_dispatch(cpu, pc);
  machine_hooks.dbg_thread_trace_hook(exc_in_handler() ? THREAD_TRACE_FIBER_ENDED_IN_HANDLER : THREAD_TRACE_FIBER_ENDED,
                                      cpu, hle_current_tcb(cpu), slot->tcb, g_hle.last_switch_kind);
  machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_FIBER_RETURNED, cpu, hle_current_tcb(cpu), slot->tcb, cpu->pc);
  slot->exited = 1;
  if (slot->return_fiber) {
    if (hle_tcb_valid(cpu, slot->return_tcb)) {
      hle_set_current_tcb(cpu, slot->return_tcb);
      restore_context_from_tcb(cpu, slot->return_tcb);
    }
    machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_FIBER_HANDBACK, cpu, slot->tcb, slot->return_tcb, 0);
    psx_fiber_switch(slot->return_fiber);
  }
  hle_fatal("BIOS thread fiber returned with no scheduler target");
}

// ------------------------------------------------------------ SYSCALL

// The caller stays in its own thread: reload its saved context, or pop SR and
// return to EPC when there is none.
static int stay(CpuContext* cpu, uint32_t cur) {
  uint32_t pcb = cpu->read32(0x108);
  if (pcb && cur) {
    reload_from_tcb(cpu, cur);
    if (exc_in_handler()) {
      g_exc.resume_state = RESUME_THREAD;
      g_exc.rfe_noted = 0;
      exc_unwind_to_delivery();
    }
    return 1;
  }
  uint32_t sr = cpu->cop0[COP0_SR];
  cpu->cop0[COP0_SR] = (sr & ~0x0Fu) | ((sr >> 2) & 0x0Fu);
  cpu->pc = cpu->cop0[COP0_EPC];
  return 1;
}

static int change_thread(CpuContext* cpu) {
  uint32_t cur = hle_current_tcb(cpu);
  uint32_t target = cpu->gpr[REG_A1];
  uint32_t pc = cpu->pc;
  bool in_handler = exc_in_handler() != 0;
  machine_hooks.dbg_thread_trace_hook(in_handler ? THREAD_TRACE_CHANGE_CALL_IN_HANDLER : THREAD_TRACE_CHANGE_CALL, cpu,
                                      cur, target, pc);
  if (in_handler) {
    uint32_t pcb = cpu->read32(0x108);
    if (pcb && cur) {
      reload_from_tcb(cpu, cur);
      g_exc.resume_state = RESUME_THREAD;
      g_exc.rfe_noted = 0;
      exc_unwind_to_delivery();
    }
    uint32_t sr = cpu->cop0[COP0_SR];
    cpu->cop0[COP0_SR] = (sr & ~0x0Fu) | ((sr >> 2) & 0x0Fu);
    cpu->pc = cpu->cop0[COP0_EPC];
    return 1;
  }
  if (hle_scheduler_enabled()) {
    machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_CHANGE_CHECK, cpu, cur, target, 0);
    if (!hle_tcb_valid(cpu, cur) || !hle_tcb_valid(cpu, target)) {
      machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_CHANGE_BAD_TCB, cpu, cur, target, 0);
      return stay(cpu, cur);
    }
    if (cur == target) {
      machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_CHANGE_TO_SELF, cpu, target, target, cpu->gpr[REG_RA]);
      g_hle.last_switch_kind = SWITCH_KIND_IN_PLACE;
      cpu->pc = 0;
      return 0;
    }
    if (cpu->read32(target) != TCB_STATUS_IN_USE) {
      machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_TARGET_NOT_IN_USE, cpu, cur, target, 0);
      return stay(cpu, cur);
    }
    if (machine_hooks.overlay_shadow_request_abort()) return 1;
    if (hle_tcb_status(cpu, cur) == TCB_STATUS_IN_USE) save_context_to_tcb(cpu, cur, cpu->gpr[REG_RA]);
    hle_set_current_tcb(cpu, target);
    g_hle.return_tcb = cur;
    switch_log(cpu, cur, target, pc);
    machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_SWITCHED, cpu, cur, target, 0);
    if (dbg_parity_on)
      machine_hooks.dbg_parity_record(DBG_PARITY_THREAD_SWITCH, pc, cpu->gpr[REG_RA], cpu->gpr[REG_SP], target,
                                      hle_parity_read32, cpu);
    hle_scheduler_escape(SCHED_REQ_RUN_TCB, target, 0);
  }

  // Fiber mode.
  machine_hooks.datashard_poison_thread_switch();
  machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_CHANGE_CHECK, cpu, cur, target, 0);
  if (!hle_tcb_valid(cpu, cur) || !hle_tcb_valid(cpu, target)) {
    machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_CHANGE_BAD_TCB, cpu, cur, target, 0);
    return stay(cpu, cur);
  }
  if (cur == target) {
    machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_CHANGE_TO_SELF, cpu, target, target, cpu->gpr[REG_RA]);
    g_hle.last_switch_kind = SWITCH_KIND_SELF_ON_FIBER;
    cpu->pc = 0;
    return 0;
  }
  if (machine_hooks.overlay_shadow_request_abort()) return 1;
  if (!g_hle.main_fiber) {
    g_hle.main_fiber = psx_fiber_convert_thread();
    if (!g_hle.main_fiber) hle_fatal("psx_fiber_convert_thread failed");
  }
  FiberSlot* leaving = hle_fiber_for_tcb(cur);
  if (!leaving) leaving = hle_fiber_slot_alloc();
  leaving->tcb = cur;
  leaving->fiber = psx_fiber_current();
  leaving->cpu = cpu;
  leaving->in_use = 1;
  leaving->owned = psx_fiber_current() != g_hle.main_fiber;
  leaving->exited = 0;
  bool saved = false;
  uint32_t cur_status = hle_tcb_status(cpu, cur);
  if (cur_status == TCB_STATUS_IN_USE) {
    save_context_to_tcb(cpu, cur, cpu->gpr[REG_RA]);
    saved = true;
  } else if (cur_status == TCB_STATUS_FREE) {
    leaving->exited = 1;
    machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_LEAVING_FREED, cpu, cur, target, 0);
  }
  if (cpu->read32(target) != TCB_STATUS_IN_USE) {
    machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_TARGET_NOT_IN_USE, cpu, cur, target, 0);
    return stay(cpu, cur);
  }
  FiberSlot* ts = hle_fiber_for_tcb(target);
  if (ts && ts->exited && ts->fiber) {
    if (ts->owned && ts->fiber != psx_fiber_current()) psx_fiber_delete(ts->fiber);
    ts->fiber = nullptr;
  }
  if (!ts || !ts->fiber) {
    if (!ts) ts = hle_fiber_slot_alloc();
    ts->tcb = target;
    ts->cpu = cpu;
    ts->return_fiber = nullptr;
    ts->return_tcb = 0;
    ts->owned = 1;
    ts->exited = 0;
    ts->fiber = psx_fiber_create(hle_fiber_stack_bytes(), hle_fiber_main, ts);
    if (!ts->fiber) hle_fatal("psx_fiber_create failed for BIOS thread");
  }
  ts->return_fiber = leaving->fiber;
  ts->return_tcb = cur;
  hle_set_current_tcb(cpu, target);
  restore_context_from_tcb(cpu, target);
  machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_SWITCHED, cpu, cur, target, 0);
  psx_fiber_switch(ts->fiber);

  // Back on this thread's fiber.
  if (saved && hle_tcb_valid(cpu, cur)) {
    hle_set_current_tcb(cpu, cur);
    restore_context_from_tcb(cpu, cur);
  }
  if (g_exc.switch_reason != 0 && psx_fiber_current() == g_exc.delivering_fiber) {
    int r = g_exc.switch_reason;
    g_exc.switch_reason = 0;
    machine_hooks.overlay_shadow_check_escape(g_exc.delivery_seq);
    longjmp(g_exc.deliver_env, r);
  }
  machine_hooks.dbg_thread_trace_hook(THREAD_TRACE_BACK_ON_FIBER, cpu, target, cur, 0);
  g_hle.last_switch_kind = SWITCH_KIND_BACK_ON_FIBER;
  cpu->pc = 0;
  return 0;
}

int hle_syscall(CpuContext* cpu, uint32_t v0) {
  (void)v0;
  uint32_t code = cpu->gpr[REG_A0];
  switch (code) {
    case SYSCALL_ENTER_CRITICAL: {
      uint32_t& sr = cpu->cop0[COP0_SR];
      cpu->gpr[REG_V0] = sr & 1;
      sr &= ~1u;
      g_hle.last_switch_kind = SWITCH_KIND_IN_PLACE;
      cpu->pc = 0;
      return 0;
    }
    case SYSCALL_EXIT_CRITICAL:
      cpu->cop0[COP0_SR] |= 0x401u;
      g_hle.last_switch_kind = SWITCH_KIND_IN_PLACE;
      cpu->pc = 0;
      return 0;
    case SYSCALL_CHANGE_THREAD:
      cpu_lockstep_exception_note();
      return change_thread(cpu);
    default:
      break;
  }
  cpu_lockstep_exception_note();
  uint32_t pc = cpu->pc;
  if (cpu->read32(0x80000080u) == 0) hle_fatalf("SYSCALL %u with no handler @ PC=0x%08X", code, pc);
  uint32_t sr = cpu->cop0[COP0_SR];
  cpu->cop0[COP0_EPC] = pc;
  cpu->cop0[COP0_CAUSE] = (cpu->cop0[COP0_CAUSE] & ~0x7Cu) | 0x20u;
  cpu->cop0[COP0_SR] = sr_push(sr);
  bios_module_dispatch(cpu, (sr & 0x400000u) ? EXC_BEV_VECTOR : 0x80000080u);
  return 1;
}
