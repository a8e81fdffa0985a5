// Vertex reprojection at a phase: own displacements from the interpolated
// camera (or the matched object position), edge snapping and shared guesses
// for vertices without a projection, welding so shared corners move together.
#include "present/framegen_reproject.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Moves the corners of projected triangles to where they would appear at a phase between two
// pictures, 0 being the earlier view and 1 the list's own. framegen_reproject computes a
// displacement for every corner with a known 3D position, lends displacements to neighbour corners
// by edge snapping and then by averaging, welds corners that share a position, and only then adds
// the result to the screen coordinates. Per-corner arrays are indexed prim * 3 + corner
// throughout. Primitives without vertex ids are handled apart, by matching two lists in drawing
// order and interpolating on screen.
struct InterpCamera {
  double r[9];   // second -> first view space is R^T (p - t)
  double t[3];
  double ra[9];  // partial rotation at the phase
  double ta[3];
};

// Splits the view's motion at phase a: the rotation is scaled about its fixed axis and the
// translation linearly. At a = 0 the partial motion is the identity, at a = 1 it equals the full
// motion, so carry then returns the point it was given.
void interp_camera(const CameraView& v, double a, InterpCamera* c) {
  const double* q = v.rotation;
  framegen_quat_matrix(q, c->r);
  double aw = std::min(std::fabs(q[0]), 1.0);
  // This is half the rotation angle, as quaternions store it. A 60 degree turn has theta = 30; at
  // a = 0.5 the partial quaternion uses 15, which is a 30 degree turn.
  double theta = std::acos(aw);
  double s = std::sqrt(std::max(1 - aw * aw, 0.0));
  // With almost no rotation the axis cannot be had by dividing by s, so the partial rotation falls
  // back to the identity.
  if (s > 1e-9) {
    // q and -q are the same rotation; flipping the axis when q[0] is negative matches the fabs
    // above and takes the shorter way round.
    double sign = q[0] < 0 ? -1.0 : 1.0;
    double ax = q[1] / s * sign, ay = q[2] / s * sign, az = q[3] / s * sign;
    double sn = std::sin(theta * a);
    const double qa[4] = {std::cos(theta * a), sn * ax, sn * ay, sn * az};
    framegen_quat_matrix(qa, c->ra);
  } else {
    const double identity[4] = {1, 0, 0, 0};
    framegen_quat_matrix(identity, c->ra);
  }
  for (int k = 0; k < 3; ++k) {
    c->t[k] = v.translation[k];
    c->ta[k] = a * v.translation[k];
  }
}

// Undoes the full motion to reach the first view, then applies the partial one: Ra * R^T * (p - t)
// + ta.
void carry(const InterpCamera& c, const double p[3], double out[3]) {
  double d[3] = {p[0] - c.t[0], p[1] - c.t[1], p[2] - c.t[2]};
  double q[3];
  for (int r = 0; r < 3; ++r) q[r] = c.r[r] * d[0] + c.r[3 + r] * d[1] + c.r[6 + r] * d[2];  // R^T
  for (int r = 0; r < 3; ++r) out[r] = c.ra[r * 3] * q[0] + c.ra[r * 3 + 1] * q[1] + c.ra[r * 3 + 2] * q[2] + c.ta[r];
}

// The capacity must be a power of two because slot() wraps with cap - 1 as a mask.
uint32_t pow2_at_least(uint64_t n) {
  uint64_t c = 64;
  while (c < n) c <<= 1;
  return (uint32_t)c;
}

// Open-addressing table of displacement sums keyed by a 1/16-pixel position.
struct SumTable {
  int32_t* ka = nullptr;
  int32_t* kb = nullptr;
  float* sx = nullptr;
  float* sy = nullptr;
  uint32_t* count = nullptr;
  uint32_t cap = 0;
  bool init(uint64_t min_cap) {
    // Callers ask for at least twice the number of corners they may add, so the table stays at
    // most half full and probing always meets an empty slot.
    cap = pow2_at_least(min_cap);
    ka = (int32_t*)malloc(sizeof(int32_t) * cap);
    kb = (int32_t*)malloc(sizeof(int32_t) * cap);
    sx = (float*)calloc(cap, sizeof(float));
    sy = (float*)calloc(cap, sizeof(float));
    // A count of zero marks an empty slot, so this array must start zeroed while the keys may stay
    // uninitialised.
    count = (uint32_t*)calloc(cap, sizeof(uint32_t));
    return ka && kb && sx && sy && count;
  }
  ~SumTable() {
    free(ka);
    free(kb);
    free(sx);
    free(sy);
    free(count);
  }
  // Slot of the key, claimed when empty; the table is sized so it never fills.
  uint32_t slot(int32_t a, int32_t b) {
    uint32_t h = ((uint32_t)a * 73856093u ^ (uint32_t)b * 19349663u) & (cap - 1);
    while (count[h] && (ka[h] != a || kb[h] != b)) h = (h + 1) & (cap - 1);
    return h;
  }
  void add(int32_t a, int32_t b, float dx, float dy) {
    uint32_t h = slot(a, b);
    ka[h] = a;
    kb[h] = b;
    sx[h] += dx;
    sy[h] += dy;
    count[h]++;
  }
  // Leaves the outputs untouched when the key was never added, so the caller's previous
  // displacement stands.
  bool mean(int32_t a, int32_t b, float* dx, float* dy) {
    uint32_t h = slot(a, b);
    if (!count[h]) return false;
    *dx = sx[h] / count[h];
    *dy = sy[h] / count[h];
    return true;
  }
};

// Positions far off screen (or not numbers) share one key.
int32_t key16(float v) { return std::fabs(v) < 1e8f ? (int32_t)std::lround((double)v * 16.0) : INT32_MIN; }

bool tracked(uint8_t p) { return p == kPlaceCamera || p == kPlaceObject; }

// Screen displacement per corner, zero until something sets it. snapped marks neighbour corners
// settled by snap_to_edges, which fill_guesses must then leave alone.
struct Displacements {
  float* dx = nullptr;
  float* dy = nullptr;
  uint8_t* snapped = nullptr;
  ~Displacements() {
    free(dx);
    free(dy);
    free(snapped);
  }
};

// Neighbour vertices lying on a tracked edge (within 0.75 px) take the edge's
// displacement at that point.
void snap_to_edges(const ProjectedPrimList* list, const VertexPlacement* pl, const float* xs, const float* ys,
                   Displacements& d) {
  const uint32_t nv = list->count * 3;
  // Bounds start inverted and shrink to the 16-pixel cells in use. Clamping to -64..128 before the
  // cast keeps the grid to at most 193 x 193 cells, however far out a corner lies.
  int32_t cx0 = 128, cy0 = 128, cx1 = -64, cy1 = -64;
  bool any = false;
  for (uint32_t i = 0; i < nv; ++i) {
    if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
    int32_t cx = (int32_t)std::clamp(std::floor(xs[i] / 16.0), -64.0, 128.0);
    int32_t cy = (int32_t)std::clamp(std::floor(ys[i] / 16.0), -64.0, 128.0);
    cx0 = std::min(cx0, cx);
    cy0 = std::min(cy0, cy);
    cx1 = std::max(cx1, cx);
    cy1 = std::max(cy1, cy);
    any = true;
  }
  if (!any) return;
  const int32_t gw = cx1 - cx0 + 1, gh = cy1 - cy0 + 1;
  int32_t* head = (int32_t*)malloc(sizeof(int32_t) * (size_t)gw * gh);
  int32_t* next = (int32_t*)malloc(sizeof(int32_t) * nv);
  float* best = (float*)malloc(sizeof(float) * nv);
  // Without memory nothing is snapped, and the neighbour corners are left for fill_guesses.
  if (!head || !next || !best) {
    free(head);
    free(next);
    free(best);
    return;
  }
  std::fill(head, head + (size_t)gw * gh, -1);
  for (uint32_t i = 0; i < nv; ++i) {
    // The search radius is the starting best distance, so a closer edge replaces an earlier one
    // and a tie keeps the first.
    best[i] = 0.75f;
    if (pl[i].placement != kPlaceNeighbour || !std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
    double fx = std::floor(xs[i] / 16.0), fy = std::floor(ys[i] / 16.0);
    // Corners beyond the clamped range belong to no cell and are not snapped.
    if (fx < cx0 || fx > cx1 || fy < cy0 || fy > cy1) continue;
    size_t c = (size_t)((int32_t)fy - cy0) * gw + ((int32_t)fx - cx0);
    // Each cell heads a linked list of corner indices chained through next, ended by -1.
    next[i] = head[c];
    head[c] = (int32_t)i;
  }
  for (uint32_t p = 0; p < list->count; ++p) {
    for (int e = 0; e < 3; ++e) {
      uint32_t ia = p * 3 + e, ib = p * 3 + (e + 1) % 3;
      // Both ends need a displacement of their own. The grid holds only neighbour corners, so
      // snapping never alters the values read here.
      if (!tracked(pl[ia].placement) || !tracked(pl[ib].placement)) continue;
      double ax = xs[ia], ay = ys[ia], bx = xs[ib], by = ys[ib];
      if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) continue;
      double ex = bx - ax, ey = by - ay, len2 = ex * ex + ey * ey;
      // Skips edges shorter than a pixel, which also keeps the division by len2 sound; the negated
      // form rejects NaN as well.
      if (!(len2 >= 1)) continue;
      double lx = std::max(std::floor(std::min(ax, bx) / 16.0), (double)cx0);
      double hx = std::min(std::floor(std::max(ax, bx) / 16.0), (double)cx1);
      double ly = std::max(std::floor(std::min(ay, by) / 16.0), (double)cy0);
      double hy = std::min(std::floor(std::max(ay, by) / 16.0), (double)cy1);
      // An edge whose bounding box spans more than 4096 cells is skipped to bound the work.
      if (lx > hx || ly > hy || (hx - lx + 1) * (hy - ly + 1) > 4096) continue;
      for (int32_t cy = (int32_t)ly; cy <= (int32_t)hy; ++cy)
        for (int32_t cx = (int32_t)lx; cx <= (int32_t)hx; ++cx)
          for (int32_t v = head[(size_t)(cy - cy0) * gw + (cx - cx0)]; v >= 0; v = next[v]) {
            double u = ((xs[v] - ax) * ex + (ys[v] - ay) * ey) / len2;
            // Only points strictly between the ends count; a corner sitting on an end is left to
            // fill_guesses.
            if (!(u > 0 && u < 1)) continue;
            double px = ax + u * ex - xs[v], py = ay + u * ey - ys[v];
            double dist = std::sqrt(px * px + py * py);
            if (!(dist < best[v])) continue;
            best[v] = (float)dist;
            // Linear along the edge: ends moving by 2 and 6 give 3 at u = 0.25.
            d.dx[v] = (float)(d.dx[ia] + (d.dx[ib] - d.dx[ia]) * u);
            d.dy[v] = (float)(d.dy[ia] + (d.dy[ib] - d.dy[ia]) * u);
            d.snapped[v] = 1;
          }
    }
  }
  free(head);
  free(next);
  free(best);
}

// Remaining neighbour vertices take the mean, over the prims touching their
// position, of each prim's mean tracked displacement.
uint32_t fill_guesses(const ProjectedPrimList* list, const VertexPlacement* pl, const float* xs, const float* ys,
                      uint32_t neighbours, Displacements& d) {
  SumTable t;
  // Only neighbour corners are added, so their number bounds the keys.
  if (!t.init(2ull * neighbours)) return 0;
  uint32_t guessed = 0;
  for (uint32_t p = 0; p < list->count; ++p) {
    double mx = 0, my = 0;
    int n = 0;
    for (int k = 0; k < 3; ++k) {
      uint32_t i = p * 3 + k;
      if (!tracked(pl[i].placement) || std::isnan(d.dx[i]) || std::isnan(d.dy[i])) continue;
      mx += d.dx[i];
      my += d.dy[i];
      ++n;
    }
    if (n == 0) continue;
    mx /= n;
    my /= n;
    // Largest squared distance of a tracked corner's displacement from the mean. Above 1, the
    // corners disagree by more than a pixel and the borrowed mean counts as a guess.
    double spread = 0;
    for (int k = 0; k < 3; ++k) {
      uint32_t i = p * 3 + k;
      if (!tracked(pl[i].placement) || std::isnan(d.dx[i]) || std::isnan(d.dy[i])) continue;
      spread = std::max(spread, (d.dx[i] - mx) * (d.dx[i] - mx) + (d.dy[i] - my) * (d.dy[i] - my));
    }
    for (int k = 0; k < 3; ++k) {
      uint32_t i = p * 3 + k;
      if (pl[i].placement != kPlaceNeighbour || d.snapped[i]) continue;
      t.add(key16(xs[i]), key16(ys[i]), (float)mx, (float)my);
      if (spread > 1) ++guessed;
    }
  }
  for (uint32_t i = 0; i < list->count * 3; ++i) {
    // A second pass, since every prim must have added its share first. Two triangles with means 2
    // and 4 meeting at a point give 3; a point no prim contributed to keeps zero.
    if (pl[i].placement != kPlaceNeighbour || d.snapped[i]) continue;
    t.mean(key16(xs[i]), key16(ys[i]), &d.dx[i], &d.dy[i]);
  }
  return guessed;
}

// Gives corners at the same position in the same view one common displacement, so triangles that
// share an edge do not tear apart. Unchanged corners neither contribute nor move, and a NaN
// displacement is kept out of the sums.
void weld(const ProjectedPrimList* list, const VertexPlacement* pl, const float* xs, const float* ys,
          Displacements& d) {
  SumTable t;
  if (!t.init(6ull * list->count)) return;
  const uint32_t nv = list->count * 3;
  // Mixing the view into the top byte keeps coinciding corners of different views from being
  // averaged together.
  auto key_a = [&](uint32_t i) { return key16(xs[i]) ^ (int32_t)((uint32_t)(int32_t)pl[i].view << 24); };
  for (uint32_t i = 0; i < nv; ++i) {
    if (pl[i].placement == kPlaceUnchanged || std::isnan(d.dx[i]) || std::isnan(d.dy[i])) continue;
    t.add(key_a(i), key16(ys[i]), d.dx[i], d.dy[i]);
  }
  for (uint32_t i = 0; i < nv; ++i)
    if (pl[i].placement != kPlaceUnchanged) t.mean(key_a(i), key16(ys[i]), &d.dx[i], &d.dy[i]);
}

}  // namespace

// The same mapping as carry, folded into one matrix and offset: p' = m * p + c, with m = Ra * R^T
// and c = ta - m * t. Returns 0 and writes nothing for a view outside the solve.
int framegen_view_transform(const CameraSolve* solve, int32_t view, double phase, float m[9], float c[3]) {
  if (view < 0 || (uint32_t)view >= solve->view_count) return 0;
  InterpCamera ic;
  interp_camera(solve->views[view], phase, &ic);
  double md[9];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)  // Ra * R^T
      md[r * 3 + k] = ic.ra[r * 3] * ic.r[k * 3] + ic.ra[r * 3 + 1] * ic.r[k * 3 + 1] + ic.ra[r * 3 + 2] * ic.r[k * 3 + 2];
  for (int k = 0; k < 9; ++k) m[k] = (float)md[k];
  for (int r = 0; r < 3; ++r)
    c[r] = (float)(ic.ta[r] - (md[r * 3] * ic.t[0] + md[r * 3 + 1] * ic.t[1] + md[r * 3 + 2] * ic.t[2]));
  return 1;
}

// Writes the list's own positions first, so each later early return still leaves a complete,
// unmoved picture in xs and ys. A phase of 1 or more, or NaN, stops there.
void framegen_reproject(const ProjectedPrimList* list, CameraSolve* solve, const VertexPlacement* pl, double phase,
                        float* xs, float* ys, ViewBorderGaps* gaps) {
  if (gaps) std::memset(gaps, 0, sizeof *gaps);
  if (!list || !list->prims) return;
  const uint32_t nv = list->count * 3;
  for (uint32_t p = 0; p < list->count; ++p)
    for (int k = 0; k < 3; ++k) {
      xs[p * 3 + k] = list->prims[p].sx[k];
      ys[p * 3 + k] = list->prims[p].sy[k];
    }
  if (!solve->ok || !(phase < 1)) return;
  if (phase < 0) phase = 0;
  InterpCamera cams[kCameraMaxViews];
  for (uint32_t v = 0; v < solve->view_count && v < (uint32_t)kCameraMaxViews; ++v)
    interp_camera(solve->views[v], phase, &cams[v]);

  Displacements d;
  // The extra element keeps the request above zero bytes for an empty list, where calloc may
  // return null.
  d.dx = (float*)calloc(nv + 1, sizeof(float));
  d.dy = (float*)calloc(nv + 1, sizeof(float));
  d.snapped = (uint8_t*)calloc(nv + 1, 1);
  if (!d.dx || !d.dy || !d.snapped) return;

  uint32_t clamps = 0, neighbours = 0;
  for (uint32_t p = 0; p < list->count; ++p) {
    const ProjectedPrim& prim = list->prims[p];
    for (int k = 0; k < 3; ++k) {
      uint32_t i = p * 3 + k;
      const VertexPlacement& v = pl[i];
      if (v.placement == kPlaceNeighbour) ++neighbours;
      if (!tracked(v.placement)) continue;
      const double X = prim.view[k][0], Y = prim.view[k][1], Z = prim.view[k][2], H = prim.h[k];
      double pa[3];
      if (v.placement == kPlaceCamera) {
        if (v.view < 0 || (uint32_t)v.view >= solve->view_count) continue;
        const double pt[3] = {X, Y, Z};
        carry(cams[v.view], pt, pa);
      } else {
        // Object corners move in a straight line from their matched position at phase 0 to the
        // current one at phase 1.
        pa[0] = v.matched[0] + (X - v.matched[0]) * phase;
        pa[1] = v.matched[1] + (Y - v.matched[1]) * phase;
        pa[2] = v.matched[2] + (Z - v.matched[2]) * phase;
      }
      // At or behind the eye the projection below has no usable value, so the corner keeps a zero
      // displacement.
      if (Z < 1) continue;
      // Keeps the moved depth from nearing zero, where the projection would blow up: Z = 100
      // allows no less than 25, Z = 40 no less than 16.
      double zc = std::max(0.25 * Z, 16.0);
      if (zc > pa[2]) {
        pa[2] = zc;
        ++clamps;
      }
      // Only the difference of two projections is used, so the screen offset contained in sx need
      // not be known. X = 100, H = 300 and Z = 200 project to 150; at depth 250 that is 120, a
      // move of -30.
      d.dx[i] = (float)(pa[0] * H / pa[2] - X * H / Z);
      d.dy[i] = (float)(pa[1] * H / pa[2] - Y * H / Z);
    }
  }
  // The order matters: snapping needs the tracked displacements, the averages fill what snapping
  // left, and welding evens out the results of both.
  if (neighbours > 0) snap_to_edges(list, pl, xs, ys, d);
  uint32_t guessed = neighbours > 0 ? fill_guesses(list, pl, xs, ys, neighbours, d) : 0;
  weld(list, pl, xs, ys, d);
  solve->near_clamps = clamps;
  solve->guessed_fills = guessed;

  // Views under 15% of the largest view's area stand still: beside 320x240 (76800) the limit is
  // 11520, so a 100x100 view is frozen. Done after welding, which could otherwise bring motion
  // back.
  if (solve->freeze_small_views) {
    float areas[kCameraMaxViews] = {};
    float largest = 0;
    for (uint32_t v = 0; v < solve->view_count && v < (uint32_t)kCameraMaxViews; ++v) {
      const float* a = solve->views[v].area;
      areas[v] = (a[2] - a[0]) * (a[3] - a[1]);
      largest = std::max(largest, areas[v]);
    }
    for (uint32_t i = 0; i < nv; ++i) {
      int v = pl[i].view;
      if (v >= 0 && (uint32_t)v < solve->view_count && areas[v] < 0.15f * largest) d.dx[i] = d.dy[i] = 0;
    }
  }

  for (uint32_t i = 0; i < nv; ++i) {
    float x = xs[i], y = ys[i];
    xs[i] = x + d.dx[i];
    ys[i] = y + d.dy[i];
    if (!gaps) continue;
    int v = pl[i].view;
    if (pl[i].placement == kPlaceUnchanged || v < 0 || v >= kCameraMaxViews || (uint32_t)v >= solve->view_count ||
        std::isnan(d.dx[i]) || std::isnan(d.dy[i]))
      continue;
    const float* a = solve->views[v].area;
    float* g = gaps->gap[v];
    // A corner that lay within a pixel of the view's border and moved inwards uncovers a strip;
    // the widest one is kept per side (left, top, right, bottom). From 0 to 3 at a left border of
    // 0 gives 3, while outward moves are negative and lose to the zero start.
    if (x <= a[0] + 1) g[0] = std::max(g[0], x + d.dx[i] - a[0]);
    if (y <= a[1] + 1) g[1] = std::max(g[1], y + d.dy[i] - a[1]);
    if (x >= a[2] - 1) g[2] = std::max(g[2], a[2] - (x + d.dx[i]));
    if (y >= a[3] - 1) g[3] = std::max(g[3], a[3] - (y + d.dy[i]));
  }
}

// Writes only the primitives it moves, so the caller must fill xs and ys with a's positions
// beforehand.
void framegen_interpolate_2d(const ProjectedPrimList* a, const ProjectedPrimList* b, double phase, float* xs,
                             float* ys, float threshold) {
  if (!(phase > 0 && phase < 1) || !a || !b || !a->prims || !b->prims || a->count == 0) return;
  uint32_t j = 0;
  for (uint32_t i = 0; i < a->count && j < b->count; ++i) {
    const ProjectedPrim& pa = a->prims[i];
    if (pa.ids[0] || pa.ids[1] || pa.ids[2]) continue;
    int candidates = 0;
    int64_t match = -1;
    // Looks at up to 8 id-less primitives from j on, so a few insertions in b are tolerated
    // without a long search. Matches only go forward, and no primitive of b is used twice.
    for (uint32_t m = j; m < b->count && candidates < 8; ++m) {
      const ProjectedPrim& pb = b->prims[m];
      if (pb.ids[0] || pb.ids[1] || pb.ids[2]) continue;
      ++candidates;
      if (pb.content_key == pa.content_key && pb.view_key == pa.view_key) {
        match = m;
        break;
      }
    }
    if (match < 0) continue;
    j = (uint32_t)match + 1;
    const ProjectedPrim& pb = b->prims[match];
    bool too_far = false, all_zero = true;
    for (int k = 0; k < 3; ++k) {
      float ddx = pb.sx[k] - pa.sx[k], ddy = pb.sy[k] - pa.sy[k];
      // One corner jumping past the threshold on either axis leaves the whole primitive in place,
      // so unrelated positions are not joined by a slide.
      if (std::fabs(ddx) > threshold || std::fabs(ddy) > threshold) too_far = true;
      if (ddx != 0 || ddy != 0) all_zero = false;
    }
    if (too_far || all_zero) continue;
    for (int k = 0; k < 3; ++k) {
      // From 10 to 18 at phase 0.25 gives 12.
      xs[i * 3 + k] = pa.sx[k] + (pb.sx[k] - pa.sx[k]) * (float)phase;
      ys[i * 3 + k] = pa.sy[k] + (pb.sy[k] - pa.sy[k]) * (float)phase;
    }
  }
}

// Runs the interpolation at the midpoint and flags each primitive of a whose corners changed, so
// it shares the matching and threshold rules exactly. With no b or no memory, all flags stay 0.
void framegen_mark_moved_2d(const ProjectedPrimList* a, const ProjectedPrimList* b, float threshold,
                            uint8_t* flags) {
  if (!a || !a->prims) return;
  std::memset(flags, 0, a->count);
  if (!b || !b->prims) return;
  const uint32_t nv = a->count * 3;
  float* xs = (float*)malloc(sizeof(float) * (nv + 1));
  float* ys = (float*)malloc(sizeof(float) * (nv + 1));
  if (!xs || !ys) {
    free(xs);
    free(ys);
    return;
  }
  for (uint32_t p = 0; p < a->count; ++p)
    for (int k = 0; k < 3; ++k) {
      xs[p * 3 + k] = a->prims[p].sx[k];
      ys[p * 3 + k] = a->prims[p].sy[k];
    }
  framegen_interpolate_2d(a, b, 0.5, xs, ys, threshold);
  for (uint32_t p = 0; p < a->count; ++p) {
    const ProjectedPrim& pr = a->prims[p];
    float w = std::max({pr.sx[0], pr.sx[1], pr.sx[2]}) - std::min({pr.sx[0], pr.sx[1], pr.sx[2]});
    float h = std::max({pr.sy[0], pr.sy[1], pr.sy[2]}) - std::min({pr.sy[0], pr.sy[1], pr.sy[2]});
    // Only primitives up to 48 pixels in both directions can be flagged; the negated test also
    // drops NaN sizes.
    if (!(w <= 48 && h <= 48)) continue;
    for (int k = 0; k < 3; ++k)
      if (xs[p * 3 + k] != pr.sx[k] || ys[p * 3 + k] != pr.sy[k]) flags[p] = 1;
  }
  free(xs);
  free(ys);
}

// Tells whether an object moved by itself rather than with the camera: at phase 0 the camera
// motion alone predicts each corner's earlier position, which is compared with the matched one.
int framegen_prim_moves_alone(const ProjectedPrimList* list, uint32_t prim, const CameraSolve* solve,
                              const VertexPlacement* pl) {
  if (!list || !list->prims || prim >= list->count) return 0;
  const ProjectedPrim& p = list->prims[prim];
  int alone = 0;
  for (int k = 0; k < 3; ++k) {
    const VertexPlacement& v = pl[prim * 3 + k];
    if (v.placement != kPlaceObject || v.view < 0) return 0;
    float m[9], c[3];
    if (!framegen_view_transform(solve, v.view, 0.0, m, c)) return 0;
    double dist2 = 0;
    for (int r = 0; r < 3; ++r) {
      double q = m[r * 3] * p.view[k][0] + m[r * 3 + 1] * p.view[k][1] + m[r * 3 + 2] * p.view[k][2] + c[r];
      dist2 += (q - v.matched[r]) * (q - v.matched[r]);
    }
    // The tolerance grows with depth, 4% of |Z| + 1: at Z = 1000 an error up to 40.04 is still put
    // down to the camera.
    double limit = (std::fabs(p.view[k][2]) + 1) * 0.04;
    // No early exit here, because a later corner that is not object-placed must still turn the
    // answer to 0.
    if (std::sqrt(dist2) > limit) alone = 1;
  }
  return alone;
}
