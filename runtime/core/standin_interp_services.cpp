// STAND-IN: neutral bodies for the geometry coprocessor moves and the
// interlock entries that the interpreter calls, until those subsystems
// provide them. The GTE registers are kept in the context unchanged.
#include "runtime/core/interp_services.h"

void gte_command(CpuContext*, uint32_t) {}
uint32_t gte_read_data(CpuContext* cpu, uint32_t reg) { return cpu->cop2_data[reg & 31]; }
uint32_t gte_read_control(CpuContext* cpu, uint32_t reg) { return cpu->cop2_ctrl[reg & 31]; }
void gte_write_data(CpuContext* cpu, uint32_t reg, uint32_t value) { cpu->cop2_data[reg & 31] = value; }
void gte_write_control(CpuContext* cpu, uint32_t reg, uint32_t value) { cpu->cop2_ctrl[reg & 31] = value; }
void pgxp_hook_cop2_move(CpuContext*, uint32_t, uint32_t) {}
void pgxp_note_sxy_write(uint32_t, uint32_t) {}
uint32_t cpu_multu_latency(uint32_t) { return 0; }
void cpu_gte_busy_stall(CpuContext*) {}
void cpu_gte_read_stall(CpuContext*, uint32_t) {}
