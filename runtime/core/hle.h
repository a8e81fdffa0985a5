// Guest threads: the top-level run loop that main enters once, the SYSCALL
// handler of translated code, thread control block (TCB) save and restore,
// guest threads on fibers, the save-state resume path and the fatal report.
#pragma once
#include <csetjmp>
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct PsxFiber;

enum : uint32_t {
  TCB_SIZE = 192,
  TCB_STATUS_FREE = 0x1000,
  TCB_STATUS_IN_USE = 0x4000,
  TCB_OFF_REGS = 8,
  TCB_OFF_PC = 0x88,
  TCB_OFF_HI = 0x8C,
  TCB_OFF_LO = 0x90,
  TCB_OFF_SR = 0x94,
  TCB_OFF_CAUSE = 0x98,
  HLE_FIBER_SLOTS = 32,
};

enum : int32_t {
  SCHED_REQ_NONE = 0,
  SCHED_REQ_RUN_TCB = 1,
  SCHED_REQ_RESUME_PC = 2,
  SCHED_REQ_FINISHED = 3,
  SCHED_REQ_STOP = 4,
  SCHED_REQ_FATAL = 5,
};

// Kinds of the thread trace (dbg_thread_trace_hook); the values are recorded
// in trace files and stay fixed.
enum ThreadTraceKind : int {
  THREAD_TRACE_SAVE = 1,                    // a context saved to its TCB
  THREAD_TRACE_RESTORE = 2,                 // a context loaded from its TCB
  THREAD_TRACE_CHANGE_CHECK = 3,            // ChangeThread checks its two TCBs
  THREAD_TRACE_CHANGE_BAD_TCB = 4,          // one of them is not a TCB: stay
  THREAD_TRACE_CHANGE_TO_SELF = 5,          // the target is the current thread
  THREAD_TRACE_LEAVING_FREED = 6,           // the thread being left was already freed
  THREAD_TRACE_TARGET_NOT_IN_USE = 7,       // the target is not in use: stay
  THREAD_TRACE_SWITCHED = 8,                // the switch to the target was made
  THREAD_TRACE_BACK_ON_FIBER = 9,           // a switched-away thread runs again
  THREAD_TRACE_FIBER_START = 10,            // a thread's fiber starts
  THREAD_TRACE_FIBER_RETURNED = 11,         // a thread's fiber body returned
  THREAD_TRACE_FIBER_HANDBACK = 12,         // it hands back to the fiber that switched to it
  THREAD_TRACE_FIBER_ENDED = 13,            // its dispatch ended (detail: last switch kind)
  THREAD_TRACE_CHANGE_CALL = 20,            // ChangeThread called
  THREAD_TRACE_CHANGE_CALL_IN_HANDLER = 24, // ChangeThread called inside an interrupt handler
  THREAD_TRACE_FIBER_ENDED_IN_HANDLER = 26, // a fiber's dispatch ended inside a handler
  THREAD_TRACE_SWITCH_AFTER_IRQ = 0x1E,     // an interrupt handler left another thread current
  THREAD_TRACE_SWITCH_DEFERRED = 0x1F,      // that switch waits for a safe check
  THREAD_TRACE_DEFERRED_TAKEN = 0x20,       // the deferred switch was made
  THREAD_TRACE_DEFERRED_DROPPED = 0x21,     // the deferred switch no longer applied
};

// How the last guest thread call ended (g_hle.last_switch_kind).
enum : uint32_t {
  SWITCH_KIND_NONE = 0,
  SWITCH_KIND_SELF_ON_FIBER = 1,     // ChangeThread to the current thread (fiber mode)
  SWITCH_KIND_BACK_ON_FIBER = 2,     // this thread runs again after a switch away
  SWITCH_KIND_IN_PLACE = 3,          // a system call done without a switch
  SWITCH_KIND_UNKNOWN_DISPATCH = 4,  // an address with no code ended the run with PC 0
};

struct FiberSlot {
  uint32_t tcb;
  PsxFiber* fiber;
  PsxFiber* return_fiber;
  uint32_t return_tcb;
  CpuContext* cpu;
  uint32_t in_use;
  uint32_t owned;
  uint32_t exited;
};

struct SwitchLogEntry {
  uint32_t seq, frame, kind, cur_tcb, target_tcb, zero, pc, ra, sp;
};
struct TcbLogEntry {
  uint32_t seq, frame;
  uint8_t kind;  // 0 save, 1 restore
  uint32_t tcb, pc, sp, ra, sr, epc;
};

struct HleSchedState {
  int32_t sched_state;
  uint32_t sched_tcb;
  uint32_t sched_pc;
  jmp_buf sched_env;
  uint8_t sched_running;
  uint8_t sched_stop_requested;
  uint8_t restore_pending;
  uint32_t return_tcb;
  uint32_t last_switch_kind;
  FiberSlot fibers[HLE_FIBER_SLOTS];
  PsxFiber* main_fiber;
};
extern HleSchedState g_hle;

// The kernel calls hle_syscall answers itself, selected by a0; a SYSCALL
// with any other a0 goes to the guest's exception handler.
enum SyscallCode : uint32_t {
  SYSCALL_ENTER_CRITICAL = 1,  // interrupts off; v0 = whether they were on
  SYSCALL_EXIT_CRITICAL = 2,   // interrupts on
  SYSCALL_CHANGE_THREAD = 3,   // switch to the thread whose TCB a1 names
};

// A guest SYSCALL (v0 = the call number), as translated code and the interpreter raise it.
int hle_syscall(CpuContext* cpu, uint32_t v0);

void hle_scheduler_run(CpuContext* cpu);
int hle_scheduler_enabled();
void hle_scheduler_default_set(int on);
void hle_scheduler_stop();
int hle_scheduler_stop_requested();
void hle_scheduler_stop_clear();
// Posts a request to the run loop and jumps to its escape point.
[[noreturn]] void hle_scheduler_escape(int32_t state, uint32_t tcb, uint32_t pc);

[[noreturn]] void hle_restore_resume(uint32_t pc);
int hle_restore_pending();
void hle_restore_pending_clear();

void save_context_to_tcb(CpuContext* cpu, uint32_t tcb, uint32_t resume_pc);
uint32_t restore_context_from_tcb(CpuContext* cpu, uint32_t tcb);
uint32_t hle_current_tcb(CpuContext* cpu);
void hle_set_current_tcb(CpuContext* cpu, uint32_t tcb);
uint32_t hle_tcb_status(CpuContext* cpu, uint32_t tcb);
int hle_tcb_valid(CpuContext* cpu, uint32_t tcb);

FiberSlot* hle_fiber_for_tcb(uint32_t tcb);
FiberSlot* hle_fiber_slot_alloc();
void hle_fiber_main(void* slot);
// Fiber stack size from PSX_FIBER_STACK_KB (default 1024 KiB, at least 256 KiB).
size_t hle_fiber_stack_bytes();

// Writes the message to "psx_crash.txt" and stops through app_fatal.
[[noreturn]] void hle_fatal(const char* message);
uint32_t hle_parity_read32(CpuContext* cpu, uint32_t addr);

// Diagnostic logs.
const SwitchLogEntry* hle_switch_log(uint64_t* total);
const TcbLogEntry* hle_tcb_log(uint64_t* total);
