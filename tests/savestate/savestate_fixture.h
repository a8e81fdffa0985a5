// A machine of real devices for save-state tests, and helpers that take a
// state apart into chunks and put it back together.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/cpu_context.h"

constexpr uint32_t kSsBios = 0x1BADB002u;
constexpr uint32_t kSsEntry = 0x80010000u;

// Power-on state of every device; RAM 2 MiB; the context bound.
void ss_machine_reset(CpuContext* cpu);
// Fills RAM, scratchpad, VRAM, SPU RAM, registers and I_MASK from a seed.
void ss_scribble(CpuContext* cpu, int seed);
// Hashes of RAM, scratchpad, VRAM, SPU RAM, the registers, the clock and
// every device's own state record, as one text for equality checks.
std::string ss_machine_digest(const CpuContext* cpu);

std::vector<uint8_t> ss_raw_state(CpuContext* cpu);
std::vector<uint8_t> ss_compressed_state(CpuContext* cpu);

struct SsChunk {
  uint32_t id;
  std::vector<uint8_t> payload;  // inflated
  std::vector<uint8_t> stored;   // as in the stream (empty for a built chunk)
};
std::vector<SsChunk> ss_parse(const std::vector<uint8_t>& state);
// The header of `like` (chunk count replaced) followed by the chunks, stored.
std::vector<uint8_t> ss_build(const std::vector<uint8_t>& like, const std::vector<SsChunk>& chunks);
uint32_t ss_u32(const std::vector<uint8_t>& b, size_t off);
void ss_put32(std::vector<uint8_t>* b, size_t off, uint32_t v);
