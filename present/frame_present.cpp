// Software present of the display area through the SDL renderer.
#include "enhance/widescreen_tags.h"
#include "present/frame_present.h"
#include "gpu/gl/gl.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/fatal.h"
#include "present/frame_window_ratio.h"
#include "app/host_hooks.h"
#include "app/png_writer.h"
#include "app/window.h"
#include "debug/dbg_hooks.h"
#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "platform/env.h"
#include "present/present_stats.h"
#include "runtime/bus/mdec.h"
#include "savestate/savestate_menu.h"
#include "platform/file_io.h"

PresentConfig g_present_config = {0, 0, 0};

namespace {
PresentRecord s_ring[PRESENT_RING_SIZE];
uint64_t s_ring_count = 0;

uint32_t* s_pixels = nullptr;
size_t s_pixel_cap = 0;
int s_pix_w = 0, s_pix_h = 0;

SDL_Texture* s_texture = nullptr;
int s_tex_w = 0, s_tex_h = 0;
int s_scale_linear = -1;  // texture scale mode last set
bool s_blank_shown = false;
bool s_invalidated = false;
uint32_t s_slow_count = 0;
bool s_vsync_dropped = false;

// The picture last presented, for holds.
bool s_presented = false;
SDL_Rect s_last_src, s_last_dst;

// 24-bit FMV entry blank.
bool s_d24_armed = true;
bool s_d24_prev = false;
int s_d24_countdown = 0;

// 60 FPS smoothing.
std::vector<uint32_t> s_smooth_prev;
int s_smooth_w = 0, s_smooth_h = 0;
uint64_t s_smooth_hash = 0;
bool s_smooth_stored = false;
bool s_smooth_last_repeat = false;
bool s_smooth_announced = false;

// Frame blend: a copy of the last picture, at most this many pixels.
constexpr size_t kBlendMaxPixels = 327680;
std::vector<uint32_t> s_blend_prev;
int s_blend_env = -1;

int clamp_scale(int s) { return s < 1 ? 1 : (s > 4 ? 4 : s); }

// The internal scale of the software path (the netplay modes stay at 1x).
int internal_scale() {
  if (g_present_config.netplay_1x) return 1;
  return clamp_scale(gpu_backend_scale());
}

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

int ensure_texture(SDL_Renderer* r, int w, int h) {
  if (s_texture && s_tex_w >= w && s_tex_h >= h) return 1;
  int s = internal_scale();
  int nw = w > 640 * s ? w : 640 * s, nh = h > 576 * s ? h : 576 * s;
  SDL_Texture* t = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, nw, nh);
  if (!t) {
    fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
    return 0;
  }
  if (s_texture) SDL_DestroyTexture(s_texture);
  s_texture = t;
  s_tex_w = nw;
  s_tex_h = nh;
  s_scale_linear = -1;
  return 1;
}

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

// The 24-bit readout: rows after the top offset, black elsewhere, and black
// altogether while the FMV entry blank counts down.
void readout_depth24(const DisplayGeometry& g, int width, int rows) {
  for (size_t i = 0; i < (size_t)width * rows; i++) s_pixels[i] = 0xFF000000u;
  if (g.frame_height <= 0 || g.top_offset >= g.frame_height) return;
  int n = g.height < g.frame_height - g.top_offset ? g.height : g.frame_height - g.top_offset;
  for (int y = 0; y < n; y++) {
    int out_row = g.top_offset + y;
    if (out_row < 0 || out_row >= rows) continue;
    gpu_convert_display_row_24bit(&g, g.top_cut + y, s_pixels + (size_t)out_row * width, width);
  }
  if (s_d24_countdown > 0) {
    s_d24_countdown--;
    for (size_t i = 0; i < (size_t)width * rows; i++) s_pixels[i] = 0xFF000000u;
    return;
  }
  // Columns past what the 24-bit uploads reached hold stale VRAM: the
  // picture keeps at least the title's guard black at its right edge.
  const int guard = g_present_config.depth24_guard;
  if (guard <= 0 || guard >= width) return;
  const int valid = gpu_depth24_valid_width(g.display_x, width);
  const int visible = valid > 0 && valid < width - guard ? valid : width - guard;
  for (int y = 0; y < rows; y++)
    for (int x = visible; x < width; x++) s_pixels[(size_t)y * width + x] = 0xFF000000u;
}

// Converts the display at readout scale s into the pixel buffer, which holds
// at least (width*s) x (max(rows,height)*s) pixels.
int convert(const DisplayGeometry& g, int rows, int s) {
  if (s >= 2) {
    int n = gpu_backend_render_display_hires(s_pixels, g.width * s * 4, g.display_x, g.display_y, g.width, rows);
    if (n > 0) return s;
    s = 1;  // the back end has no scaled copy: read the display at 1x
  }
  if (g.depth24) {
    readout_depth24(g, g.width, rows);
  } else {
    for (int y = 0; y < rows; y++) gpu_convert_display_row_15bit(&g, y, s_pixels + (size_t)y * g.width, g.width);
  }
  return s;
}

inline uint32_t average(uint32_t a, uint32_t b) {
  return 0xFF000000u | (((a >> 1) & 0x7F7F7Fu) + ((b >> 1) & 0x7F7F7Fu));
}

uint64_t smooth_hash(const uint32_t* p, size_t count, size_t step) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < count; i += step) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  h ^= count;
  h *= 0x100000001b3ull;
  return h;
}

void smooth_store(const uint32_t* p, int w, int h, uint64_t hash) {
  s_smooth_prev.assign(p, p + (size_t)w * h);
  s_smooth_w = w;
  s_smooth_h = h;
  s_smooth_hash = hash;
  s_smooth_stored = true;
}

void smooth_forget() {
  s_smooth_stored = false;
  s_smooth_last_repeat = false;
  s_smooth_prev.clear();
}

// Writes the renderer's current picture to the staged path: a temporary file
// renamed into place, so a failed shot never leaves a broken PNG behind.
int write_rgb_png(const char* path, const uint8_t* rgb, int ow, int oh) {
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = platform_fopen_for_write(tmp.c_str(), PLATFORM_WRITE_TRUNCATE, nullptr, 0);
  int ok = 0;
  if (f) {
    ok = frame_write_png(f, rgb, (uint32_t)ow, (uint32_t)oh);
    if (fclose(f) != 0) ok = 0;
    if (ok && (!platform_check_write_target(path, nullptr, 0) || rename(tmp.c_str(), path) != 0)) ok = 0;
    if (!ok) remove(tmp.c_str());
  }
  return ok;
}

int write_present_shot(SDL_Renderer* r, const char* path) {
  int ow = 0, oh = 0;
  if (SDL_GetRendererOutputSize(r, &ow, &oh) != 0 || ow <= 0 || oh <= 0) return 0;
  uint8_t* rgb = (uint8_t*)malloc((size_t)ow * oh * 3);
  if (!rgb) return 0;
  int ok = SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_RGB24, rgb, ow * 3) == 0 &&
           write_rgb_png(path, rgb, ow, oh);
  free(rgb);
  return ok;
}

void present_with_shot(SDL_Renderer* r) {
  char path[512];
  if (host_take_present_shot_request(path, sizeof path)) host_note_present_shot_written(write_present_shot(r, path));
  uint32_t start = SDL_GetTicks();
  present_stats_mark(2);
  SDL_RenderPresent(r);
  present_stats_mark(3);
  if (frame_present_note_duration(SDL_GetTicks() - start)) {
    if (SDL_RenderSetVSync(r, 0) == 0) s_vsync_dropped = true;
  }
}

const char* output_aspect_env() {
  static bool read = false;
  static const char* v = nullptr;
  if (!read) {
    v = getenv("PS1_CORVALE_OUTPUT_ASPECT");
    read = true;
  }
  return v;
}

int fill_screen_env() {
  static int cache = -1;
  return env_opt_in("PS1_CORVALE_FILL_SCREEN", &cache);
}
}  // namespace

void frame_present_record(const PresentRecord* rec) {
  s_ring[s_ring_count % PRESENT_RING_SIZE] = *rec;
  s_ring_count++;
}

uint64_t host_present_ring_count() { return s_ring_count; }

int host_present_ring_get(uint64_t seq, PresentRecord* out) {
  if (seq >= s_ring_count || s_ring_count - seq > PRESENT_RING_SIZE || !out) return 0;
  *out = s_ring[seq % PRESENT_RING_SIZE];
  return 1;
}

int frame_present_note_duration(uint32_t ms) {
  if (ms < 251 || s_vsync_dropped) return 0;
  s_slow_count++;
  return s_slow_count >= 3;
}
uint32_t frame_present_slow_count() { return s_slow_count; }
int frame_present_vsync_disabled() { return s_vsync_dropped; }

int host_set_smooth_60fps(int flag) {
  g_present_config.smooth_60fps = flag != 0;
  if (!flag) smooth_forget();
  return g_present_config.smooth_60fps;
}

void frame_depth24_entry_latch(int latch) {
  s_d24_prev = latch != 0;
  s_d24_countdown = 0;
  s_d24_armed = true;
}

int frame_depth24_entry_blank(int depth24, int r3, int r30) {
  if (!depth24) {
    s_d24_prev = false;
    s_d24_countdown = 0;
    s_d24_armed = true;
    return 0;
  }
  bool trigger;
  if (r30) {
    trigger = r3 && s_d24_armed;
  } else {
    s_d24_armed = true;
    trigger = r3 != 0;
  }
  if (trigger && !s_d24_prev) {
    s_d24_countdown = 2;
    s_d24_armed = false;
  }
  s_d24_prev = r3 != 0;
  return s_d24_countdown;
}

int frame_smooth_60fps(uint32_t* p, int w, int h, int allowed) {
  if (!allowed || !g_present_config.smooth_60fps || !p || w <= 0 || h <= 0) {
    smooth_forget();
    return 0;
  }
  size_t count = (size_t)w * h;
  size_t step = count / 4096;
  if (step < 1) step = 1;
  uint64_t hash = smooth_hash(p, count, step);
  if (!s_smooth_stored || s_smooth_w != w || s_smooth_h != h) {
    smooth_store(p, w, h, hash);
    s_smooth_last_repeat = false;
    return 0;
  }
  if (hash == s_smooth_hash && memcmp(p, s_smooth_prev.data(), count * 4) == 0) {
    s_smooth_last_repeat = true;
    return 0;
  }
  if (!s_smooth_last_repeat) {
    smooth_store(p, w, h, hash);
    return 0;
  }
  s_smooth_last_repeat = false;
  // The guest showed the stored picture twice; unless this is a cut, the
  // in-between frame is the average of the two.
  size_t samples = 0, big = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < count; i += step) {
    uint32_t a = s_smooth_prev[i], b = p[i];
    int dr = (int)((a >> 16) & 0xFF) - (int)((b >> 16) & 0xFF);
    int dg = (int)((a >> 8) & 0xFF) - (int)((b >> 8) & 0xFF);
    int db = (int)(a & 0xFF) - (int)(b & 0xFF);
    uint32_t d = (uint32_t)(abs(dr) + abs(dg) + abs(db));
    samples++;
    sum += d;
    if (d > 320) big++;
  }
  if (big * 4 > samples * 3 && sum > 360 * (uint64_t)samples) {
    smooth_store(p, w, h, hash);
    return 0;
  }
  if (!s_smooth_announced) {
    s_smooth_announced = true;
    printf("veldrun: 60 FPS smoothing active (guest timing preserved)\n");
    fflush(stdout);
  }
  std::vector<uint32_t> previous;
  previous.swap(s_smooth_prev);
  smooth_store(p, w, h, hash);
  for (size_t i = 0; i < count; i++) p[i] = average(previous[i], p[i]);
  return 1;
}

void frame_blend_force(int on) { s_blend_env = on; }

int frame_blend(uint32_t* p, size_t count) {
  if (s_blend_env < 0) env_opt_in("PSX_FRAME_BLEND", &s_blend_env);
  if (s_blend_env != 1 || !p || count == 0 || count > kBlendMaxPixels) return 0;
  if (s_blend_prev.size() != count) {
    s_blend_prev.assign(p, p + count);
    return 0;
  }
  for (size_t i = 0; i < count; i++) {
    uint32_t cur = p[i];
    p[i] = average(s_blend_prev[i], cur);
    s_blend_prev[i] = cur;
  }
  return 1;
}

const uint32_t* frame_present_pixels(int* width, int* height) {
  if (width) *width = s_pix_w;
  if (height) *height = s_pix_h;
  return s_pixels;
}

int frame_convert_display(int* width, int* height) {
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  if (g.disabled || g.width <= 0 || g.height <= 0) return 0;
  int rows = g.depth24 && g.frame_height > 0 ? g.frame_height : g.height;
  int alloc_rows = rows > g.height ? rows : g.height;
  int s = g.depth24 || gpu_backend_kind() != 0 ? 1 : internal_scale();
  // The buffer is sized from this frame, so no display shape can overrun it.
  if (!reserve_pixels((size_t)g.width * alloc_rows * s * s)) return 0;
  s = convert(g, rows, s);
  s_pix_w = g.width * s;
  s_pix_h = rows * s;
  if (width) *width = s_pix_w;
  if (height) *height = s_pix_h;
  return 1;
}

PresentRect frame_present_dest_rect(int ow, int oh, const char* output_aspect, int fill, int boxed, int rows) {
  PresentRect rc = {0, 0, ow, oh};
  if (fill) return rc;
  int an = 4, ad = 3;
  if (!boxed && g_display_aspect.num > 0 && g_display_aspect.den > 0) {
    an = g_display_aspect.num;
    ad = g_display_aspect.den;
  }
  if (output_aspect && !strcmp(output_aspect, "16:9")) an = 16, ad = 9;
  else if (output_aspect && !strcmp(output_aspect, "21:9")) an = 21, ad = 9;
  int w = ow, h = (int)((int64_t)ow * ad / an);
  if (h > oh) {
    h = oh;
    w = (int)((int64_t)oh * an / ad);
  }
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

PresentRect frame_present_logical_rect(int boxed, int rows) {
  int s = internal_scale();
  int lw = g_display_aspect.logical_width > 0 ? g_display_aspect.logical_width : 640 * s;
  PresentRect rc;
  rc.w = boxed ? 640 * s : lw;
  rc.x = (lw - rc.w) / 2;
  rc.y = 0;
  rc.h = 480 * s;
  if (boxed && rows > 0 && rows < 240) {
    int h = 480 * s * rows / 240;
    rc.h = h < 1 ? 1 : h;
    rc.y = (480 * s - rc.h) / 2;
  }
  return rc;
}

void frame_present_invalidate() {
  if (gl_active()) invalidate_present();
  s_invalidated = true;
  smooth_forget();
  s_blend_prev.clear();
}

// Forced CPU present of a native-wide frame: the back end renders the band
// (the display area and its side extensions) into the CPU buffer, shown at
// the display aspect. 0 when there is no band or it could not be rendered;
// the caller then shows the 4:3 display area.
static int present_gl_cpu_band(const DisplayGeometry& g, int rows, int dw, int dh, int linear) {
  WidescreenNwView v;
  if (!widescreen_nw_view(g.display_x, g.width, &v) || !widescreen_nw_engaged() || !gpu_backend_has_wide_compositor())
    return 0;
  int k = gpu_backend_scale();
  k = k < 1 ? 1 : k > 4 ? 4 : k;
  // The compositor writes whole surface rows, which may be wider than the
  // view; room for the largest scale keeps any surface inside the buffer.
  const int row = k * v.row_width, w = k * v.width, h = k * rows;
  if (!reserve_pixels((size_t)4 * v.row_width * 4 * rows)) return 0;
  if (gpu_backend_render_wide_display(s_pixels, row * 4, v.x, g.display_y, rows) < 1) return 0;
  for (int y = 1; y < h; y++) memmove(s_pixels + (size_t)y * w, s_pixels + (size_t)y * row, (size_t)w * 4);
  s_pix_w = w;
  s_pix_h = h;
  PresentRect wd = frame_present_dest_rect(dw, dh, output_aspect_env(), fill_screen_env(), 0, rows);
  return gl_present_pixels(s_pixels, w, h, wd.x, wd.y, wd.w, wd.h, linear, nullptr);
}

// The OpenGL back end presents itself: the display area of its VRAM surface,
// or the CPU conversion of a 24-bit picture.
static int present_gl(const DisplayGeometry& g, int boxed, int rows, int wide = 0) {
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  PresentRect d = frame_present_dest_rect(dw, dh, output_aspect_env(), fill_screen_env(), boxed, rows);
  int linear = g_present_config.filter && !g.depth24;
  // Screenshots and bursts are taken where the window is swapped, which
  // for queued and generated frames is the render thread.
  GlWindowShot* no_shot = nullptr;
  int shown;
  if (g.depth24 && !g.disabled) {
    // A 24-bit display frame: what movie chroma smoothing and the movie
    // filter (fmv_filter, nearest unless the player chose one) apply to.
    present_d24(1);
    shown = frame_convert_display(nullptr, nullptr) &&
            gl_present_pixels(s_pixels, s_pix_w, s_pix_h, d.x, d.y, d.w, d.h, 1, no_shot);
  } else if (g_present_config.gl_cpu_present && !g.disabled) {
    // Forced CPU present: the picture is read back from the CPU copy of
    // VRAM and converted there, as the software path does.
    gl_sync_cpu_vram();
    shown = wide && present_gl_cpu_band(g, rows, dw, dh, linear);
    if (!shown)
      shown = frame_convert_display(nullptr, nullptr) &&
              gl_present_pixels(s_pixels, s_pix_w, s_pix_h, d.x, d.y, d.w, d.h, linear, no_shot);
  } else {
    shown = 0;
    if (wide) {
      // A native-wide picture shows its wide surface at the display aspect;
      // without one it falls back to the 4:3 display area.
      PresentRect wd = frame_present_dest_rect(dw, dh, output_aspect_env(), fill_screen_env(), 0, rows);
      shown = gl_present_wide_surface((uint32_t)g.display_x, g.display_y, rows, linear, wd.x, wd.y, wd.w, wd.h,
                                      no_shot);
    }
    if (!shown) shown = gl_present_display(d.x, d.y, d.w, d.h, linear, no_shot);
  }
  return shown;
}

void present_latch_frame_stats() { widescreen_take_tag_counts(); }

int frame_present() {
  present_latch_frame_stats();
  // After a load or a layout change the picture must show what the CPU side
  // uploaded since, before anything reads the GL surface.
  if (s_invalidated && gl_active()) flush_cpu_uploads();
  SDL_Renderer* r = app_window_renderer();
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  frame_depth24_entry_blank(g.depth24, g.depth24 ? mdec_active_recently(3) : 0,
                            g.depth24 ? mdec_active_recently(30) : 0);
  if (g.disabled || g.width <= 0 || g.height <= 0) {
    smooth_forget();
    record(g, 0, 0, 0);
    // The black frame is shown once; the window keeps it until the display
    // turns on again or a load asks for a fresh present.
    if (s_blank_shown && !s_invalidated) return 1;
    if (gl_active()) {
      present_gl(g, 0, 0);
      s_blank_shown = true;
      s_invalidated = false;
      s_presented = false;
      return 1;
    }
    if (!r) return 0;
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    present_with_shot(r);
    s_blank_shown = true;
    s_invalidated = false;
    s_presented = false;
    return 1;
  }
  s_blank_shown = false;
  s_invalidated = false;
  // 24-bit pictures (movies), the layout held until game entry and what
  // widescreen keeps at 4:3 are shown 4:3; everything else follows the
  // display aspect.
  int native43 = g.depth24 || g_display_aspect.hold_43_until_entry || widescreen_present_native_43();
  int boxed = native43 || g_display_aspect.native_wide;
  int rows = g.depth24 && g.frame_height > 0 ? g.frame_height : g.height;
  if (gl_active()) {
    record(g, rows, g.width, native43 ? 1 : 3);
    gpu_timeline_record(GPU_TIMELINE_PRESENT, 3, ((uint32_t)g.display_y << 16) | (uint32_t)g.display_x);
    s_presented = present_gl(g, boxed, rows, !native43 && g_display_aspect.native_wide) != 0;
    return s_presented;
  }
  if (!frame_convert_display(nullptr, nullptr)) {
    // Nothing can be shown this frame, and it is not reported as shown.
    record(g, rows, g.width, native43 ? 1 : 3);
    return 0;
  }
  record(g, rows, g.width, native43 ? 1 : 3);
  int w = s_pix_w, h = s_pix_h;
  bool software = gpu_backend_kind() == 0;
  int smoothed = frame_smooth_60fps(s_pixels, w, h, software && !g.depth24 && !native43);
  if (!g_present_config.smooth_60fps && !smoothed && w == g.width && !g.depth24 && software) {
    frame_blend(s_pixels, (size_t)w * h);
  }
  if (!r || !ensure_texture(r, w, h)) return 0;
  SDL_Rect src = {0, 0, w, h};
  SDL_UpdateTexture(s_texture, &src, s_pixels, w * 4);
  gpu_timeline_record(GPU_TIMELINE_PRESENT, 3, ((uint32_t)g.display_y << 16) | (uint32_t)g.display_x);
  if (h >= 1 && h < s_tex_h) {
    // One black row below the picture so filtering never reads stale texels.
    static uint32_t black[640 * 4];
    SDL_Rect row = {0, h, w < 640 * 4 ? w : 640 * 4, 1};
    SDL_UpdateTexture(s_texture, &row, black, (int)sizeof black);
  }
  SDL_Rect dst;
  int ow = 0, oh = 0;
  if (SDL_GetRendererOutputSize(r, &ow, &oh) == 0 && ow > 0 && oh > 0) {
    SDL_RenderSetLogicalSize(r, 0, 0);
    PresentRect d = frame_present_dest_rect(ow, oh, output_aspect_env(), fill_screen_env(), boxed, rows);
    dst = {d.x, d.y, d.w, d.h};
  } else {
    PresentRect d = frame_present_logical_rect(boxed, rows);
    dst = {d.x, d.y, d.w, d.h};
  }
  int linear = g_present_config.filter && !g.depth24;
  if (linear != s_scale_linear) {
    SDL_SetTextureScaleMode(s_texture, linear ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    s_scale_linear = linear;
  }
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
  SDL_RenderClear(r);
  SDL_RenderCopy(r, s_texture, &src, &dst);
  // Host overlays (on-screen message, save-state menu) on top of the picture.
  savestate_menu_present_sdl(r);
  present_with_shot(r);
  s_last_src = src;
  s_last_dst = dst;
  s_presented = true;
  return 1;
}

int frame_present_prepare() {
  int n = internal_scale();
  size_t count = (size_t)n * n * 640 * 576;
  if (count > s_pixel_cap) {
    uint32_t* p = (uint32_t*)realloc(s_pixels, count * sizeof(uint32_t));
    if (!p) {
      fprintf(stderr, "failed to allocate %dx staging buffer\n", n);
      return 0;
    }
    s_pixels = p;
    s_pixel_cap = count;
  }
  SDL_Renderer* r = app_window_renderer();
  return r ? ensure_texture(r, 640 * n, 576 * n) : 1;
}

int frame_present_hold() {
  if (gl_active()) return present_hold_last();
  SDL_Renderer* r = app_window_renderer();
  if (!r) return 0;
  const bool picture = s_texture && s_presented;
  // The menu shows even before the first picture.
  if (!picture && !savestate_menu_is_open()) return 0;
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
  SDL_RenderClear(r);
  if (picture) SDL_RenderCopy(r, s_texture, &s_last_src, &s_last_dst);
  savestate_menu_present_sdl(r);
  present_stats_mark(2);
  SDL_RenderPresent(r);
  present_stats_mark(3);
  return picture ? 1 : 0;
}

void frame_present_release() {
  if (s_texture) SDL_DestroyTexture(s_texture);
  s_texture = nullptr;
  s_tex_w = s_tex_h = 0;
  s_presented = false;
  free(s_pixels);
  s_pixels = nullptr;
  s_pixel_cap = 0;
  s_pix_w = s_pix_h = 0;
}
