// STAND-IN (weak: a real definition anywhere in the link wins).
// Neutral bodies for the geometry coprocessor moves and the
// interlock entries that the interpreter calls, until those subsystems
// provide them. The GTE registers are kept in the context unchanged.
#include "runtime/core/interp_services.h"

__attribute__((weak)) void gte_command(CpuContext*, uint32_t) {}
__attribute__((weak)) uint32_t gte_read_data(CpuContext* cpu, uint32_t reg) { return cpu->cop2_data[reg & 31]; }
__attribute__((weak)) uint32_t gte_read_control(CpuContext* cpu, uint32_t reg) { return cpu->cop2_ctrl[reg & 31]; }
__attribute__((weak)) void gte_write_data(CpuContext* cpu, uint32_t reg, uint32_t value) { cpu->cop2_data[reg & 31] = value; }
__attribute__((weak)) void gte_write_control(CpuContext* cpu, uint32_t reg, uint32_t value) { cpu->cop2_ctrl[reg & 31] = value; }
__attribute__((weak)) void pgxp_hook_cop2_move(CpuContext*, uint32_t, uint32_t) {}
__attribute__((weak)) void pgxp_note_sxy_write(uint32_t, uint32_t) {}
__attribute__((weak)) uint32_t cpu_multu_latency(uint32_t) { return 0; }
__attribute__((weak)) void cpu_gte_busy_stall(CpuContext*) {}
__attribute__((weak)) void cpu_gte_read_stall(CpuContext*, uint32_t) {}
