// Seam hiding for precision-geometry triangles: at high internal scale the
// sub-pixel edges of neighbouring triangles no longer meet exactly, so each
// triangle is grown outward a little and its attributes are re-derived at
// the moved corners.
#pragma once
#include <cstdint>

// Moves the corners (xs, ys: native pixels, rewritten in place) so that every
// edge lies `offset` pixels further out; corners sharper than ~41 degrees move
// at most 2 x offset. weights[3k + i] is moved corner k's barycentric weight
// of original corner i. 0 (nothing written) for offset <= 0 or a degenerate
// triangle.
int pgxp_seam_dilate(float xs[3], float ys[3], float offset, float weights[9]);
// Re-derives an attribute of n floats at `vertices` + k x stride for the three
// corners; q (1/w per corner) makes it perspective-correct, else affine.
void pgxp_seam_reweight(const float weights[9], float* vertices, int stride, int n, const float* q);
// Triangles dilated so far ("seam_tris").
uint64_t pgxp_seam_count();
// PSX_PGXP_SEAM_PX: unset or empty 1.0, negative 0, unparsable 0.
float gl_parse_seam_px(const char* text);
// The dilation width of a seam mode at a display scale (0 = none). seam_px is
// the parsed PSX_PGXP_SEAM_PX.
float gl_seam_offset(int seam_mode, int scale, float seam_px);
