// Pictures of the guest display.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "debug/cmd_handlers.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_internal.h"
#include "enhance/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gl/gl_hd_texture.h"
#include "gpu/gpu_backend.h"

namespace {
// Reads "path" (default name when absent) and confines it to the output folder;
// replies the refusal and returns 0 when the path is not acceptable.
int output_path(int id, const char* req, const char* def, char* out, size_t size) {
  char requested[512];
  if (!dbg_get_arg(req, "path", requested, sizeof requested)) snprintf(requested, sizeof requested, "%s", def);
  char reason[128];
  if (!dbg_resolve_output_path(requested, out, size, reason, sizeof reason)) {
    dbg_reply_error(id, reason);
    return 0;
  }
  return 1;
}
}  // namespace

void cmd_screenshot_file(int id, const char* req) {
  char path[PATH_MAX];
  if (!output_path(id, req, "psx_screenshot.png", path, sizeof path)) return;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  if (g.disabled || g.width <= 0 || g.height <= 0) {
    dbg_reply_error(id, "display disabled");
    return;
  }
  // A renderer that draws on the GPU may hold newer pixels than the CPU-side
  // VRAM: a read through the back end brings that image up to date.
  (void)gpu_backend_vram_read(0, 0);
  int w = g.width < 640 ? g.width : 640, h = g.height < 512 ? g.height : 512;
  // In HD texture mode that VRAM holds the game's own textures: the displayed
  // area comes from GL's surface, which shows the replacements.
  const uint16_t* vram = gpu_vram_base();
  std::vector<uint16_t> shown;
  if (!g.depth24) {
    const int sx = g.display_x & 1023, sy = g.display_y & 511;
    const int cw = sx + w > 1024 ? 1024 - sx : w, ch = sy + h > 512 ? 512 - sy : h;
    std::vector<uint16_t> rect((size_t)cw * ch);
    if (gl_hd_surface_words(sx, sy, cw, ch, rect.data())) {
      shown.assign(vram, vram + 1024 * 512);
      for (int y = 0; y < ch; y++) memcpy(&shown[(size_t)(sy + y) * 1024 + sx], &rect[(size_t)y * cw], (size_t)cw * 2);
      vram = shown.data();
    }
  }
  // The picture is built before the file is touched, so a failure leaves no empty file.
  uint8_t* rgb = (uint8_t*)malloc((size_t)w * h * 3);
  if (!rgb) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = rgb + ((size_t)y * w + x) * 3;
      gpu_display_pixel_rgb(vram, &g, x, y, &p[0], &p[1], &p[2]);
    }
  char why[1024];
  int r = dbg_write_png(path, rgb, w, h, why, sizeof why);
  free(rgb);
  if (r <= 0) {
    dbg_reply_file_error(id, r < 0 ? "cannot open file" : "png encode failed", why);
    return;
  }
  char esc[PATH_MAX * 2];
  dbg_json_escape(path, esc, sizeof esc);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, esc, (unsigned)w, (unsigned)h);
}

void cmd_wide_shot(int id, const char* req) {
  char path[PATH_MAX];
  if (!output_path(id, req, "psx_wide.png", path, sizeof path)) return;
  int w = 0, h = 0;
  if (const char* err = dbg_write_wide_png(path, &w, &h)) {
    dbg_reply_error(id, err);
    return;
  }
  char esc[PATH_MAX * 2];
  dbg_json_escape(path, esc, sizeof esc);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, esc, w, h);
}

void cmd_screenshot(int id, const char* req) {
  if (gpu_backend_has_wide_compositor() && widescreen_nw_extra() > 0)
    cmd_wide_shot(id, req);
  else
    cmd_screenshot_file(id, req);
}
