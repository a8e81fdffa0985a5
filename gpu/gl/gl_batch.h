// Primitive batching of the OpenGL back end: the decisions that need no
// context (blend and stencil state, capacity and key checks, line widening,
// sampling bounds, depth resets, flush-site counters, the triangle log) and
// the batchers and flushes that draw on the context.
#pragma once
#include <cstdint>
#include <cstdio>

// ---- fixed-function state of a batch ----
struct GlBlendState {
  int enabled;
  unsigned eq_rgb, eq_alpha;          // GL blend equations
  unsigned src, dst, src_a, dst_a;    // GL blend factors
  float constant;                     // all four channels of the blend colour
};
// mode < 0 opaque, else the console mode 0..3; accurate: 5-bit k stored as k*8/255.
GlBlendState gl_blend_state(int mode, int accurate);

struct GlStencilState {
  unsigned func;
  int ref, mask;
  unsigned pass_op;
};
// The mask bit mirrored in stencil bit 0.
GlStencilState gl_mask_stencil(int check_mask, int set_mask);
// Set on the current context: the blend state of a semi-transparency mode
// (gl_blend_state with the accurate-blending setting) and the mask-bit
// stencil test of a draw.
void gl_apply_blend(int mode);
void gl_apply_stencil(GlStencilState s);

// ---- batch capacity and keys ----
enum { GL_BATCH_CAPACITY = 8190 };
enum GlPrimPath { GL_PATH_LINE = 0, GL_PATH_WIDE_LINE = 1, GL_PATH_TRIANGLE = 2, GL_PATH_TEXTURED = 3 };
// 1 when `pending` vertices leave no room for one more primitive of the path.
int gl_batch_full(int pending, int path);

struct GlUntexKey {
  int kind;  // 0 triangles, 1 lines
  int blend, set_mask, wide_class, depth, mask_depth;
};
// 1 when a non-empty batch of key `have` must be flushed before a primitive of
// key `want` on `path` joins it (the class is not compared for widened lines).
int gl_untextured_key_differs(const GlUntexKey& have, const GlUntexKey& want, int path);

// Packed alpha of an untextured vertex: mask + 2 (z + 65536 cp) + 2^18 dither.
float gl_geov_alpha(int set_mask, int dither, float z, int colour_perspective);

// ---- line widening ----
// A line at high internal scale as a quad of six vertices (x, y pairs in 1x
// units, vertex order p0'-o, p1'-o, p0'+o, p1'-o, p0'+o, p1'+o): endpoints at
// pixel centres, extended half a pixel along the major axis.
void gl_line_quad(int x0, int y0, int x1, int y1, float out[12]);

// ---- textured sampling ----
// Sampling bounds (u_min, v_min, u_max, v_max) of a textured triangle; for a
// sprite-like affine mapping that runs backwards the coordinates move up by
// one texel (us, vs rewritten).
void gl_sampling_bounds(const float xs[3], const float ys[3], float us[3], float vs[3], int perspective,
                        int out[4]);
// The two triangles of a textured rectangle: 6 vertices of (x, y, u, v) and
// the sampling bounds. 0 (nothing drawn) for w <= 0 or h <= 0.
int gl_textured_quad_setup(int x, int y, int w, int h, int u0, int v0, int u1, int v1, float out_vertices[24],
                           int out_bounds[4]);

// ---- switches (pure parsers; the batchers read each once) ----
// PSX_PGXP_DEPTH_TOL: unset or empty 0.02, unparsable 0, clamped to 0..0.5.
float gl_parse_depth_tol(const char* text);
// PSX_PGXP_DEPTH_NEAR: unset or empty 1024, else the decimal value.
float gl_parse_depth_near(const char* text);

// ---- lines at 1x ----
// The pixels of a line as the console steps it, in runs of one row or one
// column that share a colour (BGR555, interpolated per step like the
// software rasteriser).
struct GlLineRun {
  int x0, y0, x1, y1;  // inclusive
  uint16_t colour;
};
struct GlLineWalk {
  int x, y, x1, y1, dx, dy, sx, sy, err, k, n, done;
  int r0, g0, b0, r1, g1, b1;
};
void gl_line_walk_start(GlLineWalk* w, int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
// Up to `capacity` next runs; fewer once the line is done.
int gl_line_walk_runs(GlLineWalk* w, GlLineRun* out, int capacity);

// ---- flush-site counters ----
struct GlSiteTable {
  int32_t site[128];
  int64_t count[128];
};
// Counts one flush of a non-empty batch at a site (a full table counts nothing).
void gl_count_flush_site(GlSiteTable* table, int site);
int64_t gl_flush_site_count(const GlSiteTable* table, int site);

// ---- precision-geometry depth resets ----
enum { GL_DEPTH_REASON_CONFIG = 0, GL_DEPTH_REASON_AREA, GL_DEPTH_REASON_FILL, GL_DEPTH_REASON_THRESHOLD,
       GL_DEPTH_REASON_PRESENT };
struct GlDepthReset {
  float last_mean;
  int cleared_this_frame, armed, next_reason;
  float threshold;  // depth jump that resets again within a frame (0: never)
  uint64_t total, by_reason[5], skipped;
};
// The check before a depth-tested triangle is appended: 1 when the depth
// buffer must be reset now (the counters already count it).
int gl_depth_reset_check(GlDepthReset* state, const float z[3]);
// A new frame, fill, area or setting: the next request resets for `reason`.
void gl_depth_reset_rearm(GlDepthReset* state, int reason);

// ---- triangle log ----
// The open log while PSX_PGXP_TRI_LOG names a path whose "<path>.on" exists;
// null otherwise (an open log is closed once the ".on" file is gone).
FILE* pgxp_tri_log_file();
// One line per batched triangle: letter, two batcher values, depth flag,
// three vertices (x, y from `vertices`, `stride` floats apart; z or 0) and the
// drawing area.
void pgxp_tri_log_write(char letter, int flag, int value, const float* vertices, int stride, const float* z,
                        const int area[4]);
// The depth-reset marker line.
void pgxp_tri_log_reset_line();

// ---- batches on the context ----
// Draw and empty a batch (nothing when empty); `site` counts where from.
void gl_flush_untextured_batch(int site);
void gl_flush_textured_batch(int site);
void gl_flush_batches(int site);
// While set, flushed batches are not copied into the native-wide surface
// (a full-width backdrop fills it itself).
void gl_batch_set_backdrop(int on);
// Flushes the untextured batch when it holds GL lines.
void gl_flush_line_batch();
int gl_batches_pending();
int64_t gl_batch_site_count(int textured, int site);
// Draw calls issued and primitives appended since start.
void gl_batch_counts(uint64_t* draw_calls, uint64_t* primitives);
// Frame start, fill, new area or setting change: the next depth-tested
// triangle resets the depth buffer for `reason`.
void gl_depth_new_frame(int reason);
// Appends a triangle (geometry 4, count 3) or line (geometry 1, count 2) of
// BGR555 colours; blend -1 opaque, else the mode; shaded: dither-eligible.
void gl_draw_untextured_prim(int geometry, const int* xs, const int* ys, const uint16_t* colours, int count,
                             int blend, int shaded);
// Appends one textured triangle: positions in native pixels, texel
// coordinates relative to the page, colours r, g, b (0.5 neutral) per vertex;
// semi_mode -1 opaque; bounds (u_min, v_min, u_max, v_max) or null to derive.
void gl_draw_textured_prim(const float xs[3], const float ys[3], const float us[3], const float vs[3],
                           const float colours[9], uint16_t page, int clut_x, int clut_y, int raw, int semi_mode,
                           const int* bounds);
// A textured rectangle as two triangles with the tint; nothing for w or h <= 0.
void gl_draw_textured_quad(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                           uint16_t page, int blend);
// The pass helpers the flushes share.
void gl_batch_depth_begin(int depth_mode, int textured);
void gl_batch_depth_end(int depth_mode, int textured, int count, unsigned primitive);
void gl_draw_textured_passes(int count, int semi, int set_mask, int check_mask);
// A textured draw whose vertices ask for the stable, edge-directed or
// level-of-detail filters takes the filters' program in the textured one's
// place, with the same uniform values, wherever it is drawn (VRAM, a
// native-wide surface, a high-resolution window). Returns the program to
// put back with gl_textured_program_restore; nothing changes without
// `filters`.
unsigned gl_textured_program_for(int filters);
void gl_textured_program_restore(unsigned light);
// While on, appended primitives are drawn only into the current native-wide
// surface (their VRAM copy was drawn by the software rasteriser).
void gl_batch_set_wide_only(int on);
// While a post effect reads the mask: stencil bit 1 of the batch's pixels
// says whether they are bloom sources. An opaque batch first clears the bit,
// then fragments of precision-geometry 3D vertices or of an additive batch
// (semi-transparency mode 1 or 3) set it. Colour and depth stay untouched.
// The batch's vertices and program are bound.
void gl_bloom_source_passes(int textured, int count, unsigned primitive, int semi);
