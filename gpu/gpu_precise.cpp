// Precise vertices and depth in the GP0 pipeline: each triangle's sub-pixel
// vertices, screen Z and perspective weights as its record carries them to
// the back end, the recovery of vertices clamped at the 11-bit edge, the veto
// that keeps precise textured quads from becoming rectangles, and the
// texture-bank branch of hint-tagged triangles.
#include <algorithm>

#include "enhance/enhance.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gpu_backend.h"
#include "gpu/gpu_internal.h"
#include "gpu/screen_filter.h"
#include "gte/pgxp.h"
#include "gte/precision_hooks.h"
#include "app/host_hooks.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/memory.h"

namespace {

inline uint32_t W(int i) { return g_gpu.regs.gp0_cmd_buf[i]; }

// The guest address the command was read from, or none.
inline bool source_known() { return g_gpu.regs.gp0_cmd_source_addr != 0xFFFFFFFFu; }
inline uint32_t vertex_addr(int index) { return g_gpu.regs.gp0_cmd_source_addr + 4u * (uint32_t)index; }

// Native-wide drawing (mode 2, not shown at native 4:3, with side extra).
bool native_wide_engaged() {
  return gpu_projection_correction_stats(nullptr) && machine_hooks.widescreen_mode() == 2 &&
         !machine_hooks.widescreen_present_native_43() && machine_hooks.widescreen_nw_side_extra() > 0;
}

// The OpenGL back end counts triangles wide enough that their clamped corners
// would need recovering in the native-wide view.
void note_wide_triangle(int i0, int i1, int i2) {
  int x[3], y[3];
  const int idx[3] = {i0, i1, i2};
  for (int k = 0; k < 3; ++k) gpu_decode_vertex(W(idx[k]), &x[k], &y[k]);
  const int span_x = std::max({x[0], x[1], x[2]}) - std::min({x[0], x[1], x[2]});
  const int span_y = std::max({y[0], y[1], y[2]}) - std::min({y[0], y[1], y[2]});
  const int flag = gpu_projection_correction_stats(nullptr) && machine_hooks.widescreen_mode() == 2 &&
                   !machine_hooks.widescreen_present_native_43() && (span_x >= 1024 || span_y >= 512);
  gpu_backend_peers()->gl_note_wide_triangle_recovery(flag);
}

// Frame generation pairs triangles between frames by the GTE vertices they
// were projected from: a vertex the screen-vertex cache knows exactly once
// carries its id and view-space position, others stay unknown (id 0).
void capture_projection(int i0, int i1, int i2, const int xs[3], const int ys[3]) {
  FramegenProjection p{};
  const int idx[3] = {i0, i1, i2};
  for (int k = 0; k < 3; ++k) {
    p.sx[k] = (float)xs[k];
    p.sy[k] = (float)ys[k];
    GteScreenVertex found[2];
    const int nfound = gte_lookup_screen_vertex(W(idx[k]), found);
    if (nfound != 1) continue;
    p.ids[k] = found[0].hash;
    p.view[k][0] = (float)found[0].view_x;
    p.view[k][1] = (float)found[0].view_y;
    p.view[k][2] = (float)found[0].view_z;
    p.h[k] = (float)found[0].h;
  }
  gpu_backend_peers()->framegen_capture_projection(&p);
}

}  // namespace

void gpu_gp0_precise_vertices(Gp0Primitive* p, int i0, int i1, int i2, const int xs[3], const int ys[3]) {
  const bool gl = gpu_backend_kind() == 1;
  if (gl) note_wide_triangle(i0, i1, i2);
  if (gl) {
    // The screen-vertex cache lives exactly while frame generation runs.
    const int fg = gpu_backend_peers()->framegen_active() ? 1 : 0;
    if (fg != (gte_screen_vertex_cache_active() ? 1 : 0)) gte_screen_vertex_cache_enable(fg);
    if (gte_screen_vertex_cache_active()) capture_projection(i0, i1, i2, xs, ys);
  }
  const bool depth_buffer = gl && gpu_backend_peers()->gl_pgxp_rendering_on();
  // Every triangle starts with its channels off.
  p->depth_buffer = depth_buffer;
  p->precise = p->screen_z = p->depth = 0;
  for (int k = 0; k < 3; ++k) {
    p->px[k] = p->py[k] = 0;
    p->z[k] = p->q[k] = 0;
  }
  const bool geometry = gte_geometry_correction_enabled() != 0;
  const bool projection = gpu_projection_correction_stats(nullptr) != 0;
  if (!geometry && !projection) return;
  const int idx[3] = {i0, i1, i2};
  int32_t pos_x[3], pos_y[3];
  uint32_t depth[3] = {0, 0, 0};
  int precise = 0;
  bool any = false;
  PgxpTriRecord rec{};
  for (int k = 0; k < 3; ++k) {
    const uint32_t w = W(idx[k]);
    int X, Y;
    gpu_decode_vertex(w, &X, &Y);
    int32_t px = X * 65536, py = Y * 65536;
    uint32_t z = 0;
    const uint32_t addr = source_known() ? vertex_addr(idx[k]) : 0xFFFFFFFFu;
    bool this_precise = false;
    if (geometry && pgxp_lookup_vertex(addr, w, X, Y, &px, &py, &z)) {
      this_precise = true;
      ++precise;
      depth[k] = z & 0xFFFF;
    }
    // A vertex the 11-bit range clamped gets its real X back when the wide
    // view draws beyond the 4:3 edge.
    if (native_wide_engaged() && addr != 0xFFFFFFFFu && (X == -1024 || X == 1023)) {
      int32_t ex = 0, ey = 0;
      uint32_t ez = 0;
      pgxp_lookup_vertex_word(addr, w, &ex, &ey, &ez);
      const bool beyond = X == 1023 ? ex >= 0x4000000 : ex < -0x4000000;
      if (ez != 0 && (ey >> 16) == Y && ex > -(1 << 28) && ex < (1 << 28) && beyond) {
        px = ex;
        gpu_note_projection_vertex();
        this_precise = true;
      }
    }
    any = any || this_precise;
    pos_x[k] = px + xs[k] * 65536 - X * 65536;
    pos_y[k] = py + ys[k] * 65536 - Y * 65536;
    PgxpTriVertex& v = rec.v[k];
    v.precise = this_precise;
    v.word_index = (uint8_t)idx[k];
    v.x = (int16_t)X;
    v.y = (int16_t)Y;
    v.word = w;
    v.px = px;
    v.py = py;
    v.z = (uint16_t)z;
  }
  if (geometry) {
    pgxp_note_triangle_precision(precise);
    rec.frame = (uint32_t)host_frame_count;
    rec.addr = g_gpu.regs.gp0_cmd_source_addr;
    rec.op = (uint8_t)(W(0) >> 24);
    pgxp_log_triangle(&rec);
  }
  // The depth buffer wants the vertices' screen Z even when no position
  // needed correcting.
  const bool all_depths = depth[0] != 0 && depth[1] != 0 && depth[2] != 0;
  if (any || (all_depths && depth_buffer)) {
    p->precise = 1;
    for (int k = 0; k < 3; ++k) {
      p->px[k] = pos_x[k];
      p->py[k] = pos_y[k];
    }
    if (all_depths && depth_buffer) {
      p->screen_z = 1;
      for (int k = 0; k < 3; ++k) p->z[k] = (float)depth[k];
    }
  }
}

void gpu_gp0_texture_depth(Gp0Primitive* p, int i0, int i1, int i2) {
  p->depth = 0;
  gpu_texcorr_note(GPU_TEXCORR_ATTEMPT);
  if (!gpu_texture_correction_enabled()) return gpu_texcorr_note(GPU_TEXCORR_NO_CORRECTION);
  if (!source_known()) return gpu_texcorr_note(GPU_TEXCORR_NO_SOURCE);
  const int idx[3] = {i0, i1, i2};
  float wk[3];
  for (int k = 0; k < 3; ++k) {
    uint32_t z = 0;
    if (!pgxp_lookup_vertex_word(bus_gpu_addr_fold(vertex_addr(idx[k])), W(idx[k]), nullptr, nullptr, &z) ||
        (z & 0xFFFF) == 0)
      return gpu_texcorr_note(GPU_TEXCORR_NO_DEPTH);
    wk[k] = 1.0f / (float)(z & 0xFFFF);
  }
  float m = wk[0];
  if (wk[1] > m) m = wk[1];
  if (wk[2] > m) m = wk[2];
  if (m > 0) {
    gpu_texcorr_note(GPU_TEXCORR_ARMED);
    p->depth = 1;
    for (int k = 0; k < 3; ++k) p->q[k] = wk[k] / m;
  }
}

// A textured polygon whose corners the 11-bit words clamped, or which lies
// partly behind the viewer, is drawn by GL from the vertices' homogeneous
// shadows in the native-wide view.
int gpu_gp0_projected_oversize() {
  if (!gte_projection_correction() || !native_wide_engaged() || gpu_backend_kind() != 1 ||
      !gpu_backend_peers()->gl_projected_oversize_allowed() || !source_known())
    return 0;
  const uint32_t op = W(0) >> 24;
  const int s = (op & 0x10) ? 3 : 2;
  const int n = (op & 0x08) ? 4 : 3;
  double v[4][8];
  bool needed = false;
  for (int k = 0; k < n; k++) {
    const int index = 1 + k * s;
    float shadow[4];
    if (!pgxp_lookup_word_shadow(vertex_addr(index), W(index), shadow)) return 0;
    const float pw = shadow[2];
    const uint32_t colour = s == 3 ? W(k * s) : W(0);
    const uint32_t uv = W(index + 1);
    v[k][0] = shadow[0] + pw * (double)g_gpu.regs.draw_offset_x;
    v[k][1] = shadow[1] + pw * (double)g_gpu.regs.draw_offset_y;
    v[k][2] = pw;
    v[k][3] = (double)(uv & 0xFF);
    v[k][4] = (double)((uv >> 8) & 0xFF);
    v[k][5] = (double)(colour & 0xFF) / 255.0;
    v[k][6] = (double)((colour >> 8) & 0xFF) / 255.0;
    v[k][7] = (double)((colour >> 16) & 0xFF) / 255.0;
    int X, Y;
    gpu_decode_vertex(W(index), &X, &Y);
    if (pw < shadow[3] || Y == 1023 || Y == -1024 || X == 1023 || X == -1024) needed = true;
  }
  if (!needed) return 0;
  // The interpreter already took the page word's page, mode and depth.
  const uint32_t w0 = W(0), clut = W(2), page_word = W(2 + s);
  const int semi_bit = (int)((w0 >> 25) & 1);
  gpu_backend_set_blend_mode(semi_bit, (int)g_gpu.regs.semi_transparency);
  const int page = (int)((page_word >> 16) & 0x1FF);
  const int clut_x = (int)((clut >> 12) & 0x3F0), clut_y = (int)((clut >> 22) & 0x1FF);
  const int raw = (int)((w0 >> 24) & 1);
  const int semi = semi_bit ? (int)g_gpu.regs.semi_transparency : -1;
  const int persp = gpu_texture_correction_enabled();
  double tri[24];
  for (int t = 0; t < n - 2; t++) {
    for (int k = 0; k < 3; k++)
      for (int c = 0; c < 8; c++) tri[8 * k + c] = v[t + k][c];
    gpu_backend_peers()->projected_oversize(tri, page, clut_x, clut_y, raw, semi, persp);
  }
  return 1;
}

namespace {

// A corner of an oversized triangle passes when its word was only clamped:
// the precise X lies beyond the edge it sits on (or on the same pixel when
// it sits on none) and Y was neither clamped nor changed.
bool clamp_test(int index) {
  const uint32_t w = W(index);
  int X, Y;
  gpu_decode_vertex(w, &X, &Y);
  int32_t ex = 0, ey = 0;
  uint32_t ez = 0;
  if (!pgxp_lookup_vertex_word(vertex_addr(index), w, &ex, &ey, &ez) || ez == 0) return false;
  if ((ey >> 16) != Y || Y == 1023 || Y == -1024 || ex <= -(1 << 28) || ex >= (1 << 28)) return false;
  if (X == 1023) return ex >= 0x3FF0000;
  if (X == -1024) return ex < -0x3FF0000;
  return (ex >> 16) == X;
}

}  // namespace

int gpu_gp0_oversize_recovered(int index_i, int index_j) {
  if (gpu_backend_kind() != 1 || !native_wide_engaged() || !source_known()) return 0;
  return clamp_test(index_i) && clamp_test(index_j);
}

int gpu_gp0_rect_veto() {
  if (!(gte_geometry_correction_enabled() || gpu_texture_correction_enabled()) || !source_known()) return 0;
  int exact = 0;
  for (int i = 1; i <= 7; i += 2) {
    int X, Y;
    gpu_decode_vertex(W(i), &X, &Y);
    if (pgxp_probe_vertex(vertex_addr(i), W(i), X, Y) == 2) ++exact;
  }
  if (exact == 4) {
    pgxp_note_rect(1);
    return 1;
  }
  if (exact > 0) pgxp_note_rect(0);
  return 0;
}

uint32_t gpu_gp0_hint_bank() {
  if (!source_known()) return 0;
  return gpu_hint_tag_packet(g_gpu.regs.gp0_cmd_source_addr, g_gpu.regs.gp0_cmd_buf, 9);
}

int gpu_gp0_hint_begin(uint32_t bank, Gp0Primitive* p) {
  if (gpu_backend_kind() != 1 || !gpu_backend_peers()->select_texture_bank(bank)) return 0;
  float q[3], pos[6];
  if (gpu_hint_read(g_gpu.regs.gp0_cmd_source_addr, q, pos)) {
    const float ox = (float)g_gpu.regs.draw_offset_x, oy = (float)g_gpu.regs.draw_offset_y;
    p->precise = 1;
    for (int k = 0; k < 3; k++) {
      p->px[k] = (int)((pos[2 * k] + ox) * 65536.0f);
      p->py[k] = (int)((pos[2 * k + 1] + oy) * 65536.0f);
    }
    p->depth = 1;
    for (int k = 0; k < 3; k++) p->q[k] = q[k];
  }
  return 1;
}
