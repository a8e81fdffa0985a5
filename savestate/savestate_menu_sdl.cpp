// The host overlays on the SDL software present path: the bottom image,
// the on-screen message and the save-state menu.
#include <SDL.h>

#include <cmath>
#include <cstring>

#include "app/host_hooks.h"
#include "savestate/savestate_menu.h"

// A texture with the size it was created for; width and height are 0 when creation failed.
struct SavestateMenuTexture {
  SDL_Texture* texture;
  int width, height;
};

namespace {
// One cache per overlay, because images of different sizes sharing one would recreate the texture
// at every switch.
SavestateMenuTexture s_menu_tex, s_bottom_tex, s_osd_tex;
}

namespace {
// Uploads the image into the cached streaming texture; 0 when it cannot.
int upload(SDL_Renderer* renderer, SavestateMenuTexture* cache, const uint32_t* pixels, int width, int height) {
  if (!renderer || !cache || !pixels || width <= 0 || height <= 0) return 0;
  // The texture is reused while the size stays the same. After a failed creation it is null, so
  // the next call tries again.
  if (!cache->texture || cache->width != width || cache->height != height) {
    if (cache->texture) SDL_DestroyTexture(cache->texture);
    cache->texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
    cache->width = cache->texture ? width : 0;
    cache->height = cache->texture ? height : 0;
    if (!cache->texture) return 0;
    // The blend mode belongs to the texture, so it is set once after each creation.
    SDL_SetTextureBlendMode(cache->texture, SDL_BLENDMODE_BLEND);
  }
  void* dst = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(cache->texture, nullptr, &dst, &pitch) != 0) return 0;
  // Copied by rows because the pitch may be larger than width * 4. The whole image is written,
  // since a locked streaming texture need not hold its old pixels.
  for (int row = 0; row < height; row++)
    memcpy((uint8_t*)dst + (size_t)row * pitch, pixels + (size_t)row * width, (size_t)width * 4);
  SDL_UnlockTexture(cache->texture);
  return 1;
}
}  // namespace

void savestate_menu_blit_sdl(SDL_Renderer* renderer, SavestateMenuTexture* cache, const uint32_t* pixels, int width,
                             int height, int y, int out_width, int out_height) {
  if (!upload(renderer, cache, pixels, width, height)) return;
  SDL_Rect to = {0, y, out_width, out_height};
  SDL_RenderCopy(renderer, cache->texture, nullptr, &to);
}

void savestate_menu_present_sdl(SDL_Renderer* renderer) {
  if (!renderer) return;
  int w = 0, h = 0;
  SDL_RenderGetLogicalSize(renderer, &w, &h);
  // The logical size is 0 x 0 when none was set, so the real output size is used instead.
  if (w <= 0 || h <= 0) SDL_GetRendererOutputSize(renderer, &w, &h);
  if (w <= 0) w = SAVESTATE_MENU_W;
  if (h <= 0) h = SAVESTATE_MENU_H;
  const uint32_t* pixels = nullptr;
  int iw = 0, ih = 0;
  if (host_bottom_overlay_image(&pixels, &iw, &ih) && pixels && iw > 0 && ih > 0) {
    // The image height scales with the output: 60 rows at h = 1080 become 135. A result below 8
    // pixels (3840 / 480) falls back to the unscaled height.
    const long scaled = (long)h * ih / SAVESTATE_MENU_H;
    const int g = (long)h * ih >= 3840 ? (int)scaled : ih;
    float slide = 0, b = 0, c = 0, d = 0;
    host_bottom_overlay_slide(&slide, &b, &c, &d);
    // A slide of 0 puts the image just below the bottom edge, and 1 shows it whole.
    savestate_menu_blit_sdl(renderer, &s_bottom_tex, pixels, iw, ih, h - (int)std::lround(slide * g), w, g);
  }
  // The on-screen message at the top left, at the GL path's scale and margin.
  if (host_osd_overlay_image(&pixels, &iw, &ih) && pixels && iw > 0 && ih > 0) {
    // Whole-number scale from 1 to 8: h = 1080 gives 2 and a margin of 16, while h = 240 gives 0,
    // raised to 1.
    int s = h / SAVESTATE_MENU_H;
    s = s < 1 ? 1 : (s > 8 ? 8 : s);
    SDL_Rect to = {8 * s, 8 * s, iw * s, ih * s};
    if (upload(renderer, &s_osd_tex, pixels, iw, ih)) SDL_RenderCopy(renderer, s_osd_tex.texture, nullptr, &to);
  }
  // Drawn last so that the menu covers the other overlays, stretched to the full output.
  if (savestate_menu_render(&pixels, &iw, &ih)) savestate_menu_blit_sdl(renderer, &s_menu_tex, pixels, iw, ih, 0, w, h);
}
