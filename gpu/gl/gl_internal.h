// State shared by the OpenGL back end's files: the context and its scales,
// the GL objects, the drawing state and the VRAM bookkeeping. One instance.
#pragma once
#include <epoxy/gl.h>

#include <cstdint>

typedef struct SDL_Window SDL_Window;
typedef void* SDL_GLContext;

struct GlRect {
  int x0, y0, x1, y1;  // inclusive, native VRAM pixels
  int valid;
};

struct GlState {
  SDL_Window* window;
  SDL_GLContext context;
  int active;
  int requested_scale;
  int vram_scale, display_scale;
  int clamp_reasons;
  int gpu_max_dim;
  uint64_t budget_mib;  // 0 = no budget
  int hires_window;
  int alloc_retries, allocated_scale;
  int swap_interval, swap_interval_changes;
  int dynres_ceiling;
  uint8_t* staging;  // 1024 x 512 RGBA8
  // Objects.
  GLuint vram_tex, vram_depth, vram_fbo;
  GLuint scratch_tex, scratch_fbo;
  int scratch_w, scratch_h;
  GLuint upload_tex;
  GLuint words_tex, words_fbo;
  GLuint display_tex, present_tex[3];
  GLuint bezel_tex;
  GLuint vao_empty, vao_geov, vbo_geov, vao_texv, vbo_texv, vao_rect, vbo_rect;
  GLuint prog_present, prog_blend, prog_untextured, prog_textured;
  GLuint prog_textured_filters;  // prog_textured with the stable and edge-directed filters and level of detail
  GLuint prog_present_filter[3];  // sharp bilinear, bicubic, area resolve
  GLuint prog_present_chroma[4];  // the four filters with chroma smoothing, built on first use
  GLuint prog_copy, prog_copy_wide, prog_pack15, prog_mask_stencil;
  // Uniform locations used here.
  GLint copy_src, copy_stp_pass, copy_maskset, copy_src_div, copy_src_off, copy_shift;
  GLint pack_hr, pack_scale;
  float hires_shift;
};
extern GlState g_gl;

// Drawing state of the direct slots.
struct GlDrawState {
  int semi_transparent, blend_mode, set_mask, check_mask;
  int tw_mask_x, tw_mask_y, tw_off_x, tw_off_y;
  int tint_r, tint_g, tint_b, raw_texture;
  int dither;
  int precise_on;
  float px[3], py[3];
  int depth_on;
  float dz[3];
  int vz_on;
  float vz[3];
  int area_x0, area_y0, area_x1, area_y1;
  int offset_x, offset_y;
  int filter_mode;
  int wide_target;  // a native-wide surface receives drawing (through the wide queue)
};
extern GlDrawState g_draw;

// VRAM bookkeeping (native pixels).
struct GlVramTrack {
  uint16_t* vram;       // the back end's current CPU-side image
  int cpu_stale;
  GlRect stale_box;     // what must be read back (invalid with cpu_stale = whole VRAM)
  GlRect written_box;   // everything GL wrote
  GlRect drawn;         // written since the word texture was refreshed
  GlRect soft_drawn;    // drawn by the software rasteriser, still to upload
  int depth24_authority;
  GlRect depth24_area;
  uint64_t tile_dirty[32];
  uint32_t tile_probe;
  int hd_texture_mode;
  int dual_raster;
};
extern GlVramTrack g_vtrack;

// Settings read by the drawing code.
struct GlSettings {
  int accurate_blending;  // 1: 5-bit k stored as k*8/255
  int dithering;
  int anisotropy;
  int texture_lod;
};
extern GlSettings g_gl_settings;

void gl_bbox_grow(GlRect* box, int x0, int y0, int x1, int y1);
void gl_mark_tiles(int x0, int y0, int x1, int y1);
void gl_coherence_note(int kind, int x0, int y0, int x1, int y1);
// Reads the stale box of GL back into the current CPU-side image, on any
// thread (the software-drawn primitives need it on the render thread too).
void gl_read_back_stale();
// Vertex of the rectangle format; draws rectangles of native pixels.
void gl_draw_native_rects(const int* rects, int count);
// The selected texture bank's texture (0: none) and whether its palette is
// read from live VRAM; the bank textures are deleted with the context.
GLuint gl_selected_bank_texture(int* live_clut);
void gl_bank_textures_release();
// Binds the VRAM framebuffer with the full viewport.
void gl_bind_vram_target();
// The surface colour of a 5-bit channel in the current basis.
float gl_channel(int k);
