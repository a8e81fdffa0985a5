// Guest code placed straight into RAM for interpreter and dispatcher tests,
// and a small loop that runs it through the host dispatcher.
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/core/cpu_context.h"

// test_machine_reset, a synthetic BIOS module, no game table, the overlay
// floor at 64 KiB (all game RAM interpreted) and zeroed interpreter state.
void guest_machine_reset(CpuContext* cpu);
// Copies words into RAM without touching page tracking (as a loader would).
void guest_place(uint32_t addr, const std::vector<uint32_t>& words);
void guest_poke32(uint32_t addr, uint32_t value);
uint32_t guest_peek32(uint32_t addr);
// Runs dispatch_host from pc until the guest returns (pc 0) or a run is not
// handled; returns the number of dispatch_host runs (-1 when one returned 0).
int guest_run(CpuContext* cpu, uint32_t pc, int max_runs = 1000);
