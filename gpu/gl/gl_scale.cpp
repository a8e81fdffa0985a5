// Internal scale choice under the GPU texture limit and the memory budget,
// and the high-resolution window alternative.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"

// Budget in MiB. Null, empty or non-decimal text such as "2g" gives 2048, while "0" gives 0, which
// gl_choose_scale takes as no limit.
uint64_t gl_parse_vram_budget(const char* text) {
  const uint64_t fallback = 2048;
  if (!text || !text[0]) return fallback;
  uint64_t v = 0;
  const char* p = text;
  while (*p >= '0' && *p <= '9') {
    // Stops accumulating above 16777216, so v can't pass 167772169 however long the text is, and
    // the later multiplication by 1 MiB stays within 64 bits.
    if (v <= 16777216) v = v * 10 + (uint64_t)(*p - '0');
    p++;
  }
  if (p == text || *p) return fallback;
  return v;
}

// The text can lower a known limit but not raise it; when limit is zero or negative, a positive
// number becomes the limit.
int gl_apply_max_dim(int limit, const char* text) {
  if (!text) return limit;
  int v = atoi(text);
  if (v > 0 && (limit <= 0 || v < limit)) return v;
  return limit;
}

GlScaleChoice gl_choose_scale(int requested, int gpu_max_dim, uint64_t budget_mib, const char* hires_env) {
  GlScaleChoice c;
  memset(&c, 0, sizeof c);
  int r = requested;
  int ceiling = r < 1 ? 1 : (r > 32 ? 32 : r);
  if (r > 32) c.clamp_reasons |= GL_CLAMP_CEILING;
  const uint64_t mib = 1024 * 1024;
  if (r < 2) {
    c.vram_scale = ceiling;
  } else {
    c.vram_scale = 1;
    for (int s = ceiling; s >= 2; s--) {
      int tex_ok = gpu_max_dim <= 0 || 1024LL * s <= gpu_max_dim;
      // A scale costs 4 MiB times s squared: with 2048 MiB, 22 needs 1936 and fits, 23 needs 2116
      // and does not.
      int mem_ok = budget_mib == 0 || 4 * mib * (uint64_t)s * s <= budget_mib * mib;
      if (tex_ok && mem_ok) {
        c.vram_scale = s;
        break;
      }
      if (!tex_ok) c.clamp_reasons |= GL_CLAMP_TEXTURE;
      if (!mem_ok) c.clamp_reasons |= GL_CLAMP_BUDGET;
    }
  }
  c.display_scale = c.vram_scale;
  c.full_vram_scale = c.vram_scale;
  // The high-resolution window keeps VRAM at 1x and draws only the displayed
  // area at the higher scale (1.25 MiB per s^2).
  int w = 0;
  for (int s = ceiling; s >= 2; s--) {
    int tex_ok = gpu_max_dim <= 0 || 512LL * s <= gpu_max_dim;
    int mem_ok = budget_mib == 0 || (uint64_t)(1.25 * (double)mib) * (uint64_t)s * s <= budget_mib * mib;
    if (tex_ok && mem_ok) {
      w = s;
      break;
    }
  }
  c.hires_scale = w;
  int forced = hires_env && hires_env[0] == '1';
  int allowed = !(hires_env && hires_env[0] == '0');
  // The window must beat the full surface's scale unless the setting starts with 1; a leading 0
  // rules it out.
  if (w >= 2 && allowed && (forced || w > c.vram_scale)) {
    c.hires_window = 1;
    c.display_scale = w;
    c.vram_scale = 1;
    c.clamp_reasons = w < r ? 1 : 0;
  }
  return c;
}

void gl_clamp_reason_text(int reasons, char* out, int cap) {
  snprintf(out, (size_t)cap, "%s%s%s", (reasons & GL_CLAMP_TEXTURE) ? "texture limit " : "",
           (reasons & GL_CLAMP_BUDGET) ? "memory budget " : "", (reasons & GL_CLAMP_CEILING) ? "ceiling " : "");
}
