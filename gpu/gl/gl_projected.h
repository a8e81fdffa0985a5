// Primitives that arrive already projected (homogeneous X, Y, W per vertex):
// the clip against the near plane and the widened draw area, and the fan of
// the clipped polygon into triangles. Pure functions, no GL.
#pragma once

// One homogeneous vertex; colours r, g, b are byte / 255.
struct GlProjVertex {
  double x, y, w, u, v, r, g, b;
};

// The drawable area in native pixels: left..right columns (right exclusive)
// and top..bottom rows. A guard of one pixel is added on each side.
struct GlClipArea {
  double left, right, top, bottom;
};

// Largest polygon the clip can produce: a triangle gains at most one vertex
// per plane.
constexpr int kGlProjMaxPoly = 8;

// Clips the triangle against w >= 1 and the guarded area (x, y compared
// against the area times w). Returns the vertex count of the result, 0 when
// nothing is left, else 3..8.
int gl_clip_projected(const GlProjVertex tri[3], const GlClipArea& area, GlProjVertex out[kGlProjMaxPoly]);

// Fans a convex polygon of n vertices from its first vertex; returns the
// number of triangles (n - 2, or 0 below three vertices).
int gl_fan_projected(const GlProjVertex* poly, int n, GlProjVertex tris[kGlProjMaxPoly - 2][3]);

// The native-wide side extension the back end was configured with (the
// clip area reaches that far beyond the draw area).
void gl_projected_wide_side(int side);
// The same side as the emulation thread queued it while the render thread
// runs (gl_projected_oversize_allowed reads it there).
void gl_projected_wide_side_queued(int side);
