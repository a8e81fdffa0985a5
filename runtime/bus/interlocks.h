// CPU timing interlocks: multiply/divide and GTE latencies against the guest
// cycle counter. Translated code calls these too (runtime/core/translated_runtime.h).
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

enum : uint32_t { CPU_DIV_LATENCY = 37 };

uint32_t cpu_mult_latency(int32_t operand);
uint32_t cpu_multu_latency(uint32_t operand);
uint64_t cpu_muldiv_start(CpuContext* cpu, uint32_t latency);
void cpu_hilo_stall(CpuContext* cpu);
uint32_t cpu_gte_command_latency(uint32_t command_word);
uint64_t cpu_gte_start(CpuContext* cpu, uint32_t latency);
void cpu_gte_read_stall(CpuContext* cpu, uint32_t dest_reg);
void cpu_gte_busy_stall(CpuContext* cpu);
