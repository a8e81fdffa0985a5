// Native-wide surfaces of the OpenGL back end: four render targets wider
// than the 4:3 display into which the widescreen view is drawn, the queue
// of batched draws replayed into them, and the mask stencil kept from their
// alpha channel. The first half is pure arithmetic (tested without GL); the
// second half runs on the thread that owns the context.
#pragma once
#include <cstdint>

// ---- pure rules ----

// Inputs of a primitive's native-wide class.
struct GlWideClassIn {
  int width, bar;         // W and B of the wide configuration
  int stretch_on;         // backdrop stretch switch
  int skip_forced;        // ignore the flat-backdrop mark
  int flat_backdrop;      // the packet is marked as a flat backdrop
  int classify_on;        // packet classification decides
  int packet_class;       // its result
  int hud;                // the packet is a HUD packet
  int display_x;          // display x of the current wide target
  int min_x, max_x;       // the primitive's x extent, native pixels
};
enum { GL_WIDE_TOLERANCE = 24 };
// 0 drawn without stretch, 1 stretched as a 2D backdrop, 2 textured edge.
int gl_wide_class_rule(const GlWideClassIn& in);

// Where a queued draw lands in its surface.
struct GlWidePlace {
  int x_offset;
  float x_stretch, stretch_centre;
  int scissor_x, scissor_y, scissor_w, scissor_h;
  int stretched;  // a factor other than 1
};
struct GlWidePlaceIn {
  int width, bar, a, b, c, display_x, wide_class;
  int stretch_on, stretch_pct, edge_scale;  // percentages, 0 = derive
  int hires;                                // high-resolution window mode
  int area_top, area_bottom;                // drawing area rows (inclusive)
};
GlWidePlace gl_wide_place_rule(const GlWidePlaceIn& in);

// Rows [*y0, *y1) of a surface at scale s for native rows y..y+h; 0 when empty.
int gl_wide_rows(int y, int h, int s, int* y0, int* y1);
// A surface of W e by 512 e pixels does not fit a GPU limit L (L <= 0: none).
int gl_wide_exceeds_limit(int width, int e, int limit);
// Rows a full dump may write: the surface height, or maximum / width rows
// when a positive maximum is smaller than the surface (0: nothing fits).
int gl_wide_dump_rows(int width_px, int height_px, int64_t maximum);

// Rectangle of a surface whose stencil may lag its alpha (x1, y1 exclusive).
struct GlStaleRect {
  int x0, y0, x1, y1;
};
int gl_stale_empty(const GlStaleRect& r);
// Grows r by a rectangle clipped to [0, width) x [0, 512).
void gl_stale_grow(GlStaleRect* r, int x0, int y0, int x1, int y1, int width);
// The rectangle a set of vertices touches after the batch stretch and the
// translation: x at float 0, y at float 1 of each record, `stride` floats
// apart. 0 when nothing is touched.
int gl_stale_from_vertices(const float* v, int count, int stride, int x_offset, float x_stretch,
                           float stretch_centre, int width, GlStaleRect* out);
// A centre-only rebuild: the parts inside the side margins go to `parts`
// (count returned); r is left as what stays stale (empty when nothing).
int gl_stale_centre_split(GlStaleRect* r, int width, int bar, GlStaleRect parts[2]);
// Tiles of at most 2048 x 2048 over a rectangle clipped to the surface, row
// by row, left to right: x, y, w, h each; the count (at most `max`).
int gl_scratch_tiles(int x, int y, int w, int h, int surf_w, int surf_h, int (*tiles)[4], int max);
// A scratch request is allowed: both sides positive and within the limit.
int gl_scratch_allowed(int w, int h, int limit);

// ---- on the context ----

void gl_wide_configure(int width, int bar);
void gl_wide_params(int on, int a, int b, int c);
void gl_wide_begin(int display_x);
void gl_wide_end();
void gl_wide_fill_rows(int display_x, int y, int h, uint16_t colour);
void gl_wide_fill_bars(int display_x, int y, int h, uint16_t colour, int sides);
unsigned gl_wide_surface_for(int display_x);
void gl_wide_free_surfaces();
// Frees one surface (a render pass drops a surface it made).
void gl_wide_drop_surface(int index);
// How a scale step moves a surface's picture: `copy` draws the old colour
// texture (at old_scale) into a new framebuffer of width x 512 at new_scale;
// `in_place` rescales width x 512 guest pixels within one framebuffer.
struct GlWideRescaleOps {
  void (*copy)(unsigned old_texture, int old_scale, unsigned target, int width, int new_scale);
  void (*in_place)(unsigned fbo, int width, int old_scale, int new_scale);
};
// A scale step: every surface in use is made again at `scale` with its
// picture copied. When that cannot be made, a surface made at `scale` or
// above keeps its allocation and its picture is rescaled in place; a
// smaller one is dropped. The whole mask stencil of each kept surface is
// then stale. Returns the surfaces made again.
int gl_wide_rescale_surfaces(int scale, const GlWideRescaleOps& ops);
// A frame drawn at 4:3 with the wide fast path on: display columns
// [display x, display x + W - 2 bar) are copied into the centre of the wide
// framebuffer `fbo` from VRAM (or the high-resolution windows), all rows.
// Nothing in native-wide view, with sprite tagging or wide parameters on.
void gl_compose_wide_display(unsigned fbo, int display_x);
// The widescreen display state the render thread composes by: the producer
// sends it with the frames (its triple when it changed; -1 until sent) and
// the render thread stores it. The producer's mirror of the wide width.
void gl_wide_mirror_width(int width);
int gl_wide_view_state_due(int out[3]);
void gl_wide_view_state_reset();
void gl_wide_set_view_state(int flat_backdrop, int view_width, int tagging);
// The native-wide flat-backdrop switch: every primitive is stretched as a 2D
// backdrop into the wide surfaces (on the render thread, as sent).
int gl_wide_flat_backdrop();
int gl_render_wide_display(uint32_t* out, int stride, int display_x, int y, int h);
int gl_wide_dump_full(uint32_t* out, int64_t maximum, uint32_t* out_w, uint32_t* out_h, int display_x);
// Framebuffer drawing goes to besides VRAM (0: none) and its surface index.
unsigned gl_wide_target();
int gl_wide_target_index();
int gl_wide_width();
int gl_wide_bar();
// Surfaces in use (display x of each of the four, -1 free).
void gl_wide_surface_keys(int out[4]);
int gl_wide_param_on();
void gl_wide_param_values(int* a, int* b, int* c);
int gl_wide_target_display_x();
unsigned gl_wide_surface_fbo(int index);
// Scale of the picture a surface holds, and the scale it was made at (its
// texture is wide width x 512 at that one; larger after an in-place rescale).
int gl_wide_surface_scale(int index);
int gl_wide_surface_alloc_scale(int index);
// Test hook: the next n native-wide surface allocations fail.
void gl_wide_fail_allocations(int n);
// Colour texture of a surface (0 free) and the index showing a display x (-1 none).
unsigned gl_wide_surface_texture(int index);
// Depth-stencil renderbuffer of a surface (0 free); its stencil carries the
// mask bit and the bloom-source marks.
unsigned gl_wide_surface_depth_stencil(int index);
int gl_wide_surface_index(int display_x);

// The class of a primitive against the current wide target.
int gl_prim_wide_class(const int* xs, int count, int skip_forced);
// Render thread: the header flags of the record being executed; its
// primitives take their packet class from them (0 when untagged).
void gl_wide_set_record_flags(uint16_t flags);
// A rectangle spanning the wide target's whole visible width: the rows
// y..y+h of the whole wide surface are filled with its colour (untextured
// vertices of kind 2, 6 floats each, in surface pixels) after the queue.
int gl_wide_is_backdrop(int x, int w);
void gl_wide_backdrop_fill(const float* vertices, int semi, int set_mask);

// Queue.
struct WideDrawRecord {
  uint8_t kind;  // 1 textured, 2 untextured
  int8_t semi;
  uint8_t set_mask, check_mask;
  uint32_t vram_texture, palette_texture, hd_texture;
  int32_t area_left, area_top, area_right, area_bottom;
  uint64_t vertex_offset;
  int32_t vertex_count;
  uint32_t target;
  int32_t x_offset;
  float x_stretch, stretch_centre;
  int32_t scissor_x, scissor_y, scissor_w, scissor_h;
  uint8_t depth_mode;
  uint8_t filters;  // drawn with the filters' program
};
WideDrawRecord* gl_wide_queue_append(int kind, const float* vertices, int count, int floats_per_vertex,
                                     int depth_mode);
void gl_wide_queue_place(WideDrawRecord* record, int wide_class);
void gl_replay_wide_queue();
void gl_flush_wide_queue();
int gl_wide_queue_size();
// Copies the backdrop-stretch record at every present (gl_wide_stretch_record).
void gl_wide_stretch_latch(int wide_present);

// Mask stencil of the surfaces.
void gl_wide_stencil_dirty_rect(int surface, int x0, int y0, int x1, int y1);
void gl_wide_stencil_dirty_from_vertices(unsigned target, const float* v, int count, int stride, int x_offset,
                                         float x_stretch, float stretch_centre, int skip);
void gl_refresh_wide_stencil_for_check();
void gl_update_wide_stencil_one(int surface, int centre_only);
GlStaleRect gl_wide_stale_rect(int surface);
void gl_wide_stale_reset(int surface);
// Rebuilds stencil bit 0 from alpha in one rectangle (internal pixels); the
// number of tiles drawn.
int gl_copy_via_scratch(unsigned fbo, int surf_w, int surf_h, int x, int y, int w, int h);
int gl_ensure_scratch(unsigned* texture, int* width, int* height, int need_w, int need_h, const char* label,
                      int* warned);
