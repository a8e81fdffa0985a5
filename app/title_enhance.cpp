#include "app/title_enhance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "enhance/enhance.h"
#include "enhance/xlate.h"
#include "gte/gte_projection.h"
#include "present/display_layout.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/memory.h"
#include "runtime/config/game_config.h"

namespace {

int size_of(const std::vector<uint32_t>& v) { return (int)v.size(); }

// Guest words for the cycle-scale release conditions.
uint32_t loadaccel_read(uint32_t addr, uint32_t size) {
  uint32_t w = 0;
  if (!bus_peek32(addr & ~3u, &w)) return 0;
  w >>= 8 * (addr & 3);
  return size >= 4 ? w : w & ((1u << (8 * size)) - 1);
}

void apply_idle_skip(const GameConfig& game) {
  const char* env = getenv("PSX_IDLE_SKIP");
  bool on = env ? env[0] == '1' : game.settings.idle_skip;
  sched_idle_skip_set_enabled(on);
  printf("veldrun: idle_skip %s%s\n", on ? "enabled" : "disabled", env ? " (environment override)" : "");
}

void apply_fov_scale(const char* title_path) {
  double scale = 1.0;
  try {
    toml::value root = toml::parse(title_path);
    scale = gte_read_fov_scale(&root);
  } catch (const std::exception&) {
    // The file loaded a moment ago; a second read that fails keeps the faithful view.
  }
  gte_set_fov_scale((int32_t)std::lround(scale * 1000.0), 1000);
}

void apply_guest_cycle_scale(const GameConfig& game) {
  const GameSettings& s = game.settings;
  sched_loadaccel_set_gated(s.guest_cycle_scale_gated);
  sched_loadaccel_clear_releases();
  sched_loadaccel_set_read_hook(loadaccel_read);
  for (const CycleScaleGatePredicate& p : s.guest_cycle_scale_gate)
    sched_loadaccel_add_release(p.addr, p.size, p.mask, p.value);
  sched_loadaccel_set_multiplier(s.guest_cycle_scale > 0 ? (uint32_t)s.guest_cycle_scale : 1u);
  if (const char* env = getenv("PSX_GUEST_CYCLE_SCALE")) {
    long v = strtol(env, nullptr, 10);
    if (v > 0) sched_loadaccel_set_multiplier((uint32_t)v);
  }
  uint32_t m = sched_loadaccel_multiplier();
  if (m != 1)
    fprintf(stderr,
            "[timing] guest_cycle_scale %u%s%s (instructions charge 1/%u of their guest cycles; "
            "VBlank/timers/CD/SPU/DMA unchanged)\n",
            m, s.guest_cycle_scale_gate.empty() ? "" : ", RAM gate", s.guest_cycle_scale_gated ? ", mod gate" : "",
            m);
}

template <typename Rec, typename Field>
std::vector<uint32_t> column(const std::vector<Rec>& v, Field f) {
  std::vector<uint32_t> out;
  out.reserve(v.size());
  for (const Rec& r : v) out.push_back(r.*f);
  return out;
}

}  // namespace

void app_apply_title_widescreen(const GameConfig& g) {
  widescreen_set_auto_ui(g.auto_ui_squash);
  widescreen_set_auto_ui_in_place(g.auto_ui_in_place);
  widescreen_set_auto_ui_proportional(g.auto_ui_proportional);
  widescreen_set_full_2d(g.full_2d);
  widescreen_set_gte_game_mode(g.gte_game_mode);
  widescreen_set_precise_nclip(g.precise_nclip);
  widescreen_set_gameplay_state(g.gameplay_state_addr, g.gameplay_state_values.data(),
                                size_of(g.gameplay_state_values));
  // The native-wide HUD, backdrop and textured-edge switches belong to the
  // renderer's native-wide drawing, which this build does not have.
  std::vector<uint32_t> sx_addr = column(g.signed_x_bounds, &SignedXBound::address);
  std::vector<uint32_t> sx_word = column(g.signed_x_bounds, &SignedXBound::expected);
  widescreen_set_signed_x_bounds(sx_addr.data(), sx_word.data(), size_of(sx_addr));
  widescreen_set_clear_reveal(g.clear_reveal);
  widescreen_set_guard_pixels((int)g.guard_pixels);
  widescreen_set_activation_guard_pixels((int)g.activation_guard_pixels);
  widescreen_set_bias_sites(g.bias_sites.data(), size_of(g.bias_sites), g.slti_sites.data(), size_of(g.slti_sites),
                            g.range_sites.data(), size_of(g.range_sites));
  widescreen_set_slti_lower_sites(g.slti_lower_sites.data(), size_of(g.slti_lower_sites));
  widescreen_set_bias_lower_sites(g.bias_lower_sites.data(), size_of(g.bias_lower_sites));
  widescreen_set_negsub_sites(g.negsub_sites.data(), size_of(g.negsub_sites));
  widescreen_set_vxrange_sites(g.vxrange_sites.data(), size_of(g.vxrange_sites));
  widescreen_set_depth_sites(g.depth_sites.data(), size_of(g.depth_sites));
  widescreen_set_plane_nx_sites(g.plane_nx_sites.data(), size_of(g.plane_nx_sites));
  widescreen_set_xclip_load_sites(g.xclip_load_sites.data(), size_of(g.xclip_load_sites));
  widescreen_set_branch_sites(g.bltz_sites.data(), size_of(g.bltz_sites), g.bgez_sites.data(), size_of(g.bgez_sites),
                              g.branch_keep_sites.data(), size_of(g.branch_keep_sites));
  int clip_width = g.clip_edge_width ? (int)g.clip_edge_width
                   : !g.screen_w_imms.empty() ? (int)g.screen_w_imms[0]
                                              : 320;
  widescreen_set_clip_edge_x_load_sites(g.clip_edge_x_load_sites.data(), size_of(g.clip_edge_x_load_sites),
                                        clip_width);
  std::vector<uint32_t> a = column(g.cull_keep, &CullKeepSite::address);
  std::vector<uint32_t> e = column(g.cull_keep, &CullKeepSite::expected);
  std::vector<uint32_t> r = column(g.cull_keep, &CullKeepSite::result);
  widescreen_set_cull_keep_sites(a.data(), e.data(), r.data(), size_of(a));
  a = column(g.masked_reject, &MaskedRejectSite::address);
  e = column(g.masked_reject, &MaskedRejectSite::expected);
  r = column(g.masked_reject, &MaskedRejectSite::reject_mask);
  widescreen_set_masked_reject_sites(a.data(), e.data(), r.data(), size_of(a));
  a = column(g.cull_scale, &CullScaleSite::address);
  e = column(g.cull_scale, &CullScaleSite::expected);
  r = column(g.cull_scale, &CullScaleSite::operand);
  std::vector<uint32_t> half = column(g.cull_scale, &CullScaleSite::half_extent);
  widescreen_set_cull_scale_sites(a.data(), e.data(), r.data(), half.data(), size_of(a));
  a = column(g.cull_angle, &CullAngleSite::address);
  e = column(g.cull_angle, &CullAngleSite::expected);
  widescreen_set_cull_angle_sites(a.data(), e.data(), size_of(a));
  draw_distance_set_clamps(g.draw_distance_clamps.data(), (int)g.draw_distance_clamps.size());
  gte_set_unsquash_funcs(g.unsquash_funcs.data(), size_of(g.unsquash_funcs));
  widescreen_set_auto_screen(g.auto_screen_x, g.auto_backdrop);
  if (!g.screen_w_imms.empty() || !g.screen_h_imms.empty()) {
    std::vector<int32_t> w(g.screen_w_imms.begin(), g.screen_w_imms.end());
    std::vector<int32_t> h(g.screen_h_imms.begin(), g.screen_h_imms.end());
    widescreen_set_screen_imms(w.data(), (int)w.size(), h.data(), (int)h.size());
  }
  if (!g.unsquash_funcs.empty()) widescreen_set_unsquash_funcs(g.unsquash_funcs.data(), size_of(g.unsquash_funcs));
  // Until the display layout is known the picture is 4:3 and widescreen off.
  widescreen_set_aspect(4, 3, g.sprite_anchor_addr, 0, 0);
  host_display_layout_set_split_projection(g.local_viewport == "vertical_split",
                                           g.local_viewport_renderer == "projection");
}

void app_apply_title_config(const GameConfig& game, const char* title_path) {
  apply_idle_skip(game);
  apply_fov_scale(title_path);
  apply_guest_cycle_scale(game);
  app_apply_title_widescreen(game);
  // A title that lists clamps wants them: they apply from the start.
  draw_distance_set_enabled(!game.draw_distance_clamps.empty());
  // The translations folder sits beside the title file.
  std::string base = std::filesystem::path(title_path ? title_path : "").parent_path().string();
  xlate_init(base.c_str(), game.settings.language.c_str());
}
