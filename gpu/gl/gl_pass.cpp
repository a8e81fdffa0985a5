// The GL work of stereo eyes and local views: availability, the VRAM backup
// taken before the guest draws, the eye capture, and the restore that leaves
// the scaled VRAM surface, the raw word mirror and the CPU-side image exactly
// as before. The backup covers the whole VRAM rather than the pass rectangle:
// whatever the guest draws anywhere is undone. The write guard still lists
// every fill, copy, upload and poke outside the rectangle, and refuses (as a
// leak that fails the pass) one it cannot list. The
// restore copies back only the box of what GL wrote during the pass (the
// renderer's written box, collected afresh from the begin) and the pass
// rectangle. Native-wide surfaces are backed up whole beside VRAM: the guest
// may draw into any of them, and one it makes during the pass is dropped.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/png_writer.h"
#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_pass.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "platform/file_io.h"

namespace {
enum : int { kTypeBetween = 0, kTypeStereo = 1, kTypeLocal = 2 };

struct Surface {
  GLuint tex, depth, fbo;
  int w, h;
};

// One native-wide surface as it was at the begin: a copy of its colour and
// depth/stencil, what identifies it, and the rectangle whose mask stencil may
// lag its alpha.
struct WideBackup {
  Surface copy;
  unsigned fbo;  // the live surface copied (0: that index was free)
  int display_x, scale, width;
  GlStaleRect stale;
  uint8_t* verify;  // its colour read at the begin (verification)
  size_t verify_bytes;
};

struct PassGl {
  int open;
  int local;
  int rect[4];
  int scale;
  Surface backup_hr, backup_raw;
  uint16_t* backup_cpu;
  GlVramTrack track;
  int backups_valid;
  int verify;  // 0 not read, 1 off, 2 on
  uint8_t* verify_hr;
  uint16_t* verify_raw;
  uint64_t verify_cpu_hash;
  int verify_ok;
  Surface eye[2][2];  // [stage][eye]
  WideBackup wide[4];
  int wide_ok;  // every backed-up wide surface was there to restore
};
PassGl s_pg{};

// Writes outside the pass rectangle, journaled by the guard while a pass is
// open (the whole-VRAM backup of the begin restores them; the list says
// which were made). A write the guard cannot journal is refused.
PassGuardList s_guard{};
int s_guard_fail = 0;       // test hook: journal entries that fail
uint32_t s_guard_refused = 0;

uint64_t hash_words(const uint16_t* p, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001B3ull;
  }
  return h;
}

bool verify_on() {
  if (s_pg.verify == 0) {
    const char* v = getenv("PSX_RENDER_PASS_VERIFY");
    s_pg.verify = (v && v[0] && v[0] != '0') ? 2 : 1;
  }
  return s_pg.verify == 2;
}

void release(Surface* s) {
  if (s->fbo) glDeleteFramebuffers(1, &s->fbo);
  if (s->tex) glDeleteTextures(1, &s->tex);
  if (s->depth) glDeleteRenderbuffers(1, &s->depth);
  *s = Surface{};
}

// Makes the surface at the size; nothing to do when it already exists.
bool ensure_surface(Surface* s, int w, int h, GLint internal, GLenum format, GLenum type, bool depth,
                    const char* name) {
  if (s->fbo && s->w == w && s->h == h) return true;
  RenderPassGlDiag* d = pass_begin_diag_live();
  d->gl_error_before = glGetError();
  while (glGetError() != GL_NO_ERROR) {
  }
  release(s);
  s->tex = gl_create_texture(internal, w, h, format, type);
  if (depth) {
    s->depth = gl_create_depth_stencil(w, h);
  }
  pass_counters_live()->textures_created++;
  glGenFramebuffers(1, &s->fbo);
  gl_frame_perf_note_fbo_create();
  glBindFramebuffer(GL_FRAMEBUFFER, s->fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s->tex, 0);
  if (depth) glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s->depth);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE || !s->tex) {
    printf("veldrun: GL FBO incomplete (0x%X)\n", status);
    d->fbo_status = status;
    d->gl_error = glGetError();
    d->resource = name;
    release(s);
    return false;
  }
  s->w = w;
  s->h = h;
  return true;
}

void blit(GLuint from, GLuint to, int w, int h, GLbitfield bits) { gl_blit_masked(from, to, 0, 0, 0, 0, w, h, bits); }

// The same rectangle (in VRAM pixels, times scale) from one surface to the other.
void blit_box(GLuint from, GLuint to, const GlRect& b, int scale, GLbitfield bits) {
  const int x0 = b.x0 * scale, y0 = b.y0 * scale, x1 = (b.x1 + 1) * scale, y1 = (b.y1 + 1) * scale;
  gl_blit_masked(from, to, x0, y0, x0, y0, x1 - x0, y1 - y0, bits);
}

void read_surfaces(uint8_t* hr, uint16_t* raw) {
  const int w = 1024 * s_pg.scale, h = 512 * s_pg.scale;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.vram_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, hr);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.words_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, raw);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

void flush_all() {
  gl_flush_batches(460);
  gl_flush_vram_uploads();
  gl_flush_wide_queue();
}

// ---- native-wide surfaces ----

bool wide_same(int i, const WideBackup& b) {
  int keys[4];
  gl_wide_surface_keys(keys);
  const int width = gl_wide_width();
  const unsigned fbo = width > 0 ? gl_wide_surface_fbo(i) : 0;
  if (fbo != b.fbo) return false;
  return !fbo || (keys[i] == b.display_x && gl_wide_surface_scale(i) == b.scale && width == b.width);
}

// The surfaces are the ones the backups were taken of (none made or dropped since).
bool wide_keys_match() {
  for (int i = 0; i < 4; i++)
    if (!wide_same(i, s_pg.wide[i])) return false;
  return true;
}

bool wide_backup() {
  int keys[4];
  gl_wide_surface_keys(keys);
  const int width = gl_wide_width();
  for (int i = 0; i < 4; i++) {
    WideBackup& b = s_pg.wide[i];
    b.fbo = width > 0 && keys[i] >= 0 ? gl_wide_surface_fbo(i) : 0;
    if (!b.fbo) continue;
    b.display_x = keys[i];
    b.scale = gl_wide_surface_scale(i);
    b.width = width;
    const int w = width * b.scale, h = 512 * b.scale;
    if (!ensure_surface(&b.copy, w, h, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, true, "backup_wide")) {
      for (WideBackup& o : s_pg.wide) o.fbo = 0;
      return false;
    }
    blit(b.fbo, b.copy.fbo, w, h, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  }
  return true;
}

void wide_read(const WideBackup& b, uint8_t* out) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, b.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, b.width * b.scale, 512 * b.scale, GL_RGBA, GL_UNSIGNED_BYTE, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// At every begin: the stale rectangles, and with verification the colour of
// each surface.
void wide_note(bool verify) {
  for (int i = 0; i < 4; i++) {
    WideBackup& b = s_pg.wide[i];
    if (!b.fbo) continue;
    b.stale = gl_wide_stale_rect(i);
    if (!verify) continue;
    const size_t bytes = (size_t)b.width * b.scale * 512 * b.scale * 4;
    uint8_t* p = b.verify_bytes == bytes ? b.verify : (uint8_t*)realloc(b.verify, bytes * 2);
    if (!p) continue;
    b.verify = p;
    b.verify_bytes = bytes;
    wide_read(b, b.verify);
  }
}

// Puts every backed-up surface back and drops the ones the pass made; with
// verification, whether each reads back as at the begin.
bool wide_restore(bool verify) {
  bool ok = true;
  for (int i = 0; i < 4; i++) {
    WideBackup& b = s_pg.wide[i];
    if (!b.fbo) {
      if (gl_wide_surface_fbo(i)) gl_wide_drop_surface(i);
      continue;
    }
    if (!wide_same(i, b)) {
      ok = false;
      continue;
    }
    blit(b.copy.fbo, b.fbo, b.width * b.scale, 512 * b.scale,
         GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl_wide_stale_reset(i);
    if (!gl_stale_empty(b.stale)) gl_wide_stencil_dirty_rect(i, b.stale.x0, b.stale.y0, b.stale.x1, b.stale.y1);
    if (verify && b.verify && b.verify_bytes) {
      wide_read(b, b.verify + b.verify_bytes);
      ok = ok && memcmp(b.verify, b.verify + b.verify_bytes, b.verify_bytes) == 0;
    }
  }
  return ok;
}

// The guest must be drawing into GL's VRAM: with the software back end the
// GL surfaces are not the picture, and restoring them would undo nothing.
int cannot() {
  if (!gl_active() || gpu_backend_kind() != 1 || !g_gl.vram_fbo || !g_vtrack.vram) return 1;
  if (gpu_display_is_24bit()) return 1;
  return 0;
}

bool refuse(const char* reason) {
  pass_begin_diag_live()->reason = reason;
  return false;
}

bool gl_pass_begin(int type, int x, int y, int w, int h, int reuse) {
  RenderPassGlDiag* d = pass_begin_diag_live();
  *d = RenderPassGlDiag{};
  d->status = type == kTypeBetween  ? pass_unavailable()
              : type == kTypeStereo ? stereo_unavailable()
                                    : local_view_unavailable();
  d->active = s_pg.open;
  d->hr_scale = g_gl.vram_scale;
  d->out_scale = g_gl.display_scale;
  d->generation = -1;
  if (d->status) return refuse("gl_status");
  if (s_pg.open) return refuse("gl_active");
  if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) return refuse("rect_range");
  flush_all();
  d->requested_w = g_gl.vram_scale * w;
  d->requested_h = g_gl.vram_scale * h;
  const int scale = g_gl.vram_scale;
  if (type == kTypeBetween && !pass_slot_prepare(x, y, w, h)) return false;
  if (reuse && s_pg.backups_valid && s_pg.scale == scale && wide_keys_match()) {
    pass_counters_live()->backups_reused++;
  } else {
    s_pg.backups_valid = 0;
    s_pg.scale = scale;
    if (!ensure_surface(&s_pg.backup_hr, 1024 * scale, 512 * scale, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, true,
                        "backup_hr"))
      return refuse("backup_hr");
    if (!ensure_surface(&s_pg.backup_raw, 1024, 512, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, false,
                        "backup_raw"))
      return refuse("backup_raw");
    if (!s_pg.backup_cpu) s_pg.backup_cpu = (uint16_t*)malloc(1024 * 512 * 2);
    if (!s_pg.backup_cpu) return refuse("backup_cpu");
    blit(g_gl.vram_fbo, s_pg.backup_hr.fbo, 1024 * scale, 512 * scale,
         GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    blit(g_gl.words_fbo, s_pg.backup_raw.fbo, 1024, 512, GL_COLOR_BUFFER_BIT);
    memcpy(s_pg.backup_cpu, g_vtrack.vram, 1024 * 512 * 2);
    s_pg.track = g_vtrack;
    if (!wide_backup()) return refuse("backup_wide");
  }
  wide_note(verify_on());
  if (verify_on()) {
    const size_t hr_bytes = (size_t)1024 * scale * 512 * scale * 4;
    uint8_t* hr = (uint8_t*)realloc(s_pg.verify_hr, hr_bytes * 2);
    uint16_t* raw = (uint16_t*)realloc(s_pg.verify_raw, (size_t)1024 * 512 * 2 * 2);
    if (hr) s_pg.verify_hr = hr;
    if (raw) s_pg.verify_raw = raw;
    if (hr && raw) read_surfaces(s_pg.verify_hr, s_pg.verify_raw);
    s_pg.verify_cpu_hash = hash_words(g_vtrack.vram, 1024 * 512);
  }
  s_pg.rect[0] = x;
  s_pg.rect[1] = y;
  s_pg.rect[2] = w;
  s_pg.rect[3] = h;
  // From here the written box holds what the pass writes; the restore puts
  // the renderer's own box back with the rest of its bookkeeping.
  g_vtrack.written_box.valid = 0;
  s_guard.count = 0;
  s_pg.open = 1;
  s_pg.local = type == kTypeLocal;
  return true;
}

// Puts the VRAM back; a committed local view keeps its pass rectangle's colour.
void gl_pass_restore(bool commit) {
  const int scale = s_pg.scale;
  const int* r = s_pg.rect;
  Surface keep{};
  if (commit) {
    ensure_surface(&keep, r[2] * scale, r[3] * scale, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, false, "local_keep");
    if (keep.fbo) {
      glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.vram_fbo);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, keep.fbo);
      glDisable(GL_SCISSOR_TEST);
      glBlitFramebuffer(r[0] * scale, r[1] * scale, (r[0] + r[2]) * scale, (r[1] + r[3]) * scale, 0, 0,
                        r[2] * scale, r[3] * scale, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
  }
  GlRect box = g_vtrack.written_box;
  gl_bbox_grow(&box, r[0], r[1], r[0] + r[2] - 1, r[1] + r[3] - 1);
  blit_box(s_pg.backup_hr.fbo, g_gl.vram_fbo, box, scale,
           GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  blit_box(s_pg.backup_raw.fbo, g_gl.words_fbo, box, 1, GL_COLOR_BUFFER_BIT);
  memcpy(g_vtrack.vram, s_pg.backup_cpu, 1024 * 512 * 2);
  uint16_t* vram = g_vtrack.vram;
  g_vtrack = s_pg.track;
  g_vtrack.vram = vram;
  gl_pending_uploads_clear();
  s_guard.count = 0;
  const bool wide_ok = wide_restore(!commit && verify_on());
  s_pg.open = 0;
  s_pg.local = 0;
  if (commit) {
    if (keep.fbo) {
      glBindFramebuffer(GL_READ_FRAMEBUFFER, keep.fbo);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_gl.vram_fbo);
      glBlitFramebuffer(0, 0, r[2] * scale, r[3] * scale, r[0] * scale, r[1] * scale, (r[0] + r[2]) * scale,
                        (r[1] + r[3]) * scale, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
      release(&keep);
    }
    gl_mark_tiles(r[0], r[1], r[0] + r[2] - 1, r[1] + r[3] - 1);
    pass_counters_live()->local_marks++;
    s_pg.backups_valid = 0;
    s_pg.verify_ok = 1;
    return;
  }
  s_pg.backups_valid = 1;
  s_pg.verify_ok = 1;
  if (verify_on() && s_pg.verify_hr && s_pg.verify_raw) {
    const size_t hr_bytes = (size_t)1024 * scale * 512 * scale * 4;
    uint8_t* hr = s_pg.verify_hr + hr_bytes;
    uint16_t* raw = s_pg.verify_raw + 1024 * 512;
    read_surfaces(hr, raw);
    s_pg.verify_ok = wide_ok && memcmp(hr, s_pg.verify_hr, hr_bytes) == 0 &&
                     memcmp(raw, s_pg.verify_raw, (size_t)1024 * 512 * 2) == 0 &&
                     hash_words(g_vtrack.vram, 1024 * 512) == s_pg.verify_cpu_hash;
  }
}
}  // namespace

int stereo_unavailable() {
  if (cannot()) return 1;
  int keys[4];
  gl_wide_surface_keys(keys);
  const bool wide = gl_wide_width() > 0 && (keys[0] >= 0 || keys[1] >= 0 || keys[2] >= 0 || keys[3] >= 0);
  if (wide || pass_forced_refusal() || g_vtrack.hd_texture_mode || g_vtrack.dual_raster || g_gl.hires_window ||
      gl_render_thread_running())
    return 2;
  return 0;
}

int local_view_unavailable() {
  if (cannot()) return 1;
  if (pass_forced_refusal() || !g_vtrack.dual_raster || g_gl.hires_window || gl_render_thread_running()) return 2;
  return 0;
}

bool stereo_begin(int x, int y, int w, int h, int reuse) {
  if (!gl_pass_begin(kTypeStereo, x, y, w, h, reuse)) return false;
  stereo_stage_set_rect(x, y, w, h);
  return true;
}

bool local_view_begin(int x, int y, int w, int h) { return gl_pass_begin(kTypeLocal, x, y, w, h, 0); }

namespace {
// Grows *buf to at least `bytes`; a failed growth frees it.
bool grow(void** buf, size_t* capacity, size_t bytes) {
  if (*buf && *capacity >= bytes) return true;
  void* p = realloc(*buf, bytes);
  if (!p) {
    free(*buf);
    *buf = nullptr;
    *capacity = 0;
    return false;
  }
  *buf = p;
  *capacity = bytes;
  return true;
}
}  // namespace

int gl_read_pass_region(uint8_t** colour, size_t* colour_capacity, uint16_t** words, size_t* words_capacity) {
  if (!s_pg.open || !colour || !colour_capacity || !words || !words_capacity) return 0;
  gl_flush_wide_queue();
  const int* r = s_pg.rect;
  const int scale = s_pg.scale > 0 ? s_pg.scale : 1;
  if (!grow((void**)colour, colour_capacity, (size_t)scale * scale * r[2] * r[3] * 4)) return 0;
  if (!grow((void**)words, words_capacity, (size_t)r[2] * r[3] * 2)) return 0;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.vram_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(r[0] * scale, r[1] * scale, r[2] * scale, r[3] * scale, GL_RGBA, GL_UNSIGNED_BYTE, *colour);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.words_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(r[0], r[1], r[2], r[3], GL_RED_INTEGER, GL_UNSIGNED_SHORT, *words);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return 1;
}

bool stereo_end(int eye, int capture) {
  if (!s_pg.open) return false;
  flush_all();
  const int scale = s_pg.scale;
  const int* r = s_pg.rect;
  const int64_t pixels = (int64_t)scale * scale * r[2] * r[3];
  bool ok = false;
  if (eye >= 0 && eye < 2 && capture && pixels * 16 <= 268435456) {
    Surface* e = &s_pg.eye[stereo_back_index()][eye];
    if (ensure_surface(e, r[2] * scale, r[3] * scale, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, false, "eye")) {
      while (glGetError() != GL_NO_ERROR) {
      }
      glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.vram_fbo);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, e->fbo);
      glDisable(GL_SCISSOR_TEST);
      glBlitFramebuffer(r[0] * scale, r[1] * scale, (r[0] + r[2]) * scale, (r[1] + r[3]) * scale, 0, 0,
                        r[2] * scale, r[3] * scale, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
      ok = glGetError() == GL_NO_ERROR;
      if (ok) stereo_stage_mark(eye, e->w, e->h, r[0], r[1]);
    }
  }
  gl_pass_restore(false);
  return ok || !capture;
}

bool local_view_end(int commit) {
  if (!s_pg.open || !s_pg.local) return false;
  flush_all();
  gl_pass_restore(commit != 0);
  if (commit) pass_counters_live()->local_commits++;
  return true;
}

bool pass_verify_vram() { return s_pg.verify_ok != 0; }

int gl_render_pass_guard(const char* label, int x, int y, int w, int h) {
  if (!s_pg.open) return 0;
  int cx = x, cy = y, cw = w, ch = h;
  const int verdict = render_pass_clip_rect(s_pg.rect, 1024, 512, 1, &s_guard, &cx, &cy, &cw, &ch);
  if (verdict == 0) return 0;
  if (verdict == 1) {
    if (s_guard_fail > 0) {
      s_guard_fail--;
    } else if (g_vtrack.vram && render_pass_backup_rect(&s_guard, g_vtrack.vram, 1024, cx, cy, cw, ch) >= 0) {
      pass_counters_live()->journaled++;
      return 0;
    }
  }
  if (s_guard_refused++ < 8)
    fprintf(stderr, "veldrun: render pass refused %s %d,%d %dx%d outside %d,%d %dx%d\n", label, x, y, w, h,
            s_pg.rect[0], s_pg.rect[1], s_pg.rect[2], s_pg.rect[3]);
  pass_note_leak();
  return 1;
}

void gl_pass_fail_guard_backups(int n) { s_guard_fail = n > 0 ? n : 0; }

bool gl_pass_open_between(int x, int y, int w, int h, int reuse) { return gl_pass_begin(kTypeBetween, x, y, w, h, reuse); }

void gl_pass_close_between() {
  if (!s_pg.open || s_pg.local) return;
  gl_pass_restore(false);
}

int gl_pass_is_open() { return s_pg.open; }

void gl_pass_flush() { flush_all(); }

int stereo_eye_read(int eye, uint8_t* rgba, size_t capacity, int* w, int* h) {
  if (eye < 0 || eye > 1 || !rgba) return 0;
  const Surface& e = s_pg.eye[stereo_front_index()][eye];
  if (!e.fbo || (size_t)e.w * e.h * 4 > capacity) return 0;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, e.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, e.w, e.h, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  if (w) *w = e.w;
  if (h) *h = e.h;
  return 1;
}

void pass_gl_release() {
  release(&s_pg.backup_hr);
  release(&s_pg.backup_raw);
  for (auto& stage : s_pg.eye)
    for (Surface& e : stage) release(&e);
  for (WideBackup& b : s_pg.wide) {
    release(&b.copy);
    free(b.verify);
  }
  render_pass_release_buffers(&s_guard);
  free(s_pg.backup_cpu);
  free(s_pg.verify_hr);
  free(s_pg.verify_raw);
  s_pg = PassGl{};
  pass_slots_release();
}

namespace {
// RGBA rows bottom first into RGB rows top first, at column offset x0 of a row of `stride` pixels.
void to_rgb(const uint8_t* rgba, int w, int h, uint8_t* rgb, int stride, int x0) {
  for (int y = 0; y < h; y++) {
    const uint8_t* src = rgba + (size_t)(h - 1 - y) * w * 4;
    uint8_t* dst = rgb + ((size_t)y * stride + x0) * 3;
    for (int x = 0; x < w; x++) {
      dst[x * 3 + 0] = src[x * 4 + 0];
      dst[x * 3 + 1] = src[x * 4 + 1];
      dst[x * 3 + 2] = src[x * 4 + 2];
    }
  }
}

int write_png_file(const char* dir, uint64_t pair_id, const char* name, const uint8_t* rgb, int w, int h) {
  char path[512];
  if (snprintf(path, sizeof path, "%s/p%06llu_%s.png", dir, (unsigned long long)pair_id, name) >= (int)sizeof path)
    return 0;
  FILE* f = platform_fopen_for_write(path, PLATFORM_WRITE_TRUNCATE, nullptr, 0);
  if (!f) return 0;
  const int ok = frame_write_png(f, rgb, (uint32_t)w, (uint32_t)h);
  return fclose(f) == 0 && ok;
}
}  // namespace

int stereo_dump_write(const char* dir, uint64_t pair_id) {
  const Surface& l = s_pg.eye[stereo_front_index()][0];
  const Surface& r = s_pg.eye[stereo_front_index()][1];
  if (!dir || !dir[0] || !l.fbo || !r.fbo || l.w != r.w || l.h != r.h) return 0;
  const int w = l.w, h = l.h;
  const size_t rgba_bytes = (size_t)w * h * 4;
  uint8_t* rgba = (uint8_t*)malloc(rgba_bytes * 2);
  uint8_t* rgb = (uint8_t*)malloc((size_t)w * h * 3 * 4);  // left, right, then side by side
  int ok = 0;
  if (rgba && rgb && stereo_eye_read(0, rgba, rgba_bytes, nullptr, nullptr) &&
      stereo_eye_read(1, rgba + rgba_bytes, rgba_bytes, nullptr, nullptr)) {
    uint8_t* left = rgb;
    uint8_t* right = rgb + (size_t)w * h * 3;
    uint8_t* sbs = rgb + (size_t)w * h * 6;
    to_rgb(rgba, w, h, left, w, 0);
    to_rgb(rgba + rgba_bytes, w, h, right, w, 0);
    to_rgb(rgba, w, h, sbs, 2 * w, 0);
    to_rgb(rgba + rgba_bytes, w, h, sbs, 2 * w, w);
    ok = write_png_file(dir, pair_id, "left", left, w, h) && write_png_file(dir, pair_id, "right", right, w, h) &&
         write_png_file(dir, pair_id, "sbs", sbs, 2 * w, h);
  }
  free(rgba);
  free(rgb);
  return ok;
}
