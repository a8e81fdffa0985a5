// The two "opengl" back-end tables: the direct one runs every slot at once on
// the thread that owns the context; the threaded one records drawing and
// state slots into the command ring and takes the context for the slots that
// must see their result at once.
#include <cstring>

#include "enhance/enhance.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gl/gl_frame_end.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_projected.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gpu_backend.h"
#include "gpu/soft.h"
#include "textures/texpack.h"

namespace {

// Payload writer: every argument in its own 4-byte slot.
struct Rec {
  // Write cursor, moved on 4 bytes by each put. Nothing here checks the end, so the payload must
  // have been reserved for the exact number of arguments, as record does.
  uint8_t* p;
  void put(int32_t v) {
    memcpy(p, &v, 4);
    p += 4;
  }
  void put(uint32_t v) {
    memcpy(p, &v, 4);
    p += 4;
  }
  // Widened so that a colour or page also fills a whole slot; the executor cuts it back to 16
  // bits.
  void put(uint16_t v) { put((uint32_t)v); }
  void put(float v) {
    memcpy(p, &v, 4);
    p += 4;
  }
};

// These two belong to the thread that records. They change as soon as a slot is called, ahead of
// the queued command, so that gl_record_wide_tag matches the primitive being recorded.
int s_producer_wide_width = 0;  // as last configured through the ring
int s_producer_wide_on = 0;     // between wide_begin and wide_end

// A range test, so the drawing kinds must stay contiguous in the enum, with the flat triangle
// first and the shaded line last; a kind moved outside would lose its wide tag.
bool is_primitive(uint16_t kind) { return kind >= GL_CMD_FLAT_TRIANGLE && kind <= GL_CMD_SHADED_LINE; }

// Queues one command with its arguments in call order, which is the order the executor reads them
// back by index. A fill has five arguments and takes 20 bytes. Returns 0 with nothing written when
// the ring gives no room, which leaves the work to the caller.
template <typename... Args>
int record(uint16_t kind, Args... args) {
  void* p = gl_ring_alloc(kind, is_primitive(kind) ? gl_record_wide_tag() : 0, (uint32_t)(4 * sizeof...(Args)));
  if (!p) return 0;
  Rec r{(uint8_t*)p};
  (r.put(args), ...);
  gl_ring_commit();
  return 1;
}

// The draw area as last set through the threaded slot, starting as the whole 1024 x 512 VRAM with
// inclusive corners.
int s_mirror_area[4] = {0, 0, 1023, 511};
int s_hd_upload_active = 0;

void wide_configure(int width, int side) {
  gl_projected_wide_side(side);
  gl_wide_configure(width, side);
}
void wide_params(int on, int a, int b, int c) { gl_wide_params(on, a, b, c); }
void wide_begin(int x) { gl_wide_begin(x); }
void wide_end() { gl_wide_end(); }
void wide_fill_rows(int x, int y, int h, uint16_t c) {
  gl_prepare_target();
  gl_wide_fill_rows(x, y, h, c);
}
void wide_fill_bars(int x, int y, int h, uint16_t c, int flags) {
  gl_prepare_target();
  gl_wide_fill_bars(x, y, h, c, flags);
}
int render_wide_display(uint32_t* out, int pitch, int x, int y, int rows) {
  gl_prepare_target();
  return gl_render_wide_display(out, pitch, x, y, rows);
}
int wide_dump_full(uint32_t* out, int cap, uint32_t* w, uint32_t* h, int x) {
  gl_prepare_target();
  return gl_wide_dump_full(out, cap, w, h, x);
}
void set_blend_mode_direct(int semi, int mode) { gl_set_blend_mode(semi, mode); }

// ---- threaded slots ----
void t_init(uint16_t* vram) {
  gl_sync_render_thread("init");
  gl_bind_vram(vram);
}
void t_set_scale(int s) {
  gl_sync_render_thread("set_scale");
  gl_set_scale(s);
}
int t_texture_filter(int mode) {
  gl_sync_render_thread("texture_filter");
  return gl_set_texture_filter(mode);
}
void t_set_blend_mode(int semi, int mode) {
  // The pattern of the queued slots: the right side of || is tried when queueing is on, and its
  // success skips the direct call. The direct call therefore runs when queueing is off or the ring
  // gave no room, so a command is carried out or queued, not both.
  if (!gl_should_queue() || !record(GL_CMD_BLEND_MODE, semi, mode)) gl_set_blend_mode(semi, mode);
}
void t_set_mask_bits(int set, int check) {
  if (!gl_should_queue() || !record(GL_CMD_MASK_BITS, set, check)) gl_set_mask_bits(set, check);
}
void t_set_texture_window(uint32_t w) {
  if (!gl_should_queue() || !record(GL_CMD_TEXTURE_WINDOW, w)) gl_set_texture_window(w);
}
void t_set_texture_tint(int r, int g, int b, int raw) {
  if (!gl_should_queue() || !record(GL_CMD_TEXTURE_TINT, r, g, b, raw)) gl_set_texture_tint(r, g, b, raw);
}
void t_set_precise(int on, int x0, int y0, int x1, int y1, int x2, int y2) {
  if (!gl_should_queue() || !record(GL_CMD_PRECISE_VERTICES, on, x0, y0, x1, y1, x2, y2))
    gl_set_precise_vertices(on, x0, y0, x1, y1, x2, y2);
}
void t_set_vertex_depth(int on, float a, float b, float c) {
  // Floats are stored by their bits, so the executor has to read slots 1 to 3 with f, not as
  // integers.
  if (!gl_should_queue() || !record(GL_CMD_VERTEX_DEPTH, on, a, b, c)) gl_set_vertex_depth(on, a, b, c);
}
void t_set_dither(int on) {
  if (!gl_should_queue() || !record(GL_CMD_DITHER, on != 0 ? 1 : 0)) gl_set_dither(on);
}
void t_fill(int x, int y, int w, int h, uint16_t c) {
  if (!gl_should_queue() || !record(GL_CMD_FILL, x, y, w, h, c)) gl_fill(x, y, w, h, c);
}
void t_copy(int sx, int sy, int dx, int dy, int w, int h) {
  if (!gl_should_queue() || !record(GL_CMD_COPY, sx, sy, dx, dy, w, h)) gl_copy(sx, sy, dx, dy, w, h);
}
void t_flat_tri(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  if (!gl_should_queue() || !record(GL_CMD_FLAT_TRIANGLE, x0, y0, x1, y1, x2, y2, c))
    gl_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
}
void t_shaded_tri(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
  if (!gl_should_queue() || !record(GL_CMD_SHADED_TRIANGLE, x0, y0, c0, x1, y1, c1, x2, y2, c2))
    gl_draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
void t_tex_tri(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2,
               uint16_t cx, uint16_t cy, uint16_t page) {
  if (!gl_should_queue() ||
      !record(GL_CMD_TEXTURED_TRIANGLE, x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page))
    gl_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page);
}
void t_shaded_tex_tri(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1, uint32_t c1,
                      int x2, int y2, int u2, int v2, uint32_t c2, uint16_t cx, uint16_t cy, uint16_t page, int raw) {
  // Nineteen slots, 76 bytes, the longest record made through this helper here; the executor's
  // array of 24 has to stay at least this large.
  if (!gl_should_queue() || !record(GL_CMD_SHADED_TEXTURED_TRIANGLE, x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2,
                                    u2, v2, c2, cx, cy, page, raw))
    gl_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, page, raw);
}
void t_rect(int x, int y, int w, int h, uint16_t c) {
  if (!gl_should_queue() || !record(GL_CMD_RECT, x, y, w, h, c)) gl_draw_rect(x, y, w, h, c);
}
void t_tex_rect(int x, int y, int w, int h, int u, int v, uint16_t cx, uint16_t cy, uint16_t page) {
  if (!gl_should_queue() || !record(GL_CMD_TEXTURED_RECT, x, y, w, h, u, v, cx, cy, page))
    gl_draw_textured_rect(x, y, w, h, u, v, cx, cy, page);
}
void t_tex_rect_uv(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t cx, uint16_t cy,
                   uint16_t page) {
  if (!gl_should_queue() || !record(GL_CMD_TEXTURED_RECT_UV, x, y, w, h, u0, v0, u1, v1, cx, cy, page))
    gl_draw_textured_rect_uv(x, y, w, h, u0, v0, u1, v1, cx, cy, page);
}
void t_line(int x0, int y0, int x1, int y1, uint16_t c) {
  if (!gl_should_queue() || !record(GL_CMD_LINE, x0, y0, x1, y1, c)) gl_draw_line(x0, y0, x1, y1, c);
}
void t_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (!gl_should_queue() || !record(GL_CMD_SHADED_LINE, x0, y0, c0, x1, y1, c1))
    gl_draw_shaded_line(x0, y0, c0, x1, y1, c1);
}
int t_render_display(uint32_t* out, int pitch, int x, int y, int w, int h) {
  gl_sync_render_thread("render_display");
  return gl_render_display(out, pitch, x, y, w, h);
}
int t_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h) {
  gl_sync_render_thread("render_display_hires");
  return gl_render_display_hires(out, pitch, x, y, w, h);
}
void t_poke(int x, int y, uint16_t p) {
  if (!gl_should_queue() || !record(GL_CMD_POKE, x, y, p)) gl_poke(x, y, p);
}
uint16_t t_vram_read(int x, int y) {
  gl_sync_render_thread("vram_read");
  return gl_vram_read(x, y);
}
void t_upload(int x, int y, int w, int h, const uint16_t* pixels) {
  if (gl_should_queue()) {
    // A zero or negative side counts as no pixels, and the 16-byte head is queued alone. A 64 x 32
    // upload has 2048 pixels and takes 4112 bytes.
    uint64_t n = w > 0 && h > 0 ? (uint64_t)w * (uint64_t)h : 0;
    uint64_t bytes = 16 + 2 * n;
    // The size is passed as 32 bits; the check keeps a larger one from wrapping to a small
    // allocation that the copy would overrun.
    void* p = bytes <= 0xFFFFFFFFull ? gl_ring_alloc(GL_CMD_UPLOAD, 0, (uint32_t)bytes) : nullptr;
    if (p) {
      int32_t head[4] = {x, y, w, h};
      memcpy(p, head, 16);
      // The pixels are copied into the record, so the caller may reuse its buffer on return. A
      // null pointer queues zeros of the same size.
      if (n && pixels) memcpy((uint8_t*)p + 16, pixels, 2 * n);
      else if (n) memset((uint8_t*)p + 16, 0, 2 * n);
      gl_ring_commit();
      return;
    }
    // Never lost: too large for the ring, it runs here.
    gl_sync_render_thread("oversize_upload");
  }
  gl_upload(x, y, w, h, pixels);
}
void t_transfer_out(int x, int y, int w, int h, uint16_t* out) {
  gl_sync_render_thread("vram_transfer_out");
  gl_vram_transfer_out(x, y, w, h, out);
}
void t_set_draw_area(int l, int t, int r, int b) {
  // Kept before queueing, so t_get_draw_area can answer at once with the newest area even while
  // the command still waits.
  s_mirror_area[0] = l;
  s_mirror_area[1] = t;
  s_mirror_area[2] = r;
  s_mirror_area[3] = b;
  if (!gl_should_queue() || !record(GL_CMD_DRAW_AREA, l, t, r, b)) gl_set_draw_area(l, t, r, b);
}
void t_get_draw_area(int* l, int* t, int* r, int* b) {
  // The mirror serves a caller that neither is the render thread nor holds the context while that
  // thread runs. In the other cases the back end itself is asked.
  if (gl_render_thread_running() && !gl_on_render_thread() && !gl_context_held()) {
    *l = s_mirror_area[0];
    *t = s_mirror_area[1];
    *r = s_mirror_area[2];
    *b = s_mirror_area[3];
    return;
  }
  gl_get_draw_area(l, t, r, b);
}
void t_set_draw_offset(int x, int y) {
  if (!gl_should_queue() || !record(GL_CMD_DRAW_OFFSET, x, y)) gl_set_draw_offset(x, y);
}
void t_wide_configure(int w, int s) {
  // Producer-side width and side are updated now, while the queued surface change waits for its
  // record to run. A negative width is kept as 0 here, but the record carries w unchanged.
  s_producer_wide_width = w > 0 ? w : 0;
  gl_wide_mirror_width(w);
  gl_projected_wide_side_queued(s);
  if (!gl_should_queue() || !record(GL_CMD_WIDE_CONFIGURE, w, s)) wide_configure(w, s);
}
void t_wide_params(int on, int a, int b, int c) {
  if (!gl_should_queue() || !record(GL_CMD_WIDE_PARAMS, on, a, b, c)) wide_params(on, a, b, c);
}
void t_wide_begin(int x) {
  // Each primitive drawn from here carries the class of its packet in its
  // record's flags, so the render thread draws the wide frame.
  s_producer_wide_on = 1;
  if (!gl_should_queue() || !record(GL_CMD_WIDE_BEGIN, x)) wide_begin(x);
}
void t_wide_end() {
  // Cleared before the command is queued, so primitives recorded after this carry no wide tag. The
  // 0 in the record fills a slot the executor does not read.
  s_producer_wide_on = 0;
  if (!gl_should_queue() || !record(GL_CMD_WIDE_END, 0)) wide_end();
}
void t_wide_fill_rows(int x, int y, int h, uint16_t c) {
  if (!gl_should_queue() || !record(GL_CMD_WIDE_FILL_ROWS, x, y, h, c)) wide_fill_rows(x, y, h, c);
}
void t_wide_fill_bars(int x, int y, int h, uint16_t c, int flags) {
  if (!gl_should_queue() || !record(GL_CMD_WIDE_FILL_BARS, x, y, h, c, flags)) wide_fill_bars(x, y, h, c, flags);
}
int t_render_wide_display(uint32_t* out, int pitch, int x, int y, int rows) {
  gl_sync_render_thread("render_wide_display");
  return render_wide_display(out, pitch, x, y, rows);
}
int t_wide_dump_full(uint32_t* out, int cap, uint32_t* w, uint32_t* h, int x) {
  gl_sync_render_thread("wide_dump_full");
  return wide_dump_full(out, cap, w, h, x);
}
void t_set_vertex_z(int on, float a, float b, float c) {
  if (!gl_should_queue() || !record(GL_CMD_VERTEX_Z, on, a, b, c)) gl_set_vertex_z(on, a, b, c);
}
void t_vram_event(int kind, int x, int y, int w, int h, int sx, int sy) {
  // Queued with the drawing, so texture tracking sees uploads, copies and draws in the order they
  // were recorded.
  if (!gl_should_queue() || !record(GL_CMD_HD_TEXTURE_EVENT, kind, x, y, w, h, sx, sy))
    gl_hd_texture_event(kind, x, y, w, h, sx, sy);
}
void t_hd_upload(int on) { s_hd_upload_active = on; }

}  // namespace

void gl_hd_texture_event(int kind, int x, int y, int w, int h, int sx, int sy) {
  // Kinds 1 to 3 use the rectangle, and 3 alone also uses sx, sy as its source; 4 ignores both. A
  // value outside 1 to 4 invalidates the rectangle through the default branch.
  switch (kind) {
    case 1: texpack_note_vram_upload(x, y, w, h); break;
    case 2: texpack_note_vram_write(x, y, w, h); break;
    case 3: texpack_note_vram_copy(sx, sy, x, y, w, h); break;
    case 4: texpack_revalidate_vram(); break;
    default: texpack_invalidate_vram_rect(x, y, w, h); break;
  }
}

// Slots are filled by position, so their order must follow GpuBackendOps; two neighbours with the
// same signature could be swapped without a compile error. The last two entries are null, so a
// caller has to test them before the call.
const GpuBackendOps gl_direct_ops = {
    "opengl",
    gl_bind_vram,
    gl_set_scale,
    gl_get_scale,
    gl_set_texture_filter,
    gl_get_texture_filter,
    set_blend_mode_direct,
    gl_set_mask_bits,
    gl_set_texture_window,
    gl_set_texture_tint,
    gl_set_precise_vertices,
    gl_set_vertex_depth,
    gl_set_dither,
    gl_fill,
    gl_copy,
    gl_draw_flat_triangle,
    gl_draw_shaded_triangle,
    gl_draw_textured_triangle,
    gl_draw_shaded_textured_triangle,
    gl_draw_rect,
    gl_draw_textured_rect,
    gl_draw_textured_rect_uv,
    gl_draw_line,
    gl_draw_shaded_line,
    gl_render_display,
    gl_render_display_hires,
    gl_poke,
    gl_vram_read,
    gl_upload,
    gl_vram_transfer_out,
    gl_set_draw_area,
    gl_get_draw_area,
    gl_set_draw_offset,
    wide_configure,
    wide_params,
    wide_begin,
    wide_end,
    wide_fill_rows,
    wide_fill_bars,
    render_wide_display,
    wide_dump_full,
    gl_set_vertex_z,
    nullptr,
    nullptr,
};

// Same order as the direct table. The scale and texture filter getters are shared by both, so no
// wrapper takes the context for them. A new slot needs an entry in both tables.
const GpuBackendOps gl_threaded_ops = {
    "opengl",
    t_init,
    t_set_scale,
    gl_get_scale,
    t_texture_filter,
    gl_get_texture_filter,
    t_set_blend_mode,
    t_set_mask_bits,
    t_set_texture_window,
    t_set_texture_tint,
    t_set_precise,
    t_set_vertex_depth,
    t_set_dither,
    t_fill,
    t_copy,
    t_flat_tri,
    t_shaded_tri,
    t_tex_tri,
    t_shaded_tex_tri,
    t_rect,
    t_tex_rect,
    t_tex_rect_uv,
    t_line,
    t_shaded_line,
    t_render_display,
    t_render_display_hires,
    t_poke,
    t_vram_read,
    t_upload,
    t_transfer_out,
    t_set_draw_area,
    t_get_draw_area,
    t_set_draw_offset,
    t_wide_configure,
    t_wide_params,
    t_wide_begin,
    t_wide_end,
    t_wide_fill_rows,
    t_wide_fill_bars,
    t_render_wide_display,
    t_wide_dump_full,
    t_set_vertex_z,
    t_vram_event,
    t_hd_upload,
};

// Decided at the time of the call: a pointer kept across a start or stop of the render thread
// would name the wrong table.
const GpuBackendOps* gl_select_ops() { return gl_render_thread_running() ? &gl_threaded_ops : &gl_direct_ops; }

// This build has no Vulkan renderer.
const GpuBackendOps* vk_get_ops() { return nullptr; }

// Active alone is not enough: HD texture mode and dual raster each turn this to 0.
int gl_backend_ready() { return g_gl.active && !g_vtrack.hd_texture_mode && !g_vtrack.dual_raster; }

uint16_t gl_record_wide_tag() {
  // The same condition under which the direct path classifies a primitive.
  if (!s_producer_wide_on || s_producer_wide_width <= 0 || !ws_backdrop_stretch_on) return 0;
  // Classified at record time, on the recording thread, since the packet at hand may have passed
  // by the time the record runs. The mask keeps the class out of the other flag bits.
  return (uint16_t)(GL_CMD_FLAG_WIDE_TAG | (widescreen_classify_packet() & GL_CMD_FLAG_WIDE_CLASS));
}

// Executor: runs each record with the direct slot of the same name.
void gl_execute_record(void*, const GlCmdHeader* h, const uint8_t* payload) {
  // Set for each record, tagged or not, so the flags of one primitive do not carry over to the
  // next command.
  gl_wide_set_record_flags(h->flags);
  gl_frame_timing_on_record(h->kind);
  if (h->kind == GL_CMD_FRAME_END) return;
  // Frame generation may take the record for itself; a non-zero answer skips the direct slot.
  // Frame ends have returned above and do not reach it.
  if (framegen_active() && framegen_on_record(h->kind, h->flags, payload, h->payload_bytes)) return;
  // Zeroed, so slots beyond a short payload read as 0; a payload above 96 bytes is cut to the
  // first 24 slots.
  int32_t a[24] = {0};
  uint32_t n = h->payload_bytes / 4;
  if (h->kind != GL_CMD_UPLOAD) memcpy(a, payload, (n < 24 ? n : 24) * 4);
  // Copies the bits back: 1.0f was stored as 0x3F800000, and a plain cast of that integer would
  // give 1065353216.
  auto f = [&](int i) {
    float v;
    memcpy(&v, &a[i], 4);
    return v;
  };
  auto u = [&](int i) { return (uint16_t)a[i]; };
  switch (h->kind) {
    case GL_CMD_BLEND_MODE: gl_set_blend_mode(a[0], a[1]); break;
    case GL_CMD_MASK_BITS: gl_set_mask_bits(a[0], a[1]); break;
    case GL_CMD_TEXTURE_WINDOW: gl_set_texture_window((uint32_t)a[0]); break;
    case GL_CMD_TEXTURE_TINT: gl_set_texture_tint(a[0], a[1], a[2], a[3]); break;
    case GL_CMD_PRECISE_VERTICES: gl_set_precise_vertices(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
    case GL_CMD_VERTEX_DEPTH: gl_set_vertex_depth(a[0], f(1), f(2), f(3)); break;
    case GL_CMD_FILL: gl_fill(a[0], a[1], a[2], a[3], u(4)); break;
    case GL_CMD_COPY: gl_copy(a[0], a[1], a[2], a[3], a[4], a[5]); break;
    case GL_CMD_FLAT_TRIANGLE: gl_draw_flat_triangle(a[0], a[1], a[2], a[3], a[4], a[5], u(6)); break;
    case GL_CMD_SHADED_TRIANGLE:
      gl_draw_shaded_triangle(a[0], a[1], u(2), a[3], a[4], u(5), a[6], a[7], u(8));
      break;
    case GL_CMD_TEXTURED_TRIANGLE:
      gl_draw_textured_triangle(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], u(12),
                                u(13), u(14));
      break;
    case GL_CMD_SHADED_TEXTURED_TRIANGLE:
      // Five slots per corner (x, y, u, v, colour), then cx, cy, page and raw in 15 to 18.
      gl_draw_shaded_textured_triangle(a[0], a[1], a[2], a[3], (uint32_t)a[4], a[5], a[6], a[7], a[8],
                                       (uint32_t)a[9], a[10], a[11], a[12], a[13], (uint32_t)a[14], u(15), u(16),
                                       u(17), a[18]);
      break;
    case GL_CMD_RECT: gl_draw_rect(a[0], a[1], a[2], a[3], u(4)); break;
    case GL_CMD_TEXTURED_RECT:
      gl_draw_textured_rect(a[0], a[1], a[2], a[3], a[4], a[5], u(6), u(7), u(8));
      break;
    case GL_CMD_TEXTURED_RECT_UV:
      gl_draw_textured_rect_uv(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], u(8), u(9), u(10));
      break;
    case GL_CMD_LINE: gl_draw_line(a[0], a[1], a[2], a[3], u(4)); break;
    case GL_CMD_SHADED_LINE: gl_draw_shaded_line(a[0], a[1], u(2), a[3], a[4], u(5)); break;
    case GL_CMD_POKE: gl_poke(a[0], a[1], u(2)); break;
    case GL_CMD_UPLOAD: {
      int32_t head[4];
      memcpy(head, payload, 16);
      gl_upload(head[0], head[1], head[2], head[3], (const uint16_t*)(payload + 16));
      break;
    }
    case GL_CMD_DRAW_AREA: gl_set_draw_area(a[0], a[1], a[2], a[3]); break;
    case GL_CMD_DRAW_OFFSET: gl_set_draw_offset(a[0], a[1]); break;
    case GL_CMD_WIDE_CONFIGURE: wide_configure(a[0], a[1]); break;
    case GL_CMD_WIDE_PARAMS: wide_params(a[0], a[1], a[2], a[3]); break;
    case GL_CMD_WIDE_STATE: gl_wide_set_view_state(a[0], a[1], a[2]); break;
    case GL_CMD_WIDE_BEGIN: wide_begin(a[0]); break;
    case GL_CMD_WIDE_END: wide_end(); break;
    case GL_CMD_WIDE_FILL_ROWS: wide_fill_rows(a[0], a[1], a[2], u(3)); break;
    case GL_CMD_WIDE_FILL_BARS: wide_fill_bars(a[0], a[1], a[2], u(3), a[4]); break;
    // This case and the next call the very functions that queue these notes. They depend on
    // gl_should_queue being false here; if it were true, the note would go back into the ring
    // instead of being applied.
    case GL_CMD_WIDE_TRIANGLE_RECOVERY: gl_note_wide_triangle_recovery(a[0]); break;
    case GL_CMD_BLEND_SUSPEND: gl_set_blend_suspended(a[0]); break;
    case GL_CMD_PRESENT_SURFACE:
      // A render thread that fell behind drops a present the next one makes
      // stale.
      if (!gl_worker_present_stale()) gl_run_queued_present(payload, h->payload_bytes);
      break;
    case GL_CMD_FBO_PEEK: {
      // The destination travels as a raw pointer after four ints, so its memory must stay alive
      // until this record has run. memcpy reads it without needing alignment.
      uint16_t* dst = nullptr;
      memcpy(&dst, payload + 16, sizeof dst);
      fbo_peek(a[0], a[1], a[2], a[3], dst);
      break;
    }
    case GL_CMD_PROJECTED_OVERSIZE: {
      // 24 doubles and 6 ints make 216 bytes; a shorter record is dropped before the copies could
      // read past its end. The doubles are why this case bypasses the 4-byte slots in a.
      if (h->payload_bytes < 24 * 8 + 6 * 4) break;
      double v[24];
      int32_t args[6];
      memcpy(v, payload, sizeof v);
      memcpy(args, payload + sizeof v, sizeof args);
      projected_oversize(v, args[0], args[1], args[2], args[3], args[4], args[5]);
      break;
    }
    case GL_CMD_VERTEX_Z: gl_set_vertex_z(a[0], f(1), f(2), f(3)); break;
    case GL_CMD_HD_TEXTURE_EVENT: gl_hd_texture_event(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
    case GL_CMD_DITHER: gl_set_dither(a[0]); break;
    case GL_CMD_DYNRES_SCALE: gl_dynres_execute(payload, h->payload_bytes); break;
    default: break;  // unknown kinds do nothing
  }
}
