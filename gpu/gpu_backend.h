// Renderer back-end table: one record of 43 operations in a fixed slot order,
// reached only through the thunks below. The slot order is a binary contract
// shared by every back end; never reorder or insert.
#pragma once
#include <cstdint>

// The slot numbers at the line ends leave out name, so slot n is the pointer at index n + 1: slot
// 0 (init) is the second pointer and slot 42 (hd_upload) the forty-fourth. The entries are plain
// function pointers without a context argument, so a back end has to keep its state outside the
// table.
struct GpuBackendOps {
  const char* name;
  void (*init)(uint16_t* vram);                                              // 0
  void (*set_scale)(int scale);                                              // 1
  int (*get_scale)();                                                        // 2
  int (*texture_filter)(int mode);                                           // 3
  int (*get_texture_filter)();                                               // 4
  // Blend mode, mask bits, texture window and dither are not arguments of any draw slot. They
  // reach a back end through these set_ slots, so a caller has to set them before the draw they
  // are meant for, and a new back end must remember them between calls.
  void (*set_blend_mode)(int semi, int mode);                                // 5
  void (*set_mask_bits)(int set, int check);                                 // 6
  void (*set_texture_window)(uint32_t word);                                 // 7
  // draw_textured_triangle and the two textured rectangle slots take no colour, so r, g, b and raw
  // have to arrive here first. draw_shaded_textured_triangle brings its own three colours and raw
  // flag.
  void (*set_texture_tint)(int r, int g, int b, int raw);                    // 8
  // The six ints are three x, y pairs, one for each corner of a triangle. The triangle slots have
  // no parameter for them, so this call has to come before the triangle it belongs to.
  void (*set_precise_vertices)(int enable, int x0, int y0, int x1, int y1, int x2, int y2);  // 9
  void (*set_vertex_depth)(int enable, float q0, float q1, float q2);        // 10
  void (*set_dither)(int on);                                                // 11
  void (*fill)(int x, int y, int w, int h, uint16_t colour);                 // 12
  void (*copy)(int sx, int sy, int dx, int dy, int w, int h);                // 13
  void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);  // 14
  // Colours are 16-bit here, as in the flat triangle, rectangle and line slots, while the shaded
  // textured triangle takes 32-bit ones. Passing a 32-bit colour here still compiles and silently
  // drops its upper half.
  void (*draw_shaded_triangle)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1,
                               int x2, int y2, uint16_t c2);                 // 15
  void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                 int x2, int y2, int u2, int v2, uint16_t clut_x,
                                 uint16_t clut_y, uint16_t page);            // 16
  void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                        int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                        int u2, int v2, uint32_t c2, uint16_t clut_x,
                                        uint16_t clut_y, uint16_t page, int raw);  // 17
  void (*draw_rect)(int x, int y, int w, int h, uint16_t c);                 // 18
  void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                             uint16_t clut_y, uint16_t page);                // 19
  // Both texture corners are passed, so the span of u and v need not equal w and h.
  // draw_textured_rect gets only a single u, v and has to derive the rest from the size.
  void (*draw_textured_rect_uv)(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                uint16_t clut_x, uint16_t clut_y, uint16_t page);  // 20
  void (*draw_line)(int x0, int y0, int x1, int y1, uint16_t c);             // 21
  void (*draw_shaded_line)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);  // 22
  int (*render_display)(uint32_t* out, int pitch, int x, int y, int w, int h);        // 23
  int (*render_display_hires)(uint32_t* out, int pitch, int x, int y, int w, int h);  // 24
  void (*poke)(int x, int y, uint16_t pixel);                                // 25
  uint16_t (*vram_read)(int x, int y);                                       // 26
  void (*upload)(int x, int y, int w, int h, const uint16_t* pixels);        // 27
  // The opposite direction to upload: out is written. No capacity is passed, so the caller must
  // make the buffer large enough for the whole rectangle.
  void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* out);      // 28
  void (*set_draw_area)(int left, int top, int right, int bottom);           // 29
  void (*get_draw_area)(int* left, int* top, int* right, int* bottom);       // 30
  void (*set_draw_offset)(int x, int y);                                     // 31
  void (*wide_configure)(int width, int side_extra);                         // 32
  void (*wide_params)(int enable, int view_shift, int pad_left, int pad_right);  // 33
  void (*wide_begin)(int display_x);                                         // 34
  void (*wide_end)();                                                        // 35
  void (*wide_fill_rows)(int display_x, int first_row, int rows, uint16_t c);        // 36
  void (*wide_fill_bars)(int display_x, int first_row, int rows, uint16_t c, int flags);  // 37
  int (*render_wide_display)(uint32_t* out, int pitch, int display_x, int first_row, int rows);  // 38
  // Unlike the render slots, which are told the size wanted, this one reports the size through
  // out_w and out_h. That is why it also takes the capacity of out.
  int (*wide_dump_full)(uint32_t* out, int capacity, uint32_t* out_w, uint32_t* out_h,
                        int display_x);                                      // 39
  // Slot 40 stands near the tail although its thunk is declared beside the one for
  // set_vertex_depth. The thunks may be declared in any order; the slots may not move.
  void (*set_vertex_z)(int enable, float z0, float z1, float z2);            // 40
  void (*vram_event)(int kind, int a, int b, int c, int d, int e, int f);    // 41
  void (*hd_upload)(int active);                                             // 42
};
// 44 is name plus the 43 slots; with 8-byte pointers that makes 352 bytes. The check catches an
// added or removed member but not two swapped ones, since the size stays the same. Swaps can also
// get past the type checker: set_scale and set_dither are both void (int), and set_texture_tint,
// set_draw_area and wide_params all take four ints, so a table filled by position would compile
// with the wrong functions in place.
static_assert(sizeof(GpuBackendOps) == 44 * sizeof(void*), "back-end table layout is fixed");

// The current table; starts at the software table.
extern const GpuBackendOps* gpu_backend;
// The software back end's table.
extern const GpuBackendOps gpu_soft_backend_ops;

// The texture-pack tracker and the hardware renderers as the thunks and the
// back-end choice reach them (textures/texpack.h and gpu/gl/gl.h name each
// one). Start-up installs theirs (app_install_machine_hooks); until then, and
// after null, a table without texture packs or hardware renderers. A test
// installs a recording table and puts back what gpu_backend_peers gave.
struct FramegenProjection;
// No size check guards this struct, but a table that is filled by position depends on the member
// order all the same. Several neighbours share a signature, such as texpack_note_vram_write and
// texpack_invalidate_vram_rect, so the compiler would not notice if they were exchanged.
struct GpuBackendPeers {
  int (*texpack_active)();
  int (*texpack_dump_enabled)();
  void (*texpack_on_backend_init)(uint16_t* vram);
  void (*texpack_note_vram_write)(int x, int y, int w, int h);
  void (*texpack_invalidate_vram_rect)(int x, int y, int w, int h);
  void (*texpack_note_vram_copy)(int sx, int sy, int dx, int dy, int w, int h);
  void (*texpack_revalidate_vram)();
  void (*texpack_note_vram_upload)(int x, int y, int w, int h);
  // rect[4] is really a pointer once it is a parameter, so the compiler does not check the length.
  // The caller must pass at least four ints.
  void (*texpack_dump_note_draw)(int page, int clut_x, int clut_y, const int rect[4], uint32_t window, int semi);
  // This and vk_get_ops return the same type that gpu_backend points to, so a hardware renderer's
  // table can become the current one by a single pointer assignment.
  const GpuBackendOps* (*gl_select_ops)();
  const GpuBackendOps* (*vk_get_ops)();
  int (*gl_backend_ready)();
  // The GL back end's texture banks, projected (precise) drawing and frame
  // generation as the front end's draws ask them (gpu/gl/gl.h,
  // gpu/gl/gl_framegen.h).
  int (*select_texture_bank)(uint32_t id);
  int (*select_texture_bank_live_clut)(uint32_t id);
  int (*gl_pgxp_rendering_on)();
  void (*gl_note_wide_triangle_recovery)(int flag);
  int (*gl_projected_oversize_allowed)();
  // As with rect above, the 24 only documents the length: the argument is a pointer, and a shorter
  // array would compile and be read past its end.
  int (*projected_oversize)(const double vertices[24], int page, int clut_x, int clut_y, int raw, int semi,
                            int persp);
  int (*framegen_active)();
  // FramegenProjection is only forward declared here, which is enough to pass its address. Code
  // that fills or reads the structure needs its full definition as well.
  void (*framegen_capture_projection)(const FramegenProjection* projection);
};
void gpu_backend_set_peers(const GpuBackendPeers* peers);
const GpuBackendPeers* gpu_backend_peers();

// 0 software, 1 opengl, 2 vulkan.
void gpu_select_backend(int kind);
// Uses the same numbering as gpu_select_backend, so a value read here can be kept and passed back
// to return to that kind.
int gpu_backend_kind();
void gpu_refresh_gl_backend();
int gpu_backend_has_wide_compositor();
// 1 when the current kind is OpenGL and the OpenGL back end says it is ready.
int gpu_gl_backend_ready();

// Thunks, one per slot.
void gpu_backend_init(uint16_t* vram);
void gpu_backend_set_scale(int scale);
// The getter thunks drop the get_ of their slot: this one belongs to get_scale, and
// gpu_backend_texture_filter to get_texture_filter.
int gpu_backend_scale();
int gpu_backend_set_texture_filter(int mode);
int gpu_backend_texture_filter();
void gpu_backend_set_blend_mode(int semi, int mode);
void gpu_backend_set_mask_bits(int set, int check);
void gpu_backend_set_texture_window(uint32_t word);
void gpu_backend_set_texture_tint(int r, int g, int b, int raw);
void gpu_backend_set_precise_vertices(int enable, int x0, int y0, int x1, int y1, int x2, int y2);
void gpu_backend_set_vertex_depth(int enable, float q0, float q1, float q2);
void gpu_backend_set_dither(int on);
void gpu_backend_set_vertex_z(int enable, float z0, float z1, float z2);
void gpu_backend_fill(int x, int y, int w, int h, uint16_t colour);
void gpu_backend_copy(int sx, int sy, int dx, int dy, int w, int h);
void gpu_backend_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);
void gpu_backend_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1,
                                      int x2, int y2, uint16_t c2);
void gpu_backend_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                                        int v1, int x2, int y2, int u2, int v2, uint16_t clut_x,
                                        uint16_t clut_y, uint16_t page);
void gpu_backend_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                               int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                               int u2, int v2, uint32_t c2, uint16_t clut_x,
                                               uint16_t clut_y, uint16_t page, int raw);
void gpu_backend_draw_rect(int x, int y, int w, int h, uint16_t c);
void gpu_backend_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                                    uint16_t clut_y, uint16_t page);
void gpu_backend_draw_textured_rect_uv(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                       uint16_t clut_x, uint16_t clut_y, uint16_t page);
void gpu_backend_draw_line(int x0, int y0, int x1, int y1, uint16_t c);
void gpu_backend_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int gpu_backend_render_display(uint32_t* out, int pitch, int x, int y, int w, int h);
int gpu_backend_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h);
void gpu_backend_poke(int x, int y, uint16_t pixel);
uint16_t gpu_backend_vram_read(int x, int y);
void gpu_backend_vram_transfer_out(int x, int y, int w, int h, uint16_t* out);
void gpu_backend_set_draw_area(int left, int top, int right, int bottom);
void gpu_backend_set_draw_offset(int x, int y);
void gpu_backend_wide_configure(int width, int side_extra);
void gpu_backend_wide_params(int enable, int view_shift, int pad_left, int pad_right);
void gpu_backend_wide_begin(int display_x);
void gpu_backend_wide_end();
void gpu_backend_wide_fill_rows(int display_x, int first_row, int rows, uint16_t c);
void gpu_backend_wide_fill_bars(int display_x, int first_row, int rows, uint16_t c, int flags);
int gpu_backend_render_wide_display(uint32_t* out, int pitch, int display_x, int first_row,
                                    int rows);
int gpu_backend_wide_dump_full(uint32_t* out, int capacity, uint32_t* out_w, uint32_t* out_h,
                               int display_x);
// Upload path of CPU-to-VRAM transfers.
void gpu_backend_upload_begin(int x, int y, int w, int h);
// Takes the same arguments as gpu_backend_upload_restored, so the compiler cannot tell a mixed-up
// call apart. No row pitch is passed, in contrast to the display readers.
void gpu_backend_upload(int x, int y, int w, int h, const uint16_t* pixels);
void gpu_backend_upload_restored(int x, int y, int w, int h, const uint16_t* pixels);
void gpu_backend_hd_upload_reset(int flag);

// Texture-dumper notes (also used by the thunks).
void gpu_note_drawn_rect(int x0, int y0, int x1, int y1);
// clut_x, clut_y and page are ints here but uint16_t in the draw thunks, so a thunk's values widen
// without loss. The coordinates are texture corners, not the screen corners that
// gpu_note_drawn_rect takes.
void gpu_note_textured_rect(int u0, int v0, int u1, int v1, int clut_x, int clut_y, int page);
void gpu_note_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                int x2, int y2, int u2, int v2, int clut_x, int clut_y, int page);
