// The OpenGL present path's shared pieces: the window target (a present-thread
// slot while that thread runs), the present tail, the hold image and the
// present thread's GL side. Used inside gpu/gl only.
#pragma once
#include <epoxy/gl.h>

#include <cstddef>
#include <cstdint>

// ---- present thread, GL side (gl_present_thread.cpp) ----
// Called by the render-thread start while the caller holds the context:
// shared context, slot scheduler with the GL callbacks. Prints the outcome;
// 1 when the thread runs. slots is 2..4.
int gl_present_thread_begin(int slots);
// Stops the thread (queued slots are still shown) and frees the slot objects;
// the caller holds the main context.
void gl_present_thread_end();
int gl_present_thread_active();
// The renderer's framebuffer for the current slot, made or resized to the
// window on demand; 0 when the thread does not run.
GLuint present_thread_slot_fbo();
// Binds a framebuffer; 0 means the window, which is the current slot while
// the present thread runs.
void gl_bind_framebuffer_redirect(GLenum target, GLuint framebuffer);
// The last step of every present: hand the slot over, or swap the window.
void gl_present_submit();
// The scheduler's callbacks.
int gl_present_thread_make_current(void* user, int on);
uint64_t gl_present_thread_present(void* user, int slot, uint64_t fence);
void gl_present_thread_release(void* user, uint64_t fence);
// The "present_thread" statistics object, e.g. {"active":1,"slots":3,...}.
int gl_present_thread_stats_json(char* buffer, int size);

// ---- the present tail (gl_present.cpp) ----
// The present program with its sample chosen at build time: 0 plain,
// 1 sharp bilinear, 2 bicubic, 3 area resolve, with chroma smoothing when
// chroma is set; 0 after printing a failure.
GLuint gl_build_present_program(int filter, int chroma);
// The CPU picture texture was made anew (a new context): its next upload
// allocates it at the picture's size.
void gl_present_forget_texture_sizes();
// Logs a changed path or rectangle ("CORVALE_PRESENT ...") and records the present
// in the present ring (gl_diag_entry.h).
void gl_present_post(int path, int sx, int sy, int sw, int sh, int x, int y, int w, int h);
// The last-present target (window-sized) and the copy of the window into it.
int gl_ensure_last_present_target(int w, int h);
void gl_capture_last_present();
// Host overlays, the window read-back of a shot, then the submit.
struct GlWindowShot;
void gl_present_swap(GlWindowShot* shot, int window_w, int window_h);
// Serves a staged screenshot or the running burst from the composed window
// (gl_present_shot.cpp): PSX_PRESENT_SHOT_BURST frames per request, named
// 'g' for generated in-between frames and 'r' for real ones; with
// PSX_PRESENT_SHOT_GENERATED a staged shot waits for a generated frame.
void gl_present_serve_shots(int window_w, int window_h, int generated);
// A shot or burst waits for the next present (it must not be skipped).
int gl_present_shot_wanted();
// Shots and burst frames taken of generated frames so far.
uint64_t gl_present_generated_shots();
// Queues a present for the render thread as an 80-byte header record with
// the host overlay images (gl_present_record.h); 0 when the ring refused it.
struct GlPresentRequest;
int gl_queue_present(const GlPresentRequest* request);
// Runs a queued present record on the render thread; 0 for a malformed record.
int gl_run_queued_present(const uint8_t* payload, size_t bytes);
// Draws the bezel texture (set_bezel) over the whole window when the image
// rectangle (top-left origin) does not cover it; the image is drawn on top.
void gl_draw_bezel(int window_w, int window_h, int x, int y, int w, int h);
// Presents so far and unchanged frames skipped.
void gl_present_counts(uint64_t* presents, uint64_t* skips);

// ---- temporal blending (gl_blend.cpp) ----
// The size a w x h source is captured at: smaller only in the high-resolution
// window mode, where it never exceeds the picture on screen.
void present_fit_rect(int w, int h, int fixed, int* out_w, int* out_h);
// Captures the displayed rectangle (native pixels of read_fb's surface at the
// VRAM scale) when it is a new guest frame; 0 when blending does not apply.
int present_blend_frames(GLuint read_fb, int x, int y, int w, int h, int linear, int fixed, int source_path,
                         int display_x, int display_y, int flip_flag);
// Where the captures are shown (top-left origin) in a window of that size.
void gl_blend_set_dest(int x, int y, int w, int h, int window_w, int window_h);
// The in-between presents of the current capture interval, then the wait for
// the next capture (this paces the guest at the capture rate).
void present_blend_cadence();
// One cross-fade of the blend textures prev and curr (0..2) presented as
// path 4; 1 when presented.
int present_blend_composite(int prev, int curr, float weight, int mode);
// Blending is set up (threaded rendering steps aside while it is).
int gl_blend_enabled();
// Forgets every capture (textures kept); frees them with the context.
void gl_blend_reset();
void gl_blend_release();
void gl_blend_counts(uint64_t* captures, uint64_t* presents, uint64_t* runs, uint64_t* repeats);
// The texture indices of the previous and the current capture.
void gl_blend_indices(int* prev, int* curr);
// The next composite reads the window into shot before its swap.
void gl_blend_set_shot(GlWindowShot* shot);
// One cross-fade of two textures of the capture size (render-pass images).
int gl_blend_composite_textures(GLuint prev_tex, GLuint curr_tex, float weight, int mode);
// What the render-pass slots need of the blend state.
struct GlBlendPassView {
  int enabled, flip_source, hold, adaptive, captured;
  int capture_w, capture_h, source_path;
  double capture_hz;
  uint64_t captures, idle_ticks, present_ticks;
  double present_avg_ticks;
};
void gl_blend_pass_view(GlBlendPassView* v);
struct BlendCadence;
BlendCadence* gl_blend_cadence_live();

// ---- the VR desktop mirror's copies (gl_vr_mirror.cpp) ----
// Draws tex over a w x h viewport of the bound draw framebuffer with gamma
// and, with linearize, sRGB-to-linear conversion; rows keep their order
// unless flip is set. Leaves every GL state it touches as it found it; 0
// when the copy program cannot be built.
int gl_copy_texture_gamma(GLuint tex, int w, int h, int flip, float gamma, int linearize);
// Copies the picture rectangle of the window (as the last present placed it)
// into an eye texture of w x h; 1 when no GL error followed.
int gl_vr_mirror_copy(void* user, GLuint eye_texture, int w, int h);
void gl_vr_mirror_release();
// The picture rectangle of the last present in window pixels, GL orientation
// (x, y, w, h); zeros before any present.
void gl_present_last_image_rect(int rect[4]);

// ---- capture-only presents (gl_capture_only.cpp) ----
// Set by the render thread around a queued present while frame generation
// holds real frames back.
void gl_set_capture_only(int on);
// In capture-only mode: copies the finished w x h window into the capture
// texture (made or resized on demand) and marks it ready; 1 then, and the
// present is not swapped. 0 (swap normally) when off, the size is not
// positive or the capture framebuffer is incomplete (printed).
int gl_capture_only_copy(int window_w, int window_h);
// The capture texture, its size and the ready flag; taken clears the flag.
GLuint gl_capture_only_texture(int* w, int* h, int* ready);
void gl_capture_only_taken();
void gl_capture_only_release();

// Render thread: shows the held real frame (its window image, black around
// it when the window changed size since), serves the shots due and submits
// it; 1 when one waited.
int gl_present_held_frame();

// ---- frame generation's present side (gl_present_framegen.cpp) ----
// Copies the colour rectangle (sx, sy, w, h) of one framebuffer to (dx, dy)
// of another, nearest, scissoring off; both unbound after.
void gl_blit_rect(GLuint read_fb, GLuint draw_fb, int sx, int sy, int dx, int dy, int w, int h);
// The VRAM-sized target generated frames are drawn into, made (and cleared)
// for the current scale on demand; its colour texture into *texture. 0 when
// it cannot be made.
GLuint gl_framegen_target(GLuint* texture);
// Clears a new generation target; the first frames into it are slow, so the
// cost estimator skips two samples.
void gl_framegen_clear_target(GLuint framebuffer);
// Copies the displayed rectangle (VRAM pixels) of the scaled VRAM surface
// into the next of two alternating images; null when it cannot be made.
struct FramegenFrameImage;
const FramegenFrameImage* gl_framegen_keep_image(int x, int y, int w, int h);
void gl_framegen_present_release();
// GPU timing of generated frames, up to four in flight: begin (0 when none
// is free), end with the frame's CPU time (negative: not shown) and budget,
// and read the oldest
// finished one (0 while none is).
int gl_framegen_query_begin();
void gl_framegen_query_end(double cpu_s, double budget_s);
int gl_framegen_query_read(double* cpu_s, double* gpu_s, double* budget_s);
// Runs a queued present record with its picture held back instead of
// shown; 0 for a malformed record. *held: a real frame now waits
// (gl_present_held_frame); 0 when the present was skipped or not captured.
int gl_present_hold_real(const uint8_t* payload, size_t bytes, int* held);
// Shows a generated frame: the present record again, with `texture` (laid
// out like the VRAM surface) in place of the surface; 1 when presented.
int gl_present_generated(GLuint texture, const uint8_t* payload, size_t bytes);

