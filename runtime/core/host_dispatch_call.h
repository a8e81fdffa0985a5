// The dispatcher's executor answers, and the call-through the interpreter
// asks when it hands a callee on. Kept apart from host_dispatch.h, which
// translated code includes: the interpreter alone needs these.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

// Which executor took (or takes) a guest PC. Compiled code, a module and the
// fetch fault have run when it is given; the others say where the PC goes.
enum Executor : int {
  EXECUTOR_INTERPRETER,  // the block interpreter starts or goes on here
  EXECUTOR_COMPILED,     // compiled game code ran from here
  EXECUTOR_MODULE,       // a native overlay module ran from here
  EXECUTOR_KERNEL,       // a patched kernel routine: the dispatch loop's BIOS table runs it natively
  EXECUTOR_FETCH_FAULT,  // nothing can be fetched here: the guest took the bus error
  EXECUTOR_LOOP,         // none of this run's: the dispatch loop asks its own tables
  EXECUTOR_CALLER,       // the caller's stop PC, or a confined run's step is over
  EXECUTOR_DECLINED,     // an entry no executor takes (the caller reports it)
  EXECUTOR_ASK_REST,     // an entry that is not compiled code: the entry's other tries follow
};

// The callee of an interpreted call (jal: a jal rather than a jalr): compiled
// code or a native module ran it (cpu->pc 0 when it returned to the caller),
// EXECUTOR_INTERPRETER when the interpreter follows it in place, EXECUTOR_LOOP
// when the dispatch loop runs it (cpu_call_guest).
Executor dispatch_call_through(CpuContext* cpu, uint32_t target, bool jal);
