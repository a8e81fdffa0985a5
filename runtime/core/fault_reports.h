// Guest fault reports: BREAK, arithmetic overflow and misaligned accesses are
// defects of the port, not guest exceptions; each stops the run with a report
// naming the guest state ("psx_crash.txt", exit status 1). dispatch_unknown
// reads through jump trampolines before it gives up on an unplaced address.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

void exc_break(CpuContext* cpu, uint32_t code, uint32_t pc);
void exc_overflow(CpuContext* cpu);
void exc_address_error(CpuContext* cpu, uint32_t addr, uint32_t pc);
void dispatch_unknown(CpuContext* cpu, uint32_t pc, uint32_t key);
// The trampoline decode alone: 1 with *target filled (and a performed delay
// slot written to the context), else 0.
int dispatch_trampoline_target(CpuContext* cpu, uint32_t pc, uint32_t* target);
// Forgets the cached PSX_FAIL_FAST_UNKNOWN_DISPATCH read (tests).
void fault_reports_forget_env();
