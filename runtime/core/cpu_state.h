// Creation of the CPU context and its save-state chunks: 1 (registers,
// 524 bytes) and 20 (timing, 48 bytes).
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_context.h"

enum : uint32_t {
  CPU_RESET_PC = 0xBFC00000u,
  CPU_RESET_SR = 0x00400000u,  // BEV: exception vectors in ROM
  CPU_CHUNK1_SIZE = 524,
  CPU_CHUNK20_SIZE = 48,
};

// Zero-fills the record and gives it its power-on values: pending_load_reg 32,
// the six bus slots, pc at the reset vector and SR with BEV.
void cpu_context_init(CpuContext* cpu);

// Number of leading bits equal to the sign bit (LZCR from LZCS).
uint32_t gte_leading_count(uint32_t lzcs);

struct ByteWalk;
// One walk per chunk sizes, saves and loads it.
void cpu_chunk1_walk(ByteWalk& w, CpuContext* cpu);
void cpu_chunk20_walk(ByteWalk& w, CpuContext* cpu);
void cpu_chunk1_save(const CpuContext* cpu, uint8_t out[CPU_CHUNK1_SIZE]);
int cpu_chunk1_load(CpuContext* cpu, const uint8_t* data, size_t len);
// Chunk 20 is relative to the cycle counter at save and load time.
void cpu_chunk20_save(const CpuContext* cpu, uint8_t out[CPU_CHUNK20_SIZE]);
int cpu_chunk20_load(CpuContext* cpu, const uint8_t* data, size_t len);

// Set when chunk 20 was applied; consumed by sched_resync_after_restore.
extern int cpu_timing_restored;
