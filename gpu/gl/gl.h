// The OpenGL renderer: the entry points other subsystems call.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct SDL_Window SDL_Window;
struct GpuBackendOps;

// ---- back-end tables ----
// The threaded table while the render thread runs, else the direct one.
const GpuBackendOps* gl_select_ops();
extern const GpuBackendOps gl_direct_ops;
extern const GpuBackendOps gl_threaded_ops;
// The Vulkan back end's table: this build has none (null).
const GpuBackendOps* vk_get_ops();
// GL active, HD texture mode off and dual raster off.
int gl_backend_ready();

// ---- context start-up and shutdown ----
// Creates the 3.3 core context on the window, the programs and the VRAM
// surfaces. 1 when ready; 0 after printing why (the caller falls back to
// software).
int gl_init(SDL_Window* window);
void gl_shutdown();
int gl_active();
void set_swap_interval(int interval);
// -2 without a context or when SDL cannot tell.
int get_swap_interval();
// Null data or a non-positive size removes the bezel (1); 0 without a context.
int set_bezel(const uint8_t* rgba, int width, int height);

// Scale choice: pure, so start-up and tests share it.
struct GlScaleChoice {
  int vram_scale, display_scale, clamp_reasons, hires_window;
  int full_vram_scale;  // before the high-resolution window decision
  int hires_scale;      // w of the window choice (0 when none qualifies)
};
enum { GL_CLAMP_TEXTURE = 1, GL_CLAMP_BUDGET = 2, GL_CLAMP_CEILING = 4 };
// hires_env: the PSX_GL_HIRES_WINDOW text (null when unset).
GlScaleChoice gl_choose_scale(int requested, int gpu_max_dim, uint64_t budget_mib, const char* hires_env);
// PSX_GL_VRAM_BUDGET_MB: digits only; missing, empty or malformed -> 2048;
// 0 means no budget.
uint64_t gl_parse_vram_budget(const char* text);
// PSX_GL_MAX_DIM lowering of a limit (0 when unknown).
int gl_apply_max_dim(int limit, const char* text);
// The texts of the clamp message for the reason bits.
void gl_clamp_reason_text(int reasons, char* out, int cap);

// The 21-value scale report; returns GL active.
int scale_info(int32_t out[21]);

// ---- VRAM ----
void gl_mark_upload_rect(int x0, int y0, int x1, int y1);
// Splits a possibly wrapping rectangle at the 1024 x 512 edges.
void gl_mark_upload_rect_wrapped(int x, int y, int w, int h);
int gl_pending_upload_count();
// Copies entry i (x0, y0, x1, y1); 0 when out of range.
int gl_pending_upload_get(int i, int out[4]);
void gl_pending_uploads_clear();
void gl_flush_vram_uploads();
void gl_refresh_vram_words();
void gl_prepare_target();
void gl_mark_display24_upload();
void gl_sync_cpu_vram();
int fbo_peek(int x, int y, int w, int h, uint16_t* out);
int gl_queue_fbo_peek(int x, int y, int w, int h, uint16_t* out);
// out_count, out_box[4], up to 8 sample positions (x, y) and values (GL, CPU).
int vram_diff(int* out_count, int out_box[4], int out_pos[16], uint16_t out_values[16]);
void diag(int* out_stale, int out_uploads[5], int out_drawn[5]);
int gl_read_display_rgba(int x, int y, int w, int h, uint8_t* dst, int stride, int64_t capacity, int* out_w,
                         int* out_h);
int read_display_hires(int x, int y, int w, int h, uint8_t* dst, int64_t capacity, int* out_w, int* out_h);
void flush_cpu_uploads();
// Coherence ring of VRAM events.
struct GlCoherenceEntry {
  uint32_t frame;
  uint8_t kind;  // 1 upload, 2 fill, 3 copy source, 4 copy destination, 5 primitive drawn, 6 word refresh, 7 read-back,
                 // 9 upload marked, 10 peek, 11 diff
  int16_t x0, y0, x1, y1;
};
// The backdrop stretch of the last present: {applied (stretched draws since
// the present before), prims (native-wide draws since then), wide_cur (it
// showed a wide surface), base (4:3 width), wide_w (surface width), off (side
// bar)}.
void gl_wide_stretch_record(int32_t out[6]);
uint64_t coh_total();
int coh_get(uint64_t index, GlCoherenceEntry* out);

// ---- direct slots that tests and the executor reach ----
void gl_fill(int x, int y, int w, int h, uint16_t colour);
void gl_copy(int sx, int sy, int dx, int dy, int w, int h);
void gl_poke(int x, int y, uint16_t pixel);
void gl_upload(int x, int y, int w, int h, const uint16_t* pixels);
void gl_set_scale(int scale);
int gl_get_scale();

// ---- texture-pack replacement ----
// Switches HD replacement (and CPU-side VRAM authority) on or off.
void set_hd_texture_mode(int mode);
// Drops every cached replacement texture.
void clear_hd_texture_cache();
// 1 when a cached replacement texture has exactly this identity and
// session generation (its size written out).
int gl_hd_texture_cache_find(uint64_t identity, uint64_t generation, uint32_t* width, uint32_t* height);

// ---- texture banks ----
// Selects the bank for the following textured primitives (1); an id whose
// low 16 bits are 0 selects none (1). 0 when GL is not ready, HD texture mode
// or dual raster is on, or the bank is missing or cannot be uploaded.
int select_texture_bank(uint32_t id);
// The same, the palette read from live VRAM rather than from the bank.
int select_texture_bank_live_clut(uint32_t id);

// ---- render thread ----
// 1 when threaded rendering runs (also when it already ran).
int gl_render_thread_start(int frames_in_flight);
int gl_render_thread_running();
void gl_render_thread_stop();
// Once per guest frame while threaded rendering is wanted.
void gl_render_thread_end_frame();
// Takes the context from the render thread under the reason (entry-point
// guard) and points the back end at the main VRAM buffer.
void gl_sync_render_thread(const char* reason);
// 1 when a GL operation must be recorded instead of run.
int gl_should_queue();
void gl_set_present_thread(int wanted, int slots);
int gl_render_thread_frames_in_flight();
// The render thread's and the present thread's statistics as a JSON fragment
// without braces; the length written (negative on a formatter error).
int gl_render_thread_stats(char* buffer, size_t size);

// ---- diagnostics of the bloom pass, the temporal blend and the threads ----
struct BloomDebugRecord {
  float strength, threshold;
  uint64_t passes, timed;
  double us_mean, gen_us_mean;
  uint64_t gen_timed, reused;
};
// A strength within 0..2 becomes the bloom strength, a threshold above 0 the
// threshold; time has no effect. out gets the state after the change.
void bloom_debug(float strength, float threshold, int time, BloomDebugRecord* out);
void interpolation_diag(int* enabled, int* suspended, int* history, double* host_hz, double* target_hz,
                        uint64_t* swaps);
void interpolation_source_diag(int* source_is_flip, uint32_t* flip_period, uint64_t* captures,
                               uint64_t* duplicates);
// Frame generation's statistics as a comma-separated list of JSON members; the
// length written (0: nothing to report).
int framegen_stats(char* out, size_t size);

// ---- presentation (plain blit until the presentation layer lands) ----
// The window's picture as presented, read before the swap: RGB rows, top
// first. rgb is allocated by the reader (malloc); the caller frees it.
struct GlWindowShot {
  uint8_t* rgb;
  int width, height;
};
// Shows the display area in the window and swaps; queued on the render
// thread while it runs (a shot is taken with the context instead). Returns 1
// when something was presented.
int gl_present_display(int dest_x, int dest_y, int dest_w, int dest_h, int linear, GlWindowShot* shot);
// Shows the native-wide surface whose display starts at display_x, rows
// y..y+h, in the window at dest (top-left origin); 0 when no surface shows
// that display start or temporal blending takes the present (the caller
// falls back to gl_present_display).
int gl_present_wide_surface(uint32_t display_x, int display_y, int height, int linear, int dest_x, int dest_y,
                            int dest_w, int dest_h, GlWindowShot* shot);
// CPU-converted pixels (0xFFRRGGBB rows, top first): 24-bit pictures.
int gl_present_pixels(const uint32_t* pixels, int w, int h, int dest_x, int dest_y, int dest_w, int dest_h,
                      int linear, GlWindowShot* shot);
void gl_window_drawable(int* w, int* h);
// Shows the last presented image again, fitted to the window; 0 when nothing
// was presented yet (or no context or window).
int present_hold_last();
// Forgets the cached present state: the next presents redraw in full.
void invalidate_present();

// ---- settings ----
int post_aa(int mode);
int post_aa_mode();
int set_wide_fast(int on);
int get_wide_fast();
void texture_lod(int on, int anisotropy);
int get_texture_lod();
int get_anisotropy();
void accurate_blending(int on);
int get_accurate_blending();
void dithering(int mode);
int get_dithering();
int fmv_chroma(int on);
int get_fmv_chroma();
int present_d24(int on);
int get_present_d24();
void set_fmv_filter(int n);
int get_fmv_filter();
int set_scanlines(int on, float strength);
int get_scanlines(float* strength);
float get_post_gamma();
int set_cpu_auth_dual(int on);
int set_ws_ablate(int mode);
int get_ws_ablate();
int gl_clamp_wide_aspect(int base_width, int* num, int* den);
// Precision-geometry switches; each setter returns whether PGXP rendering is on.
int set_pgxp_depth(int on);
int get_pgxp_depth();
int set_pgxp_color_perspective(int on);
int get_pgxp_color_perspective();
int set_pgxp_seam(int mode);
int get_pgxp_seam();
void set_pgxp_depth_threshold(float threshold);
float get_pgxp_depth_threshold();
int gl_pgxp_rendering_on();
// Stores whether a post effect needs the post-effect mask; when that changed,
// PGXP rendering is recomputed. Returns the flag, or'ed with PGXP rendering
// when it changed.
int gl_note_postfx_mask(int on);
int gl_postfx_mask_on();
// Post-effect settings. set_bloom: strength clamped to 0..2 (PSX_BLOOM, when
// set, replaces it); post_shader: the configured preset path (null or "" for
// none; PSX_POST_SHADER, once seen, keeps its own). Both return whether the
// post-effect mask is in use, or'ed with PGXP rendering when that changed.
int set_bloom(float strength);
float get_bloom();
int post_shader(const char* path);
// 1 when the configured preset is loaded and usable.
int post_shader_active();
// Loads preset slot 0..3 on first use (0 bloom, 1 configured, 2 fxaa,
// 3 fxaa_hq); 0 when it failed, now or before.
int postfx_load_preset(int slot);
// Frees all four preset slots (the back end's shutdown).
void gl_postfx_release();
// Runs the active post-effect slots over the window picture (x, y, w, h in
// window pixels, GL orientation) before the swap. mask_allowed: the mask may
// be rebuilt from the surface recorded by postfx_mask_rect; real_frame 0 for
// a generated in-between frame (anti-aliasing skipped, reuse passes kept).
void postfx_apply(int mask_allowed, int real_frame, int x, int y, int w, int h);
// 1 when a present should run postfx_apply: bloom is on, the configured
// preset is loaded, or the anti-aliasing mode is 1 or 2.
int postfx_any_on();
// Records the surface a present reads (its framebuffer and colour texture,
// source size sw x sh and the displayed rectangle in source pixels) as the
// post-effect mask source; nothing when the mask is not in use.
void postfx_mask_rect(unsigned fbo, unsigned tex, int sw, int sh, int x, int y, int w, int h);
// Triangles drawn with the depth test, depth-buffer resets, triangles widened
// to hide seams; the resets by reason (config, area, fill, threshold, present).
void pgxp_render_stats(uint64_t* depth_tris, uint64_t* depth_clears, uint64_t* seam_tris);
void pgxp_depth_clear_reasons(uint64_t out[5]);
// Copies up to `max` used entries (site code, non-empty flushes) of the
// untextured (1) or textured (0) flush-site table in slot order; returns how many.
int batch_sites(int untextured, int32_t* sites, int64_t* counts, int max);
int set_texture_window_batching(int on);
int get_texture_window_batching();
void gl_set_blend_suspended(int on);
int gl_blend_suspended();
// Temporal blending of presented frames (gl_blend.cpp). Enabled when on is
// set, the present rate (present_rate when positive, else host_hz, raised to
// the guest rate) is at most 1000 and the guest rate lies in 1..1000; a change
// of those resets the captures. variant 1 change-adaptive, 2 hold, else linear.
// Prints the enabled or disabled line; returns whether blending is enabled.
bool set_interpolation(int on, double host_hz, double present_rate, double guest_hz, int variant);
// variant 1 change-adaptive, 2 hold; returns variant == 2.
int set_interpolation_blend(int variant);
// source 1 follows guest frame flips (a change resets the captures).
void set_interpolation_source(int source);
// 1 when a context exists, blending is enabled and not suspended, and no
// OpenXR session runs.
int present_blend_applies();
// The guest frame rate blending captures at (0 while disabled).
double gl_blend_capture_rate();
void gl_note_wide_triangle_recovery(int flag);
// Whether the GPU front end may hand projected primitives to GL: GL draws
// VRAM itself, the native-wide view is configured and no native-wide surface
// is being drawn, and none of HD texture mode, dual raster or 24-bit display
// authority is in force.
int gl_projected_oversize_allowed();
// Draws a textured triangle of three homogeneous vertices (X, Y, W, U, V, r,
// g, b each, colours byte / 255), clipped to w >= 1 and the widened draw
// area; semi -1 opaque; persp: texture coordinates follow 1/w. Returns 0.
int projected_oversize(const double vertices[24], int page, int clut_x, int clut_y, int raw, int semi, int persp);
uint64_t wide_triangle_recovery_count();
// 1 when a 16 x 16 tile of the rectangle changed since presentation last looked.
int present_rect_dirty(int x, int y, int w, int h);
