// Widescreen mode, aspect, the per-frame gate that keeps menus, 2D screens
// and movies at 4:3, the margins the site patches widen by, and the
// native-wide geometry handed to the renderer.
#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_adaptive.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "enhance/gpu_capture.h"
#include "enhance/gpu_ws_native.h"
#include "enhance/gpu_ws_view.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"

namespace {

// Longer lists passed to the setters are cut to this many entries by copy_values.
constexpr int kStateValueCap = 16;

// Configuration, evidence and latches of the gate in one static instance. Evidence is kept as
// frame numbers and aged by unsigned subtraction against the current frame. The gate functions
// update the latches as they answer, so asking is not free of side effects.
struct WidescreenState {
  int mode = 0;
  int aspect_num = 4, aspect_den = 3;
  int squash_num = 1, squash_den = 1;
  uint32_t sprite_anchor_addr = 0;
  int hud_sprt_squash = 0;
  int full_2d = 0, gte_game_mode = 0, precise_nclip = 0, clear_reveal = 0;
  int auto_ui_squash = 0, auto_ui_in_place = 0, auto_ui_proportional = 0;
  uint32_t gameplay_state_addr = 0;
  uint32_t gameplay_state_values[kStateValueCap];
  int gameplay_state_count = 0;
  WidescreenHook game_mode_hook = nullptr, frame_kind_hook = nullptr, native_43_hook = nullptr;
  // Geometry-coprocessor vertex bookkeeping (host frame numbers).
  uint32_t vertex_frame = 0, frame_vertices = 0, gte_verts = 0;
  // Three strengths of geometry evidence: a frame with at least 3 vertices (recorded in
  // gte_game_mode), one with at least 48, and one with at least 48 directly after another such
  // frame.
  uint32_t last_gte_frame = 0, last_gte3d_frame = 0, last_world3d_frame = 0;
  // Evidence stamped by the GPU front end and the sprite tags; a run without
  // any stamp is not taken for wide in its first frames.
  uint32_t last_ovh_frame = 0, last_tag_frame = 0;
  int ovh_seen = 0, tag_seen = 0;
  // Gate latches.
  int wide_latch = 0, gate_seen = 0;
  uint32_t wide_latch_frame = 0, gate_last_frame = 0;
  int unstable_frame = 0, unstable_valid = 0;
  uint32_t unstable_for = 0;
  // Until a frame has been decided, the stored decision is 1, which is 4:3.
  int kind_decided = 0, kind_decision = 1, kind_latch_valid = 0;
  uint32_t kind_latched_start = 0;
  // Margins.
  int margin_override = -1;
  int guard_pixels = 0, activation_guard_pixels = 0;
  int clamp_43 = 0, clamp_43_override = 0;
  // Local viewport of split-screen play.
  int lv_enabled = 0, lv_right = 0, lv_native_wide = 0;
  uint32_t lv_state_addr = 0;
  uint32_t lv_state_values[kStateValueCap];
  int lv_state_count = 0;
  uint32_t lv_width_sites[kStateValueCap];
  int lv_width_site_count = 0;
  int force_2d = -1;  // PSX_WS_FORCE_2D, read on first use
};
WidescreenState ws;

uint32_t frame_now() { return cpu_frame_index(); }

int wider_than_43() { return 4 * ws.aspect_den < 3 * ws.aspect_num; }

int force_2d() {
  // The environment is read once and the result kept, so later changes to the variable have no
  // effect. A value that begins with 1 turns the override on.
  if (ws.force_2d < 0) {
    const char* v = getenv("PSX_WS_FORCE_2D");
    ws.force_2d = v && v[0] == '1';
  }
  return ws.force_2d;
}

// Guest words are peeked: an IO address in the configuration must not touch a device.
int guest_word_in(uint32_t addr, const uint32_t* values, int count) {
  uint32_t w = 0;
  // An address that cannot be peeked counts as no match.
  if (!bus_peek32(addr, &w)) return 0;
  for (int i = 0; i < count; i++)
    if (values[i] == w) return 1;
  return 0;
}

int split_present() {
  // The ages start at 255, so a side that is not reported counts as absent. Both halves must have
  // an age of at most 8.
  int left = 255, right = 255;
  gpu_vertical_split_ages(&left, &right);
  return left <= 8 && right <= 8;
}

int lv_state_matches() {
  // With no state configured there is nothing to restrict, so the viewport applies whenever the
  // split is present.
  if (!ws.lv_state_addr || !ws.lv_state_count) return 1;
  return guest_word_in(ws.lv_state_addr, ws.lv_state_values, ws.lv_state_count);
}

int display_width_or_320() {
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  return g.width > 0 ? g.width : 320;
}

// Copies at most kStateValueCap values; returns the count kept.
int copy_values(uint32_t* dst, const uint32_t* src, int count) {
  if (!src || count <= 0) return 0;
  count = std::min(count, kStateValueCap);
  std::copy(src, src + count, dst);
  return count;
}

// The candidate answer from the wide latch (rule 7 of the gate).
int latched_candidate(uint32_t f) {
  // A veto drops the latch as well, so fresh overhang evidence is needed before the picture can go
  // wide again.
  if (widescreen_backdrop_veto()) {
    ws.wide_latch = 0;
    return 1;
  }
  // The signed difference detects a frame index that has gone backwards. The latch frame would
  // then lie in the future and say nothing about the present.
  if (ws.gate_seen && (int32_t)(f - ws.gate_last_frame) < 0) ws.wide_latch = 0;
  ws.gate_seen = 1;
  ws.gate_last_frame = f;
  // The hold counts from the evidence itself, so one stamp keeps 7 frames wide.
  if (ws.ovh_seen && f - ws.last_ovh_frame <= 6) {
    ws.wide_latch = 1;
    ws.wide_latch_frame = ws.last_ovh_frame;
    return 0;
  }
  // 3D geometry extends an existing latch but cannot start one. If the last 3D frame is 200,
  // frames up to 202 renew the latch and the hold below keeps the picture wide up to 208; frame
  // 209 releases it.
  if (ws.wide_latch && f - ws.last_gte3d_frame < 3) {
    ws.wide_latch_frame = f;
    return 0;
  }
  if (!ws.wide_latch) return 1;
  if (f - ws.wide_latch_frame < 7) return 0;
  ws.wide_latch = 0;
  return 1;
}

}  // namespace

// ---- Setters ----

void widescreen_set_aspect(int num, int den, uint32_t sprite_anchor_addr, int hud_sprt_squash, int mode) {
  // Beyond 16 bits an aspect is not a display shape; it would also overflow the margin formulas.
  if (num <= 0 || num > 0xFFFF) num = 4;
  if (den <= 0 || den > 0xFFFF) den = 3;
  ws.aspect_num = num;
  ws.aspect_den = den;
  ws.mode = mode;
  ws.sprite_anchor_addr = sprite_anchor_addr;
  ws.hud_sprt_squash = hud_sprt_squash != 0;
  if (mode == 1) {
    // The widening factor relative to 4:3 in lowest terms: 16:9 gives 48/36, reduced by 12 to 4/3.
    int a = 3 * num, b = 4 * den;
    int g = std::gcd(a, b);
    ws.squash_num = a / g;
    ws.squash_den = b / g;
  } else {
    // Outside mode 1 the factor is 1:1, so code that tests for a squash sees none, even in
    // native-wide mode.
    ws.squash_num = ws.squash_den = 1;
  }
  widescreen_publish_view();
}

void widescreen_set_full_2d(int on) { ws.full_2d = on != 0; }
void widescreen_set_gte_game_mode(int on) { ws.gte_game_mode = on != 0; }
void widescreen_set_clear_reveal(int on) { ws.clear_reveal = on != 0; }
void widescreen_set_precise_nclip(int on) {
  ws.precise_nclip = on != 0;
  widescreen_refresh_nclip_precision();
}
void widescreen_set_auto_ui(int on) {
  ws.auto_ui_squash = on != 0;
  gpu_auto_ui_clear();
}
void widescreen_set_auto_ui_in_place(int on) { ws.auto_ui_in_place = on != 0; }
void widescreen_set_auto_ui_proportional(int on) { ws.auto_ui_proportional = on != 0; }
void widescreen_set_gameplay_state(uint32_t addr, const uint32_t* values, int count) {
  ws.gameplay_state_addr = addr;
  ws.gameplay_state_count = copy_values(ws.gameplay_state_values, values, count);
}
void widescreen_set_game_mode_hook(WidescreenHook fn) { ws.game_mode_hook = fn; }
void widescreen_set_native_43_hook(WidescreenHook fn) { ws.native_43_hook = fn; }
// A new hook must not inherit decisions made through the previous one, so the stored decision
// returns to 4:3 and the latched display start is dropped.
void widescreen_set_frame_kind_hook(WidescreenHook fn) {
  ws.frame_kind_hook = fn;
  ws.kind_decided = 0;
  ws.kind_decision = 1;
  ws.kind_latch_valid = 0;
  ws.kind_latched_start = 0;
}

uint32_t widescreen_sprite_anchor_addr() { return ws.sprite_anchor_addr; }
int widescreen_hud_sprt_squash() { return ws.hud_sprt_squash; }
// The state keeps the widening factor (4:3 at 16:9); the squash is its inverse.
void widescreen_squash_ratio(int* num, int* den) {
  *num = ws.squash_den;
  *den = ws.squash_num;
}
int widescreen_auto_ui_configured() { return ws.auto_ui_squash; }
int widescreen_auto_ui_in_place() { return ws.auto_ui_in_place; }
int widescreen_auto_ui_proportional() { return ws.auto_ui_proportional; }
int widescreen_mode() { return ws.mode; }
void widescreen_aspect(int* num, int* den) {
  if (num) *num = ws.aspect_num;
  if (den) *den = ws.aspect_den;
}
int widescreen_clear_reveal() { return ws.clear_reveal; }

// Stamps the evidence that starts the wide latch. The seen flag is needed because the initial
// frame number 0 would look recent in the first frames of a run.
void widescreen_note_overhang_frame(uint32_t frame) {
  ws.last_ovh_frame = frame;
  ws.ovh_seen = 1;
}
void widescreen_note_tag_frame(uint32_t frame) {
  ws.last_tag_frame = frame;
  ws.tag_seen = 1;
}

// ---- Vertex bookkeeping, game mode and the gate ----

void widescreen_count_gte_vertices(int n) {
  uint32_t f = frame_now();
  if (ws.vertex_frame != f) {
    // At the first call in a new frame, the finished total becomes gte_verts, but only if it
    // belongs to the frame just before. After a gap, the preceding frame had no vertices and the
    // value is 0.
    ws.gte_verts = ws.vertex_frame + 1 == f ? ws.frame_vertices : 0;
    ws.vertex_frame = f;
    ws.frame_vertices = 0;
  }
  ws.frame_vertices += (uint32_t)n;
  if (ws.gte_game_mode && ws.frame_vertices >= 3) ws.last_gte_frame = f;
  // Runs once per frame, when the total reaches 48. The check for consecutive frames must come
  // before last_gte3d_frame is updated, or it would compare the frame with itself.
  if (ws.frame_vertices >= 48 && ws.last_gte3d_frame != f) {
    if (ws.last_gte3d_frame + 1 == f) ws.last_world3d_frame = f;
    ws.last_gte3d_frame = f;
  }
}

static int lv_split_wide() { return ws.lv_enabled && ws.lv_native_wide && split_present(); }

int widescreen_game_mode() {
  uint32_t f = frame_now();
  // The rules run from strongest to weakest, and the first one that applies answers.
  if (ws.mode == 2 && ws.game_mode_hook && ws.game_mode_hook()) return 1;
  if (lv_split_wide() && lv_state_matches()) return 1;
  // A configured gameplay state is final in both directions: when the word does not match, the
  // answer is 0 and the weaker evidence below is not consulted.
  if (ws.gameplay_state_addr && ws.gameplay_state_count)
    return guest_word_in(ws.gameplay_state_addr, ws.gameplay_state_values, ws.gameplay_state_count);
  if (force_2d() || ws.full_2d) return 1;
  // Geometry keeps game mode alive through short pauses: with the last qualifying frame at 100, it
  // holds up to frame 145.
  if (ws.gte_game_mode && f - ws.last_gte_frame < 46) return 1;
  return ws.tag_seen && f - ws.last_tag_frame < 3;
}

// Returns 1 when the picture should stay 4:3 and 0 when it may go wide. First a candidate c is
// found from game mode and the latch, then movies and 24-bit pictures veto it, and in mode 2 the
// frame-kind hook may hold an earlier decision instead.
int widescreen_present_native_43() {
  if (ws.mode == 0) return 0;
  if (ws.native_43_hook && ws.native_43_hook()) return 1;
  uint32_t f = frame_now();
  int c;
  if (!widescreen_game_mode()) {
    c = 1;
    // Leaving game mode drops the latch, so the next scene has to earn its wide picture with new
    // evidence.
    ws.wide_latch = 0;
  } else if (ws.mode == 2 && ws.game_mode_hook && ws.game_mode_hook()) {
    c = 0;
  } else if (lv_split_wide() && lv_state_matches()) {
    c = 0;
  } else if (ws.full_2d || force_2d() || ws.gte_game_mode) {
    c = 0;
  } else {
    c = latched_candidate(f);
  }
  // Without a frame-kind hook, a 4:3 candidate is final. With one, the code goes on, because a
  // held decision may still say wide.
  if (c == 1 && (ws.mode != 2 || !ws.frame_kind_hook)) return 1;
  // 24-bit pictures and movies stay 4:3; decided once per frame.
  if (!ws.unstable_valid || ws.unstable_for != f) {
    DisplayGeometry g{};
    gpu_get_display_geometry(&g);
    // A 24-bit display is enough by itself; otherwise movie decoder activity within the last 30
    // counts. The result is cached because the gate is asked many times in a frame and should not
    // change its answer midway.
    ws.unstable_frame = g.depth24 ? 1 : mdec_active_recently(30) != 0;
    ws.unstable_for = f;
    ws.unstable_valid = 1;
  }
  if (ws.mode != 2 || !ws.frame_kind_hook) return ws.unstable_frame;
  int kind = ws.frame_kind_hook();
  // The veto also overwrites the held decision, so frames that follow a movie do not fall back to
  // a wide one from before it.
  if (ws.unstable_frame) {
    ws.kind_decided = 1;
    ws.kind_decision = 1;
    ws.kind_latch_valid = 0;
    return 1;
  }
  // The display start as one number, in a video memory 1024 pixels wide: x 0 and y 240 give
  // 245760.
  uint32_t start = g_gpu.regs.display_area_y * 1024 + g_gpu.regs.display_area_x;
  if (kind == 1) {
    ws.kind_latched_start = start;
    // Kind 1 remembers its display start and keeps the earlier decision; kind 2 keeps it too, as
    // long as the start is unchanged. Any other case clears the latch and adopts the candidate c.
    // So if a wide frame was decided before, kinds 1 and 2 at the same start stay wide even when c
    // says 4:3.
    ws.kind_latch_valid = 1;
  } else if (!(kind == 2 && ws.kind_latch_valid && start == ws.kind_latched_start)) {
    ws.kind_latch_valid = 0;
    ws.kind_decided = 1;
    ws.kind_decision = c;
    return c;
  }
  if (ws.kind_decided) return ws.kind_decision;
  ws.kind_decided = 1;
  ws.kind_decision = c;
  return c;
}

int widescreen_nw_engaged() { return ws.mode == 2 && !widescreen_present_native_43(); }

// ---- Margins and native-wide geometry ----

void widescreen_set_margin_override(int v) { ws.margin_override = v < 0 ? -1 : v; }
int widescreen_margin_override() { return ws.margin_override; }
void widescreen_set_guard_pixels(int px) { ws.guard_pixels = std::clamp(px, 0, 256); }
int widescreen_guard_pixels() { return ws.guard_pixels; }
void widescreen_set_activation_guard_pixels(int px) { ws.activation_guard_pixels = std::clamp(px, 0, 256); }
void widescreen_set_clamp_43(int on) { ws.clamp_43 = on != 0; }
void widescreen_set_clamp_43_override(int on) { ws.clamp_43_override = on != 0; }
int widescreen_clamp_43() { return ws.clamp_43; }

// Geometry of one half of a vertical split, widened to the full wide picture. For a 640-pixel
// display at 16:9, the base is 320, the wide width 853 and the extra 533, which gives 266 per side
// and a view of 852. Early refusals leave the outputs untouched.
int widescreen_nw_geometry(int* view_x, int* base_width, int* view_width, int* half_extra) {
  if (!ws.lv_enabled || ws.mode != 2 || !wider_than_43() || !split_present() || !lv_state_matches()) return 0;
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  if (g.depth24 || g.disabled || g.width < 2 || (g.width & 1) || g.height == 0) return 0;
  uint64_t h = (uint64_t)g.width / 2;
  // Adding half the divisor rounds to the nearest pixel. The 64-bit operands keep the product of
  // width and aspect from overflowing.
  uint64_t e = ((uint64_t)g.width * (uint64_t)ws.aspect_num * 3 + (uint64_t)ws.aspect_den * 2) /
               ((uint64_t)ws.aspect_den * 4);
  // Taking the maximum first keeps the unsigned subtraction from wrapping below zero.
  uint64_t extra = std::max(e, h) - h;
  if (view_x) *view_x = g.display_x + (ws.lv_right ? (int)h : 0);
  if (base_width) *base_width = (int)h;
  if (view_width) *view_width = (int)(h + 2 * (extra / 2));
  if (half_extra) *half_extra = (int)(extra / 2);
  // A single extra pixel cannot be shared between two sides, so it counts as no widening.
  return extra > 1;
}

int widescreen_nw_side_extra() {
  if (ws.mode != 2 || !wider_than_43()) return 0;
  int half = 0;
  if (widescreen_nw_geometry(nullptr, nullptr, nullptr, &half)) return half;
  int64_t num = ws.aspect_num, den = ws.aspect_den, d = display_width_or_320();
  // Half the width gained over 4:3, rounded to the nearest pixel: 320 pixels at 16:9 give 3876 /
  // 72, so 53 per side. This does not ask the gate; callers that need that test it themselves.
  return (int)(((3 * num - 4 * den) * d + 4 * den) / (8 * den));
}

int widescreen_nw_extra() { return ws.mode == 2 && !widescreen_present_native_43() ? 2 * widescreen_nw_side_extra() : 0; }

// Rules 2 to 5 of the x margin (everything but the 4:3 clamp).
static int computed_x_margin() {
  // An override of 0 is a real setting that forces no margin; -1 means none is set.
  if (ws.margin_override >= 0) return ws.margin_override;
  if (ws.mode == 2 && wider_than_43()) return widescreen_nw_side_extra() + ws.guard_pixels;
  if (ws.squash_num == ws.squash_den || widescreen_present_native_43()) return 0;
  // Squash mode reckons with half of a 320-pixel screen: a factor of 4/3 gives (160 + 1) / 3 = 53
  // pixels, plus the guard.
  return ((ws.squash_num - ws.squash_den) * 160 + ws.squash_den / 2) / ws.squash_den + ws.guard_pixels;
}

int widescreen_x_margin() {
  if (ws.clamp_43 && !ws.clamp_43_override) return 0;
  return computed_x_margin();
}

int widescreen_activation_margin() {
  int m = widescreen_x_margin();
  // The guard is added to a positive margin alone, so a picture held at 4:3 does not start
  // activating objects outside it.
  return m > 0 ? m + ws.activation_guard_pixels : 0;
}

int widescreen_precise_nclip() { return ws.precise_nclip; }
int widescreen_precise_nclip_active() {
  // Reads clamp_43 directly and then the unclamped margin, so clamp_43_override does not switch
  // precision back on.
  if (!ws.precise_nclip || ws.clamp_43) return 0;
  return computed_x_margin() > 0;
}
// The GPU's tracking decision already weighs the precise-NCLIP flag.
void widescreen_refresh_nclip_precision() { gpu_set_texture_correction(gpu_texture_correction_enabled()); }

int widescreen_surface_width() {
  int vw = 0;
  if (widescreen_nw_geometry(nullptr, nullptr, &vw, nullptr)) return vw;
  int base = display_width_or_320();
  if (ws.mode == 2 && !widescreen_present_native_43()) base += 2 * widescreen_nw_side_extra();
  return base;
}

int widescreen_nw_base_width() {
  int h = 0;
  if (widescreen_nw_geometry(nullptr, &h, nullptr, nullptr)) return h;
  return display_width_or_320();
}

int widescreen_nw_view_x() {
  int x = 0;
  return widescreen_nw_geometry(&x, nullptr, nullptr, nullptr) ? x : 0;
}

int widescreen_nw_view_width() {
  int w = 0;
  return widescreen_nw_geometry(nullptr, nullptr, &w, nullptr) ? w : 0;
}

int widescreen_nw_view(int display_x, int display_width, WidescreenNwView* out) {
  const int extra = widescreen_nw_extra();
  if (extra < 1) return 0;
  int w = widescreen_nw_view_width(), x = widescreen_nw_view_x();
  // No split view is active, so the whole display is widened: 320 pixels with an extra of 106 give
  // 426.
  if (w < 1) {
    w = display_width + extra;
    x = display_x;
  }
  const int surface = widescreen_surface_width();
  out->x = x;
  out->width = w;
  // The row must hold the complete view, so it is never narrower than the width returned with it.
  out->row_width = surface > w ? surface : w;
  return 1;
}

// ---- Local viewport ----

void widescreen_set_local_viewport_width_sites(const uint32_t* sites, int n) {
  ws.lv_width_site_count = copy_values(ws.lv_width_sites, sites, n);
  // Masking to the physical address lets a site match whichever mirror the program counter runs
  // in; the lookup masks its argument the same way.
  for (int i = 0; i < ws.lv_width_site_count; i++) ws.lv_width_sites[i] &= 0x1FFFFFFFu;
}
void widescreen_set_local_viewport_state(uint32_t addr, const uint32_t* values, int n) {
  ws.lv_state_count = copy_values(ws.lv_state_values, values, n);
  // An empty list clears the address too, which makes lv_state_matches accept every state.
  ws.lv_state_addr = ws.lv_state_count ? addr : 0;
}
void widescreen_set_local_viewport_native_wide(int on) { ws.lv_native_wide = on != 0; }
void widescreen_set_local_viewport(int enable, int side) {
  ws.lv_enabled = enable != 0;
  ws.lv_right = side == 1;
  widescreen_publish_view();
}
int widescreen_local_viewport_enabled() { return ws.lv_enabled; }
int widescreen_local_viewport_native_wide() { return ws.lv_native_wide; }
int widescreen_local_viewport_state_differs() {
  return ws.lv_state_addr && ws.lv_state_count && !guest_word_in(ws.lv_state_addr, ws.lv_state_values, ws.lv_state_count);
}
int widescreen_local_viewport_state_active() { return split_present() && lv_state_matches(); }
int widescreen_local_viewport_report(int* left_age, int* right_age) {
  int l = 255, r = 255;
  gpu_vertical_split_ages(&l, &r);
  if (left_age) *left_age = l;
  if (right_age) *right_age = r;
  return widescreen_local_viewport_state_active();
}
int widescreen_is_local_viewport_width_site(uint32_t pc) {
  uint32_t p = pc & 0x1FFFFFFFu;
  for (int i = 0; i < ws.lv_width_site_count; i++)
    if (ws.lv_width_sites[i] == p) return 1;
  return 0;
}
uint32_t widescreen_apply_local_viewport_width(uint32_t value) {
  if (!ws.lv_enabled || ws.mode != 1 || !split_present() || !lv_state_matches()) return value;
  int32_t a = (int32_t)value;
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  // Only a value that is exactly half the display width is taken for the viewport width; anything
  // else passes through unchanged.
  if (a <= 0 || 2 * (int64_t)a != g.width) return value;
  int64_t num = (int64_t)a * ws.squash_num;
  // Rounds up so that no partly visible column is lost: a half width of 160 at a factor of 4/3
  // becomes 214, not 213.
  return (uint32_t)((num + ws.squash_den - 1) / ws.squash_den);
}

// ---- Hand-over to the renderer and the status record ----

void widescreen_publish_view() {
  if (ws.mode != 2 || widescreen_present_native_43()) {
    gpu_backend_wide_params(0, 0, 0, 0);
    gpu_backend_wide_end();
    return;
  }
  // The target is configured before any begin below, and each path from here finishes with either
  // a begin or an end.
  gpu_backend_wide_configure(widescreen_surface_width(), widescreen_nw_side_extra());
  const GpuState& r = g_gpu.regs;
  int view_x = 0, base = 0;
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  // In a split, wide drawing begins only when the draw area overlaps the chosen half, so the other
  // player's drawing stays out of the wide picture.
  if (widescreen_nw_geometry(&view_x, &base, nullptr, nullptr) && base > 0 && g.height > 0 &&
      r.draw_area_right >= view_x && r.draw_area_left < view_x + base && r.draw_area_bottom >= r.draw_area_top) {
    gpu_backend_wide_begin(view_x);
    return;
  }
  // With the local viewport enabled, the full-screen tests below must not run, or the other half
  // could be drawn wide.
  if (ws.lv_enabled) {
    gpu_backend_wide_end();
    return;
  }
  int32_t display_x = 0;
  if (gpu_ws_area_on_display(&display_x)) {
    gpu_backend_wide_begin(display_x);
    return;
  }
  // A draw area that is not on display may still be the other buffer of a flipping pair. It is
  // accepted when its left edge equals one of the recent display starts.
  uint32_t starts[4];
  int n = gpu_display_start_history(starts);
  for (int i = 0; i < n && i < 4; i++)
    if ((int32_t)starts[i] == r.draw_area_left) {
      gpu_backend_wide_begin(r.draw_area_left);
      return;
    }
  gpu_backend_wide_end();
}

void widescreen_get_view(WidescreenView* v) {
  if (!v) return;
  *v = {};
  // An adaptive view fills the record itself and may be uneven; otherwise the margins are the same
  // on both sides, or 0 while the picture is 4:3.
  if (widescreen_adaptive_view(v)) return;
  if (ws.mode == 2 && !widescreen_present_native_43()) v->left = v->right = widescreen_nw_side_extra();
}

void widescreen_get_status(WidescreenStatus* st) {
  if (!st) return;
  *st = {};
  // Taking the status runs the gate, so it can move the latches just like a call from the
  // renderer.
  int gate = widescreen_present_native_43();
  st->configured = ws.squash_num != ws.squash_den;
  st->active = st->configured && !gate;
  st->game_mode = widescreen_game_mode();
  st->present_native_43 = gate;
  st->x_margin = widescreen_x_margin();
  st->activation_margin = widescreen_activation_margin();
  st->squash_den = ws.squash_den;
  st->squash_num = ws.squash_num;
  st->mode = ws.mode;
  st->nw_extra = widescreen_nw_extra();
  st->view_anchor = widescreen_adaptive_view_engaged();
  WidescreenView v;
  widescreen_get_view(&v);
  st->view_left = v.left;
  st->view_right = v.right;
  st->view_shift = v.shift;
  st->view_padding[0] = v.padding[0];
  st->view_padding[1] = v.padding[1];
  st->cur_frame = host_frame_count;
  st->bg2d_generations = gpu_bg2d_generations();
  st->last_tag_frame = (int32_t)ws.last_tag_frame;
  st->last_3d_frame = (int32_t)gpu_last_3d_frame();
  st->gte_verts = (int32_t)ws.gte_verts;
  st->last_world3d_frame = (int32_t)ws.last_world3d_frame;
  st->auto_ui.configured = ws.auto_ui_squash;
  st->auto_ui.in_place = ws.auto_ui_in_place;
  const GpuAutoUiState* ui = gpu_auto_ui_state();
  st->auto_ui.dense = ui->dense;
  // Rank 0xFFFF stands for no rank and is reported as -1.
  st->auto_ui.ot_rank = ui->rank == 0xFFFF ? -1 : ui->rank;
  st->auto_ui.candidates = ui->candidates;
  st->auto_ui.transforms = ui->transforms;
  st->last_ovh_frame = (int32_t)ws.last_ovh_frame;
  widescreen_gate_status_extras(st);
  widescreen_terrain_angle_stats(&st->terrain_angle.calls, &st->terrain_angle.identity_43,
                                 &st->terrain_angle.max_vanilla, &st->terrain_angle.max_widened);
}
