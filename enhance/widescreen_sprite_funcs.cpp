// The title's sprite-tag functions ([widescreen] sprite_tag_funcs): the game
// routines that queue a HUD sprite with its packet in a0. The dispatcher and
// translated code report function entries here while any are named; an entry
// to one of them runs the sprite-tag hook.
#include <algorithm>
#include <cstdio>

#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"
#include "runtime/bus/machine_edge.h"

namespace {

constexpr int kSpriteTagFuncCap = 64;
uint32_t s_funcs[kSpriteTagFuncCap];
int s_count = 0;

}  // namespace

void widescreen_set_sprite_tag_funcs(const uint32_t* funcs, int count) {
  s_count = 0;
  if (funcs && count > kSpriteTagFuncCap) {
    fprintf(stderr, "veldrun: [widescreen] sprite_tag_funcs holds %d functions; the first %d are used\n", count,
            kSpriteTagFuncCap);
    count = kSpriteTagFuncCap;
  }
  for (int i = 0; funcs && i < count; i++) s_funcs[s_count++] = funcs[i] & 0x1FFFFFFFu;
  std::sort(s_funcs, s_funcs + s_count);
  s_count = (int)(std::unique(s_funcs, s_funcs + s_count) - s_funcs);
  ws_sprite_tag_live = s_count > 0;
}

int widescreen_is_sprite_tag_func(uint32_t pc) {
  return s_count > 0 && std::binary_search(s_funcs, s_funcs + s_count, pc & 0x1FFFFFFFu);
}

void widescreen_sprite_tag_entry(CpuContext* cpu, uint32_t pc) {
  if (widescreen_is_sprite_tag_func(pc)) widescreen_sprite_tag_hook(cpu);
}
