// Projected primitives on the OpenGL back end: a textured triangle handed
// over in homogeneous coordinates (its corners beyond what the 11-bit
// vertex words hold, or behind the viewer) is clipped and drawn as the fan
// of textured triangles, perspective-correct.
#include <algorithm>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_projected.h"
#include "gpu/gl/gl_worker.h"

namespace {
int s_wide_side = 0;         // side extension of the native-wide view, native pixels
int s_wide_side_queued = 0;  // the same as queued for the render thread
}  // namespace

void gl_projected_wide_side(int side) {
  s_wide_side = side > 0 ? side : 0;
  if (!gl_on_render_thread()) s_wide_side_queued = s_wide_side;
}
void gl_projected_wide_side_queued(int side) { s_wide_side_queued = side > 0 ? side : 0; }

int gl_projected_oversize_allowed() {
  // While the render thread may take the primitive, a native-wide target,
  // HD texture mode, dual raster and a 24-bit display all hold the context
  // here: only the queued side decides.
  if (gl_should_queue()) return g_gl.active && s_wide_side_queued > 0;
  // A native-wide surface in use is drawn by the software rasteriser, which
  // GL's triangles would not reach.
  return g_gl.active && g_vtrack.vram && s_wide_side > 0 && !g_draw.wide_target && !g_vtrack.hd_texture_mode &&
         !g_vtrack.dual_raster && !g_vtrack.depth24_authority;
}

int projected_oversize(const double vertices[24], int page, int clut_x, int clut_y, int raw, int semi, int persp) {
  if (gl_should_queue()) {
    uint8_t* p = (uint8_t*)gl_ring_alloc(GL_CMD_PROJECTED_OVERSIZE, gl_record_wide_tag(), 24 * 8 + 6 * 4);
    if (p) {
      const int32_t args[6] = {page, clut_x, clut_y, raw, semi, persp};
      memcpy(p, vertices, 24 * 8);
      memcpy(p + 24 * 8, args, sizeof args);
      gl_ring_commit();
      return 0;
    }
    gl_sync_render_thread("projected_oversize");
  }
  if (!g_gl.active) return 0;
  gl_prepare_target();
  GlProjVertex tri[3];
  for (int k = 0; k < 3; k++) {
    const double* s = vertices + 8 * k;
    tri[k] = {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]};
  }
  // The sampling bounds are those of the whole primitive: clipping must not
  // narrow what the visible part may read.
  int bounds[4] = {255, 255, 0, 0};
  for (const GlProjVertex& p : tri) {
    const int u = (int)p.u, v = (int)p.v;
    bounds[0] = std::min(bounds[0], u);
    bounds[1] = std::min(bounds[1], v);
    bounds[2] = std::max(bounds[2], u);
    bounds[3] = std::max(bounds[3], v);
  }
  const int side = s_wide_side;
  const GlClipArea area = {(double)std::min(g_draw.area_x0, -side), (double)(g_draw.area_x1 + 1 + side),
                           (double)g_draw.area_y0, (double)g_draw.area_y1};
  GlProjVertex poly[kGlProjMaxPoly];
  GlProjVertex tris[kGlProjMaxPoly - 2][3];
  const int count = gl_fan_projected(poly, gl_clip_projected(tri, area, poly), tris);
  for (int t = 0; t < count; t++) {
    float xs[3], ys[3], us[3], vs[3], colours[9];
    for (int k = 0; k < 3; k++) {
      const GlProjVertex& p = tris[t][k];
      xs[k] = (float)(p.x / p.w);
      ys[k] = (float)(p.y / p.w);
      us[k] = (float)p.u;
      vs[k] = (float)p.v;
      colours[3 * k] = (float)p.r;
      colours[3 * k + 1] = (float)p.g;
      colours[3 * k + 2] = (float)p.b;
      g_draw.dz[k] = (float)(1.0 / p.w);
    }
    // Positions are given, not looked up: no precise-vertex depth applies.
    g_draw.precise_on = 0;
    g_draw.vz_on = 0;
    g_draw.depth_on = persp != 0;
    gl_draw_textured_prim(xs, ys, us, vs, colours, (uint16_t)page, clut_x, clut_y, raw, semi, bounds);
  }
  g_draw.depth_on = 0;
  return 0;
}
