// The widescreen arithmetic compiled modules reach through the services
// table: the same site patches and screen-x adjustments the interpreter
// applies, one call per guest instruction they stand for. Each returns its
// argument unchanged while widening is inactive (no x margin).
#include <algorithm>

#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "gpu/gpu.h"

namespace {

// Adjusts x values and site results for compiled code, reading the current margin on each call.
// The plain helpers shift, scale, clamp or mask a value they are given. The two site functions
// look the pc up in the site tables and hand over to the matching patch formula, or return the
// native result when no table lists it.
int margin() { return widescreen_x_margin(); }

int display_width() {
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  return g.width > 0 ? g.width : 320;
}

}  // namespace

// With margin 53, 100 becomes 153 and -100 becomes -153, while 0 has no side and stays.
int32_t widescreen_adjust_signed_x(int32_t x) {
  const int32_t m = margin();
  if (m <= 0 || x == 0) return x;
  return x < 0 ? x - m : x + m;
}

int32_t widescreen_scale_x(int32_t x) {
  if (margin() <= 0) return x;
  int num = 1, den = 1;
  widescreen_squash_ratio(&num, &den);
  return den > 0 ? (int32_t)((int64_t)x * num / den) : x;
}

// The inverse of the squash, with truncation: at 3/4, 10 squashes to 7 and comes back as 9.
int32_t widescreen_scale_ratio(int32_t x) {
  if (margin() <= 0) return x;
  int num = 1, den = 1;
  widescreen_squash_ratio(&num, &den);
  return num > 0 ? (int32_t)((int64_t)x * den / num) : x;
}

uint32_t widescreen_flag_if_wide(uint32_t flag) { return margin() > 0 ? 1u : flag; }

int32_t widescreen_clamp_x(int32_t x) {
  const int32_t m = margin();
  if (m <= 0) return x;
  // A 320-wide display with margin 53 allows -53 to 372.
  return std::clamp(x, -m, display_width() - 1 + m);
}

uint32_t widescreen_gate_and(uint32_t value, uint32_t mask) { return margin() > 0 ? value & mask : value; }

// The first table that lists the pc wins, so the order of the tests matters for an address in
// several tables.
uint32_t widescreen_apply_site_status(uint32_t pc, uint32_t rs, int32_t imm, uint32_t status) {
  if (widescreen_is_slti_lower_site(pc)) return widescreen_apply_slti_lower(rs, imm);
  if (widescreen_is_slti_site(pc)) return widescreen_apply_slti(rs, imm);
  if (widescreen_is_vxrange_site(pc)) return widescreen_apply_vxrange(rs, imm);
  // An unsigned compare, so a negative rs counts as huge and fails.
  if (widescreen_is_range_site(pc)) return rs < (uint32_t)imm + 2u * (uint32_t)widescreen_activation_margin();
  return status;
}

uint32_t widescreen_apply_site_value(uint32_t pc, uint32_t value) {
  if (widescreen_is_local_viewport_width_site(pc)) return widescreen_apply_local_viewport_width(value);
  if (widescreen_is_plane_nx_site(pc)) return widescreen_apply_plane_nx(value);
  if (widescreen_is_xclip_load_site(pc)) return widescreen_apply_xclip_load(value);
  if (widescreen_is_clip_edge_x_load_site(pc)) return widescreen_apply_clip_edge_x(value, widescreen_clip_edge_width());
  return value;
}
