// Back-end selection and the thunks through which the front end reaches the
// current renderer, with texture-pack tracking of every VRAM change.
#include <cstdio>

#include "gpu/gpu_backend.h"
#include "platform/log.h"

// Forwards drawing, state and transfer calls to the table gpu_backend points at, and reports
// changed VRAM rectangles to an active texture pack. Callbacks that a renderer leaves null are
// skipped, and queries then return a default. The state calls also leave blend, window and depth
// marks in static variables, which the dump notes read for the draws that follow, so state has to
// be set before its draw. Pack reports go through the peers table or, when the renderer has
// vram_event, to that callback instead.
const GpuBackendOps* gpu_backend = &gpu_soft_backend_ops;
// Kind of the table in use: 0 software, 1 OpenGL, 2 Vulkan. After a fallback it is 0, not the kind
// that was asked for.
static int s_kind = 0;
static int s_last_semi = 0;
static uint32_t s_last_window = 0;
// 1 when the last depths set were enabled and positive and no triangle has been drawn since.
static int s_depth_valid = 0;

// Reads the pointer anew at each use, so a new selection takes effect with the next call.
#define B gpu_backend

// Until start-up installs the features' table (app/machine_wiring.cpp): no
// texture pack, no GL or Vulkan back end.
static const GpuBackendPeers kNoPeers = {
    []() { return 0; },
    []() { return 0; },
    [](uint16_t*) {},
    [](int, int, int, int) {},
    [](int, int, int, int) {},
    [](int, int, int, int, int, int) {},
    []() {},
    [](int, int, int, int) {},
    [](int, int, int, const int*, uint32_t, int) {},
    []() -> const GpuBackendOps* { return nullptr; },
    []() -> const GpuBackendOps* { return nullptr; },
    []() { return 0; },
    [](uint32_t) { return 0; },
    [](uint32_t) { return 0; },
    []() { return 0; },
    [](int) {},
    []() { return 0; },
    [](const double*, int, int, int, int, int, int) { return 0; },
    []() { return 0; },
    [](const FramegenProjection*) {},
};
static const GpuBackendPeers* s_peers = &kNoPeers;

// The pointer is kept, not the table's contents, so the table must stay alive while installed.
// Null brings back kNoPeers, which is why s_peers is used without null checks.
void gpu_backend_set_peers(const GpuBackendPeers* peers) { s_peers = peers ? peers : &kNoPeers; }
const GpuBackendPeers* gpu_backend_peers() { return s_peers; }

// Only switches the table; the init callback is run by gpu_backend_init. A null table from the
// peers means the renderer is unavailable, and both pointer and kind then go back to software.
void gpu_select_backend(int kind) {
  const GpuBackendOps* ops = nullptr;
  const char* label = nullptr;
  if (kind == 1) {
    ops = s_peers->gl_select_ops();
    label = "opengl";
  } else if (kind == 2) {
    ops = s_peers->vk_get_ops();
    label = "vulkan";
  } else {
    gpu_backend = &gpu_soft_backend_ops;
    s_kind = 0;
    return;
  }
  if (ops) {
    gpu_backend = ops;
    s_kind = kind;
    log_info("renderer = %s (%s)\n", label, ops->name);
  } else {
    log_info("renderer = %s requested but unavailable \xE2\x80\x94 falling back to software\n", label);
    gpu_backend = &gpu_soft_backend_ops;
    s_kind = 0;
  }
}

int gpu_backend_kind() { return s_kind; }

// Fetches the GL table again, in case another one is now to be used. A null answer keeps the
// present table and kind.
void gpu_refresh_gl_backend() {
  if (s_kind != 1) return;
  if (const GpuBackendOps* ops = s_peers->gl_select_ops()) gpu_backend = ops;
}

// The wide callbacks are optional, and this one decides: without it
// gpu_backend_render_wide_display can only return 0.
int gpu_backend_has_wide_compositor() { return B->render_wide_display != nullptr; }
int gpu_gl_backend_ready() { return s_kind == 1 && s_peers->gl_backend_ready(); }

// Either the renderer or the pack is told, not both. The event codes sent from this file are 0 for
// a changed rectangle, 1 for uploaded pixels, 2 for the start of an upload, and 3 and 4 around a
// copy.
static void report_rect(int x, int y, int w, int h) {
  if (B->vram_event)
    B->vram_event(0, x, y, w, h, 0, 0);
  else
    s_peers->texpack_invalidate_vram_rect(x, y, w, h);
}

// Corners are inclusive. The box is cut to the draw area, or to the whole 1024x512 VRAM when the
// renderer cannot tell its area, and nothing is reported if no pixel is left. For example, x from
// -8 to 15 with a left edge of 0 becomes 0 to 15, a width of 16.
void gpu_note_drawn_rect(int x0, int y0, int x1, int y1) {
  if (!s_peers->texpack_active()) return;
  int l = 0, t = 0, r = 1023, b = 511;
  if (B->get_draw_area) B->get_draw_area(&l, &t, &r, &b);
  if (x0 < l) x0 = l;
  if (x1 > r) x1 = r;
  if (y0 < t) y0 = t;
  if (y1 > b) y1 = b;
  if (x1 < x0 || y1 < y0) return;
  report_rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

static void finish_dump_axis(int* lo, int* hi) {
  if ((*lo ^ *hi) > 255) {
    *lo = 0;
    *hi = 255;
  } else {
    *lo &= 255;
    *hi &= 255;
  }
}

// Turns a start a and an exclusive end b into an inclusive range: 16 to 32 gives 16..31, and the
// mirrored 32 to 16 gives 17..32. Equal values stay a single texel. Dropping the end first matters
// for 240 to 256, which becomes 240..255 and so does not look like a range that wraps.
static void rect_axis(int a, int b, int* lo, int* hi) {
  *lo = a < b ? a : b;
  *hi = a < b ? b : a;
  if (b - a > 0) (*hi)--;
  if (b - a < 0 && *lo < *hi) (*lo)++;
  finish_dump_axis(lo, hi);
}

// Only collects data for the texture dump, and does nothing with the GL renderer or with dumping
// off. The rectangle is passed as low u, low v, high u, high v, together with the window and blend
// state set last.
void gpu_note_textured_rect(int u0, int v0, int u1, int v1, int clut_x, int clut_y, int page) {
  if (s_kind == 1 || !s_peers->texpack_dump_enabled()) return;
  int rect[4];
  rect_axis(u0, u1, &rect[0], &rect[2]);
  rect_axis(v0, v1, &rect[1], &rect[3]);
  s_peers->texpack_dump_note_draw(page, clut_x, clut_y, rect, s_last_window, s_last_semi);
}

// Gives the sign of a coordinate's gradient when it varies along just one screen axis, and 0 when
// it varies along both, along neither, or when the triangle has no area.
static int grad_sign(int a0, int a1, int a2, int x0, int y0, int x1, int y1, int x2, int y2,
                     long long area) {
  if (area == 0) return 0;
  // d and e are the x and y gradients multiplied by the area, which avoids a division. For (0,0),
  // (16,0), (0,16) with u = 0, 16, 0, the area is 256, d is 256 and e is 0, so the sign is 1.
  long long d = (long long)a0 * (y1 - y2) + (long long)a1 * (y2 - y0) + (long long)a2 * (y0 - y1);
  long long e = (long long)a0 * (x2 - x1) + (long long)a1 * (x0 - x2) + (long long)a2 * (x1 - x0);
  long long g = e == 0 ? d : (d == 0 ? e : 0);
  // The opposite winding makes the area negative and flips both products, so the sign is turned
  // back here.
  if (area < 0) g = -g;
  return g > 0 ? 1 : (g < 0 ? -1 : 0);
}

void gpu_note_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                int x2, int y2, int u2, int v2, int clut_x, int clut_y, int page) {
  if (s_kind == 1 || !s_peers->texpack_dump_enabled()) return;
  int ulo = u0, uhi = u0, vlo = v0, vhi = v0;
  const int us[2] = {u1, u2}, vs[2] = {v1, v2};
  for (int i = 0; i < 2; i++) {
    if (us[i] < ulo) ulo = us[i];
    if (us[i] > uhi) uhi = us[i];
    if (vs[i] < vlo) vlo = vs[i];
    if (vs[i] > vhi) vhi = vs[i];
  }
  // Without perspective, a coordinate that runs along one axis has an exclusive end like a
  // rectangle's: u from 0 to 16 becomes 0..15, and a falling gradient drops the low end instead.
  // With valid depths the full vertex range is kept. The lo < hi tests keep a flat range from
  // turning inside out.
  if (!s_depth_valid) {
    long long area = (long long)(y2 - y0) * (x1 - x0) + (long long)(x0 - x2) * (y1 - y0);
    int gu = grad_sign(u0, u1, u2, x0, y0, x1, y1, x2, y2, area);
    int gv = grad_sign(v0, v1, v2, x0, y0, x1, y1, x2, y2, area);
    if (gu > 0 && ulo < uhi) uhi--;
    if (gu < 0 && ulo < uhi) ulo++;
    if (gv > 0 && vlo < vhi) vhi--;
    if (gv < 0 && vlo < vhi) vlo++;
  }
  // Must follow the trimming, or a range ending exactly at 256 would be widened to the whole page.
  finish_dump_axis(&ulo, &uhi);
  finish_dump_axis(&vlo, &vhi);
  int rect[4] = {ulo, vlo, uhi, vhi};
  s_peers->texpack_dump_note_draw(page, clut_x, clut_y, rect, s_last_window, s_last_semi);
}

// Reports the triangle's bounding box, which may cover more pixels than were drawn. It then clears
// the depth mark, so depths set for one triangle do not affect the dump range of the next.
static void note_triangle_box(int x0, int y0, int x1, int y1, int x2, int y2) {
  int minx = x0 < x1 ? (x0 < x2 ? x0 : x2) : (x1 < x2 ? x1 : x2);
  int maxx = x0 > x1 ? (x0 > x2 ? x0 : x2) : (x1 > x2 ? x1 : x2);
  int miny = y0 < y1 ? (y0 < y2 ? y0 : y2) : (y1 < y2 ? y1 : y2);
  int maxy = y0 > y1 ? (y0 > y2 ? y0 : y2) : (y1 > y2 ? y1 : y2);
  gpu_note_drawn_rect(minx, miny, maxx, maxy);
  s_depth_valid = 0;
}

// The texture pack is set up before the renderer's own init. The remembered draw state is reset
// too, so dump notes do not carry over values from an earlier run.
void gpu_backend_init(uint16_t* vram) {
  s_peers->texpack_on_backend_init(vram);
  if (B->init) B->init(vram);
  s_last_semi = 0;
  s_last_window = 0;
  s_depth_valid = 0;
}
void gpu_backend_set_scale(int scale) {
  if (B->set_scale) B->set_scale(scale);
}
// A renderer without scaling counts as native size, hence 1 and not 0.
int gpu_backend_scale() { return B->get_scale ? B->get_scale() : 1; }
int gpu_backend_set_texture_filter(int mode) { return B->texture_filter ? B->texture_filter(mode) : 0; }
int gpu_backend_texture_filter() { return B->get_texture_filter ? B->get_texture_filter() : 0; }
void gpu_backend_set_blend_mode(int semi, int mode) {
  if (B->set_blend_mode) B->set_blend_mode(semi, mode);
  // Remembered even if the renderer has no blend callback, because the dump notes need it in
  // either case. The texture window below is handled the same way.
  s_last_semi = semi;
}
void gpu_backend_set_mask_bits(int set, int check) {
  if (B->set_mask_bits) B->set_mask_bits(set, check);
}
void gpu_backend_set_texture_window(uint32_t word) {
  if (B->set_texture_window) B->set_texture_window(word);
  s_last_window = word;
}
void gpu_backend_set_texture_tint(int r, int g, int b, int raw) {
  if (B->set_texture_tint) B->set_texture_tint(r, g, b, raw);
}
void gpu_backend_set_precise_vertices(int enable, int x0, int y0, int x1, int y1, int x2, int y2) {
  if (B->set_precise_vertices) B->set_precise_vertices(enable, x0, y0, x1, y1, x2, y2);
}
void gpu_backend_set_vertex_depth(int enable, float q0, float q1, float q2) {
  if (B->set_vertex_depth) B->set_vertex_depth(enable, q0, q1, q2);
  // A single depth of zero or less makes the dump notes treat the triangle as one without
  // perspective, although the renderer has received the values as given.
  s_depth_valid = enable && q0 > 0 && q1 > 0 && q2 > 0;
}
void gpu_backend_set_dither(int on) {
  if (B->set_dither) B->set_dither(on);
}
void gpu_backend_set_vertex_z(int enable, float z0, float z1, float z2) {
  if (B->set_vertex_z) B->set_vertex_z(enable, z0, z1, z2);
}
// Reported as given, without the cut to the draw area that gpu_note_drawn_rect makes for drawing
// commands.
void gpu_backend_fill(int x, int y, int w, int h, uint16_t colour) {
  if (B->fill) B->fill(x, y, w, h, colour);
  if (s_peers->texpack_active()) report_rect(x, y, w, h);
}
void gpu_backend_copy(int sx, int sy, int dx, int dy, int w, int h) {
  // With no active pack there is nothing to track, and the copy goes straight through.
  if (!s_peers->texpack_active()) {
    if (B->copy) B->copy(sx, sy, dx, dy, w, h);
    return;
  }
  if (B->vram_event) {
    // Sent before the copy, while the destination still has its old contents; the destination
    // comes first and the source last. Event 4 carries no rectangle and only marks that the copy
    // is done.
    B->vram_event(3, dx, dy, w, h, sx, sy);
    if (B->copy) B->copy(sx, sy, dx, dy, w, h);
    B->vram_event(4, 0, 0, 0, 0, 0, 0);
  } else {
    // The same bracket without events: the pack notes the move first and checks VRAM again once
    // the pixels have changed.
    s_peers->texpack_note_vram_copy(sx, sy, dx, dy, w, h);
    if (B->copy) B->copy(sx, sy, dx, dy, w, h);
    s_peers->texpack_revalidate_vram();
  }
}
void gpu_backend_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  if (B->draw_flat_triangle) B->draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
  note_triangle_box(x0, y0, x1, y1, x2, y2);
}
void gpu_backend_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1,
                                      int x2, int y2, uint16_t c2) {
  if (B->draw_shaded_triangle) B->draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  note_triangle_box(x0, y0, x1, y1, x2, y2);
}
void gpu_backend_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                                        int v1, int x2, int y2, int u2, int v2, uint16_t clut_x,
                                        uint16_t clut_y, uint16_t page) {
  // Has to run before note_triangle_box, which clears the depth mark that this note reads.
  gpu_note_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
  if (B->draw_textured_triangle)
    B->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
  note_triangle_box(x0, y0, x1, y1, x2, y2);
}
void gpu_backend_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                               int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                               int u2, int v2, uint32_t c2, uint16_t clut_x,
                                               uint16_t clut_y, uint16_t page, int raw) {
  // Same order as for the unshaded form: dump note, draw, then the box that ends the depth mark.
  gpu_note_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
  if (B->draw_shaded_textured_triangle)
    B->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                     clut_x, clut_y, page, raw);
  note_triangle_box(x0, y0, x1, y1, x2, y2);
}
void gpu_backend_draw_rect(int x, int y, int w, int h, uint16_t c) {
  if (B->draw_rect) B->draw_rect(x, y, w, h, c);
  // Width and height become inclusive corners: x = 100 with w = 16 covers 100 to 115. Empty or
  // negative sizes report nothing.
  if (w > 0 && h > 0) gpu_note_drawn_rect(x, y, x + w - 1, y + h - 1);
}
void gpu_backend_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                                    uint16_t clut_y, uint16_t page) {
  // u + w and v + h are exclusive ends, as rect_axis expects: u = 240 with w = 16 is noted as
  // 240..255.
  gpu_note_textured_rect(u, v, u + w, v + h, clut_x, clut_y, page);
  if (B->draw_textured_rect) B->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page);
  if (w > 0 && h > 0) gpu_note_drawn_rect(x, y, x + w - 1, y + h - 1);
}
void gpu_backend_draw_textured_rect_uv(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                       uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  // The ends are passed unsorted, since their order tells rect_axis whether the rectangle is
  // mirrored.
  gpu_note_textured_rect(u0, v0, u1, v1, clut_x, clut_y, page);
  if (B->draw_textured_rect_uv)
    B->draw_textured_rect_uv(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
  if (w > 0 && h > 0) gpu_note_drawn_rect(x, y, x + w - 1, y + h - 1);
}
void gpu_backend_draw_line(int x0, int y0, int x1, int y1, uint16_t c) {
  if (B->draw_line) B->draw_line(x0, y0, x1, y1, c);
  // Line ends come in any order and both belong to the line, so they are sorted but not shortened
  // by one.
  gpu_note_drawn_rect(x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 < x1 ? x1 : x0, y0 < y1 ? y1 : y0);
}
void gpu_backend_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (B->draw_shaded_line) B->draw_shaded_line(x0, y0, c0, x1, y1, c1);
  gpu_note_drawn_rect(x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 < x1 ? x1 : x0, y0 < y1 ? y1 : y0);
}
int gpu_backend_render_display(uint32_t* out, int pitch, int x, int y, int w, int h) {
  return B->render_display ? B->render_display(out, pitch, x, y, w, h) : 0;
}
int gpu_backend_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h) {
  return B->render_display_hires ? B->render_display_hires(out, pitch, x, y, w, h) : 0;
}
void gpu_backend_poke(int x, int y, uint16_t pixel) {
  if (B->poke) B->poke(x, y, pixel);
  if (s_peers->texpack_active()) report_rect(x, y, 1, 1);
}
// Without a read callback each pixel reads as 0, while gpu_backend_vram_transfer_out below then
// leaves the caller's buffer untouched.
uint16_t gpu_backend_vram_read(int x, int y) { return B->vram_read ? B->vram_read(x, y) : 0; }
void gpu_backend_vram_transfer_out(int x, int y, int w, int h, uint16_t* out) {
  if (B->vram_transfer_out) B->vram_transfer_out(x, y, w, h, out);
}
void gpu_backend_set_draw_area(int left, int top, int right, int bottom) {
  if (B->set_draw_area) B->set_draw_area(left, top, right, bottom);
}
void gpu_backend_set_draw_offset(int x, int y) {
  if (B->set_draw_offset) B->set_draw_offset(x, y);
}
void gpu_backend_wide_configure(int width, int side_extra) {
  if (B->wide_configure) B->wide_configure(width, side_extra);
}
void gpu_backend_wide_params(int enable, int view_shift, int pad_left, int pad_right) {
  if (B->wide_params) B->wide_params(enable, view_shift, pad_left, pad_right);
}
void gpu_backend_wide_begin(int display_x) {
  if (B->wide_begin) B->wide_begin(display_x);
}
void gpu_backend_wide_end() {
  if (B->wide_end) B->wide_end();
}
void gpu_backend_wide_fill_rows(int display_x, int first_row, int rows, uint16_t c) {
  if (B->wide_fill_rows) B->wide_fill_rows(display_x, first_row, rows, c);
}
void gpu_backend_wide_fill_bars(int display_x, int first_row, int rows, uint16_t c, int flags) {
  if (B->wide_fill_bars) B->wide_fill_bars(display_x, first_row, rows, c, flags);
}
int gpu_backend_render_wide_display(uint32_t* out, int pitch, int display_x, int first_row,
                                    int rows) {
  return B->render_wide_display ? B->render_wide_display(out, pitch, display_x, first_row, rows) : 0;
}
int gpu_backend_wide_dump_full(uint32_t* out, int capacity, uint32_t* out_w, uint32_t* out_h,
                               int display_x) {
  return B->wide_dump_full ? B->wide_dump_full(out, capacity, out_w, out_h, display_x) : 0;
}
// Starts an upload whose pixels come later through gpu_backend_upload. hd_upload(1) is sent
// whether or not a pack is active; the pack learns of the target rectangle before its contents
// change.
void gpu_backend_upload_begin(int x, int y, int w, int h) {
  if (B->hd_upload) B->hd_upload(1);
  if (!s_peers->texpack_active()) return;
  if (B->vram_event)
    B->vram_event(2, x, y, w, h, 0, 0);
  else
    s_peers->texpack_note_vram_write(x, y, w, h);
}
// Stores the pixels first and reports them afterwards, so the pack sees the new contents. It
// leaves the hd_upload state alone, which sets it apart from gpu_backend_upload.
void gpu_backend_upload_restored(int x, int y, int w, int h, const uint16_t* pixels) {
  if (B->upload) B->upload(x, y, w, h, pixels);
  if (!s_peers->texpack_active()) return;
  if (B->vram_event)
    B->vram_event(1, x, y, w, h, 0, 0);
  else
    s_peers->texpack_note_vram_upload(x, y, w, h);
}
void gpu_backend_upload(int x, int y, int w, int h, const uint16_t* pixels) {
  gpu_backend_upload_restored(x, y, w, h, pixels);
  // Ends what gpu_backend_upload_begin started, and only after the pixels have been handed over
  // and reported.
  if (B->hd_upload) B->hd_upload(0);
}
void gpu_backend_hd_upload_reset(int flag) {
  // Reduces the flag to 0 or 1, the two values the other callers send, so a 5 arrives as 1.
  if (B->hd_upload) B->hd_upload(flag != 0);
}
