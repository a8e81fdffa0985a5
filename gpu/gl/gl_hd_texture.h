// The replacement-texture cache of the textured draw path.
#pragma once
#include <epoxy/gl.h>

#include <cstdint>

struct TexpackDrawResult;

// 1 when an image of this size and row pitch may become a replacement
// texture (at most max_dim per side when max_dim > 0, at most 128 MiB).
int gl_hd_image_acceptable(uint32_t width, uint32_t height, uint32_t stride, int max_dim);
// The GL texture of a looked-up replacement: the cached one for its identity
// and generation, else the image uploaded now (evicting the least recently
// used textures). 0 when the image cannot be used.
GLuint gl_hd_texture_for_draw(const TexpackDrawResult* r);
void gl_hd_texture_cache_stats(int* entries, uint64_t* bytes);
// In HD texture mode the CPU-side VRAM keeps the game's own texels (the
// texture packs hash it); what the player sees is GL's surface with the
// replacements. Copies that surface's rectangle (VRAM pixels, inside
// 1024 x 512) as native 15-bit words, one sample per native pixel, into out
// (w * h words); 0 (out untouched) when GL is not drawing in that mode.
int gl_hd_surface_words(int x, int y, int w, int h, uint16_t* out);
