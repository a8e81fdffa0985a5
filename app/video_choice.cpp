// Renderer and video choice at start-up.
#include "app/video_choice.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_args.h"
#include "app/host_services.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "mods/mods.h"
#include "present/present_vulkan.h"
#include "runtime/config/port_ini.h"
#include "runtime/config/video_helpers.h"

// Assigned as a whole at the end of app_choose_video; a reader that runs earlier sees just the
// static initial values.
VideoChoice g_video_choice;

namespace {
// Indexed by the request's renderer number, so the order must stay 0 software, 1 opengl, 2 vulkan.
const char* kRendererNames[] = {"software", "opengl", "vulkan"};

// On when the first character is neither NUL nor '0'; unset keeps *value.
void env_switch(const char* name, int* value) {
  const char* v = getenv(name);
  // Only the first character counts: "1" and "no" both give 1, while "01" and an empty text give
  // 0.
  if (v) *value = v[0] && v[0] != '0';
}

void env_integer(const char* name, int* value) {
  const char* v = getenv(name);
  if (v) *value = app_parse_int(v);
}

// A decimal number; 1 when the whole text (trailing white space allowed) is one.
int env_number(const char* name, double* value) {
  const char* v = getenv(name);
  if (!v || !v[0]) return 0;
  char* end = nullptr;
  double d = strtod(v, &end);
  if (end == v) return 0;
  while (*end == ' ' || *end == '\t') end++;
  // Infinity, NaN and overflowing text such as "1e999" are refused too. *value is written only on
  // success, so the caller's earlier value survives a refusal.
  if (*end || !std::isfinite(d)) return 0;
  *value = d;
  return 1;
}

// Expects the request's values to be in *c already: an unset variable leaves its field alone, so
// the title's value stands.
void read_gl_switches(VideoChoice* c) {
  env_switch("PSX_PGXP_DEPTH", &c->pgxp_depth);
  env_switch("PSX_PGXP_COLOR", &c->pgxp_color);
  env_integer("PSX_PGXP_SEAM", &c->pgxp_seam);
  env_switch("PSX_FMV_CHROMA", &c->fmv_chroma);
  env_integer("PSX_TEXTURE_LOD", &c->texture_lod);
  env_integer("PSX_ANISO", &c->aniso);
  env_switch("PSX_ACCURATE_BLENDING", &c->accurate_blending);
  env_integer("PSX_DITHERING", &c->dithering);
  env_number("PSX_PGXP_DEPTH_THRESHOLD", &c->pgxp_depth_threshold);
  env_switch("PSX_GL_TEXWIN_BATCH", &c->texwin_batch);
  env_switch("PSX_RENDER_THREAD", &c->render_thread);
  env_switch("PSX_PRESENT_THREAD", &c->present_thread);
  if (const char* v = getenv("PSX_PRESENT_THREAD_SLOTS")) {
    // A positive whole number; anything else ("2x", "abc") means 3.
    char* end = nullptr;
    const long n = strtol(v, &end, 10);
    // The upper bound keeps the cast to int in range where long is wider. The text must end right
    // after the digits, so "4" gives 4 but "4 " and "0" give 3.
    c->present_thread_slots = end != v && *end == 0 && n >= 1 && n <= 0x7FFFFFFF ? (int)n : 3;
  }
  env_switch("PSX_FRAME_GEN", &c->frame_gen);
  if (const char* m = getenv("PSX_FRAME_GEN_METHOD")) {
    // The match is exact and case-sensitive. Other text is reported and keeps the request's
    // method; an empty text keeps it without a message.
    if (!strcmp(m, "reprojection")) c->frame_gen_method = 1;
    else if (!strcmp(m, "redraw")) c->frame_gen_method = 0;
    else if (m[0]) fprintf(stderr, "veldrun: PSX_FRAME_GEN_METHOD=%s ignored (redraw|reprojection)\n", m);
  }
  if (getenv("PSX_RENDER_THREAD_FRAMES")) {
    env_integer("PSX_RENDER_THREAD_FRAMES", &c->render_thread_frames);
    // A result of 0 or less goes back to 2, the number app_choose_video starts with.
    if (c->render_thread_frames < 1) c->render_thread_frames = 2;
  }
  env_switch("PSX_SCANLINES", &c->scanlines);
  // Read into a local first because env_number accepts any finite number; "1.5" fails the range
  // test and the request's strength stays.
  double strength = 0;
  if (env_number("PSX_SCANLINE_STRENGTH", &strength) && strength >= 0.0 && strength <= 1.0)
    c->scanline_strength = (float)strength;
}

// The OpenGL renderer stores these before its context exists and keeps them
// whichever back end runs: the title's values, each replaced by its variable.
void apply_gl_switches(const VideoChoice& c) {
  // The thread, frame-generation and scanline fields are not passed on here; they stay in the
  // VideoChoice for whoever reads it later.
  set_pgxp_depth(c.pgxp_depth);
  set_pgxp_color_perspective(c.pgxp_color);
  set_pgxp_seam(c.pgxp_seam);
  fmv_chroma(c.fmv_chroma);
  set_fmv_filter(c.fmv_filter);
  texture_lod(c.texture_lod, c.aniso);
  accurate_blending(c.accurate_blending);
  dithering(c.dithering);
  set_pgxp_depth_threshold((float)c.pgxp_depth_threshold);
  set_texture_window_batching(c.texwin_batch);
}
}  // namespace

int app_fullscreen_mode(int setting) {
  int v = app_port_ini_int("fullscreen", setting);
  // Clamps whatever the lookup returns, so -1 becomes 0 and 5 becomes 2.
  return v < 0 ? 0 : (v > 2 ? 2 : v);
}

// Works in layers: the request fills a local choice, environment variables replace single fields,
// and the result is published at the end. The back end has to be selected before the scale is
// worked out, because both the render-scale state and the scale limit depend on which one is
// running.
int app_choose_video(const VideoRequest& req, VideoChoice* out) {
  VideoChoice c;
  // VideoChoice has no initialisers of its own, and a field set only on a condition, such as
  // widescreen, relies on this zero.
  memset(&c, 0, sizeof c);
  // The request has no field for these two counts, so their defaults are set here before the
  // environment is read.
  c.present_thread_slots = 3;
  c.render_thread_frames = 2;
  c.scanline_strength = req.scanline_strength;
  c.scanlines = req.scanlines;
  c.render_thread = req.render_thread;
  c.present_thread = req.present_thread;
  c.frame_gen = req.frame_generation;
  c.frame_gen_method = req.frame_generation_method;
  c.fmv_filter = req.fmv_filter;
  c.fmv_chroma = req.fmv_chroma;
  c.texture_lod = req.texture_lod;
  c.aniso = req.aniso;
  c.accurate_blending = req.accurate_blending;
  c.dithering = req.dithering;
  c.pgxp_depth = req.pgxp_depth;
  c.pgxp_color = req.pgxp_color;
  c.pgxp_seam = req.pgxp_seam;
  c.pgxp_depth_threshold = req.pgxp_depth_threshold;
  c.texwin_batch = req.texwin_batch;

  // Renderer.
  int choice = req.renderer < 0 || req.renderer > 2 ? 1 : req.renderer;
  // Placed before the Vulkan test, so a hidden-context run that asked for renderer 2 never starts
  // the Vulkan presenter.
  if (req.headless_opengl) choice = 1;
  if (req.netplay) {
    // No title carries a netplay profile in this build, so nothing refuses.
  }
  // This build has no Vulkan presenter: the selection of kind 2 prints its
  // fallback line and the game runs on the software renderer.
  const int vulkan_presenter = choice == 2 && vk_present_init();
  int headless_soft = req.headless && !req.headless_opengl;
  // Dual raster (software VRAM authority under an OpenGL picture) belongs to
  // a netplay session; a start without one runs with it off.
  set_cpu_auth_dual(0);
  gpu_select_backend(headless_soft && choice != 2 ? 0 : choice);
  // Being headless does not alter this field: a headless request for OpenGL selects back end 0
  // above yet keeps renderer 1. The backend field below holds what was really selected.
  c.renderer = choice == 2 && !vulkan_presenter ? 0 : choice;
  // The window start falls back to software when no OpenGL context exists.
  c.backend = gpu_backend_kind() == 1 ? 1 : 0;
  const char* suffix = req.headless_opengl ? " (hidden context)" : (req.headless && choice != 0 ? " (headless)" : "");
  printf("veldrun: renderer backend requested: %s%s\n", kRendererNames[headless_soft ? 0 : choice], suffix);

  c.fullscreen = app_fullscreen_mode(req.fullscreen);
  gpu_power_on();

  // Resolution and scale.
  g_render_scale = RenderScaleState();
  // The state was just reset, so nothing carries over from an earlier call. The internal lines and
  // the supersample are read back from it after the environment step, not taken from the request.
  g_render_scale.mod_lines = mod_internal_lines();
  g_render_scale.settings_lines = req.internal_resolution;
  g_render_scale.reference_lines = req.reference_lines;
  g_render_scale.supersample = req.supersample;
  config_render_scale_read_env();
  c.internal_lines = g_render_scale.env_lines;
  // The post anti-aliasing mode follows its own setting (off by default);
  // the antialiasing flag stays the window's smooth-scaling hint.
  c.post_aa = req.antialiasing_mode >= 0 && req.antialiasing_mode <= 2 ? req.antialiasing_mode : 0;
  if (const char* aa = getenv("PSX_AA_MODE")) {
    if (!strcmp(aa, "off")) c.aa_mode = 0, c.post_aa = 0;
    else if (!strcmp(aa, "fxaa")) c.aa_mode = 1, c.post_aa = 1;
    else if (!strcmp(aa, "fxaa_hq")) c.aa_mode = 2, c.post_aa = 2;
    else {
      printf("veldrun: PSX_AA_MODE=%s not understood (off, fxaa, fxaa_hq)\n", aa);
      // Unknown text, an empty one included, falls back to the antialiasing flag here, while
      // post_aa keeps the value taken from the setting.
      c.aa_mode = req.antialiasing ? 1 : 0;
    }
  } else {
    c.aa_mode = req.antialiasing ? 1 : 0;
  }
  c.supersample = g_render_scale.supersample;
  // 1000 thousandths is the neutral factor and prints nothing; 1500 prints 1.5x.
  if (c.supersample != 1000) printf("veldrun: supersample %.3gx on the internal-resolution target\n", c.supersample / 1000.0);
  int scale = req.supersampling;
  // render_scale goes in as the request's supersampling and is read back after
  // config_apply_render_scale, so both fields must be stored before that call.
  g_render_scale.renderer_gl = c.backend == 1;
  g_render_scale.render_scale = scale;
  // Without a window the display's line count is unknown (0).
  config_apply_render_scale(0);
  scale = g_render_scale.render_scale;
  if (scale < 1) scale = 1;
  c.dynres = req.dynamic_resolution;
  env_switch("PSX_DYNRES", &c.dynres);
  c.dynres_min = req.dynamic_resolution_min;
  if (const char* m = getenv("PSX_DYNRES_MIN")) {
    int32_t lines = 0;
    // Parsed into a local, so text that is not understood leaves the request's minimum in place.
    if (config_parse_internal_resolution(m, &lines)) c.dynres_min = lines;
    else printf("veldrun: PSX_DYNRES_MIN=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or lines)\n", m);
  }
  // The limit of 32 needs OpenGL both chosen and running. A request for 8 stays 8 there, but
  // becomes 4 when the software back end took over.
  int max_scale = choice == 1 && c.backend == 1 ? 32 : 4;
  if (scale > max_scale) {
    printf("veldrun: supersampling %dx clamped to %dx (%s maximum)\n", scale, max_scale, max_scale == 32 ? "opengl" : "software");
    scale = max_scale;
  }
  if (req.netplay) {
    if (scale > 1) printf("veldrun: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n", scale);
    // Netplay draws at 1x, yet requested_scale below keeps the larger number: with a scale of 4,
    // requested_scale is 4 while the back end is given 1.
    gpu_backend_set_scale(1);
  } else {
    gpu_backend_set_scale(scale);
  }
  c.requested_scale = scale;
  c.hires_present = !req.netplay;
  c.render_scale = gpu_backend_scale();

  // Texture filter.
  c.texture_filter = req.texture_filtering;
  if (const char* f = getenv("PSX_TEXTURE_FILTER")) c.texture_filter = app_parse_int(f);
  gpu_backend_set_texture_filter(c.texture_filter);

  // Precision geometry: settings, a mod's request and the environment.
  PgxpSettingsInput precision = req.precision;
  // Geometry, perspective and netplay come from the request's own fields, so whatever
  // req.precision holds for these three is overwritten.
  precision.geometry_correction = req.geometry_correction;
  precision.perspective_texturing = req.perspective_texturing;
  precision.netplay = req.netplay;
  PgxpSettingsReport report{};
  pgxp_apply_settings(&c.precision, precision, &report);
  c.precision_mod_requested = report.requested;
  printf("CORVALE_PRECISION geometry=%d perspective=%d cpu_tracking=%d culling=%d\n", c.precision.geometry,
         c.precision.perspective, c.precision.cpu_mode, c.precision.culling);
  // Standard output is usually block-buffered when it goes to a pipe; the flush lets a program
  // reading it see the line at once.
  fflush(stdout);

  // The order matters: applying first would hand the renderer the title's values without the
  // environment's replacements.
  read_gl_switches(&c);
  apply_gl_switches(c);

  // Status lines.
  if (c.precision.geometry || c.precision.perspective)
    printf("veldrun: geometry correction %s, perspective texturing %s%s%s%s\n", c.precision.geometry ? "on" : "off",
           c.precision.perspective ? "on" : "off", c.precision.culling ? ", precise culling" : "",
           c.precision_mod_requested ? " (PGXP mod)" : "",
           c.requested_scale < 2 && c.precision.geometry ? " (needs [video] supersampling >= 2 to be visible)" : "");
  // Cross-multiplying compares the ratios without rounding: 16:9 gives 48 against 36 and counts as
  // wide, while 8:6 gives 24 on both sides and does not.
  if (req.aspect_w > 0 && req.aspect_h > 0 && 3 * req.aspect_w != 4 * req.aspect_h) {
    c.widescreen = 1;
    printf("veldrun: widescreen %d:%d (%s%s%s; engages at game entry)\n", req.aspect_w, req.aspect_h,
           "GTE X-squash + stretched present", "", "");
  }
  gpu_set_screen_preset(req.screen_model);
  // The variable wins, then the mod, then the settings. Zero means none at each step, whereas -1
  // (match display) is a real value and stops the search.
  int32_t lines = c.internal_lines ? c.internal_lines : mod_internal_lines();
  if (!lines) lines = req.internal_resolution;
  c.resolution_lines = lines;
  if (lines) {
    // Declared outside the inner block because name may point into it until the line is printed.
    char label[32];
    const char* name = config_resolution_label(lines);
    if (!name) {
      snprintf(label, sizeof label, "%d lines", lines);
      name = label;
    }
    int reference = g_render_scale.reference_lines;
    // The display's height was passed as 0 above, so a match-display request has no final scale to
    // print yet.
    if (c.requested_scale < 2 && lines == -1)
      printf("veldrun: internal resolution %s (reference %d lines): measured when the game window opens\n", name,
             reference);
    else
      printf("veldrun: internal resolution %s (reference %d lines): %dx requested\n", name, reference,
             c.requested_scale);
  }
  if (c.requested_scale > 1 || c.texture_filter)
    printf("veldrun: supersampling %dx (antialiasing %s, texture filter %s)\n", c.requested_scale,
           c.aa_mode ? "on" : "off", c.texture_filter ? "bilinear" : "nearest");
  // Any nonzero model other than 1 or 2 is printed as trinitron.
  if (req.screen_model)
    printf("veldrun: screen-colour model %s\n",
           req.screen_model == 1 ? "crt" : (req.screen_model == 2 ? "composite" : "trinitron"));
  fflush(stdout);
  // out may be null; the global copy is stored either way.
  if (out) *out = c;
  g_video_choice = c;
  return 1;
}
