// The native-wide draw queue: batched draws recorded with their vertices
// while a native-wide surface receives drawing, replayed into that surface
// with its translation, stretch and scissor.
#include <cstdlib>
#include <cstring>

#include "enhance/enhance.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"

namespace {

// Keeps draws in two growing arrays, the records and a shared pool of vertex floats, until a flush
// draws them in queue order. An append copies the vertices and the current drawing area; placing
// the record then fixes its target, offset, stretch and scissor from the settings of that moment.
// Replay works from those stored values, multiplies by the surface's scale, puts the shared
// programs back to their VRAM values and empties both arrays. Running totals beside the queue
// become per-present figures in the latch.
WideDrawRecord* s_rec = nullptr;
int s_rec_count = 0, s_rec_cap = 0;
// Used and capacity are counted in floats, not bytes. Records refer to the pool by offset because
// growing it can move it.
float* s_store = nullptr;
uint64_t s_store_used = 0, s_store_cap = 0;
// Replay does not reset these totals; gl_wide_stretch_latch takes differences between presents.
uint64_t s_queued = 0, s_stretched = 0;

int grow_records() {
  const int cap = s_rec_cap ? s_rec_cap * 2 : 256;
  // The result goes to a temporary first: when realloc fails the old block is still valid, and the
  // records already queued survive.
  void* p = realloc(s_rec, (size_t)cap * sizeof(WideDrawRecord));
  if (!p) return 0;
  s_rec = (WideDrawRecord*)p;
  s_rec_cap = cap;
  return 1;
}

// Capacity doubles from 65536 until `need` fits: 3000 textured vertices of 27 floats need 81000,
// so the first allocation becomes 131072. On failure the pool and its contents stay as they were.
int grow_store(uint64_t need) {
  uint64_t cap = s_store_cap ? s_store_cap : 65536;
  while (cap < need) cap *= 2;
  if (cap == s_store_cap) return 1;
  void* p = realloc(s_store, cap * sizeof(float));
  if (!p) return 0;
  s_store = (float*)p;
  s_store_cap = cap;
  return 1;
}


// Replay changes these uniforms in programs that VRAM drawing also uses, so they must return to
// the VRAM scale and to half of a 1024-pixel-wide target. The textured program is left bound; the
// caller unbinds it.
void canonical_uniforms() {
  const float vram_shift = 0.5f / (float)(g_gl.vram_scale > 0 ? g_gl.vram_scale : 1) - 1.0f / 64.0f;
  const GLuint progs[2] = {g_gl.prog_untextured, g_gl.prog_textured};
  for (GLuint p : progs) {
    glUseProgram(p);
    gl_set_uniform1f(p, "u_shift", vram_shift);
    gl_set_uniform1f(p, "u_xoff", 0.0f);
    gl_set_uniform1f(p, "u_xhalf", 512.0f);
  }
}

// Framebuffer 0 never matches, so a record that was not placed, or was placed without a wide
// target, yields -1 and is skipped by the replay.
int surface_of(unsigned fbo) {
  for (int i = 0; i < 4; i++)
    if (fbo && gl_wide_surface_fbo(i) == fbo) return i;
  return -1;
}

uint16_t s_record_flags = 0;  // render thread: flags of the record being executed

}  // namespace

void gl_wide_set_record_flags(uint16_t flags) { s_record_flags = flags; }

// The class has two sources. On the render thread it comes from the flags of the record being
// executed, so gl_wide_set_record_flags must have run for that record; elsewhere the packet is
// classified directly, and only when width and stretch could make the answer matter. The masked
// flag bits are used unshifted as the class number.
int gl_prim_wide_class(const int* xs, int count, int skip_forced) {
  GlWideClassIn in = {};
  in.width = gl_wide_width();
  in.bar = gl_wide_bar();
  in.stretch_on = ws_backdrop_stretch_on;
  in.skip_forced = skip_forced;
  in.flat_backdrop = gl_wide_flat_backdrop();
  // The packet classification decides, as it does for the software surfaces.
  in.classify_on = 1;
  if (gl_on_render_thread())
    in.packet_class = (s_record_flags & GL_CMD_FLAG_WIDE_TAG) ? (s_record_flags & GL_CMD_FLAG_WIDE_CLASS) : 0;
  else if (in.width > 0 && in.stretch_on)
    in.packet_class = widescreen_classify_packet();
  in.hud = 0;
  in.display_x = gl_wide_target_display_x();
  in.min_x = in.max_x = count > 0 ? xs[0] : 0;
  for (int i = 1; i < count; i++) {
    if (xs[i] < in.min_x) in.min_x = xs[i];
    if (xs[i] > in.max_x) in.max_x = xs[i];
  }
  return gl_wide_class_rule(in);
}

// The returned pointer holds only until the next append, which may move the array. Null means
// nothing was queued: bad input or failed growth leaves the count unchanged. Replay uploads 27
// floats per vertex for kind 1 and 6 for kind 2, so floats_per_vertex must agree with the kind.
WideDrawRecord* gl_wide_queue_append(int kind, const float* vertices, int count, int floats_per_vertex,
                                     int depth_mode) {
  if (count <= 0 || !vertices) return nullptr;
  if (s_rec_count == s_rec_cap && !grow_records()) return nullptr;
  const uint64_t n = (uint64_t)count * floats_per_vertex;
  if (!grow_store(s_store_used + n)) return nullptr;
  WideDrawRecord* r = &s_rec[s_rec_count++];
  // Slots are reused after a replay, so old values must be cleared. Zero is not neutral for semi:
  // replay treats 0 and above as blended, so an opaque draw needs a negative value set by the
  // caller.
  memset(r, 0, sizeof *r);
  r->kind = (uint8_t)kind;
  r->check_mask = (uint8_t)(g_draw.check_mask != 0);
  r->depth_mode = (uint8_t)depth_mode;
  r->area_left = g_draw.area_x0;
  r->area_top = g_draw.area_y0;
  r->area_right = g_draw.area_x1;
  r->area_bottom = g_draw.area_y1;
  r->vertex_offset = s_store_used;
  r->vertex_count = count;
  // The vertices are copied, so the caller may reuse its buffer at once.
  memcpy(s_store + s_store_used, vertices, n * sizeof(float));
  s_store_used += n;
  s_queued++;
  return r;
}

// Call this after the append, since the vertical scissor comes from the area rows stored in the
// record. The target is captured here too, so later changes of the wide target do not redirect a
// queued draw.
void gl_wide_queue_place(WideDrawRecord* r, int wide_class) {
  if (!r) return;
  GlWidePlaceIn in = {};
  in.width = gl_wide_width();
  in.bar = gl_wide_bar();
  gl_wide_param_values(&in.a, &in.b, &in.c);
  in.display_x = gl_wide_target_display_x();
  in.wide_class = wide_class;
  in.stretch_on = ws_backdrop_stretch_on;
  in.stretch_pct = ws_backdrop_stretch_pct;
  in.edge_scale = widescreen_nw_textured_edge_scale();
  in.hires = g_gl.hires_window;
  in.area_top = r->area_top;
  in.area_bottom = r->area_bottom;
  const GlWidePlace p = gl_wide_place_rule(in);
  r->target = gl_wide_target();
  r->x_offset = p.x_offset;
  r->x_stretch = p.x_stretch;
  r->stretch_centre = p.stretch_centre;
  r->scissor_x = p.scissor_x;
  r->scissor_y = p.scissor_y;
  r->scissor_w = p.scissor_w;
  r->scissor_h = p.scissor_h;
  if (p.stretched) s_stretched++;
}

int gl_wide_is_backdrop(int x, int w) {
  const int width = gl_wide_width(), bar = gl_wide_bar();
  // Without a positive visible width the span test below would accept rectangles that cover
  // nothing.
  if (!gl_wide_target() || width <= 0 || 2 * bar >= width) return 0;
  const int dx = gl_wide_target_display_x();
  // With W 480, B 80 and display x 320, a rectangle at x 320 needs a width of at least 320; one of
  // 319 fails.
  return dx >= x && (x + w) - dx >= width - 2 * bar;
}

void gl_wide_backdrop_fill(const float* vertices, int semi, int set_mask) {
  WideDrawRecord* r = gl_wide_queue_append(2, vertices, 6, 6, 0);
  if (!r) return;
  r->semi = (int8_t)semi;
  r->set_mask = (uint8_t)set_mask;
  // Class 0 avoids the stretch; the target and the vertical scissor from this call are kept, while
  // the horizontal values are overwritten below.
  gl_wide_queue_place(r, 0);
  // Already in surface pixels, over the whole width: no shift, no stretch,
  // no side margins.
  r->x_offset = 0;
  r->x_stretch = 1.0f;
  r->stretch_centre = 0.0f;
  r->scissor_x = 0;
  r->scissor_w = gl_wide_width();
  // Flushing at once draws the earlier records first and the fill last, which keeps the drawing
  // order.
  gl_flush_wide_queue();
}

// State is rebound only when the target or the kind changes: `bound` is the framebuffer set up,
// `last_kind` the kind whose program and buffers are bound, 0 for none.
void gl_replay_wide_queue() {
  const int width = gl_wide_width();
  unsigned bound = 0;
  int last_kind = 0, drawn = 0, sc = 1;
  for (int i = 0; i < s_rec_count; i++) {
    const WideDrawRecord& r = s_rec[i];
    const int index = surface_of(r.target);
    // A record whose surface no longer exists is dropped, not drawn elsewhere.
    if (index < 0) continue;
    // A draw that tests the mask bit needs the stencil to agree with alpha;
    // at every scale, since this back end draws wide surfaces through GL at
    // 1x as well.
    if (r.check_mask && !gl_stale_empty(gl_wide_stale_rect(index))) {
      // This is tested per record because a blended untextured draw earlier in the same replay can
      // make the stencil stale. Clearing `bound` and `last_kind` forces the framebuffer, viewport,
      // program and buffers to be set again after the rebuild.
      gl_update_wide_stencil_one(index, 0);
      bound = 0;
      last_kind = 0;
    }
    if (r.target != bound) {
      // Records hold native pixels, so the scale is applied only now: at scale 4 a 480 x 240
      // scissor becomes 1920 x 960.
      sc = gl_wide_surface_scale(index);
      glBindFramebuffer(GL_FRAMEBUFFER, r.target);
      glViewport(0, 0, width * sc, 512 * sc);
      glEnable(GL_SCISSOR_TEST);
      // Half an internal pixel less 1/64, in native units: 0.484375 at scale 1, 0.109375 at scale
      // 4.
      const float shift = 0.5f / (float)sc - 1.0f / 64.0f;
      glUseProgram(g_gl.prog_untextured);
      gl_set_uniform1f(g_gl.prog_untextured, "u_shift", shift);
      gl_set_uniform1f(g_gl.prog_untextured, "u_xhalf", (float)width / 2.0f);
      glUseProgram(g_gl.prog_textured);
      gl_set_uniform1f(g_gl.prog_textured, "u_shift", shift);
      gl_set_uniform1f(g_gl.prog_textured, "u_xhalf", (float)width / 2.0f);
      gl_set_uniform1i(g_gl.prog_textured, "u_vram", 0);
      gl_set_uniform1i(g_gl.prog_textured, "u_palette", 1);
      bound = r.target;
      last_kind = 0;
    }
    glScissor(r.scissor_x * sc, r.scissor_y * sc, r.scissor_w * sc, r.scissor_h * sc);
    const float* v = s_store + r.vertex_offset;
    if (r.kind == 1) {
      const GLuint light = gl_textured_program_for(r.filters);
      const GLuint p = g_gl.prog_textured;
      // A filtered record uses another program, so it is bound even straight after a textured one.
      if (last_kind != 1 || r.filters) {
        glUseProgram(p);
        glBindVertexArray(g_gl.vao_texv);
        glBindBuffer(GL_ARRAY_BUFFER, g_gl.vbo_texv);
      }
      gl_set_uniform1f(p, "u_xoff", (float)r.x_offset);
      gl_set_uniform1f(p, "u_xscale", r.x_stretch);
      gl_set_uniform1f(p, "u_xcenter", r.stretch_centre);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, r.vram_texture);
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, r.palette_texture);
      glActiveTexture(GL_TEXTURE2);
      glBindTexture(GL_TEXTURE_2D, r.hd_texture ? r.hd_texture : g_gl.upload_tex);
      glActiveTexture(GL_TEXTURE0);
      gl_set_uniform1i(p, "u_hd_texture", 2);
      gl_set_uniform1i(p, "u_maskset", r.set_mask);
      // 27 floats of 4 bytes make 108 bytes per vertex, so two triangles upload 648 bytes.
      glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)r.vertex_count * 27 * 4, v, GL_STREAM_DRAW);
      gl_batch_depth_begin(r.depth_mode, 1);
      gl_draw_textured_passes(r.vertex_count, r.semi, r.set_mask, r.check_mask);
      // Bloom sources are marked in the wide surface as in VRAM: the post
      // effects of a wide present read them from here.
      gl_bloom_source_passes(1, r.vertex_count, GL_TRIANGLES, r.semi);
      gl_batch_depth_end(r.depth_mode, 1, r.vertex_count, GL_TRIANGLES);
      gl_textured_program_restore(light);
      // The light program is bound again by the next textured record.
      last_kind = r.filters ? 0 : 1;
    } else {
      const GLuint p = g_gl.prog_untextured;
      if (last_kind != 2) {
        glUseProgram(p);
        glBindVertexArray(g_gl.vao_geov);
        glBindBuffer(GL_ARRAY_BUFFER, g_gl.vbo_geov);
      }
      gl_set_uniform1f(p, "u_xoff", (float)r.x_offset);
      gl_set_uniform1f(p, "u_xscale", r.x_stretch);
      gl_set_uniform1f(p, "u_xcenter", r.stretch_centre);
      gl_apply_blend(r.semi);
      // Depth mode 2 skips both the mask stencil setup and the bloom marking.
      if (r.depth_mode != 2) gl_apply_stencil(gl_mask_stencil(r.check_mask, r.set_mask));
      glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)r.vertex_count * 6 * 4, v, GL_STREAM_DRAW);
      gl_batch_depth_begin(r.depth_mode, 0);
      glDrawArrays(GL_TRIANGLES, 0, r.vertex_count);
      if (r.depth_mode != 2) gl_bloom_source_passes(0, r.vertex_count, GL_TRIANGLES, r.semi);
      gl_batch_depth_end(r.depth_mode, 0, r.vertex_count, GL_TRIANGLES);
      glDisable(GL_BLEND);
      glDisable(GL_STENCIL_TEST);
      // The write mask also limits later stencil clears, so all eight bits are opened again.
      glStencilMask(255);
      // A blended draw may leave alpha that its stencil pass did not follow.
      if (r.semi >= 0)
        gl_wide_stencil_dirty_from_vertices(r.target, v, r.vertex_count, 6, r.x_offset, r.x_stretch,
                                            r.stretch_centre, 0);
      last_kind = 2;
    }
    drawn = 1;
  }
  // Stretch uniforms are written only by drawn records; left as they are, they would distort the
  // next VRAM draw made with these programs.
  if (drawn) {
    const GLuint progs[2] = {g_gl.prog_untextured, g_gl.prog_textured};
    for (GLuint p : progs) {
      glUseProgram(p);
      gl_set_uniform1f(p, "u_xscale", 1.0f);
      gl_set_uniform1f(p, "u_xcenter", 0.0f);
    }
  }
  canonical_uniforms();
  // Counting down leaves texture unit 0 active.
  for (int u = 2; u >= 0; u--) {
    glActiveTexture(GL_TEXTURE0 + u);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  glDisable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!g_gl.hires_window) gl_bind_vram_target();
  // Both counters must reset together, as offsets point into the pool. Capacity is kept for the
  // next batch.
  s_rec_count = 0;
  s_store_used = 0;
}

void gl_flush_wide_queue() {
  // While GL is inactive the records stay queued instead of being discarded.
  if (s_rec_count == 0 || !g_gl.active) return;
  gl_replay_wide_queue();
}

int gl_wide_queue_size() { return s_rec_count; }

namespace {
uint64_t s_latched_queued = 0, s_latched_stretched = 0;
int32_t s_stretch_record[6] = {0, 0, 0, 0, 0, 0};
}  // namespace

void gl_wide_stretch_latch(int wide_present) {
  const int width = gl_wide_width(), bar = gl_wide_bar();
  // The differences are taken before the latched totals move on: 1000 queued in total with 940
  // latched reports 60 for this present.
  s_stretch_record[0] = (int32_t)(s_stretched - s_latched_stretched);
  s_stretch_record[1] = (int32_t)(s_queued - s_latched_queued);
  s_stretch_record[2] = wide_present ? 1 : 0;
  s_stretch_record[3] = width > 2 * bar ? width - 2 * bar : 0;
  s_stretch_record[4] = width;
  s_stretch_record[5] = bar;
  s_latched_stretched = s_stretched;
  s_latched_queued = s_queued;
}

void gl_wide_stretch_record(int32_t out[6]) {
  // The render thread is synchronised before the six values are read, so the copy follows the work
  // already sent to it.
  gl_sync_render_thread("wide_stretch_record");
  for (int i = 0; i < 6; i++) out[i] = s_stretch_record[i];
}
