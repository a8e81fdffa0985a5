// The block interpreter: runs one guest instruction (with its delay slot for
// a jump or branch) on the CPU context under the same run-time contract as
// translated code: fetch timing, one cycle per instruction with the
// load-delay countdowns, timed loads, last_store_pc before stores, PGXP
// hooks. Kernel and ROM code also get the MIPS load delay slot.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"
#include "runtime/core/host_dispatch.h"

struct InterpAbort {
  uint8_t flag;
  uint32_t pc;
  uint32_t insn;
  const char* reason;
};
extern InterpAbort interp_abort;
extern uint64_t interp_aborts;
extern uint64_t insns_run;  // instructions interpreted, delay slots included
// How the last cpu_call_guest ended.
enum InterpCallOutcome : int32_t {
  CALL_OUTCOME_NONE = 0,
  CALL_OUTCOME_BAILED = 11,    // the dispatcher bailed out of the call
  CALL_OUTCOME_LEFT_PC = 12,   // the callee left a PC to go on at instead of returning
  CALL_OUTCOME_RETURNED = 13,  // it returned; the interrupt check at the return PC follows
};
extern int32_t interp_call_outcome;  // an InterpCallOutcome

// 0: fall through to *next; 1: continue at cpu->pc (0 = returned to the
// native caller). A refused instruction sets interp_abort and returns 1.
int cpu_interpret_block(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t* next);
// Runs the delay slot at slot_pc: 0 done, 1 the slot transferred control
// itself (an exception or a system call left cpu->pc), -1 refused.
int cpu_exec_delay_slot(CpuContext* cpu, uint32_t slot_pc);

int cpu_call_compiled(CpuContext* cpu, uint32_t target);
int cpu_call_guest(CpuContext* cpu, uint32_t target, uint32_t return_pc, uint32_t* next);
int cpu_after_native_call(CpuContext* cpu, uint32_t return_pc, uint32_t* next);
int cpu_callret_sp_check(CpuContext* cpu, uint32_t return_pc, uint32_t sp_before);
int cpu_target_interpreted(uint32_t target);
int cpu_insn_supported(uint32_t word);
uint32_t cpu_fetch_word(uint32_t addr);
uint32_t cpu_load16_fast(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t cpu_load32_fast(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
void cpu_charge_cycles(uint32_t n);

// The delayed-load slot (MIPS load delay slot of kernel and ROM code).
struct DelayedLoad {
  int32_t active;
  int32_t passed;
  uint32_t reg;
  uint32_t value;
};
extern DelayedLoad interp_delayed_load;
void interp_delayed_load_commit(CpuContext* cpu);
void interp_delayed_load_clear();

// Bytes of host stack in use by the calling thread (pthread_getattr_np).
uint64_t host_stack_used();
// The mixed-owner calls' nesting depth into compiled code.
extern int32_t mixed_depth_now;

// Runs `call` as compiled code: meanwhile the nesting depth into compiled code
// is one deeper and the execution phase says compiled.
template <typename Call>
__attribute__((always_inline)) inline int run_in_compiled_phase(Call call) {
  mixed_depth_now++;
  int old_phase = cpu_exec_phase;
  cpu_exec_phase = EXEC_PHASE_COMPILED;
  int r = call();
  cpu_exec_phase = old_phase;
  mixed_depth_now--;
  return r;
}
