// Slot thumbnails: the display at the moment of saving, 128 x 96.
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "platform/file_io.h"
#include "savestate/savestate_slots.h"

// Samples the display at the moment of the call, so it has to run while the picture to keep is
// still shown.
int savestate_write_thumbnail(int slot) {
  char path[600];
  if (!savestate_thumb_path(slot, path, sizeof path)) return 0;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  // A display that reports zero width or height is sampled as 320 x 240.
  const int w = g.width ? g.width : 320, h = g.height ? g.height : 240;
  std::vector<uint8_t> file(SAVESTATE_THUMB_FILE_SIZE);
  uint8_t* p = file.data();
  // Writes low byte first and advances p. Three header words and 128 * 96 pixels make 49164 bytes,
  // exactly the size of the buffer.
  auto put = [&](uint32_t v) {
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
    p += 4;
  };
  put(0x48545350u);  // "PSTH"
  put(SAVESTATE_THUMB_W);
  put(SAVESTATE_THUMB_H);
  // Takes the nearest source pixel without blending: at 320 x 240 the last column reads x = 317
  // and the last row y = 237. A disabled display gives opaque black.
  for (int y = 0; y < (int)SAVESTATE_THUMB_H; y++)
    for (int x = 0; x < (int)SAVESTATE_THUMB_W; x++)
      put(g.disabled ? 0xFF000000u : (gpu_display_pixel_argb(&g, (x * w) / 128, (h * y) / 96) | 0xFF000000u));
  return platform_replace_file(path, file.data(), file.size(), nullptr, 0);
}

// No scaling is done, so the caller's size must be exactly 128 x 96.
int savestate_read_thumbnail(int slot, uint32_t* pixels, int width, int height) {
  char path[600];
  if (!pixels || width != (int)SAVESTATE_THUMB_W || height != (int)SAVESTATE_THUMB_H) return 0;
  if (!savestate_thumb_path(slot, path, sizeof path)) return 0;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  uint8_t head[12];
  int ok = fread(head, 1, 12, f) == 12 && memcmp(head, "PSTH", 4) == 0 &&
           (head[4] | head[5] << 8 | head[6] << 16 | (uint32_t)head[7] << 24) == SAVESTATE_THUMB_W &&
           (head[8] | head[9] << 8 | head[10] << 16 | (uint32_t)head[11] << 24) == SAVESTATE_THUMB_H;
  if (ok) {
    // The whole body is read before the first pixel is stored, so a short file leaves the caller's
    // pixels unchanged.
    std::vector<uint8_t> body(SAVESTATE_THUMB_W * SAVESTATE_THUMB_H * 4);
    ok = fread(body.data(), 1, body.size(), f) == body.size();
    for (size_t i = 0; ok && i < SAVESTATE_THUMB_W * SAVESTATE_THUMB_H; i++)
      pixels[i] = body[4 * i] | body[4 * i + 1] << 8 | body[4 * i + 2] << 16 | (uint32_t)body[4 * i + 3] << 24;
  }
  fclose(f);
  return ok;
}
