#include "runtime/core/translated_runtime.h"
#include "runtime/bus/machine_edge.h"

#include "runtime/bus/bus.h"
#include "runtime/bus/bus_inline.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/precise_slice.h"

uint32_t cur_body_pc = 0;
uint32_t last_store_pc = 0;
int cps_codegen = 0;

void cpu_add_cycles(uint32_t n) {
  // The common case: inside a body, no scaling, no special mode.
  if (__builtin_expect(g_sched.batch_hold > 0 && !g_sched.ext_pending && !g_sched.in_catch_up &&
                           !g_sched.shadow && !g_sched.conservative &&
                           (g_sched.scale == 0 || g_sched.scale == SCHED_SCALE_ONE),
                       1)) {
    uint32_t s = g_sched.pending + n;
    if (s >= n) {
      g_sched.pending = s;
      return;
    }
  }
  sched_charge(n);
}

void cpu_flush_cycles() { sched_flush_pending(); }

int xl_pgxp_live = 0;
int xl_slices_live = 1;

static inline void refresh_switches() {
  xl_pgxp_live = pgxp_tracking_active();
  xl_slices_live = cpu_precise_slices_enabled();
}

void cpu_body_switches_refresh() { refresh_switches(); }

void cpu_body_enter() {
  g_sched.batch_hold++;
  refresh_switches();
}

void cpu_sprite_tag_entry(CpuContext* cpu, uint32_t pc) {
  if (ws_sprite_tag_live) machine_hooks.widescreen_sprite_tag_entry(cpu, pc);
}

uint32_t cpu_site_patch(CpuContext* cpu, int op, uint32_t pc, uint32_t word, uint32_t a, uint32_t b, uint32_t plain) {
  return machine_hooks.interp_site_patch(cpu, op, pc, word, a, b, plain);
}

void xl_irq_check(CpuContext* cpu, uint32_t pc) {
  exc_irq_check(cpu, pc);
  refresh_switches();
}

int xl_syscall(CpuContext* cpu, uint32_t v0) {
  int r = hle_syscall(cpu, v0);
  refresh_switches();
  return r;
}

void cpu_body_exit() {
  if (g_sched.batch_hold > 0) g_sched.batch_hold--;
  if (g_sched.batch_hold == 0) cpu_flush_cycles();
}

void cpu_resolve_load_delay(CpuContext* cpu, uint32_t mask) {
  uint8_t& slot = cpu->load_delay[cpu->stall_reg];
  if (slot)
    slot--;
  else
    cpu_add_cycles(1);
  for (uint32_t m = mask & ~1u; m; m &= m - 1) cpu->load_delay[__builtin_ctz(m)] = 0;
  uint32_t r = cpu->pending_load_reg;
  cpu->load_delay[r] = (uint8_t)cpu->pending_load_latency;
  cpu->last_load_reg = (uint8_t)r;
  cpu->stall_reg |= (uint8_t)(r & 31);
  cpu->pending_load_reg = 32;
}

// The RAM fast path: the load-delay step done inline, then a direct read.
static inline bool timed_fast_ok(uint32_t addr) {
  return cpu_lockstep_mode == 0 && !datashard_capture_armed && !(bus_mem_watch & BUS_WATCH_RAM_LOADS) &&
         (addr & 0x1FFFFFFFu) < 0x800000u;
}

static inline void ram_load_step(CpuContext* cpu, uint32_t rt, uint32_t mask) {
  uint8_t& slot = cpu->load_delay[cpu->stall_reg];
  if (slot)
    slot--;
  else
    cpu_add_cycles(1);
  uint32_t charge = bus_load_delay_commit(cpu, rt, mask);
  if (g_sched.scale && g_sched.scale != SCHED_SCALE_ONE)
    sched_charge_scaled_now(charge);
  else
    sched_charge_now(charge);
  cpu->pending_load_reg = (uint8_t)rt;
}

// The RAM bodies stay out of line so that a device-register load, which
// only passes through to the bus, pays no frame for them.
static __attribute__((noinline)) uint32_t ram_read32_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (bus_load_delay_enabled()) ram_load_step(cpu, rt, mask);
  uint32_t v;
  __builtin_memcpy(&v, g_mem.ram + ((addr & 0x1FFFFFFFu) & g_mem.ram_mask), 4);
  return v;
}

static __attribute__((noinline)) uint32_t ram_read16_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (bus_load_delay_enabled()) ram_load_step(cpu, rt, mask);
  uint16_t v;
  __builtin_memcpy(&v, g_mem.ram + ((addr & 0x1FFFFFFFu) & g_mem.ram_mask), 2);
  return v;
}

uint32_t cpu_read32_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (!timed_fast_ok(addr)) return bus_load32_timed(cpu, addr, rt, mask);
  return ram_read32_timed(cpu, addr, rt, mask);
}

uint32_t cpu_read16_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (!timed_fast_ok(addr)) return bus_load16_timed(cpu, addr, rt, mask);
  return ram_read16_timed(cpu, addr, rt, mask);
}
