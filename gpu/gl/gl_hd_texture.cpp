// The renderer's side of the texture session: the HD texture mode switch and
// the replacement-texture cache that keeps uploaded replacement images as GL
// textures, keyed by the image identity and the session generation.
#include <epoxy/gl.h>

#include <cstring>
#include <vector>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_hd_texture.h"
#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_internal.h"
#include "textures/texpack.h"

namespace {

constexpr int kEntries = 256;
constexpr uint64_t kCacheBytes = 134217728;  // 128 MiB of RGBA8

struct HdTextureEntry {
  uint64_t key, source, stamp;
  int32_t texture;
  uint64_t bytes;
  int32_t width, height;
};

HdTextureEntry s_entries[kEntries];
uint64_t s_stamp = 0, s_total = 0;

void delete_entry(HdTextureEntry* e) {
  if (e->texture && g_gl.context) {
    // Draws queued for the high-resolution windows may still sample it.
    gl_hires_flush_queue();
    GLuint t = (GLuint)e->texture;
    glDeleteTextures(1, &t);
  }
  s_total -= e->bytes;
  memset(e, 0, sizeof *e);
}

HdTextureEntry* find_entry(uint64_t key, uint64_t source) {
  for (auto& e : s_entries)
    if (e.texture && e.key == key && e.source == source) return &e;
  return nullptr;
}

// A free entry with room for `bytes` more, evicting the least recently used
// ones (their textures may be queued in the batch: it is drawn first).
HdTextureEntry* make_room(uint64_t bytes, int* evicted) {
  for (;;) {
    HdTextureEntry* free_slot = nullptr;
    HdTextureEntry* oldest = nullptr;
    for (auto& e : s_entries) {
      if (!e.texture) {
        if (!free_slot) free_slot = &e;
      } else if (!oldest || e.stamp < oldest->stamp) {
        oldest = &e;
      }
    }
    if (free_slot && s_total + bytes <= kCacheBytes) return free_slot;
    if (!oldest) return nullptr;
    gl_flush_batches(501);
    delete_entry(oldest);
    (*evicted)++;
  }
}

}  // namespace

int gl_hd_image_acceptable(uint32_t width, uint32_t height, uint32_t stride, int max_dim) {
  if (width == 0 || height == 0 || stride != width * 4) return 0;
  if (max_dim > 0 && ((int64_t)width > max_dim || (int64_t)height > max_dim)) return 0;
  return (uint64_t)width * height * 4 <= kCacheBytes;
}

GLuint gl_hd_texture_for_draw(const TexpackDrawResult* r) {
  if (!g_gl.active || !r || r->kind == 0) return 0;
  if (HdTextureEntry* e = find_entry(r->identity, r->generation)) {
    e->stamp = ++s_stamp;
    return (GLuint)e->texture;
  }
  if (!r->pixels || !gl_hd_image_acceptable(r->width, r->height, r->stride, g_gl.gpu_max_dim)) return 0;
  const uint64_t bytes = (uint64_t)r->width * r->height * 4;
  int evicted = 0;
  HdTextureEntry* slot = make_room(bytes, &evicted);
  if (!slot) return 0;
  while (glGetError() != GL_NO_ERROR) {
  }
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, tex);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)r->width, (GLsizei)r->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               r->pixels);
  const GLenum err = glGetError();
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  texpack_count_gl_upload(evicted);
  if (err != GL_NO_ERROR) {
    glDeleteTextures(1, &tex);
    return 0;
  }
  *slot = {r->identity, r->generation, ++s_stamp, (int32_t)tex, bytes, (int32_t)r->width, (int32_t)r->height};
  s_total += bytes;
  return tex;
}

void gl_hd_texture_cache_stats(int* entries, uint64_t* bytes) {
  int n = 0;
  for (const auto& e : s_entries) n += e.texture != 0;
  if (entries) *entries = n;
  if (bytes) *bytes = s_total;
}

void set_hd_texture_mode(int mode) {
  gl_sync_render_thread("set_hd_texture_mode");
  const int on = mode != 0;
  if (on == g_vtrack.hd_texture_mode) return;
  if (g_gl.active) {
    gl_flush_batches(502);
    gl_flush_vram_uploads();
    // Turning on: the CPU-side image becomes the texture source, so it is
    // brought up to date first. Turning off: the surface holds replacement
    // pixels, so it is re-staged from the exact CPU-side image.
    if (on) gl_sync_cpu_vram();
  }
  g_vtrack.hd_texture_mode = on;
  if (g_gl.active && !on && g_vtrack.vram) {
    gl_mark_upload_rect(0, 0, 1023, 511);
    gl_bbox_grow(&g_vtrack.drawn, 0, 0, 1023, 511);
  }
  g_vtrack.cpu_stale = 0;
  g_vtrack.stale_box.valid = 0;
}

int gl_hd_surface_words(int x, int y, int w, int h, uint16_t* out) {
  gl_sync_render_thread("gl_hd_surface_words");
  if (!out || !g_gl.active || !g_gl.context || !g_vtrack.hd_texture_mode || x < 0 || y < 0 || w <= 0 || h <= 0 ||
      x + w > 1024 || y + h > 512)
    return 0;
  gl_flush_batches(504);
  const int d = g_gl.display_scale > 0 ? g_gl.display_scale : 1;
  std::vector<uint8_t> bgra((size_t)w * d * h * d * 4);
  if (!gl_read_display_rgba(x, y, w, h, bgra.data(), w * d * 4, (int64_t)bgra.size(), nullptr, nullptr)) return 0;
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) {
      const uint8_t* p = &bgra[((size_t)j * d * w * d + (size_t)i * d) * 4];
      out[(size_t)j * w + i] = (uint16_t)((p[2] >> 3) | ((p[1] >> 3) << 5) | ((p[0] >> 3) << 10));
    }
  return 1;
}

void clear_hd_texture_cache() {
  gl_sync_render_thread("clear_hd_texture_cache");
  if (g_gl.active) gl_flush_batches(503);
  for (auto& e : s_entries)
    if (e.texture) delete_entry(&e);
  memset(s_entries, 0, sizeof s_entries);
  s_total = 0;
}

int gl_hd_texture_cache_find(uint64_t identity, uint64_t generation, uint32_t* width, uint32_t* height) {
  const HdTextureEntry* e = find_entry(identity, generation);
  if (!e) return 0;
  if (width) *width = (uint32_t)e->width;
  if (height) *height = (uint32_t)e->height;
  return 1;
}
