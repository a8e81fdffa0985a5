// The four post-effect preset slots and the settings that choose them: bloom
// strength and threshold, the configured preset path and whether the
// post-effect mask is needed. Pure C++: the OpenGL back end owns one of these
// and adds the GL objects of each slot when it runs the passes.
#pragma once
#include <cstdio>

#include "postfx/postfx_preset.h"

enum PostFxSlot {
  kPostFxSlotBloom = 0,   // built-in "bloom", used while bloom strength > 0
  kPostFxSlotPlayer = 1,  // the configured preset file
  kPostFxSlotFxaa = 2,    // built-in "fxaa", post anti-aliasing mode 1
  kPostFxSlotFxaaHq = 3,  // built-in "fxaa_hq", post anti-aliasing mode 2
  kPostFxSlotCount = 4,
};

constexpr float kPostFxBloomThreshold = 0.55f;  // starting bloom threshold

struct PostFxSlots {
  PostFxPreset presets[kPostFxSlotCount];
  int loaded[kPostFxSlotCount];
  int failed[kPostFxSlotCount];  // not tried again until the path is chosen anew
  // One character longer than a path may be, so a path that was too long
  // stays too long here and is refused when loaded instead of being cut.
  char path[kPostFxPathMax + 2];
  int env_latched;  // PSX_POST_SHADER has chosen the path for good
  float bloom_strength;  // 0..2
  float bloom_threshold;
  int mask;  // the post-effect mask is needed
};

// Empty slots, no path, no bloom, the starting threshold.
void postfx_slots_init(PostFxSlots* s);
// Frees every slot's preset and forgets loaded and failed.
void postfx_slots_free(PostFxSlots* s);

// Makes a slot usable on first use: 1 when loaded, 0 when it failed now or
// earlier. The status or refusal line goes to log (stderr when null).
int postfx_slot_load(PostFxSlots* s, int slot, FILE* log);

// Chooses the configured preset. env is PSX_POST_SHADER (null when unset):
// once set it is latched and later calls keep it. Otherwise slot 1 is cleared
// and setting (null or "" for none) becomes the path. A non-empty path is
// loaded at once.
void postfx_choose_preset(PostFxSlots* s, const char* setting, const char* env, FILE* log);

// Stores the bloom strength clamped to [0, 2] (not a number counts as 0).
void postfx_store_bloom(PostFxSlots* s, float strength);
// Parses a PSX_BLOOM value as a float; 1 when it is a whole number text.
int postfx_parse_bloom(const char* text, float* out);

// Whether a post effect reads the mask: bloom is on, the loaded configured
// preset reads it, or the loaded preset of the post anti-aliasing mode (1, 2)
// reads it.
int postfx_mask_wanted(const PostFxSlots* s, int aa_mode);
// 1 when the configured preset is loaded and has not failed.
int postfx_player_active(const PostFxSlots* s);
