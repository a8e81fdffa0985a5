// Depth/class geometry of a captured frame for the reprojection warp: which
// pixels follow the camera (with their depth and view), which stay, and
// which held a 2D prim that moved. No GL here; the pass uploads the result.
#include <cmath>
#include <cstring>

#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_reproject.h"
#include "present/framegen_reproject.h"

namespace {

// A view below this share of the largest view's area counts as small, and its prims are kept still
// instead of following the camera.
constexpr float kSmallViewShare = 0.15f;
constexpr float kSmallExtentW = 160.0f, kSmallExtentH = 120.0f;

// Takes native display positions and doubles them into depth/class pixels, so callers must not
// scale x and y themselves. All three corners get the same class and view.
int push_triangle(FramegenClassVertices* b, const float x[3], const float y[3], const float iz[3], float cls,
                  float view) {
  float v[15];
  for (int k = 0; k < 3; ++k) {
    v[5 * k] = 2.0f * x[k], v[5 * k + 1] = 2.0f * y[k], v[5 * k + 2] = iz[k];
    v[5 * k + 3] = cls, v[5 * k + 4] = view;
  }
  return framegen_push_triangle(b, v);
}

// An inverted rectangle counts as area 0, because a negative width or height is clamped before the
// product.
float view_area(const CameraView& v) { return fmaxf(0.0f, v.area[2] - v.area[0]) * fmaxf(0.0f, v.area[3] - v.area[1]); }

bool rect_kind(uint16_t k) { return k == GL_CMD_RECT || k == GL_CMD_TEXTURED_RECT || k == GL_CMD_TEXTURED_RECT_UV; }
// A range test: it relies on the triangle commands being numbered without other kinds between
// these two.
bool tri_kind(uint16_t k) { return k >= GL_CMD_FLAT_TRIANGLE && k <= GL_CMD_SHADED_TEXTURED_TRIANGLE; }

// The rectangle of a rect record, display-relative native pixels.
void rect_of(const FramegenCaptureSlot* s, uint32_t i, float r[4]) {
  int32_t w[4];
  // The rectangle's x, y, width and height lie 8 bytes into the record as four 32-bit integers.
  // memcpy avoids any demand on the record's alignment.
  memcpy(w, s->records + s->offsets[i] + 8, 16);
  r[0] = (float)(w[0] - s->display.x), r[1] = (float)(w[1] - s->display.y);
  r[2] = r[0] + (float)w[2], r[3] = r[1] + (float)w[3];
}

uint16_t kind_of(const FramegenCaptureSlot* s, uint32_t i) {
  uint16_t k;
  memcpy(&k, s->records + s->offsets[i], 2);
  return k;
}

bool id_less(const ProjectedPrim& p) { return !p.ids[0] && !p.ids[1] && !p.ids[2]; }

// The view of the first vertex that has one, or -1 when none of the three does.
int prim_view(const VertexPlacement* pl, uint32_t prim) {
  for (int k = 0; k < 3; ++k)
    if (pl[3 * prim + k].view >= 0) return pl[3 * prim + k].view;
  return -1;
}

}  // namespace

// Each camera-placed vertex gives one estimate of its view's centre, the screen position minus X *
// H / Z, and the estimates are averaged. With sx 200, X 50, H 300 and Z 500 the offset is 30 and
// the centre 170.
int framegen_view_projections(const ProjectedPrimList* list, const VertexPlacement* pl, float views[4][4]) {
  double sx[kCameraMaxViews] = {}, sy[kCameraMaxViews] = {}, sh[kCameraMaxViews] = {};
  uint32_t n[kCameraMaxViews] = {};
  for (uint32_t i = 0; i < list->count; ++i)
    for (int k = 0; k < 3; ++k) {
      const VertexPlacement& v = pl[3 * i + k];
      const ProjectedPrim& p = list->prims[i];
      if (v.placement != kPlaceCamera || v.view < 0 || v.view >= kCameraMaxViews) continue;
      const float Z = p.view[k][2], H = p.h[k];
      // Written as negated comparisons so that NaN is rejected too. Z of at least 1 also keeps the
      // divisions below from blowing up.
      if (!(Z >= 1.0f) || !(H > 0.0f)) continue;
      sx[v.view] += p.sx[k] - p.view[k][0] * H / Z;
      sy[v.view] += p.sy[k] - p.view[k][1] * H / Z;
      sh[v.view] += H;
      ++n[v.view];
    }
  int valid = 0;
  for (int v = 0; v < kCameraMaxViews; ++v) {
    if (n[v]) {
      views[v][0] = (float)(sx[v] / n[v]), views[v][1] = (float)(sy[v] / n[v]);
      views[v][2] = (float)(sh[v] / n[v]), views[v][3] = 1.0f;
      ++valid;
    } else {
      views[v][0] = views[v][1] = 0.0f, views[v][2] = 1.0f, views[v][3] = 0.0f;
    }
  }
  return valid;
}

int framegen_build_class_geometry(const FramegenCaptureSlot* slot, const FramegenCaptureSlot* other,
                                  CameraSolve* solve, const VertexPlacement* pl, const float views[4][4],
                                  const uint8_t* moved, FramegenClassVertices* out) {
  out->count = 0;
  float largest = 0.0f;
  for (uint32_t v = 0; v < solve->view_count && v < (uint32_t)kCameraMaxViews; ++v)
    largest = fmaxf(largest, view_area(solve->views[v]));
  // The test against this is strict, so with a single view, or when every area is 0, no view is
  // small.
  const float small = kSmallViewShare * largest;
  auto view_small = [&](int v) {
    return v >= 0 && v < (int)solve->view_count && v < kCameraMaxViews && view_area(solve->views[v]) < small;
  };
  const ProjectedPrimList& list = slot->prims;
  // Draw order: the slot's records, with their prims where they have one.
  uint32_t next = 0;
  // Walks records and prims side by side: next only moves forward, so the prims must be sorted by
  // draw_index. A triangle record without a matching prim adds nothing.
  for (uint32_t r = 0; r < slot->count; ++r) {
    const uint16_t kind = kind_of(slot, r);
    if (rect_kind(kind)) {
      float q[4];
      rect_of(slot, r, q);
      if (!framegen_push_quad(out, 2 * q[0], 2 * q[1], 2 * q[2], 2 * q[3])) return 0;
      continue;
    }
    if (!tri_kind(kind)) continue;
    while (next < list.count && list.prims[next].draw_index < (int32_t)r) ++next;
    if (next >= list.count || list.prims[next].draw_index != (int32_t)r) continue;
    const uint32_t i = next;
    const ProjectedPrim& p = list.prims[i];
    // -2 means that no vertex has been looked at yet, which keeps it apart from the -1 of a vertex
    // without a view.
    int tracked_view = -2;
    bool tracked = true;
    float iz[3] = {0, 0, 0};
    const int alone = framegen_prim_moves_alone(&list, i, solve, pl);
    for (int k = 0; k < 3; ++k) {
      const VertexPlacement& v = pl[3 * i + k];
      // A vertex placed on an object follows the camera only while the prim does not move by
      // itself.
      const bool follows = v.placement == kPlaceCamera || (v.placement == kPlaceObject && !alone);
      if (!follows || !(p.view[k][2] >= 1.0f) || v.view < 0 || v.view >= kCameraMaxViews) {
        tracked = false;
        break;
      }
      if (tracked_view == -2) tracked_view = v.view;
      // A class triangle carries one view for all its corners, so a prim that spans two views
      // cannot be tracked.
      if (tracked_view != v.view) tracked = false;
      iz[k] = 1.0f / p.view[k][2];
    }
    float cls;
    float view = 0.0f;
    const int pv = prim_view(pl, i);
    // tracked must be tested first: it guarantees that tracked_view is within 0 to kCameraMaxViews
    // - 1 before it is used as an index.
    if (tracked && views[tracked_view][3] > 0.0f && tracked_view < (int)solve->view_count &&
        solve->views[tracked_view].ok && !view_small(tracked_view)) {
      cls = 1.0f;
      view = (float)tracked_view;
    } else if (id_less(p) || view_small(pv)) {
      // Prims without ids, and those in small views, stay in place as class 0, or become class 3
      // when flagged as moved. They carry no depth.
      cls = moved && moved[i] ? 3.0f : 0.0f;
      iz[0] = iz[1] = iz[2] = 0.0f;
    } else {
      // The prim has ids but cannot follow the camera as a whole, so it gets a class of its own.
      // Depths already stored for its first corners are cleared.
      cls = 2.0f;
      iz[0] = iz[1] = iz[2] = 0.0f;
    }
    if (!push_triangle(out, p.sx, p.sy, iz, cls, view)) return 0;
  }
  // Small still content of both frames stays in place: rectangles and small
  // screen-space triangles, from the slot and then the other frame.
  const FramegenCaptureSlot* both[2] = {slot, other};
  const float zero[3] = {0, 0, 0};
  for (int f = 0; f < 2; ++f) {
    const FramegenCaptureSlot* s = both[f];
    if (!s || !s->valid) continue;
    for (uint32_t r = 0; r < s->count; ++r) {
      if (!rect_kind(kind_of(s, r))) continue;
      float q[4];
      rect_of(s, r, q);
      // The limits are inclusive: 160 by 120 native pixels still counts as small. These quads come
      // after the draw-order triangles and so overwrite them in the target.
      if (q[2] - q[0] <= kSmallExtentW && q[3] - q[1] <= kSmallExtentH &&
          !framegen_push_quad(out, 2 * q[0], 2 * q[1], 2 * q[2], 2 * q[3]))
        return 0;
    }
    const ProjectedPrimList& l = s->prims;
    for (uint32_t i = 0; i < l.count; ++i) {
      const ProjectedPrim& p = l.prims[i];
      const float w = fmaxf(fmaxf(p.sx[0], p.sx[1]), p.sx[2]) - fminf(fminf(p.sx[0], p.sx[1]), p.sx[2]);
      const float h = fmaxf(fmaxf(p.sy[0], p.sy[1]), p.sy[2]) - fminf(fminf(p.sy[0], p.sy[1]), p.sy[2]);
      const bool small_2d = id_less(p) && w <= kSmallExtentW && h <= kSmallExtentH;
      // Placements and view areas belong to the slot, so they must not be indexed with a prim of
      // the other frame.
      const bool in_small_view = f == 0 && view_small(prim_view(pl, i));
      if (!small_2d && !in_small_view) continue;
      // The first pass already gave this prim class 3; adding it again would paint class 0 over
      // that.
      if (f == 0 && id_less(p) && moved && moved[i]) continue;
      if (!push_triangle(out, p.sx, p.sy, zero, 0.0f, 0.0f)) return 0;
    }
  }
  return 1;
}
