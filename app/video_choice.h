// The renderer and every video switch fixed once at start-up, with the
// launcher-facing lines that describe the result. Nothing here opens a
// window; the window start reads the result.
#pragma once
#include <cstdint>

#include "gte/pgxp.h"

// What the settings (after mods and the command line) ask for.
struct VideoRequest {
  int renderer = 1;  // 0 software, 1 opengl, 2 vulkan
  int headless = 0, headless_opengl = 0, netplay = 0;
  int fullscreen = 0;
  int supersampling = 1;         // the render scale the settings ask for
  int32_t internal_resolution = 0;  // lines, -1 match display, 0 none
  int dynamic_resolution = 0;
  int32_t dynamic_resolution_min = 720;
  int antialiasing = 1;
  int antialiasing_mode = 0;  // post anti-aliasing setting: 0 off, 1 fxaa, 2 fxaa_hq
  int texture_filtering = 0;
  int geometry_correction = 0, perspective_texturing = 0;
  int aspect_w = 4, aspect_h = 3;
  int screen_model = 0;  // 0 none, 1 crt, 2 composite, 3 trinitron
  int scanlines = 0;
  float scanline_strength = 0.5f;
  int render_thread = 0, present_thread = 0, frame_generation = 0;
  int frame_generation_method = 0;  // 0 redraw, 1 reprojection
  // The title's renderer switches (game.toml [video]; fmv_filter after
  // settings.toml); the environment overrides each.
  int fmv_filter = 0, fmv_chroma = 0, texture_lod = 0, aniso = 1, accurate_blending = 1, dithering = 1;
  int pgxp_depth = 0, pgxp_color = 0, pgxp_seam = 0;
  double pgxp_depth_threshold = 4096.0;
  int texwin_batch = 0;
  int reference_lines = 240;  // the native height an internal resolution is compared with
  int supersample = 1000;     // thousandths
  // The precision settings (geometry and perspective above are copied in).
  PgxpSettingsInput precision;
};

// What start-up fixed, with the switches the OpenGL renderer reads.
struct VideoChoice {
  int renderer;  // the settings' choice after the Vulkan fallback: 0 or 1
  int backend;   // the back end selected: 0 software, 1 opengl
  int fullscreen;  // 0..2
  int32_t internal_lines;  // PSX_INTERNAL_RESOLUTION, 0 none
  int32_t resolution_lines;  // the resolution in force: the variable's, a mod's or the settings' (-1 match display)
  int supersample;         // thousandths, 1000..4000
  int aa_mode;             // 0 off, 1 fxaa, 2 fxaa_hq
  int post_aa;             // post anti-aliasing: PSX_AA_MODE, else the antialiasing_mode setting
  int requested_scale;
  int render_scale;  // what the back end reports
  int hires_present;
  int dynres;
  int32_t dynres_min;
  int texture_filter;
  int widescreen;
  // OpenGL renderer switches.
  int pgxp_depth, pgxp_color, pgxp_seam, fmv_chroma, fmv_filter, texture_lod, aniso, accurate_blending, dithering;
  double pgxp_depth_threshold;
  int texwin_batch;
  int render_thread, present_thread, present_thread_slots, frame_gen, frame_gen_method;
  int render_thread_frames;
  int scanlines;
  float scanline_strength;
  // Precision geometry as resolved at start-up.
  PgxpSettingsResult precision;
  int precision_mod_requested;
};

// The choice a run made (read by the window start and the host services).
extern VideoChoice g_video_choice;

// Decides the renderer and the video switches from the request and the
// environment, selects the back end, sets its scale and prints the renderer
// request line, the precision line and the video status lines. Returns 0 and
// prints the refusal when a netplay profile refuses the renderer (never in
// this build), else 1.
int app_choose_video(const VideoRequest& req, VideoChoice* out);
// The fullscreen mode the port ini and the settings ask for, within 0..2.
int app_fullscreen_mode(int setting);
