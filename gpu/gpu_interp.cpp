// GP0 command interpreter: turns one complete command into state changes and
// back-end drawing calls. Each command and primitive passes the primitive
// filter of the hooks table first (the widescreen placement of 2D primitives).
#include <cstdio>
#include <cstdlib>

#include "app/host_hooks.h"
#include "debug/dbg_hooks.h"
#include "enhance/enhance.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu.h"
#include "gpu/gpu_census.h"
#include "gpu/gpu_backend.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_debug_records.h"
#include "gpu/gpu_vram_history.h"

// Counts and classifies the command in gp0_cmd_buf, then dispatches it by opcode range.
// gpu_gp0_execute is the entry and gpu_gp0_interpret the dispatcher; the buffer must hold the
// whole command, because the handlers read it by fixed word index. Environment handlers store
// their fields in g_gpu.regs, where later primitives and transfers find them. Drawing handlers
// decode into a Gp0Primitive that the filter may edit or consume, drop what is too large or
// outside the draw area, then set blend and tint before the draw call.
static uint32_t s_opcode_counts[256];
// The classes do not cover all opcodes: 0x03 to 0x1F, 0xE0 and those above 0xE6 appear only in the
// per-opcode counts.
static uint64_t s_nop, s_fill, s_draw, s_env, s_copy;

uint32_t gpu_gp0_opcode_count(uint32_t op) { return s_opcode_counts[op & 255]; }
// A caller may pass null for each total it does not want.
void gpu_gp0_class_counts(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env,
                          uint64_t* copy) {
  if (nop) *nop = s_nop;
  if (fill) *fill = s_fill;
  if (draw) *draw = s_draw;
  if (env) *env = s_env;
  if (copy) *copy = s_copy;
}
// Polylines are drawn word by word in gpu_gp0_write, so their start is the one place to count
// them, once per polyline however many segments follow.
void gpu_gp0_note_polyline_start(uint32_t opcode) {
  s_draw++;
  s_opcode_counts[opcode & 255]++;
}
uint32_t gpu_last_3d_frame() { return g_gpu.extra.last_3d_frame; }
// Clears the frame marks and overhang state only; the opcode and class totals run on.
void gpu_interp_reset_marks() {
  g_gpu.extra.last_3d_frame = 0;
  g_gpu.extra.cmd_frame = 0;
  g_gpu.extra.shaded_this_frame = 0;
  g_gpu.extra.ovh_frame = g_gpu.extra.ovh_count = g_gpu.extra.ovh_prims = 0;
  g_gpu.extra.ovh_marked_frame = g_gpu.extra.last_ovh_frame = 0;
  g_gpu.extra.ovh_have_frame = g_gpu.extra.ovh_have_mark = 0;
}

void gpu_draw_area_offset(int32_t out[6]) {
  const GpuState& g = g_gpu.regs;
  out[0] = g.draw_area_left;
  out[1] = g.draw_area_top;
  out[2] = g.draw_area_right;
  out[3] = g.draw_area_bottom;
  out[4] = g.draw_offset_x;
  out[5] = g.draw_offset_y;
}

// Coordinates outside 1024 by 512 read as 0 instead of wrapping as transfers do.
uint16_t gpu_vram_pixel_checked(uint32_t x, uint32_t y) {
  if (x >= 1024 || y >= 512) return 0;
  return gpu_backend_vram_read((int)x, (int)y);
}

[[noreturn]] static void unimplemented(uint32_t op) {
  char msg[96];
  snprintf(msg, sizeof msg, "GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op,
           g_gpu.regs.gp0_cmd_buf[0]);
  gpu_fatal(msg);
}

// There is no bounds check: an index is valid only below the word count that gpu_gp0_command_words
// gives for the current opcode.
static inline uint32_t W(int i) { return g_gpu.regs.gp0_cmd_buf[i]; }

// The primitive filter at one stage (Gp0FilterStage): 1 when it drew or
// dropped the command itself.
static inline int filter(Gp0Primitive* p, int stage) { return machine_hooks.gp0_primitive_filter(p, stage); }

// Works on the buffered vertices before the draw offset is added. The opcode must be that of the
// buffered command, since it decides where the vertices lie.
void gpu_gp0_x_extent(uint32_t opcode, int* xmin, int* xmax) {
  int x, y;
  if (opcode >= 0x20 && opcode < 0x40) {
    int shaded = (opcode >> 4) & 1, textured = (opcode >> 2) & 1, quad = (opcode >> 3) & 1;
    // Words per vertex. For 0x3C this is 3, which puts the vertices at words 1, 4, 7 and 10.
    int s = 1 + shaded + textured;
    int n = quad ? 4 : 3;
    gpu_decode_vertex(W(1), &x, &y);
    *xmin = *xmax = x;
    for (int i = 1; i < n; i++) {
      gpu_decode_vertex(W(1 + i * s), &x, &y);
      if (x < *xmin) *xmin = x;
      if (x > *xmax) *xmax = x;
    }
    return;
  }
  // For other opcodes the first vertex alone counts, so a line or rectangle reports its start x as
  // both ends.
  gpu_decode_vertex(W(1), &x, &y);
  *xmin = *xmax = x;
}

// ---- Environment commands ----

static void set_texpage(uint32_t w) {
  GpuState& g = g_gpu.regs;
  g.texpage_x = w & 15;
  g.texpage_y = (w >> 4) & 1;
  g.semi_transparency = (w >> 5) & 3;
  g.texpage_colors = (w >> 7) & 3;
  g.dither_enabled = (w >> 9) & 1;
  gpu_backend_set_dither((int)g.dither_enabled);
  g.draw_to_display = (w >> 10) & 1;
  g.texture_disable = (w >> 11) & 1;
  g_gpu.rect_flip_x = (w >> 12) & 1;
  g_gpu.rect_flip_y = (w >> 13) & 1;
}

// Recognises a screen split into left and right halves from the draw areas in use. Each half is
// noted on its own when an area matches it, so the two flags can come from different commands.
void gpu_note_vertical_split() {
  GpuState& g = g_gpu.regs;
  GpuFrontExtra& e = g_gpu.extra;
  DisplayGeometry geo;
  gpu_get_display_geometry(&geo);
  int W0 = geo.width, H = geo.height, X0 = geo.display_x;
  if ((W0 & 1) || W0 < 256 || H < 128 || geo.depth24 || geo.disabled) return;
  if (X0 + W0 > 1024 || geo.display_y + H > 512) return;
  // The two corners arrive in separate commands, so the pair can be empty or inverted in between;
  // such a state is ignored.
  if (!(g.draw_area_left < g.draw_area_right && g.draw_area_top < g.draw_area_bottom)) return;
  // Tolerance in pixels around the borders and the middle, from 8 on narrow displays up to W0 /
  // 32.
  int m = W0 < 288 ? 8 : W0 / 32;
  if (W0 != e.split_note_w || H != e.split_note_h) e.split_left_seen = 0;
  e.split_note_w = W0;
  e.split_note_h = H;
  int c = X0 + W0 / 2;
  int l = g.draw_area_left, r = g.draw_area_right;
  // With display x 0 and width 320, m is 10 and c is 160: the left half needs l up to 10 and r
  // from 149 to 169, the right half l from 150 to 170 and r of at least 309.
  if (X0 + m >= l && r >= c - m - 1 && c + m - 1 >= r) e.split_left_seen = 1;
  if (l >= c - m && c + m >= l && r >= X0 + W0 - m - 1) e.split_right_seen = 1;
}

// Runs with the bottom-right corner still as last set. The back end takes all four edges at once,
// so either corner command sends the full rectangle again.
static void set_draw_area_top_left(uint32_t w) {
  GpuState& g = g_gpu.regs;
  g.draw_area_left = (int32_t)(w & 0x3FF);
  g.draw_area_top = (int32_t)((w >> 10) & 0x3FF);
  gpu_note_vertical_split();
  gpu_backend_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
  machine_hooks.widescreen_publish_view();
  machine_hooks.gpu_timeline_record(GPU_TIMELINE_DRAW_AREA, (uint32_t)g.draw_area_left, (uint32_t)g.draw_area_top);
}

static void set_draw_area_bottom_right(uint32_t w) {
  GpuState& g = g_gpu.regs;
  g.draw_area_right = (int32_t)(w & 0x3FF);
  g.draw_area_bottom = (int32_t)((w >> 10) & 0x3FF);
  gpu_note_vertical_split();
  gpu_backend_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
  machine_hooks.widescreen_publish_view();
}

static void set_draw_offset(uint32_t w) {
  GpuState& g = g_gpu.regs;
  // Each offset is an 11-bit signed field, x in bits 0 to 10 and y in bits 11 to 21. The shift
  // left drops the bits above the field and the arithmetic shift right extends its sign: 0x7FF
  // becomes -1 and 0x400 becomes -1024.
  g.draw_offset_x = (int32_t)(w << 21) >> 21;
  g.draw_offset_y = (int32_t)(w << 10) >> 21;
  // The range and count of offsets are gathered as they are set, whether or not a primitive is
  // drawn with them.
  if (g.draw_offset_y < g_gpu.extra.doff_cur_min) g_gpu.extra.doff_cur_min = g.draw_offset_y;
  if (g.draw_offset_y > g_gpu.extra.doff_cur_max) g_gpu.extra.doff_cur_max = g.draw_offset_y;
  g_gpu.extra.doff_cur_cnt++;
  gpu_backend_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
}

// Works in VRAM coordinates: neither the draw offset nor the draw area is applied.
static void gp0_fill() {
  uint32_t w1 = W(1), w2 = W(2);
  // Fills go in 16-pixel columns: x is rounded down and the width up, so x 21 becomes 16, width 1
  // becomes 16 and width 0 stays 0.
  int x = (int)(w1 & 0x3F0), y = (int)((w1 >> 16) & 0x1FF);
  int width = (int)(((w2 & 0x3FF) + 15) & ~15u);
  int height = (int)((w2 >> 16) & 0x1FF);
  gpu_backend_fill(x, y, width, height, gpu_color15(W(0)));
  Gp0Primitive p{};
  p.op = 0x02;
  p.w0 = W(0);
  p.x = x;
  p.y = y;
  p.h = height;
  p.colour = gpu_color15(W(0));
  // The fill is already done, so the filter is only told of it and its result is not used.
  filter(&p, GP0_FILTER_FILL);
  machine_hooks.gpu_timeline_record(GPU_TIMELINE_FILL, w1 & 0x1FF03F0, (w2 & 0x1FF0000) | (uint32_t)width);
}

// ---- Primitive helpers ----

// Triangle (Pi, P1, Pj); stride: words per vertex, for the clamp test of
// the native-wide view.
static bool oversize_reject(const int* xs, const int* ys, int i, int j, int stride) {
  // P1 is shared by both halves of a quad, which are (P0, P1, P2) and (P2, P1, P3), so only the
  // other two corners are passed in.
  int ax[3] = {xs[i], xs[1], xs[j]}, ay[3] = {ys[i], ys[1], ys[j]};
  int minx = ax[0], maxx = ax[0], miny = ay[0], maxy = ay[0];
  for (int k = 1; k < 3; k++) {
    if (ax[k] < minx) minx = ax[k];
    if (ax[k] > maxx) maxx = ax[k];
    if (ay[k] < miny) miny = ay[k];
    if (ay[k] > maxy) maxy = ay[k];
  }
  // The span is the difference of the extremes: 1023 across or 511 down still draws, 1024 or 512
  // does not.
  if (maxx - minx < 1024 && maxy - miny < 512) return false;
  // The recovery test takes word indices in the command buffer, not vertex numbers, hence the
  // stride.
  return !gpu_gp0_oversize_recovered(1 + i * stride, 1 + j * stride);
}

// Compares the bounding box with the draw area, whose right and bottom edges are inclusive.
// Coordinates must already carry the draw offset. A false result does not promise that a pixel is
// hit, only that the box overlaps.
static bool draw_area_reject(Gp0Primitive* p, const int* xs, const int* ys, int n) {
  const GpuState& g = g_gpu.regs;
  p->area_left = g.draw_area_left;
  p->area_right = g.draw_area_right;
  // The filter may move the left and right edges for this primitive. The edges are read back from
  // the record, while the registers keep the command's own values.
  filter(p, GP0_FILTER_CLIP);
  const int32_t left = p->area_left, right = p->area_right;
  int minx = xs[0], maxx = xs[0], miny = ys[0], maxy = ys[0];
  for (int k = 1; k < n; k++) {
    if (xs[k] < minx) minx = xs[k];
    if (xs[k] > maxx) maxx = xs[k];
    if (ys[k] < miny) miny = ys[k];
    if (ys[k] > maxy) maxy = ys[k];
  }
  return minx > right || maxx < left || miny > g.draw_area_bottom || maxy < g.draw_area_top;
}

static void apply_offset(int* xs, int* ys, int n) {
  for (int k = 0; k < n; k++) {
    xs[k] += g_gpu.regs.draw_offset_x;
    ys[k] += g_gpu.regs.draw_offset_y;
  }
}

// Takes the page from the upper half of a texture word and leaves dither and the flip bits alone.
// The values stay in the registers, so later rectangles, which carry no page of their own, use
// them.
static void set_page_from_word(uint32_t w) {
  GpuState& g = g_gpu.regs;
  g.texpage_x = (w >> 16) & 15;
  g.texpage_y = (w >> 20) & 1;
  g.semi_transparency = (w >> 21) & 3;
  g.texpage_colors = (w >> 23) & 3;
}

static void set_tint_from(uint32_t w0) {
  gpu_backend_set_texture_tint((int)(w0 & 0xFF), (int)((w0 >> 8) & 0xFF), (int)((w0 >> 16) & 0xFF),
                               (int)((w0 >> 24) & 1));
}

// Packs the page fields in the bit order that set_texpage unpacks: page x 5, page y 1, blend 2 and
// colours 1 give 5 + 16 + 64 + 128 = 0xD5.
static uint16_t current_page() {
  const GpuState& g = g_gpu.regs;
  return (uint16_t)(g.texpage_x | (g.texpage_y << 4) | (g.semi_transparency << 5) |
                    (g.texpage_colors << 7));
}

// Hands the triangle's vertex channels from its record to the back end, in
// force for the draw that follows.
static void hand_vertex_channels(const Gp0Primitive& p) {
  gpu_backend_set_vertex_depth(p.depth, p.q[0], p.q[1], p.q[2]);
  if (p.depth_buffer) gpu_backend_set_vertex_z(p.screen_z, p.z[0], p.z[1], p.z[2]);
  gpu_backend_set_precise_vertices(p.precise, p.px[0], p.py[0], p.px[1], p.py[1], p.px[2], p.py[2]);
}

// Polygons 0x20-0x3F: triangles and quads.
static void polygon(uint32_t op) {
  const bool shaded = (op >> 4) & 1, textured = (op >> 2) & 1, quad = (op >> 3) & 1;
  const int stride = 1 + (int)shaded + (int)textured;
  const int n = quad ? 4 : 3;
  const uint32_t w0 = W(0);
  const int semi = (int)((w0 >> 25) & 1);
  Gp0Primitive p{};
  p.op = op;
  p.w0 = w0;
  p.n = n;
  // These point into the record, so coordinates changed by the filter, and the offset added later,
  // are what gets tested and drawn.
  int* xs = p.xs;
  int* ys = p.ys;
  int us[4] = {0, 0, 0, 0}, vs[4] = {0, 0, 0, 0};
  uint32_t cs[4] = {w0 & 0xFFFFFF, 0, 0, 0};
  uint16_t clut_x = 0, clut_y = 0, page = 0;
  for (int i = 0; i < n; i++) {
    int base = 1 + i * stride;
    gpu_decode_vertex(W(base), &xs[i], &ys[i]);
    // A shaded vertex has its colour in the word before it. The first colour is the command word
    // itself, already in cs[0].
    if (shaded && i > 0) cs[i] = W(base - 1) & 0xFFFFFF;
    if (textured) {
      uint32_t t = W(base + 1);
      us[i] = (int)(t & 0xFF);
      vs[i] = (int)((t >> 8) & 0xFF);
    }
  }
  if (!shaded)
    for (int i = 1; i < n; i++) cs[i] = cs[0];
  if (textured) {
    // The palette position comes with the first vertex and the page with the second. An upper half
    // of 0x0042 in t0 gives palette x 2 * 16 = 32 and y 1.
    uint32_t t0 = W(2), t1 = W(2 + stride);
    clut_x = (uint16_t)((t0 >> 12) & 0x3F0);
    clut_y = (uint16_t)((t0 >> 22) & 0x1FF);
    page = (uint16_t)((t1 >> 16) & 0x1FF);
    // Done before the filter and the rejection tests, so a polygon that is dropped still changes
    // the page and blend mode for what follows.
    set_page_from_word(t1);
  }
  if (filter(&p, GP0_FILTER_POLYGON)) return;
  // A result of 1 means the polygon is already on screen, so drawing it here would put it there
  // twice.
  if (textured && gpu_gp0_projected_oversize()) return;
  // A hint-tagged triangle samples a texture bank, which only the OpenGL
  // back end keeps.
  const uint32_t hint_bank = op >= 0x34 && op <= 0x37 ? gpu_gp0_hint_bank() : 0;
  if (hint_bank && gpu_backend_kind() != 1) return;
  // The size limit applies to each half on its own: a quad can lose one triangle and keep the
  // other. For a plain triangle keep2 is false and the second pass of the draw loop is skipped.
  bool keep1 = !oversize_reject(xs, ys, 0, 2, stride);
  bool keep2 = quad && !oversize_reject(xs, ys, 2, 3, stride);
  if (!keep1 && !keep2) return;
  // The offset comes after the filter and the size test, which see the command's own coordinates,
  // and before the area test, which compares VRAM positions.
  apply_offset(xs, ys, n);
  if (draw_area_reject(&p, xs, ys, n)) return;

  // Quads that are really rectangles become one rectangle.
  if (quad && !shaded && !textured && semi && gpu_quad_is_axis_rect(xs, ys)) {
    int minx = xs[0], maxx = xs[0], miny = ys[0], maxy = ys[0];
    for (int k = 1; k < 4; k++) {
      if (xs[k] < minx) minx = xs[k];
      if (xs[k] > maxx) maxx = xs[k];
      if (ys[k] < miny) miny = ys[k];
      if (ys[k] > maxy) maxy = ys[k];
    }
    // A quad without width or height goes on to the triangle path.
    if (maxx - minx > 0 && maxy - miny > 0) {
      gpu_backend_set_blend_mode(semi, (int)g_gpu.regs.semi_transparency);
      gpu_backend_draw_rect(minx, miny, maxx - minx, maxy - miny, gpu_color15(w0));
      return;
    }
  }
  // Requires the corners in the order top, top, bottom, bottom with u constant along each vertical
  // edge and v along each horizontal one. A rotated or skewed mapping cannot be expressed as a
  // rectangle and stays two triangles.
  if (quad && textured && !shaded && ys[1] == ys[0] && ys[3] == ys[2] && xs[2] == xs[0] &&
      xs[3] == xs[1] && us[2] == us[0] && us[3] == us[1] && vs[1] == vs[0] && vs[3] == vs[2] &&
      xs[1] != xs[0] && ys[2] != ys[0] && !gpu_gp0_rect_veto()) {
    int w = abs(xs[1] - xs[0]), h = abs(ys[2] - ys[0]);
    int x = xs[0] < xs[1] ? xs[0] : xs[1];
    int y = ys[0] < ys[2] ? ys[0] : ys[2];
    // The corners may run right to left or bottom to top, so the texture edges are swapped with
    // them. With xs 110 and 100 and us 0 and 10, the rectangle starts at 100 with u running from
    // 10 down to 0; the difference of -10 is not the width 10, so the uv variant draws it.
    int u_left = xs[0] < xs[1] ? us[0] : us[1], u_right = xs[0] < xs[1] ? us[1] : us[0];
    int v_top = ys[0] < ys[2] ? vs[0] : vs[2], v_bottom = ys[0] < ys[2] ? vs[2] : vs[0];
    set_tint_from(w0);
    gpu_backend_set_blend_mode(semi, (int)g_gpu.regs.semi_transparency);
    if (u_right - u_left == w && v_bottom - v_top == h)
      gpu_backend_draw_textured_rect(x, y, w, h, u_left, v_top, clut_x, clut_y, page);
    else
      gpu_backend_draw_textured_rect_uv(x, y, w, h, u_left, v_top, u_right, v_bottom, clut_x,
                                        clut_y, page);
    return;
  }

  if (quad && shaded && !textured && gpu_quad_capture_armed) gpu_capture_quad_offer(xs, ys, cs);
  // Shaded textured triangles pass their colours and the raw flag in the draw call instead of
  // through the tint.
  if (textured && !shaded) set_tint_from(w0);
  gpu_backend_set_blend_mode(semi, (int)g_gpu.regs.semi_transparency);
  const int raw = (int)((w0 >> 24) & 1);
  for (int t = 0; t < 2; t++) {
    if (t == 0 ? !keep1 : !keep2) continue;
    // The first pass draws corners 0, 1, 2 and the second 2, 1, 3, the same pairs that keep1 and
    // keep2 tested.
    int a = t == 0 ? 0 : 2, b = 1, c = t == 0 ? 2 : 3;
    const int txs[3] = {xs[a], xs[b], xs[c]}, tys[3] = {ys[a], ys[b], ys[c]};
    // Word positions of the three vertices: with stride 3 the second half uses words 7, 4 and 10.
    const int ia = 1 + a * stride, ib = 1 + b * stride, ic = 1 + c * stride;
    // Order matters: the record is reused for both halves, so positions and depths are filled in
    // for this triangle, a hint may then replace them, and only after that does the back end
    // receive them.
    gpu_gp0_precise_vertices(&p, ia, ib, ic, txs, tys);
    if (textured) gpu_gp0_texture_depth(&p, ia, ib, ic);
    if (hint_bank && !gpu_gp0_hint_begin(hint_bank, &p)) return;
    hand_vertex_channels(p);
    if (hint_bank) {
      gpu_backend_draw_shaded_textured_triangle(xs[a], ys[a], us[a], vs[a], cs[a], xs[b], ys[b],
                                                us[b], vs[b], cs[b], xs[c], ys[c], us[c], vs[c],
                                                cs[c], clut_x, clut_y, page, raw);
      // Bank 0 is put back at once so that the next draw does not inherit the hint's bank.
      gpu_backend_peers()->select_texture_bank(0);
    } else if (textured && shaded)
      gpu_backend_draw_shaded_textured_triangle(xs[a], ys[a], us[a], vs[a], cs[a], xs[b], ys[b],
                                                us[b], vs[b], cs[b], xs[c], ys[c], us[c], vs[c],
                                                cs[c], clut_x, clut_y, page, raw);
    else if (textured)
      gpu_backend_draw_textured_triangle(xs[a], ys[a], us[a], vs[a], xs[b], ys[b], us[b], vs[b],
                                         xs[c], ys[c], us[c], vs[c], clut_x, clut_y, page);
    else if (shaded)
      gpu_backend_draw_shaded_triangle(xs[a], ys[a], gpu_color15(cs[a]), xs[b], ys[b],
                                       gpu_color15(cs[b]), xs[c], ys[c], gpu_color15(cs[c]));
    else
      gpu_backend_draw_flat_triangle(xs[a], ys[a], xs[b], ys[b], xs[c], ys[c], gpu_color15(w0));
  }
}

static void line(uint32_t op) {
  const bool shaded = op >= 0x50;
  Gp0Primitive p{};
  p.op = op;
  p.w0 = W(0);
  p.n = 2;
  int* xs = p.xs;
  int* ys = p.ys;
  gpu_decode_vertex(W(1), &xs[0], &ys[0]);
  // A shaded line has its second colour in word 2, which moves the second vertex to word 3.
  gpu_decode_vertex(W(shaded ? 3 : 2), &xs[1], &ys[1]);
  if (filter(&p, GP0_FILTER_LINE)) return;
  // The same limits as segment_fits applies to polylines, tested before the offset, which shifts
  // both ends alike.
  if (abs(xs[1] - xs[0]) > 1023 || abs(ys[1] - ys[0]) > 511) return;
  apply_offset(xs, ys, 2);
  if (draw_area_reject(&p, xs, ys, 2)) return;
  gpu_backend_set_blend_mode((int)((W(0) >> 25) & 1), (int)g_gpu.regs.semi_transparency);
  if (shaded)
    gpu_backend_draw_shaded_line(xs[0], ys[0], gpu_color15(W(0)), xs[1], ys[1], gpu_color15(W(2)));
  else
    gpu_backend_draw_line(xs[0], ys[0], xs[1], ys[1], gpu_color15(W(0)));
}

static void rectangle(uint32_t op) {
  const GpuState& g = g_gpu.regs;
  const uint32_t w0 = W(0);
  const bool textured = (op >> 2) & 1;
  const uint32_t size_code = (op >> 3) & 3;  // 0 variable, 1 1x1, 2 8x8, 3 16x16
  int x, y;
  gpu_decode_vertex(W(1), &x, &y);
  int w, h;
  // Textured sizes are masked and flat ones clamped: a width of 0x400 becomes 0 for a textured
  // rectangle, which is then dropped, but 1023 for a flat one.
  if (size_code == 0) {
    if (textured) {
      w = (int)(W(3) & 0x3FF);
      h = (int)((W(3) >> 16) & 0x1FF);
    } else {
      uint32_t lo = W(2) & 0xFFFF, hi = W(2) >> 16;
      w = (int)(lo < 1023 ? lo : 1023);
      h = (int)(hi < 511 ? hi : 511);
    }
  } else {
    w = h = size_code == 1 ? 1 : (size_code == 2 ? 8 : 16);
  }
  const uint32_t t = textured ? W(2) : 0;
  Gp0Primitive p{};
  p.op = op;
  p.w0 = w0;
  p.vertex_word = W(1);
  p.n = 1;
  p.x = x;
  p.y = y;
  p.w = p.tex_w = w;
  p.h = p.tex_h = h;
  p.u = (int)(t & 0xFF);
  p.v = (int)((t >> 8) & 0xFF);
  p.clut_x = (uint16_t)((t >> 12) & 0x3F0);
  p.clut_y = (uint16_t)((t >> 22) & 0x1FF);
  // The command has no page field, so the page last set by a texture page command or a textured
  // polygon applies.
  p.page = current_page();
  if (filter(&p, GP0_FILTER_RECT)) return;
  // The filter may have moved or resized the rectangle, so the values are taken back from the
  // record. w and h are the drawn size, tex_w and tex_h the texture area it covers.
  x = p.x;
  y = p.y;
  w = p.w;
  h = p.h;
  int u = p.u;
  const int v = p.v;
  const uint16_t clut_x = p.clut_x, clut_y = p.clut_y;
  const bool strip = textured && size_code == 0;
  if (w < 1 || h < 1) return;
  // Squash placement: the texture keeps its full width and is drawn narrower.
  const int tex_w = p.tex_w, tex_h = p.tex_h;
  x += g.draw_offset_x;
  y += g.draw_offset_y;
  // Textured 1x1 and flat 16x16 rectangles skip the early area test and go straight to the back
  // end.
  const bool unclipped = op >= 0x6C && op <= 0x6F ? true : (op >= 0x78 && op <= 0x7B);
  if (!unclipped) {
    p.area_left = g.draw_area_left;
    p.area_right = g.draw_area_right;
    filter(&p, GP0_FILTER_CLIP);
    const int32_t left = p.area_left, right = p.area_right;
    // The rectangle ends at x + w - 1 and the right and bottom area edges are inclusive. With left
    // 100 and width 16, x 84 is dropped and x 85 still has one column inside.
    bool drop;
    if (size_code == 1)
      drop = left > x || right < x || g.draw_area_top > y || g.draw_area_bottom < y;
    else
      drop = left >= x + w || right < x || g.draw_area_top >= y + h || g.draw_area_bottom < y;
    if (drop) return;
  }
  const int semi = (int)((w0 >> 25) & 1);
  if (textured) {
    set_tint_from(w0);
    gpu_backend_set_blend_mode(semi, (int)g.semi_transparency);
    if (size_code == 3) {
      // The record still holds the position before the draw offset, so it is brought up to date
      // for this filter stage.
      p.x = x;
      p.y = y;
      p.u = u;
      if (filter(&p, GP0_FILTER_SPRITE)) return;
    }
    // The plain call covers one texel per pixel, unmirrored. A 16-texel width drawn 12 pixels wide
    // needs the uv variant, which spreads u to u + 16 over the 12 columns.
    if (g_gpu.rect_flip_x || g_gpu.rect_flip_y || tex_w != w || tex_h != h) {
      // Mirrored: the texture is read backwards from the given corner. In x
      // the console starts one texel past it (column j reads U + 1 - j); in y
      // row i reads V - i.
      const int u0 = g_gpu.rect_flip_x ? u + 1 : u;
      gpu_backend_draw_textured_rect_uv(x, y, w, h, u0, v, g_gpu.rect_flip_x ? u0 - tex_w : u + tex_w,
                                        g_gpu.rect_flip_y ? v - tex_h : v + tex_h, clut_x, clut_y, current_page());
    } else {
      gpu_backend_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, current_page());
    }
    // Runs after the draw, with the final position in the record, and the result is not used.
    if (strip) {
      p.x = x;
      p.y = y;
      p.w = w;
      p.h = h;
      p.u = u;
      filter(&p, GP0_FILTER_AFTER_STRIP);
    }
  } else {
    gpu_backend_set_blend_mode(semi, (int)g.semi_transparency);
    gpu_backend_draw_rect(x, y, w, h, gpu_color15(w0));
  }
}

// Source, destination and size are VRAM values, untouched by the draw offset and draw area. A size
// of 0 means the full 1024 or 512.
static void copy_cmd() {
  int w = (int)(W(3) & 0x3FF), h = (int)((W(3) >> 16) & 0x1FF);
  if (w == 0) w = 1024;
  if (h == 0) h = 512;
  gpu_backend_copy((int)(W(1) & 0x3FF), (int)((W(1) >> 16) & 0x1FF), (int)(W(2) & 0x3FF),
                   (int)((W(2) >> 16) & 0x1FF), w, h);
}

// Only prepares the transfer: state 2 makes gpu_gp0_write treat the following words as pixels
// until the rectangle is full. A size of 0 by 0 means all of VRAM, 262144 words of two pixels
// each.
static void cpu_to_vram() {
  GpuState& g = g_gpu.regs;
  g.vram_write_x = (uint16_t)(W(1) & 0x3FF);
  g.vram_write_y = (uint16_t)((W(1) >> 16) & 0x1FF);
  uint32_t w = W(2) & 0x3FF, h = (W(2) >> 16) & 0x1FF;
  g.vram_write_w = (uint16_t)(w ? w : 1024);
  g.vram_write_h = (uint16_t)(h ? h : 512);
  gpu_backend_upload_begin(g.vram_write_x, g.vram_write_y, g.vram_write_w, g.vram_write_h);
  gpu_a0_history_open(g.vram_write_x, g.vram_write_y, g.vram_write_w, g.vram_write_h);
  g.vram_write_col = g.vram_write_row = 0;
  g.vram_write_remaining = ((uint32_t)g.vram_write_w * g.vram_write_h + 1) >> 1;
  g.gp0_state = 2;
}

// Sets the read rectangle and cursor but leaves gp0_state alone, so GP0 goes on accepting
// commands.
static void vram_to_cpu() {
  GpuState& g = g_gpu.regs;
  g.vram_read_x = (uint16_t)(W(1) & 0x3FF);
  g.vram_read_y = (uint16_t)((W(1) >> 16) & 0x1FF);
  uint32_t w = W(2) & 0x3FF, h = (W(2) >> 16) & 0x1FF;
  g.vram_read_w = (uint16_t)(w ? w : 1024);
  g.vram_read_h = (uint16_t)(h ? h : 512);
  g.vram_read_col = g.vram_read_row = 0;
  g.vram_read_active = 1;
  gpu_c0_history_open(g.vram_read_x, g.vram_read_y, g.vram_read_w, g.vram_read_h);
}

// The range tests depend on their order, each relying on the lower opcodes having returned
// already. Opcodes below 0x20 other than 0x02 and 0x1F do nothing.
void gpu_gp0_interpret(uint32_t op) {
  GpuState& g = g_gpu.regs;
  op &= 0xFF;
  if (op == 0x02) return gp0_fill();
  if (op == 0x1F) unimplemented(op);
  if (op < 0x20) return;
  if (op < 0x40) return polygon(op);
  // Polylines belong to gpu_gp0_write and are not handled from the buffer.
  if ((op >= 0x48 && op < 0x50) || (op >= 0x58 && op < 0x60)) unimplemented(op);
  if (op < 0x60) return line(op);
  if (op < 0x80) return rectangle(op);
  if (op < 0xA0) return copy_cmd();
  if (op < 0xC0) return cpu_to_vram();
  if (op < 0xE0) return vram_to_cpu();
  switch (op) {
    case 0xE1: return set_texpage(W(0));
    case 0xE2:
      g.texture_window_value = W(0) & 0xFFFFF;
      gpu_backend_set_texture_window(g.texture_window_value);
      return;
    case 0xE3: return set_draw_area_top_left(W(0));
    case 0xE4: return set_draw_area_bottom_right(W(0));
    case 0xE5: return set_draw_offset(W(0));
    case 0xE6:
      // write_transfer_pixel reads these same registers, so the mask rules hold for uploads as
      // well as for drawing.
      g.set_mask_bit = W(0) & 1;
      g.check_mask_bit = (W(0) >> 1) & 1;
      gpu_backend_set_mask_bits((int)g.set_mask_bit, (int)g.check_mask_bit);
      return;
    default:
      break;
  }
  if (op >= 0xF0 && op <= 0xFE) unimplemented(op);
}

// Counting comes first, so a command that the filter later drops is still in the totals.
void gpu_gp0_execute() {
  uint32_t op = g_gpu.regs.gp0_cmd_buf[0] >> 24;
  s_opcode_counts[op]++;
  uint32_t frame = (uint32_t)host_frame_count;
  // The first command of a new host frame clears the shaded mark; frames without commands leave it
  // as it was.
  if (frame != g_gpu.extra.cmd_frame) {
    g_gpu.extra.cmd_frame = frame;
    g_gpu.extra.shaded_this_frame = 0;
  }
  if (op >= 0x30 && op <= 0x3F) {
    g_gpu.extra.shaded_this_frame = 1;
    g_gpu.extra.last_3d_frame = frame;
  }
  if (gpu_ws_view_live) {
    Gp0Primitive p{};
    p.op = op;
    filter(&p, GP0_FILTER_VIEW);
  }
  // Fills, copies, transfers and environment commands go straight to the dispatcher without
  // passing the command stage of the filter.
  if (op < 0x20 || op >= 0x80) {
    if (op <= 0x01) s_nop++;
    else if (op == 0x02) s_fill++;
    else if (op >= 0x80 && op <= 0xDF) s_copy++;
    else if (op >= 0xE1 && op <= 0xE6) s_env++;
    gpu_gp0_interpret(op);
    return;
  }
  s_draw++;
  if (gpu_census_on()) gpu_census_note(op);
  if (op < 0x40 && machine_hooks.widescreen_mode() != 0) gpu_overhang_note(op);
  Gp0Primitive p{};
  p.op = op;
  if (filter(&p, GP0_FILTER_COMMAND)) return;
  gpu_gp0_interpret(op);
}
