// Window-following display aspect and the per-frame display layout.
#include "present/frame_window_ratio.h"

#include <SDL.h>

#include <numeric>

#include "present/display_layout.h"
#include "present/present_window.h"
#include "enhance/widescreen.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_diag_entry.h"
#include "present/present.h"
#include "present/present_vulkan.h"

// Turns the window's size into a display aspect and passes it to the layout, the Vulkan path and
// the SDL renderer's logical size. The current aspect lives in this shared state, which
// frame_follow_window_aspect updates before the per-frame layout step reads the hold flag and
// applies the layout.
DisplayAspectState g_display_aspect = {4, 3, 0, 0, 0, 0, 640, 0};

int frame_window_aspect(int w, int h, int bound_a, int bound_b, int32_t* num, int32_t* den) {
  if (w <= 0 || h <= 0) return 0;
  int64_t a = 4, b = 3;
  // The w - 1 forgives one extra pixel of width: 641x480 gives 1920 <= 1920 and stays 4:3.
  if (3 * ((int64_t)w - 1) <= 4 * (int64_t)h) {
    a = 4, b = 3;
  } else if (bound_a > 0 && bound_b > 0 && (int64_t)w * bound_b >= (int64_t)bound_a * h) {
    a = bound_a, b = bound_b;
  } else {
    int g = std::gcd(w, h);
    a = w / g, b = h / g;
  }
  *num = (int32_t)a;
  *den = (int32_t)b;
  return 1;
}

int frame_follow_window_aspect(int w, int h, int render_scale) {
  DisplayAspectState& d = g_display_aspect;
  int32_t num = 0, den = 0;
  if (!frame_window_aspect(w, h, d.bound_a, d.bound_b, &num, &den)) return 0;
  // A native-wide picture wider than 4:3 must still fit the GPU's widest
  // surface; the OpenGL back end narrows the aspect when it would not.
  if (d.native_wide && (int64_t)num * 3 > (int64_t)den * 4) {
    int n = num, k = den;
    if (gl_clamp_wide_aspect(widescreen_nw_base_width(), &n, &k)) num = n, den = k;
  }
  // Compared after the clamp, so two window shapes narrowed to the same aspect count as no change.
  if (num == d.num && den == d.den) return 0;
  d.num = num;
  d.den = den;
  set_display_aspect(num, den);
  vk_set_display_aspect(num, den);
  int scale = render_scale > 0 ? render_scale : 1;
  int height = scale * 480;
  // The product is taken in 64 bits and rounded down: 16:9 at scale 2 gives 16 * 960 / 9 = 1706.
  d.logical_width = (int32_t)((int64_t)num * height / den);
  if (SDL_Renderer* r = app_window_renderer()) SDL_RenderSetLogicalSize(r, d.logical_width, height);
  return 1;
}

void frame_display_layout_step(int boot_state_captured) {
  DisplayAspectState& d = g_display_aspect;
  if (d.hold_43_until_entry) {
    if (!boot_state_captured) return;
    // The hold ends once; later frames go straight to the apply below.
    d.hold_43_until_entry = 0;
    host_display_layout_invalidate();
  }
  host_apply_display_layout();
}
