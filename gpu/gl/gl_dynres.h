// Dynamic resolution in the OpenGL back end: the internal scale of the VRAM
// surface moves between 1x and a ceiling while the game runs, keeping what
// was drawn (a 1x copy of the whole surface plus the displayed rectangle and
// the drawing area at the old scale, rescaled).
#pragma once
#include <cstdint>

struct GlDynresStats {
  int32_t scale;
  int32_t ceiling;
  int32_t pending;
  uint64_t steps;
  uint64_t deferred;
  uint64_t refused;
  int32_t from_scale;
  int32_t to_scale;
  double total_ms;
  double drain_ms;
  double one_x_rects_ms;  // the 1x copy and the kept rectangles, plus the reseed
  double rects_back_ms;
  double wide_ms;
  int32_t rects_kept;
  uint64_t surface_reallocs;
  uint64_t wide_reallocs;
};

// The switch; returns the ceiling (0 = unavailable: needs a scale of 2 or more).
int set_dynamic_resolution(int on);
int gl_dynres_init_resources();
int gl_dynres_ceiling();
// 1 when the scale (clamped to 1..ceiling) is in effect or queued.
int gl_dynres_set_scale(int scale);
int gl_dynres_queue_scale(int scale);
int gl_dynres_apply_scale(int scale);
void gl_dynres_get_stats(GlDynresStats* out);
// Render-thread side of a queued scale record (24-byte payload).
void gl_dynres_execute(const uint8_t* payload, uint32_t bytes);
// A pending scale (deferred under a render pass, or the switch turned off)
// applied at the next present.
void gl_dynres_apply_pending();
// Drops the step resources and the ceiling (the context is going away).
void gl_dynres_release();
// Draws native rectangle (x, y, w, h) into a framebuffer at new_scale from a
// texture holding it at old_scale from texel (source_x, source_y): every
// guest pixel keeps a sharp block.
void gl_dynres_copy_rect(unsigned source_texture, int source_x, int source_y, int old_scale, unsigned target_fbo,
                         int x, int y, int w, int h, int new_scale);
// Test hook: the next n surface allocations fail.
void gl_dynres_fail_allocations(int n);
