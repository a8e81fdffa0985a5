// Tagged strips of textured rectangles in the widened picture: side bars,
// squash-mode tiles and repeats into the wide sides.
#include "enhance/gpu_ws_strips.h"

#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "enhance/gpu_ws_native.h"
#include "enhance/gpu_ws_place.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"

namespace {

// Upper bound on the rectangles one command may expand into. Above it gpu_ws_strip_tiles leaves
// the command to the normal path and gpu_ws_strip_repeats draws no copies, so a tiny step cannot
// flood the back end.
constexpr int kMaxPieces = 128;

// The command's folded source address when it is word-aligned in RAM, else 0.
uint32_t ram_source() {
  const uint32_t raw = g_gpu.regs.gp0_cmd_source_addr;
  if (raw == 0xFFFFFFFFu) return 0;
  const uint32_t a = bus_gpu_addr_fold(raw);
  // Zero doubles as the failure value, so a command whose source folds to address 0 counts as
  // having none.
  return a && !(a & 3) && a < g_mem.ram_size ? a : 0;
}

// C++ division truncates towards zero, so the quotient drops by one when there is a remainder and
// the signs differ: -7 / 2 gives -3 and becomes -4. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The integers k with lo < k*p + base + w and k*p + base < hi: [*k0, *k1].
void meeting(int64_t base, int64_t w, int64_t p, int64_t lo, int64_t hi, int64_t* k0, int64_t* k1) {
  *k0 = floor_div(lo - w - base, p) + 1;
  *k1 = -floor_div(-(hi - base), p) - 1;
}

// The rectangle clip against the drawing area widened by the side extra.
bool outside_area(int x, int y, int w, int h) {
  const GpuState& r = g_gpu.regs;
  int32_t left = r.draw_area_left, right = r.draw_area_right;
  // The area's edges are inclusive while x + w is one past the last column, hence >= on the left
  // and < on the right. For columns 0 to 319, a rectangle of width 16 is out at x = -16 and at x =
  // 320.
  gpu_ws_widened_area(&left, &right);
  return left >= x + w || right < x || r.draw_area_top >= y + h || r.draw_area_bottom < y;
}

void set_tint_and_blend() {
  const uint32_t w0 = g_gpu.regs.gp0_cmd_buf[0];
  gpu_backend_set_texture_tint((int)(w0 & 0xFF), (int)((w0 >> 8) & 0xFF), (int)((w0 >> 16) & 0xFF),
                               (int)((w0 >> 24) & 1));
  gpu_backend_set_blend_mode((int)((w0 >> 25) & 1), (int)g_gpu.regs.semi_transparency);
}

// The X the side bars belong to: the local view, the display or a recent
// display start the drawing area points at. 0 when none applies.
int bars_x(int32_t* x0) {
  const GpuState& r = g_gpu.regs;
  int32_t vx = 0, vw = 0;
  if (gpu_ws_geometry_view(&vx, &vw)) {
    // The view counts only when the drawing area overlaps it by at least one column.
    if (r.draw_area_right >= vx && r.draw_area_left < vx + vw) {
      *x0 = vx;
      return 1;
    }
  }
  // With the local viewport enabled the display fallbacks below do not apply: an area off the view
  // gets no bars.
  if (widescreen_local_viewport_enabled()) return 0;
  if (gpu_ws_area_on_display(x0)) return 1;
  if (gpu_ws_is_display_start(r.draw_area_left)) {
    *x0 = r.draw_area_left;
    return 1;
  }
  return 0;
}

}  // namespace

int gpu_ws_strip_bars(int y, int h) {
  GpuWsNative v;
  if (h == 0 || !gpu_ws_native_view(&v)) return 0;
  const uint32_t src = ram_source();
  if (!src || gpu_sprite_tag_lookup(gpu_packet_tag_table(kGpuStripTagTable), src, g_gpu.regs.gp0_words_needed,
                                    cpu_frame_index(), nullptr) != 1)
    return 0;
  int32_t x0 = 0;
  if (!bars_x(&x0)) return 0;
  const GpuState& r = g_gpu.regs;
  // The rows move into frame buffer coordinates and are clipped to the area, whose bottom is
  // inclusive. With offset 0 and an area of rows 0 to 239, y = 200 and h = 48 leave rows 200 to
  // 239, a height of 40.
  int first = y + r.draw_offset_y, end = first + h;
  if (first < r.draw_area_top) first = r.draw_area_top;
  if (end > r.draw_area_bottom + 1) end = r.draw_area_bottom + 1;
  if (end <= first) return 0;
  gpu_backend_wide_fill_bars(x0, first, end - first, 0, 3);
  return 1;
}

int gpu_ws_strip_tiles(GpuWsTexRect* r) {
  GpuWsSquash sq;
  WidescreenSpriteTagInfo t;
  if (r->w == 0 || r->h == 0 || !gpu_ws_squash_active(&sq) || !widescreen_sprite_tag_mode1(&t) ||
      t.tile_step <= 0)
    return 0;
  int tw = r->w;
  if (t.tile_width > 0) {
    tw = t.tile_width;
    // Moving x back by u keeps each texel in its column while the tile starts at u = 0: x = 100
    // with u = 16 becomes x = 84 with u = 0.
    r->x -= r->u;
    r->u = 0;
  }
  const int64_t A = t.anchor, p = t.tile_step;
  // The source span that the squashed view shows.
  const int64_t s0 = A + (sq.view_x - A) * sq.den / sq.num;
  // This inverts the squash. With anchor 160, view 0 to 320 and ratio 3:4, the span is -53 to 373.
  const int64_t s1 = A + (sq.view_x + sq.view_w - A) * sq.den / sq.num;
  int64_t k0 = 0, k1 = 0;
  // For x = 0 and tiles 64 wide at step 64, the span -53 to 373 gives k from -1 to 5, seven tiles.
  meeting(r->x, tw, p, s0, s1, &k0, &k1);
  if (k1 - k0 + 1 > kMaxPieces) {
    r->w = tw;
    return 0;
  }
  const GpuState& g = g_gpu.regs;
  set_tint_and_blend();
  for (int64_t k = k0; k <= k1; k++) {
    const int32_t tx = (int32_t)(r->x + k * p);
    // Both edges are squashed and the width is their difference, so tiles that touch in the source
    // still touch after rounding. At 3:4 about anchor 160, the tile 0 to 64 becomes 40 to 88 and
    // the next one starts at 88.
    const int32_t left = (int32_t)A + gpu_ws_squash_dist(tx - (int32_t)A, sq.num, sq.den);
    const int32_t right = (int32_t)A + gpu_ws_squash_dist(tx + tw - (int32_t)A, sq.num, sq.den);
    const int x = left + g.draw_offset_x, y = r->y + g.draw_offset_y, w = right - left;
    if (w < 1 || outside_area(x, y, w, r->h)) continue;
    gpu_backend_draw_textured_rect_uv(x, y, w, r->h, r->u, r->v, r->u + tw, r->v + r->h, r->clut_x, r->clut_y,
                                      r->page);
  }
  return 1;
}

int gpu_ws_strip_repeats(const GpuWsTexRect& d) {
  GpuWsNative v;
  gpu_ws_native_view(&v);
  const GpuState& g = g_gpu.regs;
  const int32_t E = gpu_ws_draw_area_extra(), W = v.view_w, L = g.draw_area_left;
  const uint32_t src = ram_source();
  // The drawing area must be exactly as wide as the view, otherwise its edges are not where the
  // wide sides begin.
  if (E <= 0 || !src || g.draw_area_right - L + 1 != W) return 0;
  const uint32_t words = g.gp0_words_needed;
  int32_t P = 0;
  // The length test comes first, so at most 16 words are hashed.
  if (words > 16 ||
      !widescreen_strip_repeat_lookup(src, words, gpu_packet_hash(g.gp0_cmd_buf, words), cpu_frame_index(), &P))
    return 0;
  if (P <= 0 || P > 4096 || d.w < 1 || d.w > 256 || d.x < -8192 || d.x > 8192 || (L | (W - 1)) > 1023 ||
      d.u + d.w > 256 || E > 2048)
    return 0;
  const int64_t sides[2][2] = {{L - E, L}, {(int64_t)L + W, (int64_t)L + W + E}};
  int64_t k[2][2];
  int64_t pieces = 0;
  for (int s = 0; s < 2; s++) {
    // With E = 53, L = 0, W = 320 and a strip at x = 0 of width and period 64, the left side takes
    // copy -1 and the right side copy 5.
    meeting(d.x, d.w, P, sides[s][0], sides[s][1], &k[s][0], &k[s][1]);
    if (k[s][1] >= k[s][0]) pieces += k[s][1] - k[s][0] + 1;
  }
  // A copy meeting both sides is one copy but two pieces.
  const int64_t lo = k[0][0] > k[1][0] ? k[0][0] : k[1][0], hi = k[0][1] < k[1][1] ? k[0][1] : k[1][1];
  const int64_t copies = pieces - (hi >= lo ? hi - lo + 1 : 0);
  if (copies > kMaxPieces || pieces > kMaxPieces) return 0;
  int drawn = 0;
  for (int s = 0; s < 2; s++)
    for (int64_t j = k[s][0]; j <= k[s][1]; j++) {
      const int64_t cx = d.x + j * P;
      // A copy is cut to the side, and u advances by the columns cut off. A copy at -64 against a
      // side starting at -53 is drawn from -53 with u + 11. No tint or blend is set here, so the
      // pieces rely on the state of the strip's own draw.
      const int64_t a = cx > sides[s][0] ? cx : sides[s][0];
      const int64_t b = cx + d.w < sides[s][1] ? cx + d.w : sides[s][1];
      if (b <= a || outside_area((int)a, d.y, (int)(b - a), d.h)) continue;
      gpu_backend_draw_textured_rect((int)a, d.y, (int)(b - a), d.h, d.u + (int)(a - cx), d.v, d.clut_x, d.clut_y,
                                     d.page);
      drawn++;
    }
  return drawn;
}
