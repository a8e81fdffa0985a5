/*
 * Works out the integer render scale from requests gathered in g_render_scale. The parsers turn
 * words and numbers into line counts and thousandths, and config_render_scale_read_env stores what
 * they accept from the environment. config_apply_render_scale then picks one request, applies
 * supersampling and divides by the reference height. The environment has to be read before the
 * scale is applied for its values to count.
 */
#include "runtime/config/video_helpers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

RenderScaleState g_render_scale;

struct ResolutionName {
  const char* name;
  const char* label;
  int32_t lines;
};

static const ResolutionName kResolutions[] = {
    {"native", "Native", 1},      {"720p", "720p", 720}, {"1080p", "1080p", 1080},
    {"1440p", "1440p", 1440},     {"4k", "4K", 2160},    {"5k", "5K", 2880},
    {"8k", "8K", 4320},           {"display", "Match display", -1},
};

bool config_parse_internal_resolution(const char* text, int32_t* out_lines) {
  if (!text || !*text) return false;
  for (const ResolutionName& r : kResolutions) {
    if (strcasecmp(text, r.name) == 0) {
      *out_lines = r.lines;
      return true;
    }
  }
  int32_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Stopping past 8640 keeps v small enough that the next multiplication can't overflow.
    if (v > 8640) return false;
  }
  if (v < 2) return false;
  *out_lines = v;
  return true;
}

int config_parse_supersample(const char* text) {
  // The first character must be a digit, so ".5", a sign or a leading blank is refused.
  if (!text || *text < '0' || *text > '9') return 0;
  const char* p = text;
  int whole = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    whole = whole * 10 + (*p - '0');
    if (whole > 100) return 0;
  }
  int frac = 0;
  if (*p == '.') {
    ++p;
    // Weights run 100, 10, 1 and then 0, so digits past the third are read but dropped: 1.2345
    // gives 1000 + 234 = 1234.
    int scale = 100;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (scale > 0) frac += (*p - '0') * scale;
      scale /= 10;
    }
  }
  if ((*p == 'x' || *p == 'X') && p[1] == '\0') ++p;
  if (*p != '\0') return 0;
  int value = whole * 1000 + frac;
  return value < 1000 || value > 4000 ? 0 : value;
}

const char* config_resolution_label(int32_t lines) {
  for (const ResolutionName& r : kResolutions)
    if (r.lines == lines) return r.label;
  return nullptr;
}

void config_render_scale_read_env() {
  const char* res = getenv("PSX_INTERNAL_RESOLUTION");
  if (res && *res) {
    int32_t lines = 0;
    if (config_parse_internal_resolution(res, &lines))
      g_render_scale.env_lines = lines;
    else
      printf("veldrun: PSX_INTERNAL_RESOLUTION=%s not understood (native, 720p, 1080p, 1440p, "
             "4k, 5k, 8k, display, or lines)\n",
             res);
  }
  const char* ss = getenv("PSX_SUPERSAMPLE");
  if (ss && *ss) {
    int v = config_parse_supersample(ss);
    if (v)
      g_render_scale.supersample = v;
    else
      printf("veldrun: PSX_SUPERSAMPLE=%s not understood (1.0..4.0)\n", ss);
  }
}

// Rounds up; correct for a non-negative a and a positive b.
static int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

void config_apply_render_scale(int display_lines) {
  RenderScaleState& st = g_render_scale;
  // The first non-zero request wins: environment, then mod plan, then settings.
  int64_t r = st.env_lines;
  if (r == 0) r = st.mod_lines;
  if (r == 0) r = st.settings_lines;
  if (r == 0) return;

  const int64_t d = display_lines;
  int64_t s = st.supersample;
  int64_t target;
  if (s > 1000) {
    if (s > 4000) s = 4000;
    // Native scale stays at 1 whatever the supersampling factor.
    if (r == 1) {
      st.render_scale = 1;
      return;
    }
    // A 1080-line request at 1500 thousandths becomes 1620 lines. Fixed requests are capped at
    // 34560, which is 8640 lines times 4. A display that reports no lines keeps its 0 and ends at
    // scale 1 below.
    if (r == -1)
      target = d > 0 ? ceil_div(d * s, 1000) : d;
    else
      target = r * s > 34560000 ? 34560 : ceil_div(r * s, 1000);
  } else {
    target = r == -1 ? d : r;
  }
  if (target <= 1) {
    st.render_scale = 1;
    return;
  }
  int64_t n = st.reference_lines < 1 ? 240 : st.reference_lines;
  // Rounding up means the picture is not smaller than asked: 1080 over 240 gives 5, which the
  // software cap lowers to 4.
  int64_t v = ceil_div(target, n);
  int64_t cap = st.renderer_gl ? 32 : 4;
  if (v > cap) v = cap;
  st.render_scale = (target > n && v > 1) ? (int)v : 1;
}

int app_display_lines_from_mode(int height, float pixel_density) {
  if (height <= 0) return 0;
  double p = pixel_density > 0 ? pixel_density : 1.0;
  return (int)std::lround(height * p);
}
