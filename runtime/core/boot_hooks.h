// Dispatch-miss diagnostics, the function-entry hook and the boot-state
// trigger: rings that record guest function entries and stack-region
// changes, the function trace, the segment-miss statistics and the one-shot
// capture of a boot state once the game reaches a chosen PC.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct SegmentMissRecord {
  uint64_t seq;
  uint32_t pc, home, ra, sp, frame, kind;
};
struct FnEntryRecord {
  uint64_t cycle;
  uint32_t pc, ra, sp;
};
struct StackRegionRecord {
  uint64_t seq, cycle;
  uint32_t old_sp, new_sp, pc, ra, word, frame;
};
struct FnTraceRecord {
  uint32_t frame, pc, ra, a0, a1, a2, a3, s3, sp;
};

typedef int (*DispatchEntryTest)(uint32_t pc);

void cpu_fn_entry_hook(CpuContext* cpu, uint32_t pc);
// Plugin entry hooks fire once per entry of a function. An executor that
// makes a call itself (the interpreter, a compiled body's in-place call)
// runs them at the call; the dispatcher runs them for the entries it meets,
// except for one that an executor already ran them for and that reaches it
// unchanged (same pc, return address and stack pointer), such as a call the
// interpreter handed on or an entry an interrupt delivered at. Both answer 1
// when a hook took the function over (pc is then the return address). Call
// only while entry hooks are registered.
int cpu_entry_hooks_at_call(CpuContext* cpu, uint32_t target);
int cpu_entry_hooks_at_dispatch(CpuContext* cpu, uint32_t pc);
void dispatch_segment_miss_note(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, int kind);
uint32_t dispatch_segment_check(uint32_t pc, DispatchEntryTest test, uint32_t ra, uint32_t sp, uint32_t frame);
uint32_t dispatch_segment_home(uint32_t pc, DispatchEntryTest test);
uint64_t dispatch_segment_miss_total();
uint64_t dispatch_segment_miss_unique();
void dispatch_segment_miss_entry(SegmentMissRecord* out, uint32_t index);
const char* dispatch_segment_miss_kind(uint32_t kind);
int dispatch_segment_miss_top(uint32_t* pc, uint32_t* home, uint64_t* count, uint32_t* kind, int n);
void dispatch_segment_miss_clear();
uint32_t cpu_frame_index();
uint64_t cpu_trace_cycle();

// Rings, for the debug server.
uint64_t fn_entry_ring_seq();
const FnEntryRecord* fn_entry_ring();  // 128 records, index seq & 0x7F
uint64_t stack_region_ring_seq();
const StackRegionRecord* stack_region_ring();  // 512 records
uint64_t fntrace_seq();
const FnTraceRecord* fntrace_record(uint64_t seq);  // the record of a sequence number
extern int32_t trace_freeze;

void fntrace_target_add(uint32_t pc);  // 0xFFFFFFFF: trace all; 0: clear
void fntrace_targets_clear();
int fntrace_target_count();
uint32_t fntrace_target_get(int index);
void fntrace_arm_from_env(const char* variable);
void fntrace_clear();
// The three ring sequences above start over (before each BIOS load: a run counts from 0).
void boot_trace_counters_reset();
void fntrace_forget_env();

void boot_state_trigger_set(uint32_t pc);
int boot_state_captured();
// Whether a boot trigger waits for its capture (boot_state_maybe_capture may act).
int boot_state_capture_armed();
void boot_state_captured_set(int flag);
void boot_state_capture(CpuContext* cpu);
void boot_state_maybe_capture(CpuContext* cpu, uint32_t pc);
// Save-state chunk 18.
void boot_state_chunk_save(uint8_t out[4]);
int boot_state_chunk_load(const uint8_t* data, size_t len);
