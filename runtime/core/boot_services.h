// Services of other subsystems that the function-entry hook and the boot
// state capture call; stand-in bodies in standin_boot_services.cpp.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

void mod_apply_boot_writes(uint32_t pc);
void xlate_on_function_entry(CpuContext* cpu, uint32_t pc);
// The neutral stand-ins of the two function-entry hand-offs: while one of the
// names above still resolves to its stand-in, the entry hook skips the call.
extern "C" void standin_mod_apply_boot_writes(uint32_t pc);
extern "C" void standin_xlate_on_function_entry(CpuContext* cpu, uint32_t pc);
void dbg_fn_entry_stats_record(uint32_t func, uint32_t sp, uint32_t pc, uint32_t ra);
void cdrom_apply_speed_divisor();
void boot_state_write(CpuContext* cpu);

// Debug-server records that the fault reports read or write.
void dbg_unknown_dispatch_record(uint32_t pc, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
uint64_t dbg_dispatch_tail_total();
uint32_t dbg_dispatch_tail_at(uint32_t index);
