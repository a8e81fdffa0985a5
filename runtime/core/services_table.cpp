#include "runtime/core/services_table.h"

#include <cstdio>

#include "runtime/bus/bus.h"
#include "runtime/bus/bus_inline.h"
#include "runtime/bus/io.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/icache.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/core/xprobe.h"
#include "overlay/overlay.h"
#include "gte/gte.h"
#include "gte/pgxp.h"
#include "gte/precision_hooks.h"
#include "runtime/bus/interlocks.h"
#include "runtime/core/host_dispatch.h"

uint32_t overlay_dispatch_stop_request;
uint64_t overlay_exec_count_a;
uint64_t overlay_exec_count_b;

static OverlayServices s_table;
static bool s_built;
// Feature entries lent by start-up, copied into the table when it is built.
static void* s_lent[SVC_SLOT_COUNT];

static int s_slices_always_on = 1;

// The precision-geometry hooks in the order native code expects them.
static void* s_pgxp_hooks[5];

// ---- Interrupt checks from native code -------------------------------------

static int s_irq_suppress;
static uint32_t s_irq_ratelimit;
static uint64_t s_rate_counter;
static uint32_t s_irq_budget;
static int64_t s_irq_last = -1;
static int s_irq_no_cdrom;
static int s_irq_defer_cdrom;
static int s_unit_defer_depth;
static uint64_t s_unit_deferred, s_suppressed, s_none_pending, s_masked_sr, s_not_deliverable, s_delivered;
static uint64_t s_suppressed_total;

static void count_suppressed() {
  s_suppressed_total++;
  s_suppressed++;
}

// Rules shared by both checks; true when the check goes on to delivery.
static inline __attribute__((always_inline)) bool irq_check_passes(CpuContext* cpu) {
  if (s_unit_defer_depth > 0) {
    s_unit_deferred++;
    return false;
  }
  if (g_sched.shadow) {
    count_suppressed();
    return false;
  }
  if (s_irq_suppress) {
    if (s_irq_ratelimit == 0 || ++s_rate_counter % s_irq_ratelimit != 0) {
      count_suppressed();
      return false;
    }
  }
  uint32_t pending = g_irq.i_stat & g_irq.i_mask;
  if (s_irq_no_cdrom && pending == (1u << IRQ_CDROM)) {
    count_suppressed();
    return false;
  }
  if (s_irq_budget) {
    uint64_t now = sched_now();
    if (s_irq_last >= 0 && now - (uint64_t)s_irq_last < s_irq_budget) {
      count_suppressed();
      return false;
    }
    s_irq_last = (int64_t)now;
  }
  if (pending == 0) {
    s_none_pending++;
    return false;
  }
  if ((cpu->cop0[COP0_SR] & 0x401u) != 0x401u) {
    s_masked_sr++;
    return false;
  }
  if (!exc_irq_deliverable(cpu)) {
    s_not_deliverable++;
    return false;
  }
  s_delivered++;
  return true;
}

void overlay_svc_irq_check(CpuContext* cpu) {
  if (!irq_check_passes(cpu)) return;
  bool hide = s_irq_defer_cdrom && (g_irq.i_stat & (1u << IRQ_CDROM));
  if (hide) g_irq.i_stat &= ~(1u << IRQ_CDROM);
  overlay_irq_delivery_depth++;
  exc_deliver(cpu);
  overlay_irq_delivery_depth--;
  if (hide) g_irq.i_stat |= 1u << IRQ_CDROM;
}

// Inlined into the edge service as well: the public entries are reached
// through the library's symbol table, which a call inside it would take too.
static inline __attribute__((always_inline)) void irq_check_at(CpuContext* cpu, uint32_t resume_pc) {
  if (!irq_check_passes(cpu)) return;
  bool hide = s_irq_defer_cdrom && (g_irq.i_stat & (1u << IRQ_CDROM));
  if (hide) g_irq.i_stat &= ~(1u << IRQ_CDROM);
  overlay_irq_delivery_depth++;
  exc_irq_check(cpu, resume_pc);
  overlay_irq_delivery_depth--;
  if (hide) g_irq.i_stat |= 1u << IRQ_CDROM;
}

void overlay_svc_irq_check_pc(CpuContext* cpu, uint32_t resume_pc) { irq_check_at(cpu, resume_pc); }

int overlay_set_irq_suppress(int flag, uint32_t ratelimit) {
  s_irq_suppress = flag != 0;
  s_irq_ratelimit = ratelimit;
  s_rate_counter = 0;
  s_suppressed_total = 0;
  return s_irq_suppress;
}

void overlay_get_irq_suppress(int* flag, uint32_t* ratelimit, uint64_t* suppressed_total) {
  if (flag) *flag = s_irq_suppress;
  if (ratelimit) *ratelimit = s_irq_ratelimit;
  if (suppressed_total) *suppressed_total = s_suppressed_total;
}

void overlay_get_irq_counters(uint64_t* unit_deferred, uint64_t* suppressed, uint64_t* none_pending,
                              uint64_t* masked_sr, uint64_t* not_deliverable, uint64_t* delivered) {
  *unit_deferred = s_unit_deferred;
  *suppressed = s_suppressed;
  *none_pending = s_none_pending;
  *masked_sr = s_masked_sr;
  *not_deliverable = s_not_deliverable;
  *delivered = s_delivered;
}

int overlay_unit_defer_depth() { return s_unit_defer_depth; }
void overlay_unit_defer_adjust(int delta) {
  s_unit_defer_depth += delta;
  if (s_unit_defer_depth < 0) s_unit_defer_depth = 0;
}

void overlay_set_irq_budget(uint32_t cycles) {
  s_irq_budget = cycles;
  s_irq_last = -1;
}

uint32_t overlay_irq_budget() { return s_irq_budget; }

void overlay_set_irq_cdrom_rules(int no_cdrom, int defer_cdrom) {
  s_irq_no_cdrom = no_cdrom != 0;
  s_irq_defer_cdrom = defer_cdrom != 0;
}

int overlay_irq_budget_allows() {
  if (!s_irq_budget) return 1;
  uint64_t now = sched_now();
  if (s_irq_last >= 0 && now - (uint64_t)s_irq_last < s_irq_budget) {
    count_suppressed();
    return 0;
  }
  s_irq_last = (int64_t)now;
  return 1;
}

// ---- Guest calls, cycles, bail-outs -----------------------------------------

// Native code calling back into guest code is the boundary the crossing probe
// watches: one crossing on the way in (the argument in a0) and one on the way
// back (the result in v0).
uint32_t overlay_svc_call_guest(CpuContext* cpu, uint32_t pc, uint32_t return_pc) {
  xprobe_crossing(cpu, pc, return_pc, 0);
  int phase = cpu_exec_phase;
  cpu_exec_phase = EXEC_PHASE_COMPILED;
  bios_module_call(cpu, pc, return_pc);
  cpu_exec_phase = phase;
  xprobe_crossing(cpu, pc, return_pc, 1);
  return 0;
}

static inline __attribute__((always_inline)) void charge_cycles(uint32_t n) {
  if (g_sched.scale && g_sched.scale != SCHED_SCALE_ONE) {
    uint64_t c = (uint64_t)n * g_sched.scale + g_sched.fraction;
    g_sched.fraction = (uint32_t)(c & 0xFFFF);
    n = (uint32_t)(c >> 16);
    if (n == 0) return;
  }
  // Takes the waiting batch out, charges, and catches up at the deadline
  // (inline: a module hands its cycles over at every block edge).
  sched_charge_now_inline(n);
}

void overlay_svc_charge_cycles(uint32_t n) { charge_cycles(n); }

uint64_t overlay_native_bail_count;

// The body set the faulting instruction's PC; the interpreter raises the
// exception there itself, so the kind the body names needs no keeping.
void overlay_native_bail(CpuContext*, uint32_t, uint32_t) { overlay_native_bail_count++; }

// ---- Loads and stores of module code ------------------------------------------

// A module body holds no cycle batch, so the bus's inline RAM path (which
// wants one) never answers its loads: outside a batch a plain RAM load takes
// the timed load's own steps here, charging in the same order (the stall
// cycle as a batched charge, then the load's cycles with the batch taken out).
static inline __attribute__((always_inline)) bool module_plain_load(uint32_t addr) {
  return g_sched.batch_hold == 0 && (addr & 0x1FFFFFFFu) < 0x800000u && bus_plain_loads() &&
         bus_load_delay_switch == 1 && sched_plain_flags();
}

static inline __attribute__((always_inline)) void module_load_step(CpuContext* cpu, uint32_t rt, uint32_t mask) {
  uint8_t& slot = cpu->load_delay[cpu->stall_reg];
  if (slot) {
    slot--;
  } else {
    // sched_charge(1) outside a batch with the clock plain: the batch grows
    // while it stays under its limit.
    SchedState& g = g_sched;
    const uint32_t old = g.pending;
    if (old == 0) {
      g.batch_limit = sched_fresh_batch_limit();
    }
    if (old + 1u > old && old + 1u < g.batch_limit)
      g.pending = old + 1u;
    else
      sched_charge(1);
  }
  bus_load_delay_commit_charged(cpu, rt, mask);
}

// The timed loads with the plain RAM case inline, as compiled-in translated
// code makes them; anything else goes to the bus's timed load.
static uint32_t svc_load32(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (__builtin_expect(module_plain_load(addr), 1)) {
    module_load_step(cpu, rt, mask);
    uint32_t v;
    __builtin_memcpy(&v, g_mem.ram + ((addr & 0x1FFFFFFFu) & g_mem.ram_mask), 4);
    return v;
  }
  return bus_read32_timed_inline(cpu, addr, rt, mask);
}
static uint32_t svc_load16(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (__builtin_expect(module_plain_load(addr), 1)) {
    module_load_step(cpu, rt, mask);
    uint16_t v;
    __builtin_memcpy(&v, g_mem.ram + ((addr & 0x1FFFFFFFu) & g_mem.ram_mask), 2);
    return v;
  }
  return bus_read16_timed_inline(cpu, addr, rt, mask);
}
static uint32_t svc_load8(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  return bus_read8_timed_inline(cpu, addr, rt, mask);
}
static int svc_store_fast32(CpuContext* cpu, uint32_t addr, uint32_t v) { return bus_cpu_store_fast32(cpu, addr, v); }
static int svc_store_fast16(CpuContext* cpu, uint32_t addr, uint32_t v) { return bus_cpu_store_fast16(cpu, addr, v); }
static int svc_store_fast8(CpuContext* cpu, uint32_t addr, uint32_t v) { return bus_cpu_store_fast8(cpu, addr, v); }

static void svc_edge(CpuContext* cpu, uint32_t cycles, uint32_t pc) {
  if (cycles) charge_cycles(cycles);
  irq_check_at(cpu, pc);
}

// ---- The table ----------------------------------------------------------------

const OverlayServices* overlay_services_table_build() {
  if (s_built) return &s_table;
  s_built = true;
  s_pgxp_hooks[0] = (void*)&pgxp_hook_load;
  s_pgxp_hooks[1] = (void*)&pgxp_hook_store;
  s_pgxp_hooks[2] = (void*)&pgxp_hook_alu;
  s_pgxp_hooks[3] = (void*)&pgxp_hook_muldiv;
  s_pgxp_hooks[4] = (void*)&pgxp_hook_cop2_move;
  void** s = s_table.slot;
  s[SVC_CALL_GUEST] = (void*)&overlay_svc_call_guest;
  s[SVC_IRQ_CHECK] = (void*)&overlay_svc_irq_check;
  s[SVC_IRQ_CHECK_PC] = (void*)&overlay_svc_irq_check_pc;
  s[SVC_CHARGE_CYCLES] = (void*)&overlay_svc_charge_cycles;
  s[SVC_GTE_COMMAND] = (void*)&gte_command;
  s[SVC_HLE_SYSCALL] = (void*)&hle_syscall;
  s[SVC_DISPATCH_UNKNOWN] = (void*)&dispatch_unknown;
  s[SVC_NONE_7] = nullptr;
  s[SVC_EXC_HANDLER_EXIT] = (void*)&exc_handler_exit;
  s[SVC_STOP_REQUEST] = (void*)&overlay_dispatch_stop_request;
  s[SVC_EXEC_COUNTER_A] = (void*)&overlay_exec_count_a;
  s[SVC_EXEC_COUNTER_B] = (void*)&overlay_exec_count_b;
  s[SVC_PGXP_SIGN_NOTE] = (void*)&gte_nclip_sign_query;
  s[SVC_NATIVE_BAIL] = (void*)&overlay_native_bail;
  s[SVC_LOAD32] = (void*)&svc_load32;
  s[SVC_LOAD16] = (void*)&svc_load16;
  s[SVC_LOAD8] = (void*)&svc_load8;
  s[SVC_FETCH32] = (void*)&bus_fetch32_timed;
  s[SVC_FETCH_HOOK] = (void*)(void (*)(CpuContext*, uint32_t)) & cpu_fetch_hook;
  s[SVC_MULDIV_START] = (void*)&cpu_muldiv_start;
  s[SVC_HILO_STALL] = (void*)&cpu_hilo_stall;
  s[SVC_MULT_LATENCY] = (void*)&cpu_mult_latency;
  s[SVC_MULTU_LATENCY] = (void*)&cpu_multu_latency;
  s[SVC_GTE_BUSY_STALL] = (void*)&cpu_gte_busy_stall;
  s[SVC_GTE_READ_STALL] = (void*)&cpu_gte_read_stall;
  s[SVC_PRECISE_SLICE] = (void*)&cpu_precise_slice;
  s[SVC_GTE_READ_DATA] = (void*)&gte_read_data;
  s[SVC_GTE_READ_CONTROL] = (void*)&gte_read_control;
  s[SVC_GTE_WRITE_DATA] = (void*)&gte_write_data;
  s[SVC_GTE_WRITE_CONTROL] = (void*)&gte_write_control;
  s[SVC_RFE_NOTE] = (void*)&exc_rfe_note;
  s[SVC_PGXP_SXY_WRITE] = (void*)&pgxp_note_sxy_write;
  s[SVC_GAME_HAS_NATIVE] = (void*)&dispatch_game_has_native;
  s[SVC_PGXP_HOOKS] = (void*)s_pgxp_hooks;
  s[SVC_LAST_STORE_PC] = (void*)&last_store_pc;
  s[SVC_CODE_HOOK_COUNT] = (void*)&plugin_code_hook_count;
  s[SVC_PGXP_TRACKING] = (void*)pgxp_tracking_word();
  s[SVC_ICACHE_TAGS] = (void*)icache_tags();
  // Lent by the precise-slice owner; a word that is always on keeps module
  // code calling the slice check should it be missing.
  s[SVC_PRECISE_SLICE_ON] = (void*)&s_slices_always_on;
  s[SVC_STORE_FAST32] = (void*)&svc_store_fast32;
  s[SVC_STORE_FAST16] = (void*)&svc_store_fast16;
  s[SVC_STORE_FAST8] = (void*)&svc_store_fast8;
  s[SVC_EDGE] = (void*)&svc_edge;
  for (int i = 0; i < SVC_SLOT_COUNT; i++)
    if (s_lent[i]) s[i] = s_lent[i];
  return &s_table;
}

int overlay_services_set(int slot, void* entry) {
  if (slot < 0 || slot >= SVC_SLOT_COUNT) {
    fprintf(stderr, "services table: no slot %d (the table has %d)\n", slot, (int)SVC_SLOT_COUNT);
    return 0;
  }
  if (slot == SVC_NONE_7 || s_built) return 0;
  s_lent[slot] = entry;
  return 1;
}
