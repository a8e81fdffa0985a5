// Record kinds of the GL command ring and the direct slot functions the
// render thread's executor runs for them.
#pragma once
#include <cstdint>

enum GlCmdKind : uint16_t {
  GL_CMD_BLEND_MODE = 1,
  GL_CMD_MASK_BITS = 2,
  GL_CMD_TEXTURE_WINDOW = 3,
  GL_CMD_TEXTURE_TINT = 4,
  GL_CMD_PRECISE_VERTICES = 5,
  GL_CMD_VERTEX_DEPTH = 6,
  GL_CMD_FILL = 7,
  GL_CMD_COPY = 8,
  GL_CMD_FLAT_TRIANGLE = 9,
  GL_CMD_SHADED_TRIANGLE = 10,
  GL_CMD_TEXTURED_TRIANGLE = 11,
  GL_CMD_SHADED_TEXTURED_TRIANGLE = 12,
  GL_CMD_RECT = 13,
  GL_CMD_TEXTURED_RECT = 14,
  GL_CMD_TEXTURED_RECT_UV = 15,
  GL_CMD_LINE = 16,
  GL_CMD_SHADED_LINE = 17,
  GL_CMD_POKE = 18,
  GL_CMD_UPLOAD = 19,
  GL_CMD_DRAW_AREA = 20,
  GL_CMD_DRAW_OFFSET = 21,
  GL_CMD_WIDE_CONFIGURE = 22,
  GL_CMD_WIDE_PARAMS = 23,
  GL_CMD_WIDE_BEGIN = 24,
  GL_CMD_WIDE_END = 25,
  GL_CMD_WIDE_FILL_ROWS = 26,
  GL_CMD_WIDE_FILL_BARS = 27,
  GL_CMD_PROJECTED_OVERSIZE = 28,
  GL_CMD_WIDE_TRIANGLE_RECOVERY = 29,
  GL_CMD_BLEND_SUSPEND = 30,
  GL_CMD_PRESENT_SURFACE = 32,
  GL_CMD_WIDE_STATE = 33,
  GL_CMD_FBO_PEEK = 34,
  GL_CMD_FRAME_END = 37,
  GL_CMD_VERTEX_Z = 39,
  GL_CMD_HD_TEXTURE_EVENT = 40,
  GL_CMD_DITHER = 41,
  GL_CMD_DYNRES_SCALE = 42,
  GL_CMD_FRAMEGEN_PROJECTION = 43,
};

// Header flags of a drawing record: the widescreen class of the packet it
// came from (0 drawn as is, 1 backdrop, 2 textured edge), taken on the
// producer while a native-wide surface is drawn, for the executor that
// cannot ask the widescreen enhancement.
enum : uint16_t { GL_CMD_FLAG_WIDE_TAG = 0x4000, GL_CMD_FLAG_WIDE_CLASS = 0x0003 };
// Producer side: the flags for a drawing record made now (0 outside a
// native-wide surface).
uint16_t gl_record_wide_tag();

struct GlCmdHeader;
struct GlWindowShot;
void gl_execute_record(void* user, const GlCmdHeader* header, const uint8_t* payload);
void gl_worker_context(void* user, int current);

// Direct slots (gl_direct.cpp).
void gl_bind_vram(uint16_t* vram);
int gl_set_texture_filter(int mode);
int gl_get_texture_filter();
void gl_set_blend_mode(int semi, int mode);
void gl_set_mask_bits(int set, int check);
void gl_set_texture_window(uint32_t word);
void gl_set_texture_tint(int r, int g, int b, int raw);
void gl_set_precise_vertices(int on, int x0, int y0, int x1, int y1, int x2, int y2);
void gl_set_vertex_depth(int on, float z0, float z1, float z2);
void gl_set_dither(int on);
void gl_set_vertex_z(int on, float z0, float z1, float z2);
void gl_set_draw_area(int x0, int y0, int x1, int y1);
void gl_get_draw_area(int* l, int* t, int* r, int* b);
void gl_set_draw_offset(int x, int y);
void gl_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);
void gl_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2);
void gl_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page);
void gl_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t page, int raw);
void gl_draw_rect(int x, int y, int w, int h, uint16_t c);
void gl_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t page);
void gl_draw_textured_rect_uv(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                              uint16_t clut_y, uint16_t page);
void gl_draw_line(int x0, int y0, int x1, int y1, uint16_t c);
void gl_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
// Triangles and lines the slots above left to the software rasteriser (on
// the GL back end; with dual raster they are its own copy, not counted).
uint64_t gl_soft_drawn_primitives();
int gl_render_display(uint32_t* out, int pitch, int x, int y, int w, int h);
int gl_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h);
uint16_t gl_vram_read(int x, int y);
void gl_vram_transfer_out(int x, int y, int w, int h, uint16_t* out);
void gl_hd_texture_event(int kind, int x, int y, int w, int h, int sx, int sy);
// The present record's work (gl_present.cpp).
struct GlPresentRequest {
  int32_t display_x, display_y, width, height, depth24, disabled;
  int32_t dest_x, dest_y, dest_w, dest_h, linear;
  int32_t overlay;      // a host overlay is drawn: never skipped as unchanged
  GlWindowShot* shot;   // read back before the swap when not null
  int32_t wide;         // show the native-wide surface of display_x (rows display_y, height)
  int32_t vsync_paced;  // vsync paces the guest: never skipped as unchanged
};
void gl_run_present(const GlPresentRequest* req);
// The same for a native-wide surface (req->wide set); nothing when it has gone.
void gl_run_wide_present(const GlPresentRequest* req);
void gl_coherence_next_frame();
// Render-thread hand-over of the CPU-side image (gl_render_thread.cpp).
void gl_handover_to_caller();
