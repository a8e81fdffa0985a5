// Coverage of the 2D textured rectangles of one frame in native-wide mode:
// which 8-column strips and horizontal bands a 2D screen covers, evaluated
// once a frame to tell whether the screen reaches into the widened sides
// ("short" frames; two of them close together set a veto).
#pragma once
#include <cstdint>

struct GpuWsCoverageResult {
  uint32_t eval_frame;
  uint32_t rects;
  int32_t x_min, x_max;
  int32_t reveal;
  int32_t canon_pct, left_pct, right_pct;
  int full, is_short;
  uint32_t last_short, second_short;
  int veto;
  uint64_t evaluations, short_frames;
};

// Starts a map for a frame: view width W, display height H (the display's
// height field; 240 when 0, negative gives one band row of height 1 and no
// bands) and side extra E.
void gpu_ws_coverage_begin(uint32_t frame, int32_t width, int32_t height_field, int32_t extra);
void gpu_ws_coverage_mark(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void gpu_ws_coverage_evaluate();
// The per-command bookkeeping of the GP0 execution in native-wide mode.
void gpu_ws_coverage_command(uint32_t op);
// Map geometry (for tests and diagnostics): origin, columns, band height, bands.
void gpu_ws_coverage_geometry(int32_t* origin, int32_t* columns, int32_t* band_height, int32_t* bands);
const GpuWsCoverageResult* gpu_ws_coverage_result();
// gpu_reset clears the map's frame; everything else persists for the run.
void gpu_ws_coverage_reset_frame();
