/* Runtime routines translated code calls that live outside the execution
 * core (GTE transfers and commands, their interlocks, the unsigned multiply
 * latency, the precision-geometry moves). Shared by the C and C++ views of
 * runtime/core/xlat_abi.h. */
#ifndef VELDRUN_XLAT_EXTRAS_H
#define VELDRUN_XLAT_EXTRAS_H

#include "runtime/core/cpu_context.h"

uint32_t cpu_multu_latency(uint32_t operand);
void cpu_gte_busy_stall(CpuContext* cpu);
void cpu_gte_read_stall(CpuContext* cpu, uint32_t rt);

void gte_command(CpuContext* cpu, uint32_t word);
uint32_t gte_read_data(CpuContext* cpu, uint32_t reg);
uint32_t gte_read_control(CpuContext* cpu, uint32_t reg);
void gte_write_data(CpuContext* cpu, uint32_t reg, uint32_t value);
void gte_write_control(CpuContext* cpu, uint32_t reg, uint32_t value);

void pgxp_hook_cop2_move(CpuContext* cpu, uint32_t insn, uint32_t value);
void pgxp_note_sxy_write(uint32_t addr, uint32_t reg);

#endif
