// Precise slices and confined runs. A slice runs a compiled game block in
// the interpreter when an interrupt or device event falls inside it, so the
// interrupt is delivered at the exact instruction. A confined run drives
// guest code from a start PC to an end PC through the host dispatcher while
// control stays inside a code range (extra render passes).
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

// Why the last slice ended (SliceRecord::reason).
enum : uint32_t {
  SLICE_EXIT_NONE = 0,
  SLICE_EXIT_DISPATCHABLE = 1,  // reached a PC the dispatcher can take over
  SLICE_EXIT_REFUSED = 2,       // the interpreter refused an instruction
  SLICE_EXIT_BAILED = 3,        // the dispatcher bailed out
  SLICE_EXIT_ITERATIONS = 4,    // the iteration limit
};

// How the last confined run ended (ConfinedRunStats::outcome).
enum : uint32_t {
  CONFINED_REACHED_END = 0,
  CONFINED_PC_ZERO = 1,          // control returned with PC 0
  CONFINED_LEFT_RANGE = 2,       // control left the range other than by a call from it
  CONFINED_BAILED = 3,           // the dispatcher bailed out
  CONFINED_BUDGET = 4,           // the instruction budget ran out
  CONFINED_DISPATCH_REFUSED = 5, // the host dispatcher refused a PC in the range
  CONFINED_BAD_REQUEST = 6,      // bad range, or a confined run already going
  CONFINED_CALLEE_LEFT = 7,      // a called routine left to another PC than the return
};

struct SliceRecord {
  uint64_t slice_fired, slice_irq_taken;
  uint32_t slice_block, slice_first_pc, slice_first_insn, slice_committed;
  uint32_t slice_istat, slice_imask, slice_sr;
  uint32_t slice_entry_deliverable;
  // Exit record of the last slice.
  uint32_t exit_pc, reason, iterations, dispatchable, dirty, in_text, want;
};
extern SliceRecord g_slice;

struct ConfinedRunStats {
  uint32_t outcome, stop_pc, start_pc, end_pc, ra, callee_exit_pc;
  uint64_t insns;
};

extern int slice_active;            // a slice is running
// What the idle skip asks before it acts (see precise_slice.cpp).
int cpu_precise_slice_active();
extern uint32_t confine_lo, confine_hi;  // physical [lo, hi); both 0 = no confined run

void cpu_precise_slice_config();
int cpu_precise_slices_enabled();
// Tests switch slices on or off without the environment.
void cpu_precise_slice_set_enabled(int on);
int cpu_precise_slice(CpuContext* cpu, uint32_t pc, uint32_t cost, int force);
int cpu_run_confined(CpuContext* cpu, uint32_t start, uint32_t end, uint64_t budget);
void cpu_confine_range_get(uint32_t* lo, uint32_t* hi);
void cpu_confine_range_set(uint32_t lo, uint32_t hi);
void cpu_confined_run_stats(ConfinedRunStats* out);
void interp_resync_marks();  // irq_check_mark = insns_run; clears the entry-poll counter
// The deliverable-interrupt test shared by slices.
int slice_irq_deliverable(CpuContext* cpu);
// Forgets the cached PSX_PRECISE_ALWAYS / PSX_PRECISE_MARGIN reads (tests).
void cpu_precise_slice_forget_env();
