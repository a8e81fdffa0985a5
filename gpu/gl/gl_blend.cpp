// Temporal blending of presented frames: each new guest frame is captured
// into a blend texture, and between captures the window is presented several
// times with a cross-fade from the previous capture to the current one. It
// runs inside the present of the VRAM surface, on the thread that presents,
// and its waits pace the guest at the capture rate.
#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_pass.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_worker.h"
#include "present/blend_cadence.h"
#include "present/frame_window_ratio.h"
#include "present/openxr.h"
#include "present/present_layout.h"
#include "runtime/bus/sched.h"

namespace {

// Holds the settings, capture textures and counters that the functions below share through
// s_blend. present_blend_frames stores a guest picture and rotates the current and previous
// indices, then present_blend_cadence waits for each present time and shows either a render-pass
// image or a cross-fade. The cross-fade is drawn and swapped by gl_blend_composite_textures, at
// the place recorded by gl_blend_set_dest. Resetting the state drops the capture history, and the
// next capture then allocates its storage again.
struct GlBlend {
  // Settings.
  int enabled;
  // Rates per second. The present and capture rates are 0 while blending is off, whereas host_hz
  // keeps the value it was given.
  double host_hz, present_hz, capture_hz;
  // At most one of adaptive and hold is set; with neither, the fade is linear.
  int adaptive, hold, flip_source, diag;
  // Captures.
  GLuint tex[3];
  GLuint copy_fbo;
  int captured;  // 0 none, 1 one frame, 2 two frames
  // Indices into tex. They are equal while just one frame is held, so a fade then shows the same
  // picture at both ends.
  int cur, prev;
  // The fit size is that of the capture texture, the src size that of the scaled VRAM area it came
  // from.
  int fit_w, fit_h, src_w, src_h;
  int linear, fixed, src_path;
  int last_x, last_y, have_last;
  PresentRect dest;  // where the capture is shown, top-left origin
  int dest_win_w, dest_win_h;
  BlendCadence cadence;
  BlendFlipTracker flip;
  // Weights handed to the cadence for the fade; 0 and 1 are the defaults when flips are not
  // followed.
  float w0, w1;
  int openxr_seen;
  GlWindowShot* shot;  // taken by the next composite
  // Counters.
  uint64_t captures, repeats, presents, runs;
  uint64_t composite_ticks, pacing_wait_ticks;
  double composite_avg_ms;
  // The diagnostics line.
  uint64_t diag_start, diag_captures, diag_presents;
};

GlBlend s_blend = {};

// Forgets the history but keeps the textures, settings and counters. The zeroed sizes differ from
// those of a real frame, so the next capture takes the path that allocates storage.
void reset_state() {
  GlBlend& b = s_blend;
  b.captured = 0;
  b.cur = b.prev = 0;
  b.fit_w = b.fit_h = b.src_w = b.src_h = 0;
  b.src_path = -1;
  blend_cadence_reset(&b.cadence);
  blend_flip_reset(&b.flip);
  b.have_last = 0;
  b.w0 = 0.0f, b.w1 = 1.0f;
  pass_slots_reset();
}

// An OpenXR session that started or ended invalidates what was captured.
void follow_openxr() {
  // Reduced to 0 or 1 so that the comparison sees a change of state and not merely a different
  // nonzero value.
  int active = openxr_session_active() != 0;
  if (active != s_blend.openxr_seen) {
    s_blend.openxr_seen = active;
    reset_state();
  }
}

int env_diag() {
  const char* v = getenv("PSX_GL_INTERP_DIAG");
  return v && v[0] && v[0] != '0';
}


// Texture names are created once and their storage is specified anew for each size, which discards
// the old pictures. The caller must therefore have dropped its history first.
void alloc_textures(int w, int h) {
  GlBlend& b = s_blend;
  if (!b.tex[0]) glGenTextures(3, b.tex);
  if (!b.copy_fbo) {
    glGenFramebuffers(1, &b.copy_fbo);
    gl_frame_perf_note_fbo_create();
  }
  for (GLuint t : b.tex) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // GL's default minifying filter expects mipmaps, and without them the texture would be
    // incomplete. The composite sets the filter it needs later.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

// Waits until the counter reaches t: sleeps while 301 us or more are left
// (waking 200 us early), spins the rest.
void wait_until(uint64_t t) {
  const uint64_t freq = SDL_GetPerformanceFrequency();
  const uint64_t start = SDL_GetPerformanceCounter();
  for (;;) {
    uint64_t now = SDL_GetPerformanceCounter();
    if (now >= t) break;
    uint64_t us = (t - now) * 1000000ull / freq;
    // One sleep lasts at most a second, and the loop then measures again. With 5000 us left it
    // sleeps 4800 and spins for the remainder.
    if (us >= 301) host_precise_sleep((uint32_t)(us - 200 > 1000000 ? 1000000 : us - 200));
  }
  s_blend.pacing_wait_ticks += SDL_GetPerformanceCounter() - start;
}

void diag_line() {
  GlBlend& b = s_blend;
  if (!b.diag) return;
  const uint64_t now = SDL_GetPerformanceCounter(), freq = SDL_GetPerformanceFrequency();
  // The first call just marks the start of the measuring period, as there is nothing to compare
  // with yet.
  if (!b.diag_start) {
    b.diag_start = now;
    b.diag_captures = b.captures;
    b.diag_presents = b.presents;
    return;
  }
  double s = (double)(now - b.diag_start) / (double)freq;
  // Rates are averaged over at least five seconds, after which the period starts again.
  if (s < 5.0) return;
  printf("veldrun: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
         (double)(b.captures - b.diag_captures) / s, (double)(b.presents - b.diag_presents) / s);
  fflush(stdout);
  b.diag_start = now;
  b.diag_captures = b.captures;
  b.diag_presents = b.presents;
}

}  // namespace

// ---- settings ----

bool set_interpolation(int on, double host_hz, double present_rate, double guest_hz, int variant) {
  gl_sync_render_thread("set_interpolation");
  GlBlend& b = s_blend;
  b.diag = env_diag();
  // A present rate of 0 or less falls back to the host rate.
  double p = present_rate > 0 ? present_rate : host_hz;
  // Presents must not be rarer than captures: a 59.94 Hz host with a 60 Hz guest is raised to 60.
  if (std::isfinite(guest_hz) && p < guest_hz) p = guest_hz;
  // Needs no lower limit for p, because the line above has already raised it to at least the guest
  // rate. Infinite or NaN rates disable blending.
  int enabled = on && std::isfinite(p) && p <= 1000 && std::isfinite(guest_hz) && guest_hz >= 1 && guest_hz <= 1000;
  double new_p = enabled ? p : 0.0, new_g = enabled ? guest_hz : 0.0;
  // Changing just the variant keeps the captured frames, since they suit each blend kind equally.
  if (enabled != b.enabled || new_g != b.capture_hz || new_p != b.present_hz) reset_state();
  b.enabled = enabled;
  b.host_hz = host_hz;
  b.present_hz = new_p;
  b.capture_hz = new_g;
  b.adaptive = variant == 1;
  b.hold = variant == 2;
  if (!enabled) {
    printf("veldrun: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
  } else {
    const char* kind = variant == 1   ? "change-adaptive blend"
                       : variant == 2 ? "hold, in-between frames from render passes"
                                      : "linear blend";
    printf("veldrun: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the render "
           "thread (%s; no motion vectors)\n",
           new_p, new_g, kind);
  }
  fflush(stdout);
  return enabled != 0;
}

// Switches the blend kind without touching rates or history, and returns whether hold mode is now
// selected.
int set_interpolation_blend(int variant) {
  gl_sync_render_thread("set_interpolation_blend");
  s_blend.adaptive = variant == 1;
  s_blend.hold = variant == 2;
  return variant == 2;
}

void set_interpolation_source(int source) {
  gl_sync_render_thread("set_interpolation_source");
  int flip = source == 1;
  // Captures taken under the other rule do not continue the new sequence, so the history is
  // dropped.
  if (flip != s_blend.flip_source) reset_state();
  s_blend.flip_source = flip;
  if (flip && s_blend.enabled) {
    printf("veldrun: GL temporal blending follows guest frame flips (flip-aware source)\n");
    fflush(stdout);
  }
}

void gl_blend_reset() { reset_state(); }

int present_blend_applies() {
  if (!g_gl.context || !s_blend.enabled) return 0;
  // Comes before the test below because it refreshes openxr_seen, and may reset the history in
  // doing so.
  follow_openxr();
  return !s_blend.openxr_seen && !gl_blend_suspended();
}

double gl_blend_capture_rate() { return s_blend.capture_hz; }
int gl_blend_enabled() { return s_blend.enabled; }

// Each output pointer may be null. The swaps value counts composites drawn here, not images shown
// by the render passes.
void interpolation_diag(int* enabled, int* suspended, int* history, double* host_hz, double* target_hz,
                        uint64_t* swaps) {
  gl_sync_render_thread("interpolation_diag");
  if (enabled) *enabled = s_blend.enabled;
  if (suspended) *suspended = gl_blend_suspended();
  if (history) *history = s_blend.captured;
  if (host_hz) *host_hz = s_blend.host_hz;
  if (target_hz) *target_hz = s_blend.present_hz;
  if (swaps) *swaps = s_blend.presents;
}

void interpolation_source_diag(int* source_is_flip, uint32_t* flip_period, uint64_t* captures,
                               uint64_t* duplicates) {
  gl_sync_render_thread("interpolation_source_diag");
  if (source_is_flip) *source_is_flip = s_blend.flip_source;
  // The repeat value kept by the flip tracker.
  if (flip_period) *flip_period = s_blend.flip.repeat;
  if (captures) *captures = s_blend.captures;
  if (duplicates) *duplicates = s_blend.repeats;
}

// ---- capture, cadence, composite ----

void present_fit_rect(int w, int h, int fixed, int* out_w, int* out_h) {
  int rw = w, rh = h;
  // Only a high-resolution window keeps VRAM at 1x while the display is
  // drawn larger; then a capture never exceeds the picture on screen.
  if (g_gl.hires_window && g_gl.window) {
    int dw = 0, dh = 0;
    gl_window_drawable(&dw, &dh);
    int num = 4, den = 3;
    present_output_aspect(fixed, g_display_aspect.num, g_display_aspect.den, getenv("PS1_CORVALE_OUTPUT_ASPECT"),
                          &num, &den);
    const char* fill = getenv("PS1_CORVALE_FILL_SCREEN");
    PresentRect r = present_output_rect(dw, dh, num, den, fill && fill[0] == '1');
    // Shrinks the capture when the output rectangle covers fewer pixels than the source. A
    // 2560x1920 source shown at 1440x1080 is captured at 1440x1080. The areas are multiplied in 64
    // bits so that large sizes cannot overflow.
    if (r.w > 0 && r.h > 0 && (int64_t)r.w * r.h < (int64_t)w * h) rw = r.w, rh = r.h;
  }
  if (out_w) *out_w = rw;
  if (out_h) *out_h = rh;
}

int present_blend_frames(GLuint read_fb, int x, int y, int w, int h, int linear, int fixed, int source_path,
                         int display_x, int display_y, int flip_flag) {
  GlBlend& b = s_blend;
  // A result of 0 means blending did not take the frame; 1 means it did, including a repeat that
  // copies nothing.
  if (!b.enabled) return 0;
  follow_openxr();
  if (w <= 0 || h <= 0 || !read_fb || b.openxr_seen || gl_blend_suspended()) return 0;
  const int s = g_gl.vram_scale > 0 ? g_gl.vram_scale : 1;
  const int sw = w * s, sh = h * s;
  int fw = sw, fh = sh;
  present_fit_rect(sw, sh, fixed, &fw, &fh);
  // A new size, source path or aspect setting makes the stored pictures unfit to fade with the
  // next one.
  const int changed = fw != b.fit_w || fh != b.fit_h || sw != b.src_w || sh != b.src_h ||
                      source_path != b.src_path || fixed != b.fixed;
  if (b.flip_source) {
    int flipped = blend_flip_detect(changed, b.captured == 0, flip_flag, display_x, display_y, b.last_x, b.last_y);
    b.last_x = display_x, b.last_y = display_y, b.have_last = 1;
    // Runs for repeats as well, so the tracker sees each offered frame and not just the flips.
    blend_flip_update(&b.flip, flipped, &b.w0, &b.w1);
    if (!flipped) {
      // The guest has shown no new picture, so the captures stay as they are and a fade can still
      // run between them.
      b.repeats++;
      return 1;
    }
  } else {
    b.w0 = 0.0f, b.w1 = 1.0f;
  }
  if (changed) {
    // The history must go before alloc_textures, which discards the contents of the textures.
    b.captured = 0;
    b.fit_w = fw, b.fit_h = fh, b.src_w = sw, b.src_h = sh;
    b.cur = b.prev = 0;
    alloc_textures(fw, fh);
  }
  // Writes over the older picture so that the current one survives as the next previous.
  // Successive captures go to textures 0, 1, 0, 1.
  const int dst = b.captured == 0 ? 0 : b.captured == 1 ? 1 - b.cur : b.prev;
  // An active scissor would clip what the blit writes.
  glDisable(GL_SCISSOR_TEST);
  // Equal sizes allow a direct copy from the read framebuffer; otherwise a blit through copy_fbo
  // does the scaling.
  if (fw == sw && fh == sh) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fb);
    glBindTexture(GL_TEXTURE_2D, b.tex[dst]);
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x * s, y * s, sw, sh);
    glBindTexture(GL_TEXTURE_2D, 0);
  } else {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fb);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, b.copy_fbo);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, b.tex[dst], 0);
    glBlitFramebuffer(x * s, y * s, x * s + sw, y * s + sh, 0, 0, fw, fh, GL_COLOR_BUFFER_BIT,
                      linear ? GL_LINEAR : GL_NEAREST);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  if (b.captured == 0) {
    // With a single frame, previous and current name the same texture, so a fade has a valid
    // picture on both sides.
    b.prev = dst;
    b.captured = 1;
  } else {
    // Must happen before cur is replaced below, or both indices would name the new picture.
    b.prev = b.cur;
    b.captured = 2;
  }
  b.cur = dst;
  b.linear = linear;
  b.fixed = fixed;
  b.src_path = source_path;
  b.captures++;
  if (b.flip_source) pass_frame_match(display_x, display_y, source_path, fw, fh);
  return 1;
}

void gl_blend_set_dest(int x, int y, int w, int h, int window_w, int window_h) {
  s_blend.dest = PresentRect{x, y, w, h};
  // The window size is kept so that a composite after a resize can rescale the rectangle.
  s_blend.dest_win_w = window_w, s_blend.dest_win_h = window_h;
}

int present_blend_composite(int prev, int curr, float weight, int mode) {
  // The indices must name one of the three capture textures.
  if (prev < 0 || prev > 2 || curr < 0 || curr > 2) return 0;
  return gl_blend_composite_textures(s_blend.tex[prev], s_blend.tex[curr], weight, mode);
}

int gl_blend_composite_textures(GLuint prev_tex, GLuint curr_tex, float weight, int mode) {
  GlBlend& b = s_blend;
  if (!g_gl.context || !b.enabled) return 0;
  follow_openxr();
  // With nothing captured the textures hold no picture, so the caller gets 0 and no swap takes
  // place.
  if (b.openxr_seen || gl_blend_suspended() || b.captured == 0 || !g_gl.prog_blend) return 0;
  const uint64_t start = SDL_GetPerformanceCounter();
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  if (dw <= 0 || dh <= 0) return 0;
  // The place recorded with the capture, scaled with the window after a resize.
  PresentRect d = b.dest;
  // A left edge of 160 recorded for a 1280 pixel wide window becomes 240 at 1920. The products use
  // 64 bits, and the division truncates.
  if (b.dest_win_w > 0 && b.dest_win_h > 0 && (b.dest_win_w != dw || b.dest_win_h != dh)) {
    d = PresentRect{(int)((int64_t)d.x * dw / b.dest_win_w), (int)((int64_t)d.y * dh / b.dest_win_h),
                    (int)((int64_t)d.w * dw / b.dest_win_w), (int)((int64_t)d.h * dh / b.dest_win_h)};
  }
  // Without a usable rectangle the picture fills the window.
  if (d.w <= 0 || d.h <= 0) d = PresentRect{0, 0, dw, dh};
  gl_bind_framebuffer_redirect(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  // State left by earlier drawing could otherwise reject or mix the pixels of the composite.
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glViewport(0, 0, dw, dh);
  // Clears when the picture leaves part of the window uncovered, so the borders do not show older
  // contents.
  if (d.x > 0 || d.y > 0 || d.w < dw || d.h < dh) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  gl_draw_bezel(dw, dh, d.x, d.y, d.w, d.h);
  // Bound again so that the draw reaches the window target whatever the bezel step left bound.
  gl_bind_framebuffer_redirect(GL_FRAMEBUFFER, 0);
  // The rectangle counts from the top and GL from the bottom. With a height of 1080, y = 100 and h
  // = 900 become a GL offset of 80.
  glViewport(d.x, dh - d.y - d.h, d.w, d.h);
  GLuint prog = g_gl.prog_blend;
  glUseProgram(prog);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, prev_tex);
  // The filter belongs to the texture object, so both textures are set on each composite to follow
  // the latest capture's choice.
  GLint filter = b.linear ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, curr_tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  gl_set_uniform1i(prog, "u_prev", 0);
  gl_set_uniform1i(prog, "u_curr", 1);
  gl_set_uniform1f(prog, "u_alpha", weight);
  gl_set_uniform1i(prog, "u_blend_mode", mode);
  gl_set_uniform1f(prog, "u_gamma", get_post_gamma());
  // Capture rows run downwards (row 0 is the picture's top): flipped.
  GLint rect = glGetUniformLocation(prog, "u_uv_rect");
  if (rect >= 0) glUniform4f(rect, 0.0f, 1.0f, 1.0f, 0.0f);
  float strength = 0;
  // Both heights must be positive, because the scale below divides by the source height.
  int scan = get_scanlines(&strength) && d.h > 0 && b.src_h > 0;
  gl_set_uniform1i(prog, "u_scanline", scan);
  if (scan) {
    gl_set_uniform1f(prog, "u_scanline_strength", strength);
    gl_set_uniform1f(prog, "u_scanline_lines", (float)b.src_h);
    gl_set_uniform1f(prog, "u_scanline_scale", (float)d.h / (float)b.src_h);
  }
  glBindVertexArray(g_gl.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  gl_present_post(4, 0, 0, b.fit_w, b.fit_h, d.x, dh - d.y - d.h, d.w, d.h);
  gl_present_swap(b.shot, dw, dh);
  // A screenshot request serves one composite; keeping the pointer would hand it to the next swap
  // as well.
  b.shot = nullptr;
  b.presents++;
  const uint64_t ticks = SDL_GetPerformanceCounter() - start;
  b.composite_ticks += ticks;
  const double ms = (double)ticks * 1000.0 / (double)SDL_GetPerformanceFrequency();
  // The first sample starts the average and later ones weigh a tenth: an average of 2 ms followed
  // by a 4 ms sample gives 2.2. The measured time includes the swap.
  b.composite_avg_ms = b.presents == 1 ? ms : b.composite_avg_ms * 0.9 + ms * 0.1;
  return 1;
}

// Blocks the presenting thread for one capture interval: it shows each present the cadence hands
// out, then waits for the capture deadline. It belongs after present_blend_frames, which sets the
// weights and indices used here.
void present_blend_cadence() {
  GlBlend& b = s_blend;
  const uint64_t freq = SDL_GetPerformanceFrequency();
  if (!blend_cadence_configure_weighted(&b.cadence, SDL_GetPerformanceCounter(), freq, b.capture_hz, b.present_hz,
                                        b.w0, b.w1))
    return;
  b.runs++;
  pass_promote_picked(b.cadence.last_capture, (double)freq / b.capture_hz);
  uint64_t t = 0;
  float w = 0;
  while (blend_cadence_next_present(&b.cadence, SDL_GetPerformanceCounter(), &t, &w)) {
    // A time of 0 means present at once, and the line below then uses the current counter instead.
    if (t) wait_until(t);
    // When a render-pass image was shown for this time, the cross-fade is skipped.
    if (pass_present_image(t ? (double)t : (double)SDL_GetPerformanceCounter())) continue;
    // Without render-pass images, hold mode shows the current capture alone.
    present_blend_composite(b.prev, b.cur, b.hold ? 1.0f : w, b.adaptive ? 1 : 0);
  }
  // This final wait holds back the next guest frame even when no present was due late in the
  // interval.
  wait_until(blend_cadence_capture_deadline(&b.cadence));
  diag_line();
}

void gl_blend_counts(uint64_t* captures, uint64_t* presents, uint64_t* runs, uint64_t* repeats) {
  if (captures) *captures = s_blend.captures;
  if (presents) *presents = s_blend.presents;
  if (runs) *runs = s_blend.runs;
  if (repeats) *repeats = s_blend.repeats;
}

// Stores the pointer alone, so the object must stay valid until the next composite or release.
void gl_blend_set_shot(GlWindowShot* shot) { s_blend.shot = shot; }

void gl_blend_pass_view(GlBlendPassView* v) {
  const GlBlend& b = s_blend;
  v->enabled = b.enabled;
  v->flip_source = b.flip_source;
  v->hold = b.hold;
  v->adaptive = b.adaptive;
  v->captured = b.captured;
  v->capture_w = b.fit_w;
  v->capture_h = b.fit_h;
  v->source_path = b.src_path;
  v->capture_hz = b.capture_hz;
  v->captures = b.captures;
  v->idle_ticks = b.pacing_wait_ticks;
  v->present_ticks = b.composite_ticks;
  // The average is kept in milliseconds and converted back to counter ticks here.
  v->present_avg_ticks = b.composite_avg_ms * (double)SDL_GetPerformanceFrequency() / 1000.0;
}

// Hands out the live record rather than a copy, so changes made through it affect the running
// cadence.
BlendCadence* gl_blend_cadence_live() { return &s_blend.cadence; }

void gl_blend_indices(int* prev, int* curr) {
  if (prev) *prev = s_blend.prev;
  if (curr) *curr = s_blend.cur;
}

void gl_blend_release() {
  GlBlend& b = s_blend;
  if (b.tex[0]) glDeleteTextures(3, b.tex);
  if (b.copy_fbo) glDeleteFramebuffers(1, &b.copy_fbo);
  // Zeroed names make alloc_textures create new objects if blending runs again. The settings
  // survive a release, including enabled.
  b.tex[0] = b.tex[1] = b.tex[2] = 0;
  b.copy_fbo = 0;
  b.shot = nullptr;
  reset_state();
}
