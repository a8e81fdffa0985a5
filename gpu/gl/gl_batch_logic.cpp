// The batching decisions that need no GL context.
#include <epoxy/gl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl_batch.h"
#include "platform/dir_list.h"
#include "platform/file_io.h"

// These functions turn draw parameters into plain GL state, vertex data, texel bounds and batch
// decisions that a caller can apply later. Lines have two routes: gl_line_quad widens one into two
// triangles, while gl_line_walk_start and gl_line_walk_runs step through it pixel by pixel. The
// flush counters and the depth reset logic work on records the caller owns and passes in. The
// triangle log at the end keeps its path and file handle in static variables, and both writers
// obtain the handle from pgxp_tri_log_file.
GlBlendState gl_blend_state(int mode, int accurate) {
  GlBlendState s = {0, GL_FUNC_ADD, GL_FUNC_ADD, GL_ONE, GL_ZERO, GL_ONE, GL_ZERO, 0.0f};
  if (mode < 0) return s;
  s.enabled = 1;
  switch (mode & 3) {
    case 0:
      s.src = GL_CONSTANT_COLOR;
      s.dst = GL_CONSTANT_COLOR;
      // Both factors are this constant, so the result is about half the source plus half the
      // destination. The accurate form is 128/255, about 0.502, rather than exactly 0.5.
      s.constant = accurate ? 128.0f / 255.0f : 0.5f;
      break;
    case 1: s.src = s.dst = GL_ONE; break;
    case 2:
      // Reverse subtract makes GL compute destination minus source; plain GL_FUNC_SUBTRACT would
      // give the opposite sign.
      s.eq_rgb = GL_FUNC_REVERSE_SUBTRACT;
      s.src = s.dst = GL_ONE;
      break;
    default:
      s.src = GL_CONSTANT_COLOR;
      s.dst = GL_ONE;
      s.constant = accurate ? 64.0f / 255.0f : 0.25f;
      break;
  }
  return s;
}

GlStencilState gl_mask_stencil(int check_mask, int set_mask) {
  // Pixels pass when stencil bit 0 is clear. The reference value is 0, so GL_REPLACE could not set
  // the bit; inverting the known 0 gives 1 instead.
  if (check_mask) return {GL_EQUAL, 0, 1, (unsigned)(set_mask ? GL_INVERT : GL_KEEP)};
  // Without the check each pixel passes and the bit is overwritten with the reference, so a draw
  // with set_mask off also clears marks left earlier.
  return {GL_ALWAYS, set_mask ? 1 : 0, 1, GL_REPLACE};
}

// Tells whether one more primitive would overflow the batch: 2 vertices for a line, 6 for a wide
// line's two triangles, 3 otherwise. A batch holding exactly capacity minus 3 still takes a
// triangle.
int gl_batch_full(int pending, int path) {
  switch (path) {
    case GL_PATH_LINE: return pending > GL_BATCH_CAPACITY - 2;
    case GL_PATH_WIDE_LINE: return pending > GL_BATCH_CAPACITY - 6;
    default: return pending > GL_BATCH_CAPACITY - 3;
  }
}

int gl_untextured_key_differs(const GlUntexKey& have, const GlUntexKey& want, int path) {
  if (have.kind != want.kind || have.blend != want.blend || have.set_mask != want.set_mask ||
      have.depth != want.depth)
    return 1;
  // Wide lines ignore wide_class and mask_depth, so a difference in those alone does not split
  // their batch.
  if (path == GL_PATH_WIDE_LINE) return 0;
  return have.wide_class != want.wide_class || have.mask_depth != want.mask_depth;
}

// Packs four values into one float: the mask flag is worth 1, floor(z) counts in twos, colour
// perspective adds 131072 and dither 262144. Mask, dither and perspective with z = 100.7 give 1 +
// 262144 + 2 * 65636 = 393417. The sum stays below 2^24 and therefore exact, and z must be under
// 65536 or it runs into the perspective flag. With z at or below 0 the perspective flag is dropped
// too.
float gl_geov_alpha(int set_mask, int dither, float z, int colour_perspective) {
  float a = set_mask ? 1.0f : 0.0f;
  if (dither) a += 262144.0f;
  if (z > 0.0f) a += 2.0f * (std::floor(z) + 65536.0f * (colour_perspective ? 1.0f : 0.0f));
  return a;
}

// Works from pixel centres, lengthens the line by half a pixel at both ends and thickens it by
// half a pixel to each side along the minor axis. From (0,0) to (4,2) the centre line runs from
// (0, 0.25) to (5, 2.75), and the edges lie 0.5 above and below it.
void gl_line_quad(int x0, int y0, int x1, int y1, float out[12]) {
  float p0x = (float)x0 + 0.5f, p0y = (float)y0 + 0.5f, p1x = (float)x1 + 0.5f, p1y = (float)y1 + 0.5f;
  float dx = p1x - p0x, dy = p1y - p0y;
  float ex, ey, ox, oy;
  if (std::fabs(dy) <= std::fabs(dx)) {
    float sx = dx < 0.0f ? -1.0f : 1.0f;
    ex = 0.5f * sx;
    // In this branch dx is 0 only when dy is 0 as well. Such a point skips the division and
    // becomes a one pixel square.
    ey = dx != 0.0f ? 0.5f * sx * dy / dx : 0.0f;
    ox = 0.0f;
    oy = 0.5f;
  } else {
    float sy = dy < 0.0f ? -1.0f : 1.0f;
    ex = 0.5f * sy * dx / dy;
    ey = 0.5f * sy;
    ox = 0.5f;
    oy = 0.0f;
  }
  float ax = p0x - ex, ay = p0y - ey, bx = p1x + ex, by = p1y + ey;
  const float v[12] = {ax - ox, ay - oy, bx - ox, by - oy, ax + ox, ay + oy,
                       bx - ox, by - oy, ax + ox, ay + oy, bx + ox, by + oy};
  memcpy(out, v, sizeof v);
}

void gl_line_walk_start(GlLineWalk* w, int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  *w = {};
  w->x = x0;
  w->y = y0;
  w->x1 = x1;
  w->y1 = y1;
  w->dx = std::abs(x1 - x0);
  w->dy = std::abs(y1 - y0);
  w->sx = x0 < x1 ? 1 : -1;
  w->sy = y0 < y1 ? 1 : -1;
  w->err = w->dx - w->dy;
  w->n = w->dx > w->dy ? w->dx : w->dy;
  // A single point has no steps; 1 keeps the colour interpolation from dividing by zero.
  if (w->n == 0) w->n = 1;
  w->r0 = c0 & 31, w->g0 = (c0 >> 5) & 31, w->b0 = (c0 >> 10) & 31;
  w->r1 = c1 & 31, w->g1 = (c1 >> 5) & 31, w->b1 = (c1 >> 10) & 31;
}

// Can be called repeatedly: the walk's position lives in w, so a full output array just pauses it.
// With a positive capacity, a result of 0 means the line is finished. Runs are not joined across
// calls, because only the current output is examined.
int gl_line_walk_runs(GlLineWalk* w, GlLineRun* out, int capacity) {
  int n = 0;
  while (!w->done) {
    const int k = w->k;
    // Each 5-bit channel is interpolated from its start value with the division truncated. Going
    // from 0 to 31 in 4 steps gives 0, 7, 15, 23, 31, so the last pixel has exactly the end
    // colour.
    const int r = w->r0 + (k * (w->r1 - w->r0)) / w->n, g = w->g0 + (k * (w->g1 - w->g0)) / w->n,
              b = w->b0 + (k * (w->b1 - w->b0)) / w->n;
    const uint16_t c = (uint16_t)(r | (g << 5) | (b << 10));
    // Joins the last run when it continues it along its row or column.
    GlLineRun* last = n ? &out[n - 1] : nullptr;
    // Both ends are tested because a walk to the left grows the run at x0. A one pixel run fits a
    // row and a column alike, and its next neighbour settles which it becomes.
    const int joins_row = last && last->colour == c && last->y0 == w->y && last->y1 == w->y &&
                          (w->x == last->x0 - 1 || w->x == last->x1 + 1);
    const int joins_col = last && last->colour == c && last->x0 == w->x && last->x1 == w->x &&
                          (w->y == last->y0 - 1 || w->y == last->y1 + 1);
    if (joins_row) {
      if (w->x < last->x0) last->x0 = w->x;
      else last->x1 = w->x;
    } else if (joins_col) {
      if (w->y < last->y0) last->y0 = w->y;
      else last->y1 = w->y;
    } else {
      // Leaves before the step counter or position moves, so the next call starts with this same
      // pixel.
      if (n == capacity) return n;
      out[n++] = {w->x, w->y, w->x, w->y, c};
    }
    w->k++;
    if (w->x == w->x1 && w->y == w->y1) {
      w->done = 1;
      break;
    }
    // The doubled error is taken once, before either axis changes it, so one pass may step
    // diagonally. From (0,0) to (4,2) the pixels are (0,0), (1,1), (2,1), (3,2), (4,2).
    const int e2 = 2 * w->err;
    if (e2 <= w->dx) {
      w->y += w->sy;
      w->err += w->dx;
    }
    if (e2 >= -w->dy) {
      w->x += w->sx;
      w->err -= w->dy;
    }
  }
  return n;
}

namespace {
// Sign of a coordinate's change across the screen when it follows one screen
// axis alone (a sprite-like mapping); 0 otherwise.
int sprite_direction(const float xs[3], const float ys[3], const float t[3]) {
  // Twice the signed area of the triangle. Zero means the corners lie on one line, where the
  // gradients below would divide by zero.
  float area = (xs[1] - xs[0]) * (ys[2] - ys[0]) - (xs[2] - xs[0]) * (ys[1] - ys[0]);
  if (area == 0.0f) return 0;
  float dtdx = ((t[1] - t[0]) * (ys[2] - ys[0]) - (t[2] - t[0]) * (ys[1] - ys[0])) / area;
  float dtdy = ((t[2] - t[0]) * (xs[1] - xs[0]) - (t[1] - t[0]) * (xs[2] - xs[0])) / area;
  if (dtdx != 0.0f && dtdy == 0.0f) return dtdx > 0.0f ? 1 : -1;
  if (dtdy != 0.0f && dtdx == 0.0f) return dtdy > 0.0f ? 1 : -1;
  return 0;
}

// Finds the inclusive texel range of one coordinate. A forward mapping from 0 to 16 gives 0 to 15,
// since the end coordinate is not sampled. A backward one from 16 to 0 gives 1 to 16, and the
// coordinates in t are raised by one in place to match.
void one_axis_bounds(float t[3], int dir, int* lo, int* hi) {
  float mn = std::fmin(t[0], std::fmin(t[1], t[2])), mx = std::fmax(t[0], std::fmax(t[1], t[2]));
  int a = (int)std::floor(mn), b = (int)std::floor(mx);
  if (dir > 0 && a < b) b--;
  if (dir < 0) {
    if (a < b) a++;
    for (int i = 0; i < 3; i++) t[i] += 1.0f;
  }
  // Bounds that differ above bit 7 span the whole page.
  if ((a & ~255) != (b & ~255)) {
    a = 0;
    b = 255;
  } else {
    a &= 255;
    b &= 255;
  }
  *lo = a;
  *hi = b;
}
}  // namespace

void gl_sampling_bounds(const float xs[3], const float ys[3], float us[3], float vs[3], int perspective,
                        int out[4]) {
  // With perspective the direction counts as 0, so the bounds keep both end texels and the
  // coordinates stay unshifted.
  int du = perspective ? 0 : sprite_direction(xs, ys, us);
  int dv = perspective ? 0 : sprite_direction(xs, ys, vs);
  one_axis_bounds(us, du, &out[0], &out[2]);
  one_axis_bounds(vs, dv, &out[1], &out[3]);
}

int gl_textured_quad_setup(int x, int y, int w, int h, int u0, int v0, int u1, int v1, float out_vertices[24],
                           int out_bounds[4]) {
  if (w <= 0 || h <= 0) return 0;
  int mirror_u = u1 < u0, mirror_v = v1 < v0;
  // A mirrored run from 15 down to -1 becomes 16 down to 0, which yields the bounds 0 to 15 below.
  if (mirror_u) {
    u0++;
    u1++;
  }
  if (mirror_v) {
    v0++;
    v1++;
  }
  // Mirrored coordinates already moved up by one; a forward run ends one
  // texel before its end coordinate.
  int umin = u0 < u1 ? u0 : u1, umax = u0 < u1 ? u1 : u0;
  int vmin = v0 < v1 ? v0 : v1, vmax = v0 < v1 ? v1 : v0;
  if (!mirror_u && u1 > u0) umax--;
  if (!mirror_v && v1 > v0) vmax--;
  if (mirror_u) umax--;
  if (mirror_v) vmax--;
  // A range that leaves the 256 texel page cannot be expressed as bounds inside it, so the whole
  // page is allowed.
  if (umin < 0 || umax > 255 || vmin < 0 || vmax > 255 || umin > umax || vmin > vmax) {
    umin = vmin = 0;
    umax = vmax = 255;
  }
  out_bounds[0] = umin;
  out_bounds[1] = vmin;
  out_bounds[2] = umax;
  out_bounds[3] = vmax;
  const float fx0 = (float)x, fy0 = (float)y, fx1 = (float)(x + w), fy1 = (float)(y + h);
  // The surface samples a native pixel 1/64 right of and below its corner;
  // the console's texel for pixel j is start + trunc(j * span / size). Moving
  // the coordinates back by that 1/64 (and a hair towards the start texel)
  // makes a stretched or shrunk rectangle pick the console's texels too.
  const float du = (float)(u1 - u0) / (float)w, dv = (float)(v1 - v0) / (float)h;
  const float eps = 1.0f / 1024.0f;
  // For 16 texels over 32 pixels du is 0.5 and the shift is -1/128 + 1/1024. Pixel 3, sampled at 3
  // + 1/64, then reads start + 1.501 and picks texel 1, as trunc(3 * 16 / 32) does.
  const float su = -du / 64.0f + (mirror_u ? -eps : eps), sv = -dv / 64.0f + (mirror_v ? -eps : eps);
  const float fu0 = (float)u0 + su, fv0 = (float)v0 + sv, fu1 = (float)u1 + su, fv1 = (float)v1 + sv;
  const float v[24] = {fx0, fy0, fu0, fv0, fx1, fy0, fu1, fv0, fx0, fy1, fu0, fv1,
                       fx1, fy0, fu1, fv0, fx0, fy1, fu0, fv1, fx1, fy1, fu1, fv1};
  memcpy(out_vertices, v, sizeof v);
  return 1;
}

float gl_parse_depth_tol(const char* text) {
  if (!text || !*text) return 0.02f;
  // Text that is not a number reads as 0, and the result is held within 0 to 0.5.
  float v = (float)atof(text);
  return v < 0.0f ? 0.0f : (v > 0.5f ? 0.5f : v);
}

float gl_parse_depth_near(const char* text) {
  if (!text || !*text) return 1024.0f;
  return (float)atof(text);
}

// An open hash table of 128 slots with linear probing, where site 0 marks a free slot. Sites 5 and
// 133 both start at slot 5, so the later one moves to slot 6. Once 128 different sites are stored,
// further ones are not counted.
void gl_count_flush_site(GlSiteTable* table, int site) {
  if (!table || site <= 0) return;
  int start = site % 128;
  for (int i = 0; i < 128; i++) {
    int k = (start + i) % 128;
    if (table->site[k] == site) {
      table->count[k]++;
      return;
    }
    if (table->site[k] == 0) {
      table->site[k] = site;
      table->count[k] = 1;
      return;
    }
  }
}

int64_t gl_flush_site_count(const GlSiteTable* table, int site) {
  if (!table || site <= 0) return 0;
  for (int i = 0; i < 128; i++) {
    int k = (site % 128 + i) % 128;
    if (table->site[k] == site) return table->count[k];
    // Insertion takes the first free slot on the same probe path, so reaching one proves the site
    // was not stored.
    if (table->site[k] == 0) return 0;
  }
  return 0;
}

// Returns 1 when a depth reset is due: at the first triangle after a rearm, or when the mean depth
// rises by at least the threshold since the previous triangle. With a threshold of 1000, means of
// 500, 900, 2000 and 100 give 1, 0, 1, 0; a fall does not trigger it.
int gl_depth_reset_check(GlDepthReset* st, const float z[3]) {
  float mean = (z[0] + z[1] + z[2]) / 3.0f;
  if (st->armed && st->threshold > 0.0f && mean - st->last_mean >= st->threshold) {
    st->next_reason = GL_DEPTH_REASON_THRESHOLD;
    st->last_mean = mean;
  } else {
    st->last_mean = mean;
    if (st->cleared_this_frame) {
      st->armed = 1;
      st->skipped++;
      return 0;
    }
  }
  st->cleared_this_frame = 1;
  st->total++;
  // Reasons outside 0 to 4 count in the total but have no slot here.
  if (st->next_reason >= 0 && st->next_reason < 5) st->by_reason[st->next_reason]++;
  st->armed = 1;
  return 1;
}

void gl_depth_reset_rearm(GlDepthReset* st, int reason) {
  st->cleared_this_frame = 0;
  // Disarming makes the next check skip the depth comparison, so it reports a reset under the
  // given reason.
  st->armed = 0;
  st->next_reason = reason;
}

// ---- triangle log ----
namespace {
int s_log_read = 0;
char s_log_path[404];
FILE* s_log = nullptr;
}  // namespace

FILE* pgxp_tri_log_file() {
  if (!s_log_read) {
    s_log_read = 1;
    const char* p = getenv("PSX_PGXP_TRI_LOG");
    // A path over 400 characters leaves the buffer empty, which keeps logging off.
    if (p && *p && strlen(p) <= 400) snprintf(s_log_path, sizeof s_log_path, "%s", p);
  }
  if (!s_log_path[0]) return nullptr;
  char on[420];
  snprintf(on, sizeof on, "%s.on", s_log_path);
  if (!platform_path_exists(on)) {
    if (s_log) {
      fclose(s_log);
      s_log = nullptr;
    }
    return nullptr;
  }
  if (!s_log) s_log = platform_fopen_for_write(s_log_path, PLATFORM_WRITE_APPEND, nullptr, 0);
  return s_log;
}

// The stride counts floats between vertices, with x and y first in each. A null z is logged as
// flag 0 with zero depths.
void pgxp_tri_log_write(char letter, int flag, int value, const float* vertices, int stride, const float* z,
                        const int area[4]) {
  FILE* f = pgxp_tri_log_file();
  if (!f) return;
  fprintf(f, "%c %d %d %d", letter, flag, value, z ? 1 : 0);
  for (int i = 0; i < 3; i++)
    fprintf(f, " %.3f %.3f %.1f", vertices[i * stride], vertices[i * stride + 1], z ? z[i] : 0.0);
  fprintf(f, " area %d %d %d %d\n", area[0], area[1], area[2], area[3]);
  fflush(f);
}

void pgxp_tri_log_reset_line() {
  FILE* f = pgxp_tri_log_file();
  if (!f) return;
  fputs("C\n", f);
  fflush(f);
}
