// The other picture commands: scaled and wide surfaces, a VRAM band, the host
// on-screen text image and the display ring.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "debug/cmd_handlers.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_internal.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"

namespace {

// Turns the request's path, or def when none was sent, into the file name to write. A null def
// makes the path mandatory. On a 0 return the error reply has already gone out, so callers must
// return without replying again.
int output_path(int id, const char* req, const char* def, char* out, size_t size) {
  char requested[512];
  if (!dbg_get_arg(req, "path", requested, sizeof requested)) {
    if (!def) {
      dbg_reply_error(id, "need path");
      return 0;
    }
    snprintf(requested, sizeof requested, "%s", def);
  }
  char reason[128];
  // The default name goes through the same resolving step as a name from the client, so both obey
  // the same rules for where output may go.
  if (!dbg_resolve_output_path(requested, out, size, reason, sizeof reason)) {
    dbg_reply_error(id, reason);
    return 0;
  }
  return 1;
}

// 0x00RRGGBB words to RGB bytes; nullptr when memory is short.
uint8_t* words_to_rgb(const uint32_t* px, size_t count) {
  // An empty picture still asks for one byte, because malloc(0) may return null and would then
  // look like a lack of memory.
  uint8_t* rgb = (uint8_t*)malloc(count ? count * 3 : 1);
  if (!rgb) return nullptr;
  for (size_t i = 0; i < count; i++) {
    // The word is split by shifts, so the result does not depend on host byte order: 0x00112233
    // becomes the bytes 11, 22, 33 in hexadecimal. The top byte is dropped.
    rgb[i * 3 + 0] = (uint8_t)(px[i] >> 16);
    rgb[i * 3 + 1] = (uint8_t)(px[i] >> 8);
    rgb[i * 3 + 2] = (uint8_t)px[i];
  }
  return rgb;
}

// Writes the picture; replies the error and returns 0 on failure.
int write_picture(int id, const char* path, const uint8_t* rgb, int w, int h) {
  char why[1024];
  // A positive result is success, a negative one means the file could not be opened, and zero
  // means that encoding failed; why carries the detail in both failures.
  int r = dbg_write_png(path, rgb, w, h, why, sizeof why);
  if (r > 0) return 1;
  dbg_reply_file_error(id, r < 0 ? "cannot open file" : "png encode failed", why);
  return 0;
}

void escape_path(const char* path, char* out, size_t size) { dbg_json_escape(path, out, size); }

}  // namespace

// Saves the displayed area at the renderer's internal scale. Three sources are tried in turn: the
// GL surface, the back end's scaled display, and last the display at native size. The reply's
// scale tells the client which size it got.
void cmd_screenshot_hires(int id, const char* req) {
  char path[PATH_MAX];
  if (!output_path(id, req, "psx_screenshot_hires.png", path, sizeof path)) return;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  if (g.disabled || g.width <= 0 || g.height <= 0) {
    dbg_reply_error(id, "display disabled");
    return;
  }
  if (g.depth24) {
    dbg_reply_error(id, "24bpp scanout (unsupported)");
    return;
  }
  // A back end that reports no scale counts as 1, which keeps the buffer size above zero.
  int scale = gpu_backend_scale();
  if (scale < 1) scale = 1;
  int w = g.width < 640 ? g.width : 640, h = g.height < 512 ? g.height : 512;
  // Counted in pixels. A 320 by 240 display at scale 4 gives 1280 by 960, or 1228800 pixels. The
  // product is formed in size_t so that a large scale does not overflow int.
  size_t count = (size_t)scale * w * (size_t)scale * h;
  uint32_t* px = (uint32_t*)calloc(count, 4);
  if (!px) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  // GL's own scaled surface first; the back ends' display slots take their
  // row stride in bytes.
  int got = 0, rw = 0, rh = 0;
  // The GL read is used only if it produced exactly the expected size. Another size would be read
  // back with the wrong row length and come out skewed.
  if (gpu_backend_kind() == 1 && scale > 1 &&
      read_display_hires(g.display_x, g.display_y, w, h, (uint8_t*)px, (int64_t)count, &rw, &rh) >= 1 &&
      rw == scale * w && rh == scale * h)
    got = (int)count;
  // Anything short of a full picture counts as a failure, and the next source then writes over the
  // same buffer from its start.
  if (got < (int64_t)count) got = gpu_backend_render_display_hires(px, scale * w * 4, g.display_x, g.display_y, w, h);
  if (got < (int64_t)count) {
    // The native picture fits because the buffer was allocated for a scale of at least 1. Rows are
    // now w pixels long, not scale * w.
    got = gpu_backend_render_display(px, w * 4, g.display_x, g.display_y, w, h);
    if (got < w * h) {
      free(px);
      dbg_reply_error(id, "no display surface");
      return;
    }
    // From here on scale and count must describe the native picture, since the conversion, the PNG
    // size and the reply are all computed from them.
    scale = 1;
    count = (size_t)w * h;
  }
  uint8_t* rgb = words_to_rgb(px, count);
  free(px);
  if (!rgb) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  int ok = write_picture(id, path, rgb, scale * w, scale * h);
  free(rgb);
  if (!ok) return;
  char esc[PATH_MAX * 2];
  escape_path(path, esc, sizeof esc);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"scale\":%d}", id, esc,
             (unsigned)(scale * w), (unsigned)(scale * h), scale);
}

// Saves the whole wide surface, not just the displayed rows; cmd_screenshot_wide_hires cuts out
// the display band instead.
void cmd_wide_full(int id, const char* req) {
  char path[PATH_MAX];
  if (!output_path(id, req, "psx_wide_full.png", path, sizeof path)) return;
  int base_x = dbg_arg_int(req, "base_x", 0);
  // Counted in pixels, not bytes: 4096 x 1024, which takes 16 MiB at four bytes each.
  const int capacity = 4194304;
  uint32_t* px = (uint32_t*)malloc((size_t)capacity * 4);
  if (!px) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  uint32_t w = 0, h = 0;
  int got = gpu_backend_wide_dump_full(px, capacity, &w, &h, base_x);
  // The reported size is checked against the buffer before it is used as a read length. The
  // product is taken in 64 bits because two 32-bit sizes could wrap to a small number.
  if (got <= 0 || w == 0 || h == 0 || (uint64_t)w * h > (uint64_t)capacity) {
    free(px);
    dbg_reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
    return;
  }
  uint8_t* rgb = words_to_rgb(px, (size_t)w * h);
  free(px);
  if (!rgb) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  int ok = write_picture(id, path, rgb, (int)w, (int)h);
  free(rgb);
  if (!ok) return;
  char esc[PATH_MAX * 2];
  escape_path(path, esc, sizeof esc);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, esc, (int)w, (int)h);
}

// Saves a fixed 512 by 240 window of VRAM starting at line y, whatever the display is showing.
void cmd_dump_buffer(int id, const char* req) {
  char path[PATH_MAX];
  if (!output_path(id, req, "psx_buffer.png", path, sizeof path)) return;
  int y = dbg_arg_int(req, "y", 0);
  // A geometry made up for this window. The fields not set stay zero, so the window starts at
  // column 0 and is not decoded as 24-bit.
  DisplayGeometry g = {};
  g.display_y = y;
  g.width = 512;
  g.height = 240;
  // A renderer that draws on the GPU may hold newer pixels than the CPU-side
  // VRAM: a read through the back end brings that image up to date.
  (void)gpu_backend_vram_read(0, 0);
  const int w = 512, h = 240;
  uint8_t* rgb = (uint8_t*)malloc((size_t)w * h * 3);
  if (!rgb) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  for (int row = 0; row < h; row++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = rgb + ((size_t)row * w + x) * 3;
      gpu_display_pixel_rgb_vram(&g, x, row, &p[0], &p[1], &p[2]);
    }
  int ok = write_picture(id, path, rgb, w, h);
  free(rgb);
  if (!ok) return;
  char esc[PATH_MAX * 2];
  escape_path(path, esc, sizeof esc);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, esc, y);
}

void cmd_host_osd_shot(int id, const char* req) {
  char path[PATH_MAX];
  if (!output_path(id, req, nullptr, path, sizeof path)) return;
  // The host draws no on-screen text image in this program.
  dbg_reply_error(id, "no host OSD text image");
}

// The display ring: VRAM copies the frame-end recorder took.
namespace {
// Reads frame and path and finds the entry; replies the error and returns 0.
int ring_args(int id, const char* req, char* path, size_t size, DisplayGeometry* geo, const uint16_t** vram,
              int32_t* frame) {
  *frame = dbg_arg_int(req, "frame", -1);
  // A missing frame reads as -1, so it is refused by the same test as a negative one.
  if (*frame < 0) {
    dbg_reply_error(id, "missing frame");
    return 0;
  }
  char requested[512];
  if (!dbg_get_arg(req, "path", requested, sizeof requested)) {
    dbg_reply_error(id, "missing path");
    return 0;
  }
  char reason[128];
  if (!dbg_resolve_output_path(requested, path, size, reason, sizeof reason)) {
    dbg_reply_error(id, reason);
    return 0;
  }
  // The path is settled before the ring is looked at, so a bad path is reported even when the ring
  // was never started.
  if (!dbg_display_ring_started()) {
    dbg_reply_error(id, "display ring not started");
    return 0;
  }
  // On success vram points at the ring's own copy. The callers only read it and do not free it.
  if (!dbg_display_ring_entry((uint32_t)*frame, geo, vram)) {
    dbg_reply_error(id, "frame not in display ring");
    return 0;
  }
  return 1;
}
}  // namespace

void cmd_display_ring_get(int id, const char* req) {
  char path[PATH_MAX];
  DisplayGeometry g;
  const uint16_t* vram;
  int32_t frame;
  if (!ring_args(id, req, path, sizeof path, &g, &vram, &frame)) return;
  // Cuts the picture to 640 by 512 even if the recorded geometry claims more, which bounds the
  // allocation below.
  int w = g.width < 640 ? g.width : 640, h = g.height < 512 ? g.height : 512;
  uint8_t* rgb = (uint8_t*)malloc((size_t)w * h * 3);
  if (!rgb) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = rgb + ((size_t)y * w + x) * 3;
      // Decodes from the recorded VRAM with the geometry recorded beside it, so the picture shows
      // that frame even though live VRAM has moved on.
      gpu_display_pixel_rgb(vram, &g, x, y, &p[0], &p[1], &p[2]);
    }
  int ok = write_picture(id, path, rgb, w, h);
  free(rgb);
  if (!ok) return;
  char esc[PATH_MAX * 2];
  escape_path(path, esc, sizeof esc);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"depth24\":%d}", id,
             frame, esc, (unsigned)w, (unsigned)h, g.depth24 ? 1 : 0);
}

// Writes the recorded frame's raw VRAM, all 1024 by 512 words, to a file. The picture from
// cmd_display_ring_get covers only the displayed part.
void cmd_display_ring_aux(int id, const char* req) {
  char path[PATH_MAX];
  DisplayGeometry g;
  const uint16_t* vram;
  int32_t frame;
  if (!ring_args(id, req, path, sizeof path, &g, &vram, &frame)) return;
  DbgTempFile tf;
  if (!dbg_temp_file_open(&tf, path)) {
    dbg_reply_file_error(id, "cannot open file", tf.why);
    return;
  }
  // Little-endian 16-bit words, as VRAM holds them on this host.
  size_t words = fwrite(vram, 2, 1024 * 512, tf.f);
  // The reply waits for the commit, so success is announced only once the temporary file has been
  // put in place.
  if (!dbg_temp_file_commit(&tf)) {
    dbg_reply_file_error(id, "cannot open file", tf.why);
    return;
  }
  char esc[PATH_MAX * 2];
  escape_path(path, esc, sizeof esc);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"vram_words\":%u}", id, frame, esc,
             (unsigned)words);
}

void cmd_display_ring_stats(int id, const char*) {
  int valid;
  uint32_t oldest, newest;
  dbg_display_ring_range(&valid, &oldest, &newest);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"capacity\":%d,\"valid\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}", id,
             (int)DBG_DISPLAY_RING, valid, oldest, newest);
}

// Takes the full wide surface and keeps only the rows on display, at full surface width.
void cmd_screenshot_wide_hires(int id, const char* req) {
  char path[PATH_MAX];
  if (!output_path(id, req, "psx_screenshot_wide_hires.png", path, sizeof path)) return;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  if (g.disabled || g.height == 0) {
    dbg_reply_error(id, "display disabled");
    return;
  }
  // Nothing is allocated for a surface that cannot come.
  if (!gpu_backend_has_wide_compositor()) {
    dbg_reply_error(id, "no wide surface (native-wide not engaged?)");
    return;
  }
  int scale = gpu_backend_scale();
  if (scale < 1) scale = 1;
  // By default the surface is taken at the column the display starts from; base_x lets a client
  // choose another.
  int base_x = dbg_arg_int(req, "base_x", g.display_x);
  // Bounded by what a wide surface can hold (4096 x 1024 at scale), not 256 MiB a request.
  const int capacity = 4194304;
  uint32_t* px = (uint32_t*)malloc((size_t)capacity * 4);
  if (!px) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  uint32_t sw = 0, sh = 0;
  int got = gpu_backend_wide_dump_full(px, capacity, &sw, &sh, base_x);
  if (got <= 0 || sw == 0 || sh == 0 || (uint64_t)sw * sh > (uint64_t)capacity) {
    free(px);
    dbg_reply_error(id, "no wide surface (native-wide not engaged?)");
    return;
  }
  int top = g.display_y > 0 ? scale * g.display_y : 0;
  int band = scale * g.height;
  // If the surface ends first, the band is shortened: with 500 rows and top 32, 468 remain. A top
  // below the surface's end makes the band negative, which the next test refuses.
  if (top + band > (int)sh) band = (int)sh - top;
  if (band <= 0) {
    free(px);
    dbg_reply_error(id, "display band outside the surface");
    return;
  }
  // Rows are stored one after another without gaps, so skipping top * sw pixels lands on the
  // band's first row.
  uint8_t* rgb = words_to_rgb(px + (size_t)top * sw, (size_t)sw * band);
  free(px);
  if (!rgb) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  int ok = write_picture(id, path, rgb, (int)sw, band);
  free(rgb);
  if (!ok) return;
  char esc[PATH_MAX * 2];
  escape_path(path, esc, sizeof esc);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d,\"scale\":%d}", id, esc, (int)sw,
             band, scale);
}
