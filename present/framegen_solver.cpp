// Camera-motion solver: vertex pairing by id, seeded random sampling of rigid
// fits (Horn's quaternion method), refinement and a per-view verdict.
#include "present/framegen_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// The turn limit is in radians (0.35 is about 20 degrees). The move limit is a share of the view's
// median depth, and the object tolerance a share of the vertex's own depth.
void framegen_solver_defaults(CameraSolverParams* p) {
  p->iterations = 64;
  p->inlier_factor = 1.0f;
  p->min_inlier_share = 0.5f;
  p->min_pairs = 24;
  p->max_turn = 0.35f;
  p->max_move = 0.5f;
  p->object_tolerance = 0.25f;
  p->partial_views = 0;
  p->freeze_small_views = 0;
}

// NaN compares greater from either side, so the order is not consistent once NaNs are present.
static int cmp_float(float a, float b) {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  return 1;  // NaN: greater
}

// Both the sort in framegen_collect_vertices and the search in place_view use this order; changing
// it for one alone would break the lookup.
int framegen_compare_vertices(const SolverVertex* a, const SolverVertex* b) {
  if (a->id != b->id) return a->id < b->id ? -1 : 1;
  int c = cmp_float(a->x, b->x);
  if (c == 0) c = cmp_float(a->y, b->y);
  if (c == 0) c = cmp_float(a->z, b->z);
  return c;
}

// Gathers one view's vertices, sorted by id and then position. `items` needs room for three
// entries per prim of the list, because duplicates are removed only after all are written.
uint32_t framegen_collect_vertices(const ProjectedPrimList* list, uint32_t view_key, SolverVertex* items) {
  if (!list || !list->prims) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < list->count; ++i) {
    const ProjectedPrim& p = list->prims[i];
    if (p.view_key != view_key) continue;
    for (int k = 0; k < 3; ++k) {
      // Id 0 means the vertex has no identity to pair by.
      if (p.ids[k] == 0) continue;
      items[n++] = SolverVertex{p.ids[k], p.view[k][0], p.view[k][1], p.view[k][2], p.h[k]};
    }
  }
  // Merge sort stays in bounds even when NaNs make the order inconsistent.
  std::stable_sort(items, items + n,
                   [](const SolverVertex& a, const SolverVertex& b) { return framegen_compare_vertices(&a, &b) < 0; });
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Prims that share a vertex repeat it. Left in, a repeat in the first frame would look like an
    // equally near rival and make solve_view drop a moving pair. The same id at different
    // positions stays, and NaN positions are not merged since NaN never equals itself.
    if (kept > 0 && items[kept - 1].id == items[i].id && items[kept - 1].x == items[i].x &&
        items[kept - 1].y == items[i].y && items[kept - 1].z == items[i].z)
      continue;
    items[kept++] = items[i];
  }
  return kept;
}

// Takes w first and writes the matrix row by row; q must have unit length. A 90 degree turn about
// z, (0.707, 0, 0, 0.707), gives m[1] = -1 and m[3] = 1, so (1, 0, 0) goes to (0, 1, 0).
void framegen_quat_matrix(const double q[4], double m[9]) {
  double w = q[0], x = q[1], y = q[2], z = q[3];
  m[0] = 1 - 2 * (y * y + z * z);
  m[1] = 2 * (x * y - w * z);
  m[2] = 2 * (x * z + w * y);
  m[3] = 2 * (x * y + w * z);
  m[4] = 1 - 2 * (x * x + z * z);
  m[5] = 2 * (y * z - w * x);
  m[6] = 2 * (x * z - w * y);
  m[7] = 2 * (y * z + w * x);
  m[8] = 1 - 2 * (x * x + y * y);
}

// Cyclic Jacobi on a symmetric 4x4; v receives the eigenvectors as columns.
static void jacobi4(double a[4][4], double v[4][4]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) v[i][j] = i == j ? 1.0 : 0.0;
  for (int sweep = 0; sweep < 50; ++sweep) {
    double off = 0;
    for (int p = 0; p < 4; ++p)
      for (int q = p + 1; q < 4; ++q) off += a[p][q] * a[p][q];
    // `off` is the squared weight left above the diagonal; near zero, the diagonal of `a` holds
    // the eigenvalues.
    if (off < 1e-30) break;
    for (int p = 0; p < 4; ++p) {
      for (int q = p + 1; q < 4; ++q) {
        if (std::fabs(a[p][q]) < 1e-300) continue;
        double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        // The smaller root of t*t + 2*theta*t - 1 = 0, which clears a[p][q] with a turn of at most
        // 45 degrees and keeps the iteration stable.
        double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 4; ++k) {  // columns p, q
          double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        // Works on the result of the column step; the two together keep `a` symmetric with the
        // same eigenvalues.
        for (int k = 0; k < 4; ++k) {  // rows p, q
          double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 4; ++k) {
          double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
}

// Least-squares rotation and translation with p2 = R * p1 + t over the chosen pairs. `out`
// receives the quaternion, w first, then t; it is left untouched when 0 is returned.
int framegen_fit_rigid(const float (*p1)[3], const float (*p2)[3], const uint32_t* idx, uint32_t count,
                       double out[7]) {
  if (count == 0) return 0;
  double c1[3] = {0, 0, 0}, c2[3] = {0, 0, 0};
  for (uint32_t i = 0; i < count; ++i)
    for (int k = 0; k < 3; ++k) {
      c1[k] += p1[idx[i]][k];
      c2[k] += p2[idx[i]][k];
    }
  // Taking out the centroids separates the rotation from the translation, which is recovered at
  // the end from the two centroids.
  for (int k = 0; k < 3; ++k) {
    c1[k] /= count;
    c2[k] /= count;
  }
  double s[3][3] = {};
  for (uint32_t i = 0; i < count; ++i)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) s[r][c] += (p1[idx[i]][r] - c1[r]) * (p2[idx[i]][c] - c2[c]);
  double sxx = s[0][0], sxy = s[0][1], sxz = s[0][2], syx = s[1][0], syy = s[1][1], syz = s[1][2], szx = s[2][0],
         szy = s[2][1], szz = s[2][2];
  // Horn's symmetric matrix: the eigenvector of its largest eigenvalue is the best rotation as a
  // quaternion. If all points coincide it is zero, and the result is the identity rotation plus
  // the centroid offset.
  double n[4][4] = {{sxx + syy + szz, syz - szy, szx - sxz, sxy - syx},
                    {syz - szy, sxx - syy - szz, sxy + syx, szx + sxz},
                    {szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy},
                    {sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz}};
  double v[4][4];
  jacobi4(n, v);
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (n[i][i] > n[best][best]) best = i;
  double q[4] = {v[0][best], v[1][best], v[2][best], v[3][best]};
  double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(norm > 0)) return 0;
  // q and -q are the same rotation; this picks the one with w >= 0.
  double sign = q[0] < 0 ? -1.0 : 1.0;
  for (double& e : q) e = e / norm * sign;
  double m[9];
  framegen_quat_matrix(q, m);
  for (int k = 0; k < 4; ++k) out[k] = q[k];
  for (int r = 0; r < 3; ++r) out[4 + r] = c2[r] - (m[r * 3] * c1[0] + m[r * 3 + 1] * c1[1] + m[r * 3 + 2] * c1[2]);
  return 1;
}

namespace {

// Working arrays of one view, freed before the next view.
struct ViewWork {
  // `a` and `b` are the sorted vertices of the first and second frame. The arrays below are
  // indexed by pair, except `all`, which lists the pairs used in a refit.
  SolverVertex* a = nullptr;
  SolverVertex* b = nullptr;
  float (*p1)[3] = nullptr;
  float (*p2)[3] = nullptr;
  float* hs = nullptr;
  // Position in `b` of each pair's vertex, in ascending order.
  uint32_t* b_index = nullptr;
  uint32_t* all = nullptr;
  uint8_t* inlier = nullptr;
  // free accepts null, so solve_view can return after a failed allocation without cleanup. The
  // struct owns its buffers and a copy would free them twice, so pass it by reference.
  ~ViewWork() {
    free(a);
    free(b);
    free(p1);
    free(p2);
    free(hs);
    free(b_index);
    free(all);
    free(inlier);
  }
};

double dist3(const float* a, const float* b) {
  double dx = (double)a[0] - b[0], dy = (double)a[1] - b[1], dz = (double)a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Rewrites the inlier flag of each pair for this model and returns how many are set. A NaN error
// fails the comparison and counts as an outlier.
uint32_t mark_inliers(const ViewWork& w, uint32_t pairs, const double model[7], float factor) {
  double m[9];
  framegen_quat_matrix(model, m);
  uint32_t n = 0;
  for (uint32_t k = 0; k < pairs; ++k) {
    const float* a = w.p1[k];
    const float* b = w.p2[k];
    double d2 = 0;
    for (int r = 0; r < 3; ++r) {
      double e = m[r * 3] * a[0] + m[r * 3 + 1] * a[1] + m[r * 3 + 2] * a[2] + model[4 + r] - b[r];
      d2 += e * e;
    }
    // The tolerance grows with depth and shrinks with h: depth 200, h 400 and factor 1 allow an
    // error of 0.5. Both are held at 1 or more, so neither a tiny depth nor a zero h breaks the
    // division or closes the tolerance.
    double tau = std::max(std::fabs((double)b[2]), 1.0) * factor / std::max((double)w.hs[k], 1.0);
    w.inlier[k] = d2 < tau * tau;
    n += w.inlier[k];
  }
  return n;
}

// Approximate median from a 64-bin histogram, without sorting: it returns the middle of the bin
// where the running count reaches half of n. For depths 0 to 640 and bin 9 that is 95.
double median_depth(const SolverVertex* b, uint32_t n) {
  // Depths that are not finite cannot be placed in a bin; they are left out.
  bool any = false;
  float lo = 0, hi = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!std::isfinite(b[i].z)) continue;
    lo = any ? std::min(lo, b[i].z) : b[i].z;
    hi = any ? std::max(hi, b[i].z) : b[i].z;
    any = true;
  }
  if (!any) return 0;
  if (hi <= lo) return lo;
  uint32_t bins[64] = {};
  for (uint32_t i = 0; i < n; ++i) {
    if (!std::isfinite(b[i].z)) continue;
    // 63.999 rather than 64 keeps the largest depth inside the last bin.
    int bin = (int)((b[i].z - lo) / (hi - lo) * 63.999f);
    bins[std::clamp(bin, 0, 63)]++;
  }
  uint32_t run = 0;
  int at = 63;
  for (int i = 0; i < 64; ++i) {
    run += bins[i];
    if (run * 2 >= n) {
      at = i;
      break;
    }
  }
  return lo + ((double)hi - lo) * (at + 0.5) / 64;
}

// Pairs, sampling, refinement and verdict of one view. Returns the reason
// text, or null when the view is ok.
const char* solve_view(const ProjectedPrimList* first, const ProjectedPrimList* second, const CameraSolverParams* prm,
                       CameraView* view, ViewWork& w, uint32_t* pairs_out) {
  // The extra element keeps the allocation from being zero bytes, whose null result would pass for
  // out of memory.
  uint32_t cap1 = (first && first->prims ? first->count : 0) * 3 + 1;
  uint32_t cap2 = second->count * 3 + 1;
  w.a = (SolverVertex*)malloc(sizeof(SolverVertex) * cap1);
  w.b = (SolverVertex*)malloc(sizeof(SolverVertex) * cap2);
  if (!w.a || !w.b) return "out of memory";
  uint32_t na = framegen_collect_vertices(first, view->view_key, w.a);
  uint32_t nb = framegen_collect_vertices(second, view->view_key, w.b);
  view->vertex_count = nb;
  w.p1 = (float(*)[3])malloc(sizeof(float[3]) * (nb + 1));
  w.p2 = (float(*)[3])malloc(sizeof(float[3]) * (nb + 1));
  w.hs = (float*)malloc(sizeof(float) * (nb + 1));
  w.b_index = (uint32_t*)malloc(sizeof(uint32_t) * (nb + 1));
  w.all = (uint32_t*)malloc(sizeof(uint32_t) * (nb + 1));
  w.inlier = (uint8_t*)malloc(nb + 1);
  if (!w.p1 || !w.p2 || !w.hs || !w.b_index || !w.all || !w.inlier) return "out of memory";

  uint32_t pairs = 0;
  for (uint32_t i = 0; i < nb; ++i) {
    const SolverVertex& bv = w.b[i];
    // Lower bound: finds the first entry of `a` with this id, so the loop below sees all
    // candidates sharing it.
    uint32_t lo = 0, hi = na;
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (w.a[mid].id < bv.id)
        lo = mid + 1;
      else
        hi = mid;
    }
    const float pb[3] = {bv.x, bv.y, bv.z};
    int nearest = -1;
    double d1 = 0, d2 = 0;
    bool have_second = false;
    for (uint32_t j = lo; j < na && w.a[j].id == bv.id; ++j) {
      const float pa[3] = {w.a[j].x, w.a[j].y, w.a[j].z};
      double d = dist3(pa, pb);
      if (nearest < 0 || d < d1) {
        // The former nearest becomes the runner-up, so d2 stays the second smallest distance.
        if (nearest >= 0) {
          d2 = d1;
          have_second = true;
        }
        nearest = (int)j;
        d1 = d;
      } else if (!have_second || d < d2) {
        d2 = d;
        have_second = true;
      }
    }
    // An id found at several positions is accepted only when the nearest is at most half as far as
    // the runner-up: 1 against 3 is kept, 2 against 3 is dropped as ambiguous. A single candidate
    // is kept at any distance.
    if (nearest < 0 || (have_second && !(d1 <= 0.5 * d2))) continue;
    w.p1[pairs][0] = w.a[nearest].x;
    w.p1[pairs][1] = w.a[nearest].y;
    w.p1[pairs][2] = w.a[nearest].z;
    w.p2[pairs][0] = bv.x;
    w.p2[pairs][1] = bv.y;
    w.p2[pairs][2] = bv.z;
    w.hs[pairs] = bv.h;
    w.b_index[pairs] = i;
    ++pairs;
  }
  view->pairs = pairs;
  *pairs_out = pairs;
  if (pairs < prm->min_pairs) return "few pairs";
  // The check for zero pairs matters when min_pairs is 0, as the sampling below takes a remainder
  // by `pairs`.
  if (prm->iterations < 1 || pairs == 0) return "no consistent camera";

  double best[7] = {1, 0, 0, 0, 0, 0, 0};
  uint32_t best_inliers = 0;
  // Seeded from the pair count alone, so the same input gives the same solve each time.
  uint32_t s = pairs ^ 0x9E3779B9u;
  for (int32_t it = 0; it < prm->iterations; ++it) {
    uint32_t pick[3];
    for (uint32_t& p : pick) {
      s = s * 1664525u + 1013904223u;
      // The low bits of such a generator repeat quickly, so they are shifted out before the
      // remainder.
      p = (s >> 8) % pairs;
    }
    // Three distinct pairs are needed for a rotation; a repeated pick uses up the iteration.
    if (pick[0] == pick[1] || pick[1] == pick[2] || pick[0] == pick[2]) continue;
    double model[7];
    if (!framegen_fit_rigid(w.p1, w.p2, pick, 3, model)) continue;
    uint32_t n = mark_inliers(w, pairs, model, prm->inlier_factor);
    if (n > best_inliers) {
      best_inliers = n;
      std::memcpy(best, model, sizeof best);
    }
  }
  if (best_inliers < 3) return "no consistent camera";
  // Three sampled pairs carry their own noise, so the model is fitted again to all its inliers,
  // and a second time because the better model may select a different set.
  for (int round = 0; round < 2; ++round) {
    uint32_t n = mark_inliers(w, pairs, best, prm->inlier_factor);
    if (n <= 2) continue;
    uint32_t m = 0;
    for (uint32_t k = 0; k < pairs; ++k)
      if (w.inlier[k]) w.all[m++] = k;
    double model[7];
    if (framegen_fit_rigid(w.p1, w.p2, w.all, m, model)) std::memcpy(best, model, sizeof best);
  }
  // The flags must match the final model, since place_view reads them to tell camera motion from
  // object motion.
  uint32_t inliers = mark_inliers(w, pairs, best, prm->inlier_factor);
  view->inliers = inliers;
  // Stored before the verdict, so a rejected view still reports the motion that was found.
  for (int k = 0; k < 4; ++k) view->rotation[k] = best[k];
  for (int k = 0; k < 3; ++k) view->translation[k] = best[4 + k];
  // Rounding can push w just above 1, where acos gives NaN. With the default limit w = 0.985
  // (0.347 rad) passes and w = 0.98 (0.40 rad) does not.
  double angle = 2 * std::acos(std::min(std::fabs(best[0]), 1.0));
  double median = median_depth(w.b, nb);
  double move = std::sqrt(best[4] * best[4] + best[5] * best[5] + best[6] * best[6]);
  // Both limits apply: with the defaults 100 pairs need 50 inliers, while 30 pairs need 24 rather
  // than 15.
  if ((float)inliers < (float)pairs * prm->min_inlier_share || inliers < prm->min_pairs) return "few inliers";
  if (angle > prm->max_turn) return "camera turned too far";
  // At a median depth of 400 the default allows a move of 200. Without a positive median there is
  // no scale, so the test is skipped.
  if (median > 0 && move > median * prm->max_move) return "camera moved too far";
  return nullptr;
}

// Places the second list's vertices of an ok view. Pairs are in B's order,
// so a vertex is found by binary search on (id, X, Y, Z).
void place_view(const ProjectedPrimList* second, const CameraSolverParams* prm, int vi, uint32_t view_key,
                const ViewWork& w, uint32_t pairs, VertexPlacement* pl) {
  for (uint32_t i = 0; i < second->count; ++i) {
    const ProjectedPrim& p = second->prims[i];
    if (p.view_key != view_key) continue;
    for (int k = 0; k < 3; ++k) {
      if (p.ids[k] == 0) continue;
      VertexPlacement& v = pl[i * 3 + k];
      // A vertex with an id follows the camera unless its pair below shows motion of its own, even
      // if no pair was found.
      v.placement = kPlaceCamera;
      v.view = (int8_t)vi;
      SolverVertex key{p.ids[k], p.view[k][0], p.view[k][1], p.view[k][2], p.h[k]};
      uint32_t lo = 0, hi = pairs;
      while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        // Works because b_index ascends and `b` is sorted with this same comparison.
        if (framegen_compare_vertices(&w.b[w.b_index[mid]], &key) < 0)
          lo = mid + 1;
        else
          hi = mid;
      }
      const SolverVertex* hit = lo < pairs ? &w.b[w.b_index[lo]] : nullptr;
      if (!hit || hit->id != key.id || hit->x != key.x || hit->y != key.y || hit->z != key.z) {
        v.paired = 0;
        continue;
      }
      v.paired = 1;
      float d = (float)dist3(w.p1[lo], w.p2[lo]);
      // An outlier becomes an object vertex only if it moved a plausible distance: at depth 100
      // less than 26 units by default. A longer jump is more likely a false match and stays with
      // the camera. `matched` keeps its first-frame position.
      if (!w.inlier[lo] && d < std::fabs(p.view[k][2]) * prm->object_tolerance + 1.0f) {
        v.placement = kPlaceObject;
        std::memcpy(v.matched, w.p1[lo], sizeof v.matched);
      }
    }
  }
}

void reset_placements(VertexPlacement* pl, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) pl[i] = VertexPlacement{kPlaceUnchanged, -1, 0, {0, 0, 0}};
}

}  // namespace

// Finds the views, solves each one, then settles the vertices that have no motion of their own.
// `pl` needs three entries per prim of `second`; it is not written when that list is missing or
// empty.
int framegen_estimate_camera(const ProjectedPrimList* first, const ProjectedPrimList* second,
                             const CameraSolverParams* prm, CameraSolve* out, VertexPlacement* pl) {
  std::memset(out, 0, sizeof *out);
  out->freeze_small_views = prm->freeze_small_views;
  if (!second || !second->prims || second->count == 0) {
    out->reason = "no projections";
    return 0;
  }
  out->prim_count = second->count;
  const uint32_t nv = second->count * 3;
  reset_placements(pl, nv);

  uint32_t id_prims[kCameraMaxViews] = {};
  for (uint32_t i = 0; i < second->count; ++i) {
    const ProjectedPrim& p = second->prims[i];
    // Prims without ids cannot be paired, so they do not create a view.
    if (!p.ids[0] && !p.ids[1] && !p.ids[2]) continue;
    uint32_t v = 0;
    while (v < out->view_count && out->views[v].view_key != p.view_key) ++v;
    if (v == out->view_count) {
      if (v == (uint32_t)kCameraMaxViews) {
        out->reason = "too many views";
        return 0;
      }
      out->views[v].view_key = p.view_key;
      out->view_count++;
    }
    id_prims[v]++;
  }
  if (out->view_count == 0) {
    out->reason = "no projections";
    return 0;
  }

  bool failed = false;
  bool any_ok = false;
  for (uint32_t v = 0; v < out->view_count; ++v) {
    CameraView& view = out->views[v];
    for (uint32_t i = 0; i < second->count; ++i)
      if (second->prims[i].view_key == view.view_key) {
        std::memcpy(view.area, second->prims[i].area, sizeof view.area);
        break;
      }
    // Declared inside the loop so the buffers are released per view; place_view must run before
    // that, as it reads the pairs.
    ViewWork w;
    uint32_t pairs = 0;
    view.reason = solve_view(first, second, prm, &view, w, &pairs);
    if (!view.reason) {
      view.ok = 1;
      any_ok = true;
      place_view(second, prm, (int)v, view.view_key, w, pairs, pl);
    } else if (id_prims[v] >= prm->min_pairs) {
      failed = true;
      if (!out->reason) out->reason = view.reason;
    }
  }
  if (failed) {
    // By default one failed larger view cancels the whole solve and clears the placements already
    // made for other views. With partial_views the good views are kept as long as there is one.
    if (!prm->partial_views || !any_ok) {
      reset_placements(pl, nv);
      return 0;
    }
    for (uint32_t i = 0; i < nv; ++i)
      if (pl[i].view >= 0 && !out->views[pl[i].view].ok) pl[i] = VertexPlacement{kPlaceUnchanged, -1, 0, {0, 0, 0}};
  }

  for (uint32_t i = 0; i < second->count; ++i) {
    VertexPlacement* v = &pl[i * 3];
    const uint32_t* ids = second->prims[i].ids;
    // In a prim with an object vertex, unpaired vertices should not follow the camera, as that
    // would stretch the prim between the two motions.
    if (v[0].placement == kPlaceObject || v[1].placement == kPlaceObject || v[2].placement == kPlaceObject)
      for (int k = 0; k < 3; ++k)
        if (v[k].placement == kPlaceCamera && !v[k].paired) v[k].placement = kPlaceNeighbour;
    int placed = 0;
    for (int k = 0; k < 3; ++k) placed += v[k].placement != kPlaceUnchanged;
    // A partly placed prim would tear if its id-less vertices stood still, so they are marked as
    // neighbours and take the view of a placed vertex.
    if (placed == 1 || placed == 2) {
      int8_t from = v[2].view >= 0 ? v[2].view : v[1].view >= 0 ? v[1].view : v[0].view;
      for (int k = 0; k < 3; ++k)
        if (v[k].placement == kPlaceUnchanged && ids[k] == 0) {
          v[k].placement = kPlaceNeighbour;
          v[k].view = from;
        }
    }
  }
  // Counted last, after the neighbour changes, so the four totals add up to three per prim.
  for (uint32_t i = 0; i < nv; ++i) {
    switch (pl[i].placement) {
      case kPlaceCamera: out->camera++; break;
      case kPlaceObject: out->object++; break;
      case kPlaceNeighbour: out->neighbour++; break;
      default: out->unchanged++; break;
    }
  }
  out->ok = 1;
  return 1;
}
