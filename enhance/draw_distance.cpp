/*
 * Keeps a table of clamp sites sorted by physical address, which lookups search by bisection.
 * Replacing the table or flipping the switch refreshes the site patches afterwards, so these see
 * the new state. The title's text range is held separately and does not affect lookups.
 */
#include "enhance/draw_distance.h"

#include <algorithm>
#include <cstdio>

#include "enhance/site_patches.h"

namespace {

DrawDistanceClamp s_clamps[kDrawDistanceClampCap];
int s_count = 0;
int s_enabled = 0;
uint32_t s_text_lo = 0, s_text_hi = 0;

}  // namespace

int draw_distance_set_clamps(const DrawDistanceClamp* clamps, int count) {
  if (!clamps || count < 0) count = 0;
  if (count > kDrawDistanceClampCap) {
    fprintf(stderr, "veldrun: [[draw_distance.clamp]] lists %d sites; keeping the first %d\n", count,
            kDrawDistanceClampCap);
    count = kDrawDistanceClampCap;
  }
  for (int i = 0; i < count; i++) {
    s_clamps[i] = clamps[i];
    s_clamps[i].address &= 0x1FFFFFFFu;
  }
  s_count = count;
  // Stable, so a duplicate address (rejected by the loader) keeps list order.
  std::stable_sort(s_clamps, s_clamps + s_count,
                   [](const DrawDistanceClamp& a, const DrawDistanceClamp& b) { return a.address < b.address; });
  site_patches_refresh();
  return s_count;
}

void draw_distance_set_enabled(bool on) {
  s_enabled = on ? 1 : 0;
  site_patches_refresh();
}

const DrawDistanceClamp* draw_distance_find_clamp(uint32_t pc, uint32_t insn) {
  uint32_t p = pc & 0x1FFFFFFFu;
  const DrawDistanceClamp* it = std::lower_bound(
      s_clamps, s_clamps + s_count, p, [](const DrawDistanceClamp& c, uint32_t a) { return c.address < a; });
  // The instruction word must match too, so other code at a listed address gets no clamp.
  if (it == s_clamps + s_count || it->address != p || it->expected != insn) return nullptr;
  return it;
}

int draw_distance_clamp_on() { return s_enabled && s_count > 0; }
int draw_distance_clamp_count() { return s_count; }

void draw_distance_set_title_text(uint32_t lo, uint32_t hi) {
  s_text_lo = lo & 0x1FFFFFFFu;
  // The end is derived from the length, not masked by itself: 0x80010000 to 0x80090000 gives
  // 0x10000 to 0x90000. With hi at or below lo the range is empty.
  s_text_hi = hi > lo ? s_text_lo + (hi - lo) : s_text_lo;
}

int draw_distance_in_title_text(uint32_t pc) {
  uint32_t p = pc & 0x1FFFFFFFu;
  return p >= s_text_lo && p < s_text_hi;
}
