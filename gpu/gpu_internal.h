// Helpers shared between the GPU front-end files.
#pragma once
#include <cstdint>
#include "gpu/gpu.h"


// Prints the message on standard error and stops the program.
[[noreturn]] void gpu_fatal(const char* message);
// Resets the counters of the interpreter that a reset clears.
void gpu_interp_reset_marks();

// ---- Precise vertices and depth (gpu_precise.cpp) ----
// Every triangle passes through these before its draw: vertex indices in the
// command buffer and the final integer coordinates. They fill the triangle's
// precise positions, screen Z and perspective weights in its record.
struct Gp0Primitive;
void gpu_gp0_precise_vertices(Gp0Primitive* p, int i0, int i1, int i2, const int xs[3], const int ys[3]);
void gpu_gp0_texture_depth(Gp0Primitive* p, int i0, int i1, int i2);
// 1 when the textured polygon was drawn from its homogeneous shadows.
int gpu_gp0_projected_oversize();
// 1 when an oversized triangle stays because both tested corners (vertex
// words at these indices) were only clamped: their precise positions lie
// beyond the 11-bit edge and the OpenGL back end draws the native-wide view.
int gpu_gp0_oversize_recovered(int index_i, int index_j);
// 1 when a flat textured quad with four exact precise corners must stay two
// triangles instead of becoming a rectangle.
int gpu_gp0_rect_veto();
// The texture bank a hint-tagged shaded textured triangle names (0: none).
uint32_t gpu_gp0_hint_bank();
// Before drawing a hinted triangle: selects its bank (banks live in the
// OpenGL back end only; 0 drops the triangle) and puts the hint's precise
// positions and depths in the triangle's record when it carries them.
int gpu_gp0_hint_begin(uint32_t bank, Gp0Primitive* p);
// The correction counters (gpu_tags.cpp).
enum GpuTexcorrCounter { GPU_TEXCORR_ATTEMPT, GPU_TEXCORR_ARMED, GPU_TEXCORR_NO_CORRECTION,
                         GPU_TEXCORR_NO_SOURCE, GPU_TEXCORR_NO_DEPTH };
void gpu_texcorr_note(GpuTexcorrCounter which);
void gpu_note_projection_vertex();
