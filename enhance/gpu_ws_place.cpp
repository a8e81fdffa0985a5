// Squash-mode placement of 2D primitives (HUD, sprites, text). Native-wide
// placement is in enhance/gpu_ws_native.cpp.
#include "enhance/gpu_ws_place.h"

#include <cmath>

#include "enhance/enhance.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "enhance/gpu_capture.h"
#include "enhance/gpu_wide_geometry.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"

namespace {

// Halves away from zero.
int32_t rnd(double v) { return (int32_t)std::lround(v); }

// Folds "no address" into 0, so callers have a single value to test.
uint32_t source_addr() {
  uint32_t a = g_gpu.regs.gp0_cmd_source_addr;
  return a == 0xFFFFFFFFu ? 0 : bus_gpu_addr_fold(a);
}

// The anchor is the fixed point and only the distance to it shrinks. At 3/4 about 160, x 40
// becomes 70.
int32_t squash_about(const GpuWsSquash& sq, int32_t anchor, int32_t x) {
  return anchor + gpu_ws_squash_dist(x - anchor, sq.num, sq.den);
}

// The thirds anchor of gpu_ws_squash_rect in surface X.
int32_t thirds_anchor(const GpuWsSquash& sq, int32_t x, int32_t w) {
  // gpu_ws_third works relative to the view, so view_x is taken off first and added back after.
  return sq.view_x + gpu_ws_third(x - sq.view_x, w, sq.view_w);
}

// True when auto-UI must leave the packet alone. Side tags count here in mode 2 only, and a tag
// for the centre counts as well.
int hud_tagged_or_sided() {
  int side = 0;
  if (widescreen_mode() == 2 && gpu_ws_side_tag(&side)) return 1;
  return widescreen_packet_is_hud();
}

int auto_ui_record(const GpuWsSquash& sq, GpuAutoUiRecord* rec) {
  if (!widescreen_auto_ui_configured() || sq.num == sq.den) return 0;
  uint32_t src = source_addr();
  if (!src) return 0;
  uint32_t words = g_gpu.regs.gp0_words_needed;
  // The same word count bounds the hash and takes part in the lookup, so a command of 0 or more
  // than 16 words has no record.
  if (words == 0 || words > 16) return 0;
  return gpu_auto_ui_record_find(src, words, gpu_packet_hash(g_gpu.regs.gp0_cmd_buf, words), rec);
}

// X under the auto-UI rule without the pass shift.
int32_t auto_ui_x(const GpuWsSquash& sq, double k, int32_t a, int32_t x) {
  // At full size this is the same integer rounding as the other rules; below it, k shrinks the
  // squashed distance further. With k 0.5 at 3/4, a distance of 80 becomes 30.
  if (k >= 1) return squash_about(sq, a, x);
  return a + rnd(k * sq.num * (double)(x - a) / sq.den);
}

}  // namespace

// Rounds to nearest with halves away from zero, so both sides of an anchor shrink alike: at 3/4, 5
// becomes 4, -5 becomes -4 and 2 becomes 2. The product is 64-bit. den must be positive.
int32_t gpu_ws_squash_dist(int32_t d, int num, int den) {
  int64_t v = (int64_t)d * num;
  int64_t half = den / 2;
  return (int32_t)((v + (d < 0 ? -half : d > 0 ? half : 0)) / den);
}

// Never returns less than 1, so a thin element does not vanish: width 1 at 1/4 rounds to 0 and is
// raised to 1.
int32_t gpu_ws_squash_width(int32_t w, int num, int den) {
  int64_t v = ((int64_t)w * num + den / 2) / den;
  return v < 1 ? 1 : (int32_t)v;
}

// sq is written only when the result is 1, so it must not be read after a 0. Without usable
// viewport geometry the view starts at 0 and takes the display width, or 320.
int gpu_ws_squash_active(GpuWsSquash* sq) {
  int num = 1, den = 1;
  widescreen_squash_ratio(&num, &den);
  if (num == den || den <= 0 || widescreen_present_native_43()) return 0;
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  int vx = 0, vw = 0;
  if (!widescreen_nw_geometry(&vx, nullptr, &vw, nullptr) || vw <= 0) {
    vx = 0;
    vw = g.width > 0 ? g.width : 320;
  }
  *sq = {num, den, vx, vw, g.height > 0 ? g.height : 240};
  return 1;
}

// A tag of 0 is a real tag for the centre, so callers must test the result and not the value. The
// address must be word-aligned and below 0x800000. side is left alone when nothing is found.
int gpu_ws_side_tag(int* side) {
  uint32_t src = source_addr();
  uint32_t words = g_gpu.regs.gp0_words_needed;
  if (!src || (src & 3) || words < 1 || words > 12 || src >= 0x800000) return 0;
  int v = 0;
  if (gpu_sprite_tag_lookup(gpu_packet_tag_table(kGpuSideTagTable), src, words, cpu_frame_index(), &v) != 1) return 0;
  *side = v;
  return 1;
}

int gpu_ws_side_anchor(const GpuWsSquash& sq, int32_t* anchor) {
  int s = 0;
  if (!gpu_ws_side_tag(&s)) return 0;
  int32_t base = widescreen_nw_base_width();
  if (base <= 0) base = sq.view_w;
  *anchor = sq.view_x + (s > 0 ? base : s == 0 ? base / 2 : 0);
  return 1;
}

// A side tag beats the sprite anchor. Returning 0 for it sends the rectangle code on to
// auto_ui_rect, which places by that tag.
int gpu_ws_sprite_anchor(int32_t* anchor) {
  int side = 0;
  if (!source_addr() || gpu_ws_side_tag(&side)) return 0;
  return widescreen_sprite_anchor(anchor);
}

double gpu_ws_auto_ui_factor(const GpuWsSquash& sq) {
  if (!widescreen_auto_ui_proportional() || widescreen_mode() == 2 || sq.den <= 0 || sq.num <= 0) return 1;
  // The squash ratio times 4/3, then its square root. A ratio of 3/4 gives 1, so no extra scaling;
  // 1/2 gives about 0.816, which the callers apply to X on top of the squash and also to Y.
  double s = (sq.num * 4.0 / 3.0) / sq.den;
  return s < 1 ? std::sqrt(s) : 1;
}

namespace {
int s_pass = -1;  // the duplicate pass being drawn, -1 outside it
}  // namespace

// Moves a copy from the middle of the view to the middle of one half: with W 320 the shift is -80
// in pass 0 and +80 in pass 1. Outside a duplicate pass it is 0.
int32_t gpu_ws_pass_shift() {
  if (s_pass < 0) return 0;
  GpuWsSquash sq;
  int32_t W = 0;
  if (gpu_ws_squash_active(&sq)) {
    W = sq.view_w;
  } else {
    DisplayGeometry g{};
    gpu_get_display_geometry(&g);
    W = g.width > 0 ? g.width : 320;
  }
  return (s_pass == 0 ? W / 4 : (3 * W) / 4) - W / 2;
}

// Handles rectangles and quads only, outside mode 2. A result of 1 means both copies have been
// interpreted, so the decoder must not draw the command again.
int gpu_ws_duplicate_pass(uint32_t op) {
  const bool rect = op >= 0x60 && op <= 0x7F;
  const bool quad = (op >= 0x28 && op <= 0x2F) || (op >= 0x38 && op <= 0x3F);
  if (!(rect || quad) || !widescreen_local_viewport_enabled() || widescreen_mode() == 2) return 0;
  // The start values are above the limit of 8, so margins that are not reported rule the duplicate
  // out.
  int left = 255, right = 255;
  widescreen_local_viewport_report(&left, &right);
  if (left > 8 || right > 8 || widescreen_local_viewport_state_differs() || widescreen_packet_is_hud()) return 0;
  GpuWsSquash sq;
  const uint32_t src = source_addr(), words = g_gpu.regs.gp0_words_needed;
  if (!widescreen_auto_ui_configured() || !gpu_ws_squash_active(&sq) || !src || words == 0 || words > 16 ||
      !gpu_auto_ui_duplicate(src, words, gpu_packet_hash(g_gpu.regs.gp0_cmd_buf, words)))
    return 0;
  // s_pass has to be set while the command is interpreted, because gpu_ws_pass_shift reads it
  // during placement. It must go back to -1 afterwards, or every later auto-UI element would be
  // shifted too.
  s_pass = 0;
  gpu_gp0_interpret(op);
  s_pass = 1;
  gpu_gp0_interpret(op);
  s_pass = -1;
  return 1;
}

namespace {

// A side tag is tried first and skips the size limits and the pass shift. Otherwise the packet
// needs an auto-UI record. On 0 the rectangle is unchanged.
int auto_ui_rect(const GpuWsSquash& sq, int* x, int* y, int* w, int* h) {
  if (*w <= 0) return 0;
  int32_t a = 0;
  if (gpu_ws_side_anchor(sq, &a)) {
    *x = squash_about(sq, a, *x);
    *w = gpu_ws_squash_width(*w, sq.num, sq.den);
    return 1;
  }
  // Without auto-UI there is no record to follow.
  if (!widescreen_auto_ui_configured() || hud_tagged_or_sided()) return 0;
  // Full-screen and large rectangles are backgrounds, not HUD.
  if (sq.view_x >= *x && *x + *w >= sq.view_x + sq.view_w && *y <= 0 && *y + *h >= sq.disp_h) return 0;
  // Both limits must be exceeded: in a 320x240 view a 200x40 bar still counts as HUD, while 200x80
  // does not.
  if (*w > sq.view_w / 2 && *h > sq.disp_h / 4) return 0;
  GpuAutoUiRecord rec;
  if (!auto_ui_record(sq, &rec)) return 0;
  double k = gpu_ws_auto_ui_factor(sq);
  int32_t shift = gpu_ws_pass_shift();
  if (k >= 1) {
    *x = squash_about(sq, rec.anchor_x, *x) + shift;
    *w = gpu_ws_squash_width(*w, sq.num, sq.den);
    return 1;
  }
  // Both edges are scaled and the size is their difference. Rectangles that share an edge and an
  // anchor therefore still meet, which rounding the width by itself would not ensure.
  int32_t left = auto_ui_x(sq, k, rec.anchor_x, *x), right = auto_ui_x(sq, k, rec.anchor_x, *x + *w);
  int32_t top = rnd((*y - rec.anchor_y) * k), bottom = rnd((*y + *h - rec.anchor_y) * k);
  *x = left + shift;
  *w = right - left > 1 ? right - left : 1;
  *y = rec.anchor_y + top;
  *h = bottom - top > 1 ? bottom - top : 1;
  return 1;
}

}  // namespace

// Returns the new width, or 0 when nothing applies. The order is sprite anchor, then side tag or
// auto-UI record, then the thirds rule if HUD squashing is on. Y and h change only through
// auto_ui_rect.
int gpu_ws_squash_rect(int* x, int* y, int w, int* h) {
  GpuWsSquash sq;
  if (!gpu_ws_squash_active(&sq)) return 0;
  int32_t anchor = 0;
  if (!gpu_ws_sprite_anchor(&anchor)) {
    int lw = w;
    if (auto_ui_rect(sq, x, y, &lw, h)) return lw;
    if (!widescreen_hud_sprt_squash()) return 0;
    // The anchor has to come from the unsquashed X, so it is taken before x is overwritten.
    anchor = thirds_anchor(sq, *x, w);
  }
  *x = squash_about(sq, anchor, *x);
  return gpu_ws_squash_width(w, sq.num, sq.den);
}

int gpu_ws_squash_variable_rect(int textured, int* x, int* y, int* w, int* h) {
  GpuWsSquash sq;
  if (*w <= 0 || !gpu_ws_squash_active(&sq)) return 0;
  int32_t anchor = 0;
  int anchored = 0;
  // An untextured rectangle takes its anchor from a mode 1 sprite tag alone and never falls back
  // to thirds, so without a tag or record it keeps its place.
  if (!textured) {
    WidescreenSpriteTagInfo t;
    if (widescreen_sprite_tag_mode1(&t)) anchor = t.anchor, anchored = 1;
  } else {
    anchored = gpu_ws_sprite_anchor(&anchor);
  }
  if (!anchored) {
    if (auto_ui_rect(sq, x, y, w, h)) return 1;
    if (!textured || !widescreen_hud_sprt_squash()) return 0;
    anchor = thirds_anchor(sq, *x, *w);
  }
  *x = squash_about(sq, anchor, *x);
  *w = gpu_ws_squash_width(*w, sq.num, sq.den);
  return 1;
}

// All vertices share one anchor, so the polygon shrinks as a whole. Side-tagged polygons keep
// their Y and get no pass shift.
int gpu_ws_auto_ui_polygon(int* xs, int* ys, int n) {
  GpuWsSquash sq;
  if (!gpu_ws_squash_active(&sq)) return 0;
  int32_t a = 0;
  if (gpu_ws_side_anchor(sq, &a)) {
    for (int i = 0; i < n; i++) xs[i] = squash_about(sq, a, xs[i]);
    return 1;
  }
  if (!widescreen_auto_ui_configured() || hud_tagged_or_sided()) return 0;
  GpuAutoUiRecord rec;
  if (!auto_ui_record(sq, &rec)) return 0;
  double k = gpu_ws_auto_ui_factor(sq);
  int32_t shift = gpu_ws_pass_shift();
  for (int i = 0; i < n; i++) {
    xs[i] = auto_ui_x(sq, k, rec.anchor_x, xs[i]) + shift;
    // Y moves only under proportional scaling, about the record's own anchor row.
    if (k < 1) ys[i] = rec.anchor_y + rnd((ys[i] - rec.anchor_y) * k);
  }
  return 1;
}

int gpu_ws_auto_ui_quad(int* xs, int* ys) {
  GpuWsSquash sq;
  if (!gpu_ws_squash_active(&sq)) return 0;
  // Only upright rectangles are tested for size; other quads go straight to the polygon rule.
  // Unlike in auto_ui_rect, the test comes before the side tag, so a large tagged quad stays
  // unsquashed.
  if (gpu_quad_is_axis_rect(xs, ys)) {
    int minx = xs[0], maxx = xs[0], miny = ys[0], maxy = ys[0];
    for (int i = 1; i < 4; i++) {
      minx = xs[i] < minx ? xs[i] : minx;
      maxx = xs[i] > maxx ? xs[i] : maxx;
      miny = ys[i] < miny ? ys[i] : miny;
      maxy = ys[i] > maxy ? ys[i] : maxy;
    }
    if (sq.view_x >= minx && maxx >= sq.view_x + sq.view_w && miny <= 0 && maxy >= sq.disp_h) return 0;
    if (maxx - minx > sq.view_w / 2 && maxy - miny > sq.disp_h / 4) return 0;
  }
  return gpu_ws_auto_ui_polygon(xs, ys, 4);
}

int gpu_ws_sprite_anchor_quad(int* xs) {
  GpuWsSquash sq;
  int32_t a = 0;
  if (!gpu_ws_squash_active(&sq) || !gpu_ws_sprite_anchor(&a)) return 0;
  for (int i = 0; i < 4; i++) xs[i] = squash_about(sq, a, xs[i]);
  return 1;
}

int gpu_ws_sprite_quad(int* xs) {
  GpuWsSquash sq;
  WidescreenSpriteTagInfo t;
  if (!gpu_ws_squash_active(&sq) || !widescreen_sprite_tag_mode1(&t)) return 0;
  int32_t x0 = t.bounds[0], x1 = t.bounds[1];
  if (x0 < x1) {
    // Each end is squashed about its own anchor and the vertices are interpolated between the
    // results. With bounds 100..200, both anchors 160 and 3/4, the ends become 115 and 190, and a
    // vertex at 150 lands on 153. x0 < x1 keeps the divisor above zero.
    int32_t c0 = squash_about(sq, t.bounds[2], x0), c1 = squash_about(sq, t.bounds[3], x1);
    for (int i = 0; i < 4; i++) xs[i] = c0 + rnd((double)(xs[i] - x0) * (c1 - c0) / (x1 - x0));
  } else {
    for (int i = 0; i < 4; i++) xs[i] = squash_about(sq, t.anchor, xs[i]);
  }
  return 1;
}

int gpu_ws_packet_scale(int* xs, int* ys) {
  uint32_t src = source_addr();
  if (widescreen_mode() != 2 || widescreen_x_margin() <= 0 || !src) return 0;
  uint32_t words = g_gpu.regs.gp0_words_needed;
  if (words == 0 || words > 16) return 0;
  float o = 0;
  if (!widescreen_quad_scale_lookup(src, words, gpu_packet_hash(g_gpu.regs.gp0_cmd_buf, words), cpu_frame_index(), &o))
    return 0;
  // A tagged quad whose scale is out of range, or not a number, keeps its vertices but still
  // returns 1, so the caller applies no other placement.
  if (!(o >= 1.0f && o <= 64.0f)) return 1;
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  int vw = 0;
  if (!widescreen_nw_geometry(nullptr, nullptr, &vw, nullptr) || vw <= 0) vw = g.width > 0 ? g.width : 320;
  int h = g.height == 0 ? 240 : g.height;
  if (vw <= 0 || h < 0) return 1;
  double cx = vw / 2.0, cy = h / 2.0;
  // Scales about the centre of the view: with width 320 and scale 1.5, x 0 becomes -80 and x 320
  // becomes 400.
  for (int i = 0; i < 4; i++) {
    xs[i] = rnd((xs[i] - cx) * o + cx);
    ys[i] = rnd((ys[i] - cy) * o + cy);
  }
  return 1;
}
