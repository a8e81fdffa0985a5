// Software present of the display area through the SDL renderer.
#include "app/frame_present.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/fatal.h"
#include "app/host_hooks.h"
#include "app/png_writer.h"
#include "app/window.h"
#include "gpu/gpu.h"
#include "runtime/core/neighbours.h"

namespace {
// s_ring_count is the total ever recorded, not the fill level: record seq sits at seq %
// PRESENT_RING_SIZE, and the newest is s_ring_count - 1.
PresentRecord s_ring[PRESENT_RING_SIZE];
uint64_t s_ring_count = 0;

uint32_t* s_pixels = nullptr;
size_t s_pixel_cap = 0;
int s_pix_w = 0, s_pix_h = 0;

SDL_Texture* s_texture = nullptr;
int s_tex_w = 0, s_tex_h = 0;
// Set once black has been presented for a disabled or empty display, so frame_present can skip
// repeats. A real picture or frame_present_invalidate makes the next blank frame draw again.
bool s_blank_shown = false;
bool s_invalidated = false;
uint32_t s_slow_count = 0;
bool s_vsync_dropped = false;

// Grows and never shrinks. A failed realloc leaves the old buffer and its capacity in place; a
// successful one may move it, so a pointer from frame_present_pixels must not be kept across a
// conversion.
int reserve_pixels(size_t count) {
  if (count <= s_pixel_cap) return 1;
  uint32_t* p = (uint32_t*)realloc(s_pixels, count * sizeof(uint32_t));
  if (!p) {
    fprintf(stderr, "veldrun: failed to allocate %zu present pixels\n", count);
    return 0;
  }
  s_pixels = p;
  s_pixel_cap = count;
  return 1;
}

// Reuses a texture that is large enough, which is why frame_present copies from a sub-rectangle.
// The new texture is created before the old one is destroyed, so a failure keeps the old one
// usable. The 640 by 576 minimum avoids recreating it for smaller display modes.
int ensure_texture(SDL_Renderer* r, int w, int h) {
  if (s_texture && s_tex_w >= w && s_tex_h >= h) return 1;
  int nw = w > 640 ? w : 640, nh = h > 576 ? h : 576;
  SDL_Texture* t = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, nw, nh);
  if (!t) {
    fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
    return 0;
  }
  if (s_texture) SDL_DestroyTexture(s_texture);
  s_texture = t;
  s_tex_w = nw;
  s_tex_h = nh;
  SDL_SetTextureScaleMode(s_texture, SDL_ScaleModeNearest);
  return 1;
}

// Negative sizes become 0 before the narrowing casts, which would otherwise turn them into large
// values. The callers pass kind 0 for a blank display, 1 for 24-bit and 3 for other pictures.
void record(const DisplayGeometry& g, int rows, int width, uint8_t kind) {
  PresentRecord rec;
  memset(&rec, 0, sizeof rec);
  rec.frame = (uint32_t)host_frame_count;
  rec.display_width = (uint16_t)(g.width > 0 ? g.width : 0);
  rec.rows = (uint16_t)(rows > 0 ? rows : 0);
  rec.presented_width = (uint16_t)(width > 0 ? width : 0);
  rec.kind = kind;
  frame_present_record(&rec);
}

// The 24-bit readout: rows after the top offset, black elsewhere.
void readout_depth24(const DisplayGeometry& g, int width, int rows) {
  for (size_t i = 0; i < (size_t)width * rows; i++) s_pixels[i] = 0xFF000000u;
  if (g.frame_height <= 0 || g.top_offset >= g.frame_height) return;
  // Cuts the picture to what fits under the offset: height 240 in a 240-row frame with top_offset
  // 16 converts 224 rows.
  int n = g.height < g.frame_height - g.top_offset ? g.height : g.frame_height - g.top_offset;
  for (int y = 0; y < n; y++) {
    int out_row = g.top_offset + y;
    if (out_row < 0 || out_row >= rows) continue;
    gpu_convert_display_row_24bit(&g, g.top_cut + y, s_pixels + (size_t)out_row * width, width);
  }
}

// Writes the renderer's current picture to the staged path: a temporary file
// renamed into place, so a failed shot never leaves a broken PNG behind.
int write_present_shot(SDL_Renderer* r, const char* path) {
  int ow = 0, oh = 0;
  if (SDL_GetRendererOutputSize(r, &ow, &oh) != 0 || ow <= 0 || oh <= 0) return 0;
  uint8_t* rgb = (uint8_t*)malloc((size_t)ow * oh * 3);
  if (!rgb) return 0;
  if (SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_RGB24, rgb, ow * 3) != 0) {
    free(rgb);
    return 0;
  }
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  int ok = 0;
  if (f) {
    ok = frame_write_png(f, rgb, (uint32_t)ow, (uint32_t)oh);
    // Buffered data may only reach the disk at close, so a failing fclose also counts as a failed
    // shot and stops the rename.
    if (fclose(f) != 0) ok = 0;
    if (ok && rename(tmp.c_str(), path) != 0) ok = 0;
    if (!ok) remove(tmp.c_str());
  }
  free(rgb);
  return ok;
}

void present_with_shot(SDL_Renderer* r) {
  char path[512];
  // The shot is read before SDL_RenderPresent, after which the back buffer's contents are no
  // longer defined. Timing starts afterwards, so a slow PNG write is not counted as a slow
  // present.
  if (host_take_present_shot_request(path, sizeof path)) host_note_present_shot_written(write_present_shot(r, path));
  uint32_t start = SDL_GetTicks();
  SDL_RenderPresent(r);
  if (frame_present_note_duration(SDL_GetTicks() - start)) {
    if (SDL_RenderSetVSync(r, 0) == 0) s_vsync_dropped = true;
  }
}
}  // namespace

void frame_present_record(const PresentRecord* rec) {
  s_ring[s_ring_count % PRESENT_RING_SIZE] = *rec;
  s_ring_count++;
}

uint64_t host_present_ring_count() { return s_ring_count; }

int host_present_ring_get(uint64_t seq, PresentRecord* out) {
  // The first test keeps the subtraction from wrapping; the second rejects records that newer ones
  // have already overwritten.
  if (seq >= s_ring_count || s_ring_count - seq > PRESENT_RING_SIZE || !out) return 0;
  *out = s_ring[seq % PRESENT_RING_SIZE];
  return 1;
}

// Counts presents of 251 ms or more over the whole run, not in a row, and returns 1 from the third
// on. If turning VSync off fails, s_vsync_dropped stays false and the next slow present tries
// again.
int frame_present_note_duration(uint32_t ms) {
  if (ms < 251 || s_vsync_dropped) return 0;
  s_slow_count++;
  return s_slow_count >= 3;
}
uint32_t frame_present_slow_count() { return s_slow_count; }
int frame_present_vsync_disabled() { return s_vsync_dropped; }

const uint32_t* frame_present_pixels(int* width, int* height) {
  if (width) *width = s_pix_w;
  if (height) *height = s_pix_h;
  return s_pixels;
}

int frame_convert_display(int* width, int* height) {
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  if (g.disabled || g.width <= 0 || g.height <= 0) return 0;
  // A 24-bit picture covers the whole frame height, including the black rows around it; other
  // depths use just the display height.
  int rows = g.depth24 && g.frame_height > 0 ? g.frame_height : g.height;
  int alloc_rows = rows > g.height ? rows : g.height;
  // The buffer is sized from this frame, so no display shape can overrun it.
  if (!reserve_pixels((size_t)g.width * alloc_rows)) return 0;
  if (g.depth24) {
    readout_depth24(g, g.width, rows);
  } else {
    for (int y = 0; y < rows; y++)
      for (int x = 0; x < g.width; x++) s_pixels[(size_t)y * g.width + x] = gpu_display_pixel_argb(&g, x, y);
  }
  s_pix_w = g.width;
  s_pix_h = rows;
  if (width) *width = g.width;
  if (height) *height = rows;
  return 1;
}

// Fits the width first, then the height if that is too tall: 4:3 in 1920 by 1080 would need 1440
// rows, so it becomes 1440 by 1080 at x 240. An unknown or null aspect means 4:3, and fill ignores
// both aspect and boxing.
PresentRect frame_present_dest_rect(int ow, int oh, const char* output_aspect, int fill, int boxed, int rows) {
  PresentRect rc = {0, 0, ow, oh};
  if (fill) return rc;
  int an = 4, ad = 3;
  if (output_aspect && !strcmp(output_aspect, "16:9")) an = 16, ad = 9;
  else if (output_aspect && !strcmp(output_aspect, "21:9")) an = 21, ad = 9;
  int w = ow, h = (int)((int64_t)ow * ad / an);
  if (h > oh) {
    h = oh;
    w = (int)((int64_t)oh * an / ad);
  }
  // Short pictures keep their share of a 240-row screen: 160 rows in a 1080-high area give 720,
  // centred at y 180. The width stays as it was.
  if (boxed && rows > 0 && rows <= 191) {
    h = (int)((int64_t)h * rows / 240);
    if (h < 1) h = 1;
  }
  rc.w = w;
  rc.h = h;
  rc.x = (ow - w) / 2;
  rc.y = (oh - h) / 2;
  return rc;
}

void frame_present_invalidate() { s_invalidated = true; }

int frame_present() {
  SDL_Renderer* r = app_window_renderer();
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  if (g.disabled || g.width <= 0 || g.height <= 0) {
    record(g, 0, 0, 0);
    // The frame has been recorded by now, so the ring still grows while the repeated black present
    // is skipped.
    if (s_blank_shown && !s_invalidated) return 1;
    if (!r) return 0;
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    present_with_shot(r);
    s_blank_shown = true;
    s_invalidated = false;
    return 1;
  }
  s_blank_shown = false;
  s_invalidated = false;
  int w = 0, h = 0;
  int native43 = g.depth24 != 0;
  if (!frame_convert_display(&w, &h)) {
    // Nothing can be shown this frame, and it is not reported as shown.
    record(g, g.height, g.width, native43 ? 1 : 3);
    return 0;
  }
  record(g, h, w, native43 ? 1 : 3);
  if (!r || !ensure_texture(r, w, h)) return 0;
  SDL_Rect src = {0, 0, w, h};
  SDL_UpdateTexture(s_texture, &src, s_pixels, w * 4);
  if (h < s_tex_h) {
    // One black row below the picture so filtering never reads stale texels.
    static uint32_t black[2048];
    // The width is capped to the 2048 pixels that black holds; the pitch is the size of that whole
    // array.
    SDL_Rect row = {0, h, w < 2048 ? w : 2048, 1};
    SDL_UpdateTexture(s_texture, &row, black, (int)sizeof black);
  }
  int ow = 0, oh = 0;
  // Turns off SDL's logical scaling, so the destination rectangle is in real output pixels.
  SDL_RenderSetLogicalSize(r, 0, 0);
  SDL_GetRendererOutputSize(r, &ow, &oh);
  static const char* aspect = getenv("PS1_CORVALE_OUTPUT_ASPECT");
  static const char* fill_env = getenv("PS1_CORVALE_FILL_SCREEN");
  int fill = fill_env && fill_env[0] == '1';
  PresentRect d = frame_present_dest_rect(ow, oh, aspect, fill, native43, h);
  SDL_Rect dst = {d.x, d.y, d.w, d.h};
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
  SDL_RenderClear(r);
  SDL_RenderCopy(r, s_texture, &src, &dst);
  present_with_shot(r);
  return 1;
}

// Call it while the renderer still exists, because SDL frees a renderer's textures along with it.
// The zeroed sizes let a later frame_present allocate everything again.
void frame_present_release() {
  if (s_texture) SDL_DestroyTexture(s_texture);
  s_texture = nullptr;
  s_tex_w = s_tex_h = 0;
  free(s_pixels);
  s_pixels = nullptr;
  s_pixel_cap = 0;
  s_pix_w = s_pix_h = 0;
}
