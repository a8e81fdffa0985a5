// VRAM coherence between the CPU-side image, the scaled VRAM surface and the
// raw word texture: pending uploads, lazy word refresh, read-backs, the
// 24-bit display switch, fills, copies, pokes, uploads and diagnostics.
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_drawn_area.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_pass.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"
#include "gpu/soft.h"

// Keeps the CPU image, the scaled VRAM surface and the unscaled word texture in step, with the
// shared state in g_vtrack. CPU writes queue rectangles that gl_flush_vram_uploads sends to both
// GL copies. GL writes grow the drawn box, which gl_refresh_vram_words packs into words, and the
// stale box, which gl_read_back_stale copies to the CPU. Fills, copies, pokes and uploads call
// gl_prepare_target before touching pixels, because a change to or from a 24-bit display moves the
// authority between the two sides.
GlVramTrack g_vtrack = {};

namespace {
// Ring of the latest 65536 coherence events. s_coh_count is the running total, and its low 16 bits
// give the next slot.
GlCoherenceEntry s_coh[65536];
uint64_t s_coh_count = 0;
uint32_t s_frame = 0;

// While one of these is set the CPU image holds the true pixels, so GL writes must not mark it
// stale: a read-back would replace them.
int cpu_is_authority() { return g_vtrack.dual_raster || g_vtrack.hd_texture_mode || g_vtrack.depth24_authority; }

// Takes inclusive corners. The drawn box marks words that need repacking, and the stale box marks
// CPU pixels that need a read-back.
void note_gl_write(int x0, int y0, int x1, int y1) {
  gl_bbox_grow(&g_vtrack.written_box, x0, y0, x1, y1);
  gl_bbox_grow(&g_vtrack.drawn, x0, y0, x1, y1);
  if (!cpu_is_authority()) {
    gl_bbox_grow(&g_vtrack.stale_box, x0, y0, x1, y1);
    g_vtrack.cpu_stale = 1;
  }
}

// Two-pass draw of the bound source over rectangles, with the mask rules:
// source texels without the mask bit, then those with it. check: keep
// destination pixels whose stencil bit is set; set: force the bit.
void mask_passes(int set, int check, const int* rects, int count) {
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  for (int pass = 1; pass <= 2; pass++) {
    glUniform1i(g_gl.copy_stp_pass, pass);
    // Pass 2 draws the texels that carry the mask bit, so it stores 1 in any case; pass 1 stores 1
    // only when set asks for it. A texel belongs to one pass, so the bits written by pass 1 do not
    // block pass 2.
    int bit = pass == 2 ? 1 : set;
    if (check) {
      glStencilFunc(GL_EQUAL, 0, 1);
      // The test needs 0 as its reference, so GL_REPLACE could store nothing but 0. Pixels that
      // pass hold a 0 bit, and GL_INVERT makes it 1.
      glStencilOp(GL_KEEP, GL_KEEP, bit ? GL_INVERT : GL_KEEP);
    } else {
      glStencilFunc(GL_ALWAYS, bit, 1);
      glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
    gl_draw_native_rects(rects, count);
  }
  glDisable(GL_STENCIL_TEST);
  glStencilMask(255);
}

// src_div is the number of target pixels one source texel spans: the VRAM scale for the
// native-size upload texture, and 1 for the scratch, which is already scaled.
void use_copy_program(GLuint src_tex, int src_div, int off_x, int off_y, int maskset) {
  glUseProgram(g_gl.prog_copy);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, src_tex);
  glUniform1i(g_gl.copy_src, 0);
  glUniform1i(g_gl.copy_maskset, maskset);
  glUniform1i(g_gl.copy_src_div, src_div);
  glUniform2i(g_gl.copy_src_off, off_x, off_y);
}

// Viewport, colour mask, stencil mask and clear values stay as they are, so code that depends on
// them sets them itself.
void reset_draw_state() {
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_BLEND);
  glBindVertexArray(0);
  glUseProgram(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void scissor_native(int x, int y, int w, int h) {
  int s = g_gl.vram_scale;
  glScissor(x * s, y * s, w * s, h * s);
}

}  // namespace

// Corners are inclusive and clamped to VRAM, and a rectangle wholly outside changes nothing. The
// box is one union: growing 0,0 to 7,7 by 1000,500 to 1007,507 gives 0,0 to 1007,507, with the gap
// included.
void gl_bbox_grow(GlRect* box, int x0, int y0, int x1, int y1) {
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > 1023) x1 = 1023;
  if (y1 > 511) y1 = 511;
  if (x1 < x0 || y1 < y0) return;
  if (!box->valid) {
    *box = {x0, y0, x1, y1, 1};
    return;
  }
  if (x0 < box->x0) box->x0 = x0;
  if (y0 < box->y0) box->y0 = y0;
  if (x1 > box->x1) box->x1 = x1;
  if (y1 > box->y1) box->y1 = y1;
}

void gl_mark_tiles(int x0, int y0, int x1, int y1) { gl_mark_drawn_tiles(x0, y0, x1, y1, 1); }

void gl_coherence_note(int kind, int x0, int y0, int x1, int y1) {
  GlCoherenceEntry& e = s_coh[s_coh_count & 65535];
  e.frame = s_frame;
  e.kind = (uint8_t)kind;
  e.x0 = (int16_t)x0;
  e.y0 = (int16_t)y0;
  e.x1 = (int16_t)x1;
  e.y1 = (int16_t)y1;
  s_coh_count++;
}

void gl_coherence_next_frame() { s_frame++; }

// The render thread is synced before the count is read, since it may still be adding events.
uint64_t coh_total() {
  gl_sync_render_thread("coh_total");
  return s_coh_count;
}

int coh_get(uint64_t index, GlCoherenceEntry* out) {
  gl_sync_render_thread("coh_get");
  // Refuses events not yet written and those already overwritten. With a total of 70000, indexes
  // 4464 to 69999 can be read.
  if (!out || index >= s_coh_count || s_coh_count - index > 65536) return 0;
  *out = s_coh[index & 65535];
  return 1;
}

// The accurate form matches the bytes that uploads write: 31 becomes 248/255. The other form
// stretches the range, so that 31 becomes 1.0.
float gl_channel(int k) { return g_gl_settings.accurate_blending ? (float)(k << 3) / 255.0f : (float)k / 31.0f; }

void gl_bind_vram_target() {
  glBindFramebuffer(GL_FRAMEBUFFER, g_gl.vram_fbo);
  glViewport(0, 0, 1024 * g_gl.vram_scale, 512 * g_gl.vram_scale);
}

// rects holds x, y, width and height in native pixels. Up to 16 rectangles share one buffer
// upload, at 6 vertices of 2 floats each, and longer lists take further rounds. The caller binds
// the program and target and enables the scissor test.
void gl_draw_native_rects(const int* rects, int count) {
  if (count <= 0) return;
  float v[16 * 12];
  glBindVertexArray(g_gl.vao_rect);
  glBindBuffer(GL_ARRAY_BUFFER, g_gl.vbo_rect);
  for (int i = 0; i < count;) {
    int n = count - i < 16 ? count - i : 16;
    for (int k = 0; k < n; k++) {
      const int* r = rects + 4 * (i + k);
      float x0 = (float)r[0], y0 = (float)r[1], x1 = (float)(r[0] + r[2]), y1 = (float)(r[1] + r[3]);
      float q[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
      memcpy(v + 12 * k, q, sizeof q);
    }
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(n * 12 * sizeof(float)), v, GL_STREAM_DRAW);
    // Each rectangle keeps its own scissor so that the shift never bleeds a
    // column into a neighbour.
    for (int k = 0; k < n; k++) {
      const int* r = rects + 4 * (i + k);
      scissor_native(r[0], r[1], r[2], r[3]);
      glDrawArrays(GL_TRIANGLES, 6 * k, 6);
    }
    i += n;
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Upload statistics time CPU-side submission only; GL runs asynchronously.
static int64_t upload_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Works in two stages: each rectangle goes into the upload and word textures, then one masked draw
// carries them all to the scaled surface. The queue stores rectangles without pixels, so the CPU
// image is read as it stands now and overlapping rectangles agree.
void gl_flush_vram_uploads() {
  if (!g_gl.active) return;
  // Primitives batched before these writes are drawn before them, and the
  // native-wide draws queued so far sample the textures as they were.
  gl_flush_batches(401);
  gl_flush_wide_queue();
  if (g_vtrack.soft_drawn.valid) {
    const GlRect& r = g_vtrack.soft_drawn;
    // Pixels drawn by the software rasteriser join the queue as one more rectangle. Clearing the
    // flag leaves the corners in r readable.
    g_vtrack.soft_drawn.valid = 0;
    gl_mark_upload_rect(r.x0, r.y0, r.x1, r.y1);
  }
  int n = gl_pending_upload_count();
  if (n == 0 || !g_vtrack.vram) return;
  // Queued window draws sample the textures these uploads change.
  gl_hires_flush_queue();
  const int stats = gl_upload_stats_on();
  GlUploadCounters delta{};
  delta.flushes = 1;
  delta.rects = (uint64_t)n;
  // These arrays have room for 16 rectangles, so the pending list must not report more.
  int rects[16][4];
  for (int i = 0; i < n; i++) gl_pending_upload_get(i, rects[i]);
  gl_pending_uploads_clear();
  const uint16_t* vram = g_vtrack.vram;
  int draw[16 * 4];
  glActiveTexture(GL_TEXTURE0);
  for (int i = 0; i < n; i++) {
    int x0 = rects[i][0], y0 = rects[i][1], x1 = rects[i][2], y1 = rects[i][3];
    int w = x1 - x0 + 1, h = y1 - y0 + 1;
    gl_coherence_note(1, x0, y0, x1, y1);
    // The drawn box is left alone, because the word texture receives these same pixels below and
    // needs no repacking.
    gl_bbox_grow(&g_vtrack.written_box, x0, y0, x1, y1);
    const int64_t t0 = stats ? upload_clock_ns() : 0;
    uint8_t* out = g_gl.staging;
    for (int y = y0; y <= y1; y++) {
      const uint16_t* row = vram + y * 1024;
      for (int x = x0; x <= x1; x++) {
        // Five-bit channels become the top bits of a byte and bit 15 becomes alpha: 0x801F gives
        // 248, 0, 0, 255.
        uint16_t p = row[x];
        *out++ = (uint8_t)((p & 31) << 3);
        *out++ = (uint8_t)(((p >> 5) & 31) << 3);
        *out++ = (uint8_t)(((p >> 10) & 31) << 3);
        *out++ = (p & 0x8000) ? 255 : 0;
      }
    }
    const int64_t t1 = stats ? upload_clock_ns() : 0;
    glBindTexture(GL_TEXTURE_2D, g_gl.upload_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, g_gl.staging);
    glBindTexture(GL_TEXTURE_2D, g_gl.words_tex);
    // The words come straight from the CPU image, whose rows are 1024 words apart, so no staging
    // copy is needed.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, vram + y0 * 1024 + x0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (stats) {
      const int64_t t2 = upload_clock_ns();
      delta.pixels += (uint64_t)w * (uint64_t)h;
      delta.convert_ns += (uint64_t)(t1 - t0);
      delta.texture_ns += (uint64_t)(t2 - t1);
    }
    int* d = draw + 4 * i;
    d[0] = x0;
    d[1] = y0;
    d[2] = w;
    d[3] = h;
  }
  const int64_t t3 = stats ? upload_clock_ns() : 0;
  gl_bind_vram_target();
  glEnable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  use_copy_program(g_gl.upload_tex, g_gl.vram_scale, 0, 0, 0);
  // Colour, alpha and stencil bit 0 all take the uploaded mask bits.
  mask_passes(0, 0, draw, n);
  reset_draw_state();
  gl_hires_upload_rects(draw, n);
  if (stats) {
    delta.draw_ns = (uint64_t)(upload_clock_ns() - t3);
    gl_upload_stats_add(&delta);
  }
}

// Repacks the word texture over the drawn box, so that it shows what GL has drawn. Batches are
// flushed before the box is tested, since drawing them can grow it.
void gl_refresh_vram_words() {
  if (!g_gl.active) return;
  gl_flush_batches(402);
  if (!g_vtrack.drawn.valid) return;
  // Queued window draws sample the word texture as it was when they were drawn.
  gl_hires_flush_queue();
  gl_flush_wide_queue();
  GlRect r = g_vtrack.drawn;
  g_vtrack.drawn.valid = 0;
  gl_coherence_note(6, r.x0, r.y0, r.x1, r.y1);
  // In this mode the CPU image is the authority, so the words are copied from it instead of being
  // packed from the scaled surface.
  if (g_vtrack.hd_texture_mode && g_vtrack.vram) {
    glBindTexture(GL_TEXTURE_2D, g_gl.words_tex);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, GL_RED_INTEGER,
                    GL_UNSIGNED_SHORT, g_vtrack.vram + r.y0 * 1024 + r.x0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    return;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, g_gl.words_fbo);
  glViewport(0, 0, 1024, 512);
  glEnable(GL_SCISSOR_TEST);
  // The triangle covers the whole word texture, and the scissor limits the packing to the drawn
  // box.
  glScissor(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glUseProgram(g_gl.prog_pack15);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_gl.vram_tex);
  glUniform1i(g_gl.pack_hr, 0);
  glUniform1i(g_gl.pack_scale, g_gl.vram_scale);
  glUniform4f(glGetUniformLocation(g_gl.prog_pack15, "u_uv_rect"), 0, 0, 1, 1);
  glBindVertexArray(g_gl.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  reset_draw_state();
}

void gl_read_back_stale() {
  if (!g_gl.active) return;
  gl_flush_batches(403);
  if (!g_vtrack.cpu_stale || !g_vtrack.vram) return;
  // Pending CPU writes must reach GL first, or the read-back would replace them with older pixels.
  // The refresh comes second, because the pixels are read from the word texture.
  gl_flush_vram_uploads();
  gl_refresh_vram_words();
  GlRect r = g_vtrack.stale_box;
  // Stale without a valid box means the extent is unknown, so the whole VRAM is read.
  if (!r.valid) r = {0, 0, 1023, 511, 1};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.words_fbo);
  glPixelStorei(GL_PACK_ROW_LENGTH, 1024);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
               g_vtrack.vram + r.y0 * 1024 + r.x0);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  g_vtrack.cpu_stale = 0;
  g_vtrack.stale_box.valid = 0;
  gl_coherence_note(7, r.x0, r.y0, r.x1, r.y1);
}

void gl_sync_cpu_vram() {
  if (!g_gl.active || gl_on_render_thread()) return;
  gl_flush_batches(404);
  if (!g_vtrack.cpu_stale) return;
  // The CPU image is already right, so the stale marks are dropped without reading anything back.
  if (cpu_is_authority()) {
    g_vtrack.cpu_stale = 0;
    g_vtrack.stale_box.valid = 0;
    return;
  }
  gl_read_back_stale();
}

// Acts when the display changes to or from 24-bit. On entry both sides are brought level; on exit
// the area recorded for 24-bit pictures is cleared in GL, since those uploads may have reached the
// CPU image alone.
void gl_prepare_target() {
  if (!g_gl.active) return;
  int now = gl_on_render_thread() ? 0 : gpu_display_is_24bit() != 0;
  int before = g_vtrack.depth24_authority;
  if (now && !before) {
    // Must run while depth24_authority is still 0, as otherwise the sync could drop the stale
    // marks without reading the pixels back.
    gl_sync_cpu_vram();
    // CPU writes still pending go to GL before the CPU side becomes the
    // authority, so that nothing written before the switch is lost.
    gl_flush_vram_uploads();
    g_vtrack.depth24_area.valid = 0;
  } else if (!now && before) {
    // Lowered before the clear, so that cpu_is_authority below judges by the new state and can
    // mark the cleared area stale.
    g_vtrack.depth24_authority = 0;
    if (g_vtrack.depth24_area.valid) {
      GlRect a = g_vtrack.depth24_area;
      int w = a.x1 - a.x0 + 1, h = a.y1 - a.y0 + 1;
      gl_bind_vram_target();
      glEnable(GL_SCISSOR_TEST);
      scissor_native(a.x0, a.y0, w, h);
      glClearColor(0, 0, 0, 0);
      glClearStencil(0);
      glStencilMask(255);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
      glBindFramebuffer(GL_FRAMEBUFFER, g_gl.words_fbo);
      glViewport(0, 0, 1024, 512);
      glScissor(a.x0, a.y0, w, h);
      static const GLuint zero[4] = {0, 0, 0, 0};
      // The word texture stores unsigned integers, which need this call; glClear with a float
      // clear colour does not suit them.
      glClearBufferuiv(GL_COLOR, 0, zero);
      reset_draw_state();
      gl_hires_clear_rect(a.x0, a.y0, w, h, 0, 0, 0);
      gl_bbox_grow(&g_vtrack.drawn, a.x0, a.y0, a.x1, a.y1);
      if (!cpu_is_authority()) {
        gl_bbox_grow(&g_vtrack.stale_box, a.x0, a.y0, a.x1, a.y1);
        g_vtrack.cpu_stale = 1;
      }
      gl_mark_tiles(a.x0, a.y0, a.x1, a.y1);
      g_vtrack.depth24_area.valid = 0;
    }
    // Follows the clear, so that uploads still in the queue land on top of it.
    gl_flush_vram_uploads();
    // The 24-bit uploads' extent ends with the 24-bit display.
    gpu_clear_depth24_extent();
    invalidate_present();
  }
  g_vtrack.depth24_authority = now;
  if (g_gl.hires_window) gl_hires_follow_display();
}

void gl_mark_display24_upload() {
  if (gl_on_render_thread() || !gpu_display_is_24bit()) return;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  int x = g.display_x & 1023, y = g.display_y & 511;
  // Three bytes per pixel in two-byte words, rounded up: a width of 320 covers 480 words.
  int w = (g.width * 3 + 1) / 2;
  if (w < 8) w = 8;
  int h = g.height < 1 ? 1 : g.height;
  int x1 = x + w - 1 > 1023 ? 1023 : x + w - 1;
  int y1 = y + h - 1 > 511 ? 511 : y + h - 1;
  gl_bbox_grow(&g_vtrack.depth24_area, x, y, x1, y1);
}

// ---- direct slots that change VRAM ----

namespace {
// The software rasteriser also does the work while GL cannot be the
// authority; returns 1 when GL must not go on.
int soft_also(void (*work)(void*), void* arg) {
  // With GL inactive the software does the work alone and 1 is returned. With GL active and no CPU
  // authority nothing runs and 0 is returned. Otherwise the software works first, and the 0 tells
  // the caller to repeat the work in GL.
  int gl_ready = g_gl.active;
  if (gl_ready && !g_vtrack.depth24_authority && !g_vtrack.hd_texture_mode && !g_vtrack.dual_raster) return 0;
  int was = soft_dual_raster_active();
  if (g_vtrack.hd_texture_mode) soft_set_dual_raster(1);
  work(arg);
  if (g_vtrack.hd_texture_mode) soft_set_dual_raster(was);
  return !gl_ready;
}

// glClear ignores the stencil test, so protected pixels are overwritten too, and the zero alpha
// and stencil leave the mask bit clear. The rectangle must not wrap.
void clear_native(int x, int y, int w, int h, float r, float g, float b) {
  if (w <= 0 || h <= 0) return;
  scissor_native(x, y, w, h);
  glClearColor(r, g, b, 0);
  glClearStencil(0);
  glStencilMask(255);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  note_gl_write(x, y, x + w - 1 > 1023 ? 1023 : x + w - 1, y + h - 1 > 511 ? 511 : y + h - 1);
}

// Splits [start, start + len) of an axis of size n into at most two runs.
int wrap_runs(int start, int len, int n, int runs[2][2]) {
  // len must not exceed n. On an axis of 1024, start 1000 and length 100 give the runs 1000 + 24
  // and 0 + 76.
  if (start + len <= n) {
    runs[0][0] = start;
    runs[0][1] = len;
    return 1;
  }
  runs[0][0] = start;
  runs[0][1] = n - start;
  runs[1][0] = 0;
  runs[1][1] = start + len - n;
  return 2;
}
}  // namespace

void gl_fill(int x, int y, int w, int h, uint16_t colour) {
  if (gl_render_pass_guard("fill", x, y, w, h)) return;
  gl_prepare_target();
  struct A {
    int x, y, w, h;
    uint16_t c;
  } a = {x, y, w, h, colour};
  if (soft_also([](void* p) {
        A* q = (A*)p;
        soft_fill(q->x, q->y, q->w, q->h, q->c);
      },
                &a))
    return;
  if (w < 1 || h < 1) return;
  // Earlier CPU writes go to GL before the fill, as a later flush would draw them over it.
  gl_flush_vram_uploads();
  gl_depth_new_frame(GL_DEPTH_REASON_FILL);
  float r = gl_channel(colour & 31), g = gl_channel((colour >> 5) & 31), b = gl_channel((colour >> 10) & 31);
  gl_bind_vram_target();
  glEnable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // The start wraps and the size is capped at the whole VRAM, so each axis needs at most two runs
  // and the fill at most four clears.
  int x0 = x & 1023, y0 = y & 511, ww = w < 1024 ? w : 1024, hh = h < 512 ? h : 512;
  int xr[2][2], yr[2][2];
  int nx = wrap_runs(x0, ww, 1024, xr), ny = wrap_runs(y0, hh, 512, yr);
  for (int j = 0; j < ny; j++)
    for (int i = 0; i < nx; i++) clear_native(xr[i][0], yr[j][0], xr[i][1], yr[j][1], r, g, b);
  reset_draw_state();
  for (int j = 0; j < ny; j++)
    for (int i = 0; i < nx; i++) gl_hires_clear_rect(xr[i][0], yr[j][0], xr[i][1], yr[j][1], r, g, b);
  gl_coherence_note(2, x0, y0, x0 + ww - 1, y0 + hh - 1);
  gl_mark_tiles(x0, y0, x0 + ww - 1, y0 + hh - 1);
}

namespace {
// One band of a copy: every source row is read before any row of the band
// is written, as the console reads a whole row before writing it. Sources
// and destinations that wrap at the VRAM edges are split into runs.
void copy_band(int sx, int sy, int dx, int dy, int w, int h) {
  const int s = g_gl.vram_scale;
  if (w * s > g_gl.scratch_w || h * s > g_gl.scratch_h) {
    // Larger than the scratch (only beyond 2048 scaled pixels): halves.
    if (h > 1 && h * s > g_gl.scratch_h) {
      int half = h / 2;
      // Top half first is enough: gl_copy keeps a band no taller than its downward distance, so
      // these writes do not touch rows the lower half still has to read.
      copy_band(sx, sy, dx, dy, w, half);
      copy_band(sx, (sy + half) & 511, dx, (dy + half) & 511, w, h - half);
      return;
    }
    int half = w / 2;
    if (half < 1) return;
    // Halves in the order that reads every source column before it is
    // overwritten: the right half first when the copy moves right.
    if (((dx - sx) & 1023) < 512) {
      copy_band((sx + half) & 1023, sy, (dx + half) & 1023, dy, w - half, h);
      copy_band(sx, sy, dx, dy, half, h);
    } else {
      copy_band(sx, sy, dx, dy, half, h);
      copy_band((sx + half) & 1023, sy, (dx + half) & 1023, dy, w - half, h);
    }
    return;
  }
  int sxr[2][2], syr[2][2];
  int nsx = wrap_runs(sx, w, 1024, sxr), nsy = wrap_runs(sy, h, 512, syr);
  // Gathers the source runs into one block at the scratch origin, since the surface cannot be
  // sampled while it is drawn to. Colour alone is blitted: alpha carries the mask bit, from which
  // mask_passes rebuilds the stencil.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.vram_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_gl.scratch_fbo);
  int oy = 0;
  for (int j = 0; j < nsy; j++) {
    int ox = 0;
    for (int i = 0; i < nsx; i++) {
      glBlitFramebuffer(sxr[i][0] * s, syr[j][0] * s, (sxr[i][0] + sxr[i][1]) * s, (syr[j][0] + syr[j][1]) * s,
                        ox * s, oy * s, (ox + sxr[i][1]) * s, (oy + syr[j][1]) * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      ox += sxr[i][1];
    }
    oy += syr[j][1];
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  gl_bind_vram_target();
  glEnable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  int dxr[2][2], dyr[2][2];
  int ndx = wrap_runs(dx, w, 1024, dxr), ndy = wrap_runs(dy, h, 512, dyr);
  int oyd = 0;
  for (int j = 0; j < ndy; j++) {
    int oxd = 0;
    // oxd counts the band columns already placed. If the first run was 24 wide, the second starts
    // at column 0 and reads the scratch from native column 24.
    for (int i = 0; i < ndx; i++) {
      // The scratch texel for a destination pixel: its offset in the band.
      use_copy_program(g_gl.scratch_tex, 1, (oxd - dxr[i][0]) * s, (oyd - dyr[j][0]) * s, g_draw.set_mask);
      int rect[4] = {dxr[i][0], dyr[j][0], dxr[i][1], dyr[j][1]};
      mask_passes(g_draw.set_mask, g_draw.check_mask, rect, 1);
      note_gl_write(rect[0], rect[1], rect[0] + rect[2] - 1, rect[1] + rect[3] - 1);
      oxd += dxr[i][1];
    }
    oyd += dyr[j][1];
  }
  reset_draw_state();
}
}  // namespace

// The software path gets the caller's values, while the GL path caps the size and wraps the
// coordinates first. Pending uploads are flushed before the bands, because the source may include
// them.
void gl_copy(int sx, int sy, int dx, int dy, int w, int h) {
  if (gl_render_pass_guard("copy", dx, dy, w, h)) return;
  gl_prepare_target();
  struct A {
    int sx, sy, dx, dy, w, h;
  } a = {sx, sy, dx, dy, w, h};
  if (soft_also([](void* p) {
        A* q = (A*)p;
        soft_copy(q->sx, q->sy, q->dx, q->dy, q->w, q->h);
      },
                &a))
    return;
  if (w < 1 || h < 1) return;
  gl_flush_vram_uploads();
  if (w > 1024) w = 1024;
  if (h > 512) h = 512;
  sx &= 1023;
  sy &= 511;
  dx &= 1023;
  dy &= 511;
  // Rows already written are read again when the destination lies below
  // the source within the copy's height: copy in bands of that distance.
  int d = (dy - sy) & 511;
  // Moving 100 rows down by 30 gives bands of 30, 30, 30 and 10. Moving them up by 30 gives d =
  // 482, which is not below 100, so one band does it.
  int band = d > 0 && d < h ? d : h;
  for (int j = 0; j < h; j += band) {
    int rows = h - j < band ? h - j : band;
    copy_band(sx, (sy + j) & 511, dx, (dy + j) & 511, w, rows);
  }
  gl_hires_copy(sx, sy, dx, dy, w, h, g_draw.set_mask, g_draw.check_mask);
  gl_coherence_note(3, sx, sy, sx + w - 1, sy + h - 1);
  gl_coherence_note(4, dx, dy, dx + w - 1, dy + h - 1);
  gl_mark_tiles(dx, dy, dx + w - 1, dy + h - 1);
  // The part past the right edge starts again at column 0: dx 1000 with w 100 marks columns 0 to
  // 75.
  if (dx + w > 1024) gl_mark_tiles(0, dy, dx + w - 1025, dy + h - 1);
  if (dy + h > 512) gl_mark_tiles(dx, 0, dx + w - 1, dy + h - 513);
}

// The pixel goes into the CPU image and is queued as a 1 x 1 upload, which the next flush carries
// to GL.
void gl_poke(int x, int y, uint16_t pixel) {
  if (gl_render_pass_guard("poke", x & 1023, y & 511, 1, 1)) return;
  gl_prepare_target();
  soft_vram_poke(x, y, pixel);
  gl_mark_upload_rect(x & 1023, y & 511, x & 1023, y & 511);
}

void gl_upload(int x, int y, int w, int h, const uint16_t* pixels) {
  if (gl_render_pass_guard("upload", x, y, w, h)) return;
  gl_prepare_target();
  soft_upload_rect(x, y, w, h, pixels);
  // Outside a 24-bit display, and on the render thread, the rectangle is simply queued for GL.
  if (!(g_vtrack.depth24_authority && !gl_on_render_thread())) {
    gl_mark_upload_rect_wrapped(x, y, w, h);
  } else {
    DisplayGeometry g;
    gpu_get_display_geometry(&g);
    int cols = (3 * g.width + 1) / 2;
    if (cols < 8) cols = 8;
    int rows = g.height < 1 ? 1 : g.height;
    int gx = g.display_x & 1023, gy = g.display_y & 511;
    int overlaps = x < gx + cols && x + w > gx && y < gy + rows && y + h > gy;
    // Tests whether the upload looks like a picture for the 24-bit display. For 320 x 240, cols is
    // 480 and rows 240: an upload of 360 x 240 just passes by height and width (1440 against
    // 1440), and one of 480 x 120 just passes by area (115200 against 115200).
    int fmv = w > 0 && h > 0 && (w > 256 || h > 256) && overlaps &&
              ((h >= g.height - 8 && h <= g.height + 16 && w * 4 >= cols * 3) || 2LL * w * h >= (long long)cols * rows);
    if (fmv) {
      // An upload of the whole VRAM is queued for GL as well, and the area recorded earlier is
      // dropped before the display's part is marked. Smaller pictures are only recorded, not
      // queued.
      if (w > 1023 && h > 511) {
        gl_mark_upload_rect_wrapped(x, y, w, h);
        g_vtrack.depth24_area.valid = 0;
      }
      gl_mark_display24_upload();
    } else {
      gl_mark_upload_rect_wrapped(x, y, w, h);
    }
  }
  gl_coherence_note(9, x, y, x + w - 1, y + h - 1);
}

// ---- read-backs and diagnostics ----

int gl_read_display_rgba(int x, int y, int w, int h, uint8_t* dst, int stride, int64_t capacity, int* out_w,
                         int* out_h) {
  int d = g_gl.display_scale;
  // capacity counts pixels and stride counts bytes: reading 320 x 240 at scale 2 needs a capacity
  // of 307200 and a stride of at least 2560.
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || !dst || !g_gl.active || !g_gl.context || x + w > 1024 ||
      y + h > 512 || capacity < (int64_t)w * d * h * d || stride % 4 != 0 || stride < w * d * 4)
    return 0;
  gl_flush_vram_uploads();
  if (g_gl.hires_window) {
    // The window that covers the rectangle at the display scale; a display
    // without one presents at 1x, and so it is read.
    gl_flush_batches(404);
    int got = gl_hires_read_rgba(x, y, w, h, dst, stride);
    // When no window could be read, the code below reads at 1x, and the sizes and the result it
    // reports shrink to match.
    if (got <= 0) d = 1;
    if (got > 0) {
      for (int j = 0; j < h * d; j++)
        for (int i = 0; i < w * d; i++) dst[(size_t)j * stride + (size_t)i * 4 + 3] = 255;
      if (out_w) *out_w = w * d;
      if (out_h) *out_h = h * d;
      return got;
    }
  }
  GLint prev_read = 0, prev_pbo = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &prev_read);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &prev_pbo);
  // With a pack buffer bound, glReadPixels would take dst as an offset into that buffer instead of
  // an address.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.vram_fbo);
  glPixelStorei(GL_PACK_ROW_LENGTH, stride / 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(x * d, y * d, w * d, h * d, GL_BGRA, GL_UNSIGNED_BYTE, dst);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)prev_read);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, (GLuint)prev_pbo);
  // Alpha holds the mask bit in this surface, so it is set to opaque for the reader.
  for (int j = 0; j < h * d; j++)
    for (int i = 0; i < w * d; i++) dst[(size_t)j * stride + (size_t)i * 4 + 3] = 255;
  if (out_w) *out_w = w * d;
  if (out_h) *out_h = h * d;
  return w * d * h * d;
}

int read_display_hires(int x, int y, int w, int h, uint8_t* dst, int64_t capacity, int* out_w, int* out_h) {
  gl_sync_render_thread("read_display_hires");
  return gl_read_display_rgba(x, y, w, h, dst, w * g_gl.display_scale * 4, capacity, out_w, out_h);
}

int fbo_peek(int x, int y, int w, int h, uint16_t* out) {
  gl_sync_render_thread("fbo_peek");
  if (!g_gl.active || !g_gl.context || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 || y + h > 512 || !out)
    return 0;
  gl_flush_vram_uploads();
  // Growing the drawn box makes the refresh renew these words even if no draw was recorded here.
  gl_bbox_grow(&g_vtrack.drawn, x, y, x + w - 1, y + h - 1);
  gl_refresh_vram_words();
  gl_coherence_note(10, x, y, x + w - 1, y + h - 1);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.words_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return 1;
}

// Compares the word texture with the CPU image as it stands, without a read-back, so stale CPU
// pixels count as differences. Returns 0 when it could not run, otherwise 1 plus the number of
// samples, so equal images give 1.
int vram_diff(int* out_count, int out_box[4], int out_pos[16], uint16_t out_values[16]) {
  gl_sync_render_thread("vram_diff");
  if (!g_gl.active || !g_gl.context || !g_vtrack.vram) return 0;
  uint16_t* gl_words = (uint16_t*)malloc(1024 * 512 * 2);
  if (!gl_words) return 0;
  gl_flush_vram_uploads();
  // Marking the whole VRAM as drawn forces every word to be renewed before the comparison.
  g_vtrack.drawn = {0, 0, 1023, 511, 1};
  gl_refresh_vram_words();
  gl_coherence_note(11, 0, 0, 1023, 511);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.words_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, gl_words);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  int count = 0, samples = 0;
  // Starts inside out, so that the first difference sets all four sides; with no difference it is
  // returned as it is here.
  int box[4] = {1024, 512, -1, -1};
  for (int y = 0; y < 512; y++)
    for (int x = 0; x < 1024; x++) {
      uint16_t a = gl_words[y * 1024 + x], b = g_vtrack.vram[y * 1024 + x];
      if (a == b) continue;
      count++;
      if (x < box[0]) box[0] = x;
      if (y < box[1]) box[1] = y;
      if (x > box[2]) box[2] = x;
      if (y > box[3]) box[3] = y;
      // Spreads the samples over the differences by taking numbers 1, 978, 1955 and so on, up to
      // eight, which fills the 16 entries of each output array.
      if (count % 977 == 1 && samples < 8) {
        if (out_pos) {
          out_pos[2 * samples] = x;
          out_pos[2 * samples + 1] = y;
        }
        if (out_values) {
          out_values[2 * samples] = a;
          out_values[2 * samples + 1] = b;
        }
        samples++;
      }
    }
  free(gl_words);
  if (out_count) *out_count = count;
  if (out_box) memcpy(out_box, box, sizeof box);
  return samples + 1;
}

void diag(int* out_stale, int out_uploads[5], int out_drawn[5]) {
  gl_sync_render_thread("diag");
  if (out_stale) *out_stale = g_vtrack.cpu_stale;
  if (out_uploads) {
    int n = gl_pending_upload_count();
    // The count comes first, then the union of the pending rectangles as inclusive corners, or
    // zeros when none are pending.
    int u[5] = {n, 0, 0, 0, 0};
    for (int i = 0; i < n; i++) {
      int r[4];
      gl_pending_upload_get(i, r);
      if (i == 0 || r[0] < u[1]) u[1] = r[0];
      if (i == 0 || r[1] < u[2]) u[2] = r[1];
      if (i == 0 || r[2] > u[3]) u[3] = r[2];
      if (i == 0 || r[3] > u[4]) u[4] = r[3];
    }
    memcpy(out_uploads, u, sizeof u);
  }
  if (out_drawn) {
    const GlRect& d = g_vtrack.drawn;
    int v[5] = {d.valid, d.x0, d.y0, d.x1, d.y1};
    memcpy(out_drawn, v, sizeof v);
  }
}

// The render thread is synced before the clock starts, so that wait is not counted in the flush
// time.
void flush_cpu_uploads() {
  gl_sync_render_thread("flush_cpu_uploads");
  if (!g_gl.active) return;
  const auto t0 = std::chrono::steady_clock::now();
  gl_flush_vram_uploads();
  gl_frame_perf_add_cpu_flush_ns(
      (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
}
