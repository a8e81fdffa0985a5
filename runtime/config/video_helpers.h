// Internal resolution and supersampling words and the integer render scale
// that follows from them.
#pragma once
#include <cstdint>

// "native", "720p", "1080p", "1440p", "4k", "5k", "8k", "display" (any case),
// or a plain decimal line count 2..8640. False for anything else.
bool config_parse_internal_resolution(const char* text, int32_t* out_lines);
// "2", "2x", "1.5X", "4.0009" -> thousandths 1000..4000; 0 when refused.
int config_parse_supersample(const char* text);
// "Native", "720p", ..., "Match display" for the table's counts; null otherwise.
const char* config_resolution_label(int32_t lines);

// What the render scale is computed from, set by start-up; the result is
// render_scale.
struct RenderScaleState {
  int32_t env_lines = 0;       // PSX_INTERNAL_RESOLUTION, 0 when absent
  int32_t mod_lines = 0;       // the mod plan's request, 0 when none
  int32_t settings_lines = 0;  // the settings' request, 0 when absent
  int supersample = 1000;      // thousandths
  bool renderer_gl = false;    // OpenGL (cap 32) or software (cap 4)
  int reference_lines = 240;   // the native height a request is compared with
  int render_scale = 1;
};
extern RenderScaleState g_render_scale;

// Reads PSX_INTERNAL_RESOLUTION and PSX_SUPERSAMPLE into g_render_scale; a
// value the parser refuses is reported on standard output and the previous
// value stays.
void config_render_scale_read_env();
// Sets g_render_scale.render_scale from the request; display_lines is the
// display's line count (0 when it reports none). A request of 0 changes
// nothing.
void config_apply_render_scale(int display_lines);
// The display's line count from its mode: height x pixel density (density
// taken as 1 when not positive), rounded; 0 when the height is not positive.
int app_display_lines_from_mode(int height, float pixel_density);
