// Controllable stand-ins for the clock, interrupt controller and master
// volume, plus helpers shared by the SPU tests.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

extern uint64_t g_test_now;
extern std::vector<std::pair<int, uint32_t>> g_test_irqs;
extern int g_test_master_volume;

// spu_init, clock at 0 and initialised, no IRQs recorded.
void test_spu_reset();
// Advances the clock by whole frames and renders them.
void test_advance_frames(uint32_t frames);
// Builds n ADPCM blocks of pseudo-random content from a seed; the flags of
// the first and last block are given.
std::vector<uint8_t> test_make_blocks(int n, uint32_t seed, uint8_t first_flags, uint8_t last_flags);
