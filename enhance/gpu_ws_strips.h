// Strips of textured rectangles (0x64-0x67) that the widescreen engine has
// tagged: black bars across the wide sides of a strip's rows (native wide),
// a strip drawn as squashed tiles over the whole visible source span
// (squash mode), and copies of a repeating strip that fill the wide sides
// (native wide).
#pragma once
#include <cstdint>

// A textured rectangle as the interpreter decoded it.
struct GpuWsTexRect {
  int x, y, w, h;  // before the draw offset unless stated
  int u, v;
  uint16_t clut_x, clut_y, page;
};

// Before the draw: a strip-tagged rectangle's rows get black bars on both
// sides of the wide surface. 1 when bars were filled.
int gpu_ws_strip_bars(int y, int h);
// Squash mode: a rectangle whose sprite tag carries a tile step is drawn as
// tiles over the visible source span. 1 when drawn here (the command is
// finished); 0 for the normal path, with x, w and u adjusted when the tile
// width applies but there were too many tiles.
int gpu_ws_strip_tiles(GpuWsTexRect* r);
// After the draw (x, y after the draw offset): copies of a repeat-tagged
// strip fill the sides left and right of the drawing area. The pieces drawn.
int gpu_ws_strip_repeats(const GpuWsTexRect& drawn);
