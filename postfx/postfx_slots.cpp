/*
 * Keeps four preset slots that load on first use and then remember success or failure, so a later
 * request only reads a flag. The player slot is read from the stored path, while the other slots
 * parse built-in texts. Choosing a path clears the player slot first, because only a cleared slot
 * is tried again after a failure. The mask query reads the same flags, so a slot that has not been
 * loaded counts as not using the mask.
 */
#include "postfx/postfx_slots.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Indexed by slot; the null entry is the player slot, which postfx_slot_load sends to the file
// loader before reading this table.
const char* const kBuiltinOfSlot[kPostFxSlotCount] = {"bloom", nullptr, "fxaa", "fxaa_hq"};

void clear_slot(PostFxSlots* s, int slot) {
  postfx_preset_free(&s->presets[slot]);
  memset(&s->presets[slot], 0, sizeof s->presets[slot]);
  s->loaded[slot] = 0;
  s->failed[slot] = 0;
}

// Copies at most kPostFxPathMax + 1 characters, so an overlong path is still
// recognisably overlong.
void store_path(PostFxSlots* s, const char* text) {
  // With a limit of 1023, a path of 3000 characters is stored as 1024, still one too many for the
  // loader to accept.
  size_t n = strnlen(text, sizeof s->path - 1);
  memcpy(s->path, text, n);
  s->path[n] = 0;
}

int slot_uses_mask(const PostFxSlots* s, int slot) {
  return s->loaded[slot] && !s->failed[slot] && s->presets[slot].uses_mask;
}

}  // namespace

void postfx_slots_init(PostFxSlots* s) {
  memset(s, 0, sizeof *s);
  s->bloom_threshold = kPostFxBloomThreshold;
}

void postfx_slots_free(PostFxSlots* s) {
  for (int i = 0; i < kPostFxSlotCount; ++i) clear_slot(s, i);
}

int postfx_slot_load(PostFxSlots* s, int slot, FILE* log) {
  if (slot < 0 || slot >= kPostFxSlotCount) return 0;
  // A failure stays until clear_slot runs, so a bad file is read and logged once rather than on
  // each call.
  if (s->failed[slot]) return 0;
  if (s->loaded[slot]) return 1;
  if (!log) log = stderr;
  char err[256] = "";
  int ok = slot == kPostFxSlotPlayer
               ? postfx_load_file(s->path, &s->presets[slot], err, sizeof err)
               : postfx_parse_builtin(kBuiltinOfSlot[slot], &s->presets[slot], err, sizeof err);
  if (!ok) {
    fprintf(log, "veldrun: post effect '%s' not loaded: %s\n", slot == kPostFxSlotPlayer ? s->path : "built-in",
            err);
    s->failed[slot] = 1;
    return 0;
  }
  s->loaded[slot] = 1;
  if (slot == kPostFxSlotPlayer)
    fprintf(log, "veldrun: post shader '%s' (%d passes%s)\n", s->path, s->presets[slot].pass_count,
            s->presets[slot].uses_mask ? ", mask" : "");
  return 1;
}

void postfx_choose_preset(PostFxSlots* s, const char* setting, const char* env, FILE* log) {
  if (!s->env_latched) {
    // Slot 1 is cleared on taking the environment's path too, so a preset
    // loaded from an earlier setting cannot stay active under the new path.
    clear_slot(s, kPostFxSlotPlayer);
    if (env) {
      store_path(s, env);
      // Latched even when the variable is set but empty, so the setting cannot supply a path
      // afterwards.
      s->env_latched = 1;
    } else {
      store_path(s, setting ? setting : "");
    }
  }
  if (s->path[0]) postfx_slot_load(s, kPostFxSlotPlayer, log);
}

void postfx_store_bloom(PostFxSlots* s, float strength) {
  // Both comparisons in the clamp below are false for a NaN, which would then be stored unchanged.
  if (std::isnan(strength)) strength = 0.0f;
  s->bloom_strength = strength < 0.0f ? 0.0f : (strength > 2.0f ? 2.0f : strength);
}

int postfx_parse_bloom(const char* text, float* out) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  float v = strtof(text, &end);
  while (*end == ' ' || *end == '\t') ++end;
  if (end == text || *end) return 0;
  *out = v;
  return 1;
}

int postfx_mask_wanted(const PostFxSlots* s, int aa_mode) {
  if (s->bloom_strength > 0.0f) return 1;
  if (slot_uses_mask(s, kPostFxSlotPlayer)) return 1;
  if (aa_mode == 1) return slot_uses_mask(s, kPostFxSlotFxaa);
  if (aa_mode == 2) return slot_uses_mask(s, kPostFxSlotFxaaHq);
  return 0;
}

int postfx_player_active(const PostFxSlots* s) {
  return s->loaded[kPostFxSlotPlayer] && !s->failed[kPostFxSlotPlayer];
}
