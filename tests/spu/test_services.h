// The SPU tests' clock and interrupt view over the real scheduler and
// interrupt controller, plus helpers shared by the SPU tests.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

// The guest clock the SPU reads (the scheduler's counter; nothing else
// advances it in these tests).
extern uint64_t& g_test_now;

// Every SPU interrupt since test_spu_reset: {line 9, the IRQ address in
// bytes}, in order, taken from the SPU's event log. Each new one must have
// reached the interrupt controller (I_STAT bit 9, cleared once taken).
const std::vector<std::pair<int, uint32_t>>& test_irqs();

// spu_init, clock at 0 and initialised, no IRQs recorded.
void test_spu_reset();
// Advances the clock by whole frames and renders them.
void test_advance_frames(uint32_t frames);
// Builds n ADPCM blocks of pseudo-random content from a seed; the flags of
// the first and last block are given.
std::vector<uint8_t> test_make_blocks(int n, uint32_t seed, uint8_t first_flags, uint8_t last_flags);
