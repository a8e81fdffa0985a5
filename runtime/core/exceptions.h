// Exception and interrupt delivery: the interrupt check that translated code,
// the interpreter and the dispatchers call at every block exit, the R3000
// exception entry, the nested dispatch of the guest handler under a jump
// point, and the safe points (save states, debug poll) that ride on the check.
#pragma once
#include <csetjmp>
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct PsxFiber;

enum : uint32_t {
  EXC_SENTINEL_EPC = 0x80000048u,
  EXC_VECTOR_WORD0 = 0x80000080u,
  EXC_VECTOR_WORD1 = 0x80000084u,
  EXC_BEV_VECTOR = 0xBFC00180u,
  EXC_SERVICE_PERIOD = 16384,
  EXC_COOLDOWN_SAME = 8192,
  EXC_COOLDOWN_DEFAULT = 128,
};

enum : uint16_t {
  IRQ_STATE_NONE = 0,
  IRQ_STATE_DELIVERED = 0x100,
  IRQ_STATE_REENTRY = 0x201,
  IRQ_STATE_COOLDOWN = 0x202,
  IRQ_STATE_IEC_CLEAR = 0x203,
  IRQ_STATE_MASKED = 0x204,
};

// Cause fields of the exceptions an instruction raises.
enum : uint32_t {
  EXC_CODE_ADDRESS_LOAD = 4,   // misaligned load, or a jump to a misaligned target (BadVaddr set)
  EXC_CODE_ADDRESS_STORE = 5,  // misaligned store (BadVaddr set)
  EXC_CODE_INSN_BUS = 6,       // instruction fetch from where no code can be fetched
  EXC_CODE_RESERVED = 10,      // reserved instruction
  EXC_CODE_COP_UNUSABLE = 11,  // coprocessor unusable; CE names the coprocessor
  CAUSE_CE_MASK = 0x30000000u,
  CAUSE_BD = 0x80000000u,      // the exception hit a branch delay slot; EPC names the branch
};

enum : uint32_t { RESUME_REAL = 0, RESUME_RFE = 1, RESUME_THREAD = 2, RESUME_SENTINEL = 3 };

// The value a jump back to a delivery carries (also g_exc.switch_reason when
// the jump waits for a fiber switch, and the exception trace's detail).
enum DeliveryJump : int32_t {
  DELIVERY_JUMP_DONE = 1,      // the handler is finished: return to the interrupted code
  DELIVERY_JUMP_CONTINUE = 2,  // the handler goes on at the context's pc
};

// Kinds of the exception trace (dbg_exc_trace_hook); the values are recorded
// in trace files and stay fixed.
enum ExcTraceKind : int {
  EXC_TRACE_HANDLER_EXIT = 1,  // a handler's exit asked to go on at the context's pc
  EXC_TRACE_UNWIND = 2,        // the handler returned to the sentinel: unwind to the delivery
  EXC_TRACE_RESTART = 3,       // the delivery goes on at the context's pc
  EXC_TRACE_RETURNED = 4,      // the delivery's handler is finished
};

struct ExcDeliveryState {
  uint8_t in_handler;
  int32_t nesting;
  uint32_t resume_state;
  uint32_t resume_epc;
  int32_t rfe_noted;
  PsxFiber* delivering_fiber;
  int32_t switch_reason;
  jmp_buf deliver_env;
  uint64_t delivery_seq;
  uint64_t cooldown_until;
  uint16_t irq_state;
  uint32_t last_check_pc;
  uint64_t last_check_cycle;
  uint32_t resume_hint;
  uint64_t check_count;
  // The poll count is poll_turn - poll_left: poll_left counts down to the
  // next service turn (a count that is a multiple of EXC_SERVICE_PERIOD),
  // which poll_turn holds, so that a quiet edge steps and tests the count
  // in one decrement (exc_poll_count, exc_poll_count_set, exc_poll_step).
  uint32_t poll_turn;
  uint32_t poll_left;
  uint32_t host_call_depth;
  uint8_t defer_pending;
  uint32_t defer_from_tcb;
  uint32_t defer_to_tcb;
  uint32_t last_istat;
  uint32_t service_checks_since_vblank;
  uint32_t snapshot_site;
};
extern ExcDeliveryState g_exc;

static inline __attribute__((always_inline)) uint32_t exc_poll_count() { return g_exc.poll_turn - g_exc.poll_left; }
static inline void exc_poll_count_set(uint32_t n) {
  g_exc.poll_left = EXC_SERVICE_PERIOD - n % EXC_SERVICE_PERIOD;
  g_exc.poll_turn = n + g_exc.poll_left;
}
// One poll counted by the full check: true when the count reached a service
// turn. A quiet edge counts with a plain decrement once it saw no turn due
// (exc_quiet_poll_due); should a count reach a turn that way (poll_left 0),
// the turn has passed unserved and the next one is a period on, as with a
// plain counter.
static inline bool exc_poll_step() {
  if (__builtin_expect(g_exc.poll_left > 1, 1)) {
    g_exc.poll_left--;
    return false;
  }
  const bool turn = g_exc.poll_left == 1;
  g_exc.poll_turn += EXC_SERVICE_PERIOD;
  g_exc.poll_left = turn ? EXC_SERVICE_PERIOD : EXC_SERVICE_PERIOD - 1;
  return turn;
}

// Outcome counters of the checks and deliveries.
struct ExcStats {
  uint64_t checks_main;  // checks that reached the masked test
  uint64_t masked_checks;
  uint64_t idle_checks;
  uint64_t deliveries;
  uint64_t vblank_deliveries;
  uint64_t cdrom_deliveries;
  uint64_t entries;
  uint64_t reentry_blocks;
  uint64_t decisions;  // checks that reached the delivery decision
  uint64_t block_nesting, block_rfe, block_resume, block_iec;
  uint64_t restarts;
  uint64_t services_runs;
  uint64_t deliverable_yes, deliverable_deferred, deliverable_none, deliverable_masked,
      deliverable_cooldown, deliverable_handler;
};
extern ExcStats g_exc_stats;

void exc_deliver(CpuContext* cpu);
// An exception raised by the instruction at pc (branch_pc: the branch whose
// delay slot it is, else 0): enters the kernel's handler, whose address is
// left in the context's pc; with no handler the run stops with a FATAL line.
void exc_raise(CpuContext* cpu, uint32_t code, uint32_t ce, uint32_t pc, uint32_t branch_pc, uint32_t word);
const char* exc_code_name(uint32_t code);
// Whether an exception raised now reaches a handler: the kernel's vector (or,
// with SR.BEV set, the boot-time one) holds code.
int exc_handler_reachable(CpuContext* cpu);
void exc_irq_check(CpuContext* cpu, uint32_t pc);
// The check's answer when nothing is to be delivered and the idle skip's
// visit attempts no skip (sched_idle_visit_quiet): the visit, counts and check point exactly as the full check
// leaves them, 1. Otherwise 0 with at most the clock's pending cycles
// flushed, as the full check would first: the full check must run.
// resume_pc is the PC the check resumes at (exc_idle_quiet_check in
// runtime/core/exc_quiet.h takes the pc exc_irq_check would be given).
int exc_idle_edge(CpuContext* cpu, uint32_t resume_pc);
int exc_irq_checked_here(uint32_t pc);
void exc_irq_check_once(CpuContext* cpu, uint32_t pc);
void exc_rfe_note();
void exc_return_check(CpuContext* cpu);
[[noreturn]] void exc_unwind_to_delivery();
void exc_handler_exit();
int exc_irq_deliverable(CpuContext* cpu);
void exc_set_resume_pc(uint32_t pc);
void exc_host_call_reset();
uint32_t exc_host_call_depth();
void exc_host_call_depth_set(uint32_t depth);
int exc_in_handler();
void exc_reset();
void exc_reset_after_restore();
uint32_t sched_cycles_to_next_event();
