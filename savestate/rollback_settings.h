// Settings of the rollback self-check and its input masher, which presses
// random buttons so that windows also cover frames with changing input.
#pragma once
#include <cstdint>

struct RollbackSettings {
  int enabled;
  uint32_t interval, span;
  int fault;
  uint32_t prime;
  int mash;
  uint32_t mash_rate, mash_seed;
};

// Reads the PSX_RB_SELFCHECK* variables; out-of-range values are clamped.
void rollback_settings_read(RollbackSettings* out);

struct RollbackMasher {
  uint32_t seed, rate;
  int has_last;
  uint32_t last_boundary;
  uint16_t word;  // active low; 0xFFFF = nothing pressed
  uint32_t hold;
  uint32_t edges;
};

void rollback_masher_reset(RollbackMasher* m, uint32_t seed, uint32_t rate);
// The button word for the frame at `boundary`; the same word within one boundary.
uint16_t rollback_masher_word(RollbackMasher* m, uint32_t boundary);
