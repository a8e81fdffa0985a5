// The runtime entry points that translated guest code calls. Generated bodies
// include this header (and cpu_context.h through it) and nothing else from the
// runtime.
//
// Body form: void body(CpuContext* cpu). On entry a BIOS body (and a body of
// the first game unit) calls cpu_body_enter, sets cur_body_pc to its dispatch
// key, reads and clears cpu->pc and continues at that resume point when it is
// one of its own (else at its first instruction). It leaves through
// cpu_body_exit after storing the next guest PC in cpu->pc.
//
// Per instruction: cpu_fetch_hook (uncached code every instruction, cached
// code at block/resume entry and at each 16-byte line start), the step
// cpu_resolve_load_delay (or the loads' own step), the operation, the pgxp
// hook. At each block transition: cpu_flush_cycles, then exc_irq_check with
// the PC of the next block.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

// The routines named below that other modules own: interrupt checks and
// exception returns, system calls, fault reports, the fetch hook, the
// multiply/divide interlocks, precise slices, the game code table and the
// precision-geometry hooks.
#include "gte/precision_hooks.h"
#include "runtime/bus/interlocks.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fault_reports.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/hle.h"
#include "runtime/core/icache.h"
#include "runtime/core/precise_slice.h"

// Process-wide values written by compiled code.
extern uint32_t cur_body_pc;    // dispatch key of the body entered last
extern uint32_t last_store_pc;  // guest PC of the last store
extern int cps_codegen;         // set by each compiled unit's static initialiser

// Cycle charging (batched; the deadline test runs only when a batch flushes).
void cpu_add_cycles(uint32_t n);
void cpu_flush_cycles();
// Body entry and exit: raise the batch hold; lower it and flush at the last exit.
void cpu_body_enter();
void cpu_body_exit();
// Entry of a routine the title names as queuing a HUD sprite (packet in a0):
// the widescreen sprite tag, while that hook is live.
void cpu_sprite_tag_entry(CpuContext* cpu, uint32_t pc);
// An instruction of the title's site tables (widescreen, culling, draw
// distance; op an InterpSitePatch kind): the patched result, from the same
// slot the interpreter asks. Bodies call it only while site_patches_on.
uint32_t cpu_site_patch(CpuContext* cpu, int op, uint32_t pc, uint32_t word, uint32_t a, uint32_t b, uint32_t plain);

// Whether precision geometry tracks the CPU (pgxp_tracking_active, a
// service of the geometry subsystem; its CPU hooks return at once otherwise).
// Units linked into the program call the hooks only while this copy is set;
// it is taken again at every body entry and after each interrupt check and
// system call, the only places where guest code or debug commands that could
// switch tracking run in the middle of a body.
extern int xl_pgxp_live;
// The same kind of copy of cpu_precise_slices_enabled: game bodies ask for a
// precise slice at block entry only while slices are on.
extern int xl_slices_live;
// Both copies taken again, as a body entry takes them (for a body that goes
// on after a call in place, where a re-entry would have).
void cpu_body_switches_refresh();
// exc_irq_check and hle_syscall for those units, followed by that refresh.
void xl_irq_check(CpuContext* cpu, uint32_t pc);
int xl_syscall(CpuContext* cpu, uint32_t v0);

// The per-instruction step in out-of-line form (drain or charge, clear the
// masked countdowns, commit the pending load).
void cpu_resolve_load_delay(CpuContext* cpu, uint32_t mask);

// Timed loads; each performs the instruction step itself. Narrow results are
// zero-extended; the body sign-extends LH/LB itself.
uint32_t cpu_read32_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t cpu_read16_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t bus_load8_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);

// R3000A arithmetic whose edge cases the translator and the runtime share.
static inline void rt_div(CpuContext* cpu, uint32_t rs, uint32_t rt) {
  int32_t n = (int32_t)rs, d = (int32_t)rt;
  if (d == 0) {
    cpu->lo = n >= 0 ? 0xFFFFFFFFu : 1u;
    cpu->hi = rs;
  } else if (rs == 0x80000000u && d == -1) {
    cpu->lo = 0x80000000u;
    cpu->hi = 0;
  } else {
    cpu->lo = (uint32_t)(n / d);
    cpu->hi = (uint32_t)(n % d);
  }
}
static inline void rt_divu(CpuContext* cpu, uint32_t rs, uint32_t rt) {
  if (rt == 0) {
    cpu->lo = 0xFFFFFFFFu;
    cpu->hi = rs;
  } else {
    cpu->lo = rs / rt;
    cpu->hi = rs % rt;
  }
}
static inline void rt_mult(CpuContext* cpu, uint32_t rs, uint32_t rt) {
  int64_t p = (int64_t)(int32_t)rs * (int64_t)(int32_t)rt;
  cpu->hi = (uint32_t)((uint64_t)p >> 32);
  cpu->lo = (uint32_t)p;
}
static inline void rt_multu(CpuContext* cpu, uint32_t rs, uint32_t rt) {
  uint64_t p = (uint64_t)rs * rt;
  cpu->hi = (uint32_t)(p >> 32);
  cpu->lo = (uint32_t)p;
}
// RFE: pop the SR mode stack, then tell exception delivery.
static inline void rt_rfe(CpuContext* cpu) {
  uint32_t sr = cpu->cop0[COP0_SR];
  cpu->cop0[COP0_SR] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
  exc_rfe_note();
}
