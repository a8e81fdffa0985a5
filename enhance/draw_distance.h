// Draw-distance clamps: before the interpreter runs a listed instruction, a
// register the game compares or loops against is capped, so far objects the
// title would skip are drawn.
#pragma once
#include <cstdint>

// One clamp site of [[draw_distance.clamp]].
struct DrawDistanceClamp {
  uint32_t address = 0;   // as written; the table keeps it physical
  uint32_t expected = 0;  // instruction word that must be at the address
  uint32_t reg = 0;       // 1..31
  int32_t max = 0;
};

constexpr int kDrawDistanceClampCap = 256;

// Stores the first 256 records sorted by physical address; returns the count stored.
int draw_distance_set_clamps(const DrawDistanceClamp* clamps, int count);
void draw_distance_set_enabled(bool on);
// The record for pc whose expected word is insn, or null.
const DrawDistanceClamp* draw_distance_find_clamp(uint32_t pc, uint32_t insn);
// Enabled with at least one record.
int draw_distance_clamp_on();
int draw_distance_clamp_count();
// The title's executable image [lo, hi) (physical): without translated code
// the clamps apply to the interpreted title's own code there.
void draw_distance_set_title_text(uint32_t lo, uint32_t hi);
int draw_distance_in_title_text(uint32_t pc);
