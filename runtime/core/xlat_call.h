// Compiled bodies that call compiled functions of their own unit in place.
//
// A body that reaches a call to a known compiled function would leave at the
// call and come back at the return address through two dispatcher rounds.
// When every piece of those rounds is either idle or one of the few cheap
// effects reproduced here (the function-entry ring, the re-entry statistics,
// the entry's interrupt check in its quiet forms), the body calls the callee
// directly and goes on at the return label when the callee came back to it.
// Anything else live, and the body leaves exactly as it would without this.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

typedef void (*XlBodyFn)(CpuContext* cpu);

// What kind of dispatcher round follows a body's exit, as the host
// dispatcher entered it.
enum : uint8_t {
  XL_ROUND_NONE = 0,  // unknown: bodies always leave
  XL_ROUND_HOST = 1,  // a bare loop on cpu->pc around the host dispatcher
  XL_ROUND_LOOP = 2,  // the BIOS dispatch loop, then the host dispatcher
};

// Nested calls in place at most (each holds a body frame on the host stack).
enum : uint32_t { XL_CALL_NEST_MAX = 8 };

// The round the innermost host dispatcher entry set up for its body: valid
// while the compiled nesting depth is still `depth`. Saved and put back
// around each body the host dispatcher runs, and wherever a jump skips
// those frames.
struct XlCallRound {
  int32_t depth;     // mixed_depth_now inside the body (0: none)
  uint32_t until;    // the round's stop PC (0: none)
  uint8_t kind;      // XL_ROUND_*
  uint8_t nest;      // calls in place under way
  uint64_t calls;    // calls that went on in place (diagnostics, tests)
};
extern XlCallRound g_xl_call;

// Set by a caller that runs the host dispatcher in a bare loop on cpu->pc
// with no stop PC and nothing between its calls (a benchmark's loop): its
// round is then known.
extern int dispatch_host_bare_loop;
// Set by the BIOS dispatch loop just before it enters the host dispatcher;
// the host dispatcher takes it at once.
extern uint32_t dispatch_loop_entering;

// The call in place of fn: xl_call_enter, fn, xl_call_back. 1 when the
// caller goes on at ret; 0 when it must leave with cpu->pc as set (pc when
// the call did not run, else where the callee went).
int xl_call_direct(CpuContext* cpu, uint32_t pc, uint32_t ret, XlBodyFn fn, XlBodyFn self);
// Before calling fn (the compiled function at pc, in the same unit as the
// caller) from a call whose return address is ret: 1 when the rounds a
// leave would run have been reproduced and the caller calls fn now (cpu->pc
// cleared); 0, having changed nothing, when the caller must leave.
int xl_call_enter(CpuContext* cpu, uint32_t pc, uint32_t ret, XlBodyFn fn);
// After fn came back: 1 when the caller goes on at ret (self, the caller,
// holds it) with the round back reproduced; 0 when the caller must leave
// with cpu->pc as the callee left it.
int xl_call_back(CpuContext* cpu, uint32_t ret, XlBodyFn self);
