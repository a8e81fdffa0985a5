// The pure rules of the high-resolution windows: alignment, which tiles an
// allocation tries to replace, what it may cost, and the integer rescale.
#include "gpu/gl/gl_hires_window.h"

void gl_hires_align(int x0, int x1, int* c, int* d) {
  *c = x0 & ~63;
  *d = (x1 + 63) & ~63;
}

int gl_hires_covering(const GlHiresSpan* tiles, int count, int x0, int x1) {
  for (int i = 0; i < count; i++)
    if (tiles[i].x0 <= x0 && tiles[i].x1 >= x1) return i;
  return -1;
}

int gl_hires_tries(const GlHiresSpan* tiles, int count, int c, int d, GlHiresTry out[3]) {
  if (count <= 0) {
    out[0] = {c, d, 0u};
    return 1;
  }
  int n = 0;
  GlHiresTry all = {c, d, 0u};
  GlHiresTry near = {c, d, 0u};
  int overlapping = 0;
  for (int i = 0; i < count; i++) {
    all.replace |= 1u << i;
    if (tiles[i].x0 < all.x0) all.x0 = tiles[i].x0;
    if (tiles[i].x1 > all.x1) all.x1 = tiles[i].x1;
    if (tiles[i].x0 < d && tiles[i].x1 > c) {
      overlapping++;
      near.replace |= 1u << i;
      if (tiles[i].x0 < near.x0) near.x0 = tiles[i].x0;
      if (tiles[i].x1 > near.x1) near.x1 = tiles[i].x1;
    }
  }
  out[n++] = all;
  if (overlapping > 0 && overlapping < count) out[n++] = near;
  out[n++] = {c, d, 0u};
  return n;
}

uint64_t gl_hires_tile_bytes(int x0, int x1, int s) {
  return (uint64_t)s * (uint64_t)s * (uint64_t)(x1 - x0) * 4096u;
}

int gl_hires_refusal(const GlHiresSpan* tiles, int count, int x0, int x1, unsigned replace, int s, int gpu_limit,
                     uint64_t budget_bytes) {
  if (s < 1) s = 1;
  uint64_t cost = gl_hires_tile_bytes(x0, x1, s);
  int staying = 0;
  for (int i = 0; i < count; i++) {
    if (replace & (1u << i)) continue;
    staying++;
    cost += gl_hires_tile_bytes(tiles[i].x0, tiles[i].x1, s);
  }
  if (staying + 1 > GL_HIRES_MAX_TILES) return 1;
  if (gpu_limit > 0 && ((int64_t)(x1 - x0) * s > gpu_limit || 512LL * s > gpu_limit)) return 2;
  if (budget_bytes > 0 && cost > budget_bytes) return 3;
  return 0;
}

int gl_dynres_source_texel(int t, int old_scale, int new_scale) {
  if (new_scale < 1) new_scale = 1;
  const int b = t / new_scale, r = t - b * new_scale;
  return b * old_scale + (r * old_scale) / new_scale;
}
