// Lockstep comparison of guest accesses: one run of some code records every
// bus access it makes (address, size, value); a second run of the same code
// in the interpreter replays the recording instead of touching memory and
// devices, and the first difference is reported. Overlay shadow runs use the
// record/replay primitives; the function- and block-level comparisons check
// translated code against the interpreter in a window of frames the debug
// server chooses. Also here: the host-access depth (runtime accesses kept out
// of the comparison) and the interpreter's delayed-load slot accessors.
#pragma once
#include <cstddef>
#include <cstdint>

struct CpuContext;

// 0 off, 1 record, 2 replay. Read by the bus and the interpreter's fast loads.
extern int cpu_lockstep_mode;
// Set by the bus around its own nested accesses.
extern int cpu_lockstep_suppressed;
// Set during a replay and during overlay shadow runs.
extern int cpu_lockstep_shadow_run;
// Non-zero while a function- or block-level frame window is set: the one test
// the dispatcher and translated bodies make before the comparison hooks.
extern uint32_t cpu_lockstep_window_live;
// Set while a comparison replays recorded code one instruction at a time: the
// interpreter then follows a call as a plain transfer, as compiled code leaves
// at it, instead of running the callee.
extern int cpu_lockstep_stepping;

enum : uint32_t { LOCKSTEP_TRACE_OPS = 65536, LOCKSTEP_PATH_CAP = 250000, LOCKSTEP_REPORT_TRACE = 48 };

// Bus hooks. Replay: the value the load yields. Record: appends the access.
uint32_t cpu_lockstep_read(uint32_t addr, int size);
void cpu_lockstep_read(uint32_t addr, int size, uint32_t value);
void cpu_lockstep_write(uint32_t addr, int size, uint32_t value);
// The bus is about to make an access it cannot replay (an Isolate Cache store).
void cpu_lockstep_overflow_note();

// Record and replay; each returns 0 when refused.
int cpu_lockstep_record_begin();
// 1 when the recording can be replayed (no overflow, nothing unreplayable).
int cpu_lockstep_record_end(int* count, int* irq_during_record);
int cpu_lockstep_replay_begin();
// 1 when the replay consumed exactly the recording without a divergence.
int cpu_lockstep_replay_end(int* position, int* op_kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                            uint32_t* actual);
void cpu_lockstep_abort();
// The last recording holds an access outside RAM and the scratchpad.
int cpu_lockstep_trace_touches_device();
// Exception delivery, at each delivery.
void cpu_lockstep_irq_note();
// A system call that enters a guest handler or switches threads: the armed
// function-level comparison cannot be replayed.
void cpu_lockstep_exception_note();

// Frame windows (hi = 0 disables) and record-only switches of the debug server.
void cpu_lockstep_set_range(uint32_t lo, uint32_t hi);
void cpu_lockstep_set_record_only(int flag);
void cpu_lockstep_func_set_range(uint32_t lo, uint32_t hi);
void cpu_lockstep_func_set_record_only(int flag);

// Function-level comparison around a call into translated code: arm before,
// account after (ran = the compiled function ran). The block hook at the
// function's first block takes the entry snapshot and starts the recording.
void cpu_lockstep_func_arm(uint32_t pc, CpuContext* cpu);
void cpu_lockstep_func_account(uint32_t pc, CpuContext* cpu, int ran);
void cpu_lockstep_block_hook(uint32_t block_pc, CpuContext* cpu);
// Replays the recorded function in the interpreter from its entry snapshot and
// records the first difference; `cpu` is the context the compiled run left.
void cpu_lockstep_func_replay(CpuContext* cpu, uint32_t frame, uint32_t entry_pc);

// The reports, as JSON objects; never longer than `size` - 1.
void cpu_lockstep_block_json(char* buffer, size_t size);
void cpu_lockstep_func_json(char* buffer, size_t size);

struct LockstepFuncCounters {
  int found, kind;
  uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
};
void cpu_lockstep_func_counters(LockstepFuncCounters* out);
// Everything back to power-on (tests).
void cpu_lockstep_reset();

// Host accesses (not the guest's) are kept out of the comparison.
void cpu_host_access_enter();
void cpu_host_access_leave();
int cpu_host_access_depth();
void cpu_host_access_reset();

// The interpreter's delayed-load slot.
struct PendingLoadRecord {
  uint32_t reg, value;
  int32_t passed, active;
};
void cpu_pending_load_clear();
void cpu_pending_load_save(PendingLoadRecord* out);
void cpu_pending_load_restore(const PendingLoadRecord* in);
