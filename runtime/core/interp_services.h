// Services of neighbouring subsystems that the interpreter and the host
// dispatcher call and that no header of theirs declares yet. Each has a
// stand-in body (standin_interp_services.cpp, standin_overlay_dispatch.cpp)
// until its subsystem provides the real one.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

// Geometry coprocessor register moves and commands.
void gte_command(CpuContext* cpu, uint32_t word);
uint32_t gte_read_data(CpuContext* cpu, uint32_t reg);
uint32_t gte_read_control(CpuContext* cpu, uint32_t reg);
void gte_write_data(CpuContext* cpu, uint32_t reg, uint32_t value);
void gte_write_control(CpuContext* cpu, uint32_t reg, uint32_t value);
void pgxp_hook_cop2_move(CpuContext* cpu, uint32_t insn, uint32_t value);
void pgxp_note_sxy_write(uint32_t addr, uint32_t reg);

// CPU timing interlocks not yet declared by the interlock module.
uint32_t cpu_multu_latency(uint32_t operand);
void cpu_gte_busy_stall(CpuContext* cpu);
void cpu_gte_read_stall(CpuContext* cpu, uint32_t rt);

// Overlay management: native overlay dispatch and page-write notes.
int overlay_word_covered(uint32_t phys);
int overlay_dispatch_native(CpuContext* cpu, uint32_t pc);
int overlay_dispatch_from_interpreter(CpuContext* cpu, uint32_t target);
uint32_t overlay_occupancy_crc(uint32_t phys, uint8_t* ok);
