// Post-effect settings of the GL back end: bloom strength and threshold, the
// configured preset and the four preset slots. The passes that read them run
// at present time; these entry points only store and answer.
#include <cstdio>
#include <cstdlib>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_postfx_pass.h"
#include "postfx/postfx_slots.h"

namespace {

PostFxSlots g_slots;
bool g_slots_ready = false;

PostFxSlots* slots() { return gl_postfx_slots(); }

int note_mask() { return gl_note_postfx_mask(postfx_mask_wanted(slots(), post_aa_mode())); }

}  // namespace

PostFxSlots* gl_postfx_slots() {
  if (!g_slots_ready) {
    postfx_slots_init(&g_slots);
    g_slots_ready = true;
  }
  return &g_slots;
}

int set_bloom(float strength) {
  gl_sync_render_thread("set_bloom");
  const char* env = getenv("PSX_BLOOM");
  if (env && *env) {
    float v = 0.0f;
    if (postfx_parse_bloom(env, &v))
      strength = v;
    else
      fprintf(stderr, "veldrun: PSX_BLOOM '%s' is not a number; ignored\n", env);
  }
  postfx_store_bloom(slots(), strength);
  return note_mask();
}

float get_bloom() { return slots()->bloom_strength; }

int post_shader(const char* path) {
  gl_sync_render_thread("post_shader");
  // The configured slot is chosen anew: its programs and targets go with it.
  if (!slots()->env_latched) gl_postfx_slot_objects_release(kPostFxSlotPlayer);
  postfx_choose_preset(slots(), path, getenv("PSX_POST_SHADER"), stderr);
  return note_mask();
}

int post_shader_active() {
  gl_sync_render_thread("post_shader");
  return postfx_player_active(slots());
}

int postfx_any_on() {
  const PostFxSlots* s = slots();
  const int aa = post_aa_mode();
  return s->bloom_strength > 0.0f || postfx_player_active(s) || aa == 1 || aa == 2;
}

int postfx_load_preset(int slot) { return postfx_slot_load(slots(), slot, stderr); }

void gl_postfx_release() {
  gl_postfx_objects_forget();
  if (g_slots_ready) postfx_slots_free(&g_slots);
}

void bloom_debug(float strength, float threshold, int, BloomDebugRecord* out) {
  gl_sync_render_thread("bloom_debug");
  PostFxSlots* s = slots();
  if (strength >= 0.0f && strength <= 2.0f) {
    postfx_store_bloom(s, strength);
    note_mask();
  }
  if (threshold > 0.0f) s->bloom_threshold = threshold;
  PostFxCounters c;
  gl_postfx_counters(&c);
  // Passes are not timed: the timing fields stay 0.
  if (out) *out = BloomDebugRecord{s->bloom_strength, s->bloom_threshold, c.bloom_runs, 0, 0.0, 0.0, 0, c.reused_passes};
}
