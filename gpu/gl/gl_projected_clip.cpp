// Sutherland-Hodgman clipping of projected triangles in double precision.
#include "gpu/gl/gl_projected.h"

namespace {

// Signed distance of a vertex from one plane; inside when >= 0.
double plane_distance(int plane, const GlProjVertex& p, const GlClipArea& a) {
  switch (plane) {
    case 0: return p.w - 1.0;
    case 1: return p.x - (a.left - 1.0) * p.w;
    case 2: return (a.right + 1.0) * p.w - p.x;
    case 3: return p.y - (a.top - 1.0) * p.w;
    default: return (a.bottom + 1.0) * p.w - p.y;
  }
}

GlProjVertex lerp(const GlProjVertex& a, const GlProjVertex& b, double t) {
  auto mix = [t](double p, double q) { return p + (q - p) * t; };
  return {mix(a.x, b.x), mix(a.y, b.y), mix(a.w, b.w), mix(a.u, b.u),
          mix(a.v, b.v), mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

}  // namespace

int gl_clip_projected(const GlProjVertex tri[3], const GlClipArea& area, GlProjVertex out[kGlProjMaxPoly]) {
  // One spare slot: a polygon entering a plane has at most kGlProjMaxPoly - 1
  // vertices, and the plane adds at most one.
  GlProjVertex buf[2][kGlProjMaxPoly + 1];
  int n = 3;
  for (int i = 0; i < 3; i++) buf[0][i] = tri[i];
  int cur = 0;
  for (int plane = 0; plane < 5 && n > 0; plane++) {
    const GlProjVertex* in = buf[cur];
    GlProjVertex* dst = buf[cur ^ 1];
    int m = 0;
    for (int i = 0; i < n; i++) {
      const GlProjVertex& a = in[i];
      const GlProjVertex& b = in[(i + 1) % n];
      const double da = plane_distance(plane, a, area), db = plane_distance(plane, b, area);
      if (da >= 0) dst[m++] = a;
      if ((da >= 0) != (db >= 0)) dst[m++] = lerp(a, b, da / (da - db));
    }
    n = m;
    cur ^= 1;
  }
  if (n < 3) return 0;
  if (n > kGlProjMaxPoly) n = kGlProjMaxPoly;  // cannot happen: 3 + one per plane
  for (int i = 0; i < n; i++) out[i] = buf[cur][i];
  return n;
}

int gl_fan_projected(const GlProjVertex* poly, int n, GlProjVertex tris[kGlProjMaxPoly - 2][3]) {
  if (n < 3) return 0;
  if (n > kGlProjMaxPoly) n = kGlProjMaxPoly;
  for (int i = 1; i + 1 < n; i++) {
    tris[i - 1][0] = poly[0];
    tris[i - 1][1] = poly[i];
    tris[i - 1][2] = poly[i + 1];
  }
  return n - 2;
}
