/*
 * Hands a loaded title configuration to the runtime's global switches: scheduler timing, GTE
 * projection, widescreen, draw distance, controller shortcut and translations.
 * app_apply_title_config drives the whole pass and calls the helpers in turn; the field-of-view,
 * shortcut and widescreen steps are also callable by themselves. Lists of site records are split
 * into parallel arrays before they reach the setters, so one index must mean the same site in each
 * array of a call. The globals keep the results that outlive the pass: player count, view scale,
 * title identity and gamepad shortcut codes.
 */
#include "app/title_enhance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/host_services.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_backdrop.h"
#include "enhance/widescreen_cone.h"
#include "enhance/widescreen_tags.h"
#include "enhance/xlate.h"
#include "gpu/gl/gl.h"
#include "gte/gte_projection.h"
#include "present/display_layout.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/memory.h"
#include "runtime/core/hle.h"
#include "runtime/core/precise_slice.h"
#include "runtime/config/config_helpers.h"
#include "runtime/config/disc_choice.h"
#include "runtime/config/game_config.h"
#include "runtime/config/toml_input.h"

namespace {

int size_of(const std::vector<uint32_t>& v) { return (int)v.size(); }

// When PSX_IDLE_SKIP is set it replaces the title's setting, and only its first character counts:
// "1" or "10" enables, while "0", "true" or an empty value disables.
void apply_idle_skip(const GameConfig& game) {
  const char* env = getenv("PSX_IDLE_SKIP");
  bool on = env ? env[0] == '1' : game.settings.idle_skip;
  sched_idle_skip_set_enabled(on);
  printf("veldrun: idle_skip %s%s\n", on ? "enabled" : "disabled", env ? " (environment override)" : "");
}

// Parses the title file again, because the scale is read from the TOML root and not from
// GameConfig.
double read_title_fov_scale(const char* title_path) {
  try {
    toml::value root = config_parse_toml_file(title_path);
    return gte_read_fov_scale(&root);
  } catch (const std::exception&) {
    // The file loaded a moment ago; a second read that fails keeps the faithful view.
    return 1.0;
  }
}

// Sets the gate flag, the RAM predicates and the multiplier separately. The flag and the predicate
// list are independent settings, which the message reports as "mod gate" and "RAM gate".
void apply_guest_cycle_scale(const GameConfig& game) {
  const GameSettings& s = game.settings;
  sched_loadaccel_set_gated(s.guest_cycle_scale_gated);
  // Predicates are appended one at a time below, so the list is emptied first; otherwise a second
  // call would pile this title's predicates on top of earlier ones.
  sched_loadaccel_clear_releases();
  sched_loadaccel_set_read_hook(app_loadaccel_read_ram);
  for (const CycleScaleGatePredicate& p : s.guest_cycle_scale_gate)
    sched_loadaccel_add_release(p.addr, p.size, p.mask, p.value);
  // A scale that is not above zero becomes 1, which leaves instruction charging unscaled.
  sched_loadaccel_set_multiplier(s.guest_cycle_scale > 0 ? (uint32_t)s.guest_cycle_scale : 1u);
  // The override comes after the title's value so that it wins. Text that strtol cannot read gives
  // 0 and, like a negative number, leaves the title's multiplier in place; "4" replaces it with 4.
  if (const char* env = getenv("PSX_GUEST_CYCLE_SCALE")) {
    long v = strtol(env, nullptr, 10);
    if (v > 0) sched_loadaccel_set_multiplier((uint32_t)v);
  }
  // Read back from the scheduler, so the message shows the multiplier in force after the override.
  // With 2, an instruction charges half of its guest cycles.
  uint32_t m = sched_loadaccel_multiplier();
  if (m != 1)
    fprintf(stderr,
            "[timing] guest_cycle_scale %u%s%s (instructions charge 1/%u of their guest cycles; "
            "VBlank/timers/CD/SPU/DMA unchanged)\n",
            m, s.guest_cycle_scale_gate.empty() ? "" : ", RAM gate", s.guest_cycle_scale_gated ? ", mod gate" : "",
            m);
}

// Extracts one member from each record, chosen by pointer to member. Record order is kept, so
// columns taken from the same list line up by index.
template <typename Rec, typename Field>
std::vector<uint32_t> column(const std::vector<Rec>& v, Field f) {
  std::vector<uint32_t> out;
  out.reserve(v.size());
  for (const Rec& r : v) out.push_back(r.*f);
  return out;
}

// Turns the site records into one array per field. The arrays are locals, so the pointers stored
// in the table are good only until this function returns.
void apply_aspect_cone(const AspectConeConfig& c) {
  std::vector<uint32_t> addr, word, cosine, obj, x, z, y;
  std::vector<uint8_t> guard;
  // Each pass must push exactly once to each of the eight vectors: they share a single count,
  // taken from the addresses.
  for (const AspectConeSite& s : c.sites) {
    addr.push_back(s.address);
    word.push_back(s.expected);
    cosine.push_back(s.cosine_threshold);
    obj.push_back(s.object_reg);
    x.push_back(s.x_reg);
    z.push_back(s.z_reg);
    y.push_back(s.y_reg);
    // Stored as bytes, since a std::vector<bool> packs its elements and has no data() pointer to
    // hand over.
    guard.push_back(s.queue_guard ? 1 : 0);
  }
  AspectConeTables t{};
  // Pointers are taken only after the last push_back, because a growing vector may move its
  // storage.
  t.addresses = addr.data();
  t.expected = word.data();
  t.cosine_thresholds = cosine.data();
  t.object_regs = obj.data();
  t.x_regs = x.data();
  t.z_regs = z.data();
  t.y_regs = y.data();
  t.queue_guards = guard.data();
  t.count = size_of(addr);
  t.forward_addr = c.forward_addr;
  t.object_type_offset = c.object_type_offset;
  t.hysteresis_pixels = (int)c.hysteresis_pixels;
  t.queue_reserve = (int)c.queue_reserve;
  // Entry q of the three arrays describes one queue: its count address, its capacity and its type
  // mask.
  for (int q = 0; q < 3; q++) {
    t.queue_count_addrs[q] = c.queue_count_addrs[q];
    t.queue_capacities[q] = c.queue_capacities[q];
    t.queue_type_masks[q] = c.queue_type_masks[q];
  }
  widescreen_set_aspect_cone(t);
}

// Gamepad button names in button-number order.
const char* const kGamepadButtons[26] = {
    "a",          "b",       "x",      "y",      "back",    "guide",   "start",    "leftstick", "rightstick",
    "leftshoulder", "rightshoulder", "dpup", "dpdown", "dpleft", "dpright", "misc1", "paddle1", "paddle2",
    "paddle3",    "paddle4", "touchpad", "misc2", "misc3",   "misc4",   "misc5",    "misc6"};

}  // namespace

int g_title_player_count = 1;
double g_title_fov_scale = 1.0;
AppTitleIdentity g_title_identity = {};
// Indexed by the action order in app_apply_direct_shortcut. 0 means nothing has been bound, as a
// bound code is at least 1001.
int32_t g_gamepad_shortcut_codes[4] = {0, 0, 0, 0};

// A scale of exactly 1, zero, a negative number or NaN takes the 1:1 branch, which also undoes a
// scale set earlier.
void app_apply_fov_scale(double scale) {
  // H is multiplied by 1000 / (1000 x scale): a scale above 1 shortens the
  // projection distance and so widens the view.
  if (scale > 0.0 && scale != 1.0) {
    // The scale is kept to thousandths: 1.25 gives 1250, so H is multiplied by 1000/1250 = 0.8. A
    // scale below 0.0005 rounds to 0 and is raised to 1 on the next line, which keeps the
    // denominator positive.
    const long den = std::lround(scale * 1000.0);
    gte_set_fov_scale(1000, den < 1 ? 1 : (int32_t)den);
  } else {
    gte_set_fov_scale(1, 1);
  }
}

// Limits the count to 1 or 2: 0 gives 1 and 5 gives 2. The comparison is made unsigned, before the
// cast, so a huge value gives 2 and not a negative number.
int app_clamp_players(uint32_t players) { return players < 1 ? 1 : players > 2 ? 2 : (int)players; }

// Binds one action to one button and returns 1, or returns 0 if either name is null or unknown.
// Names must match exactly, including case. Each action has one slot, so binding it again replaces
// its button.
int app_apply_direct_shortcut(const char* action, const char* button) {
  static const char* const kActions[4] = {"rewind", "save_state_menu", "fast_forward", "fast_forward_toggle"};
  int a = -1, b = -1;
  for (int i = 0; i < 4; i++)
    if (action && strcmp(action, kActions[i]) == 0) a = i;
  for (int i = 0; i < 26; i++)
    if (button && strcmp(button, kGamepadButtons[i]) == 0) b = i;
  // Tested before the store, so a bad name leaves the earlier binding untouched and a and b are
  // valid indexes below.
  if (a < 0 || b < 0) {
    fprintf(stderr, "veldrun: [controller] direct_shortcut '%s' / button '%s' not recognised; ignored\n",
            action ? action : "", button ? button : "");
    return 0;
  }
  // The code is 1000 plus a mask with the button's bit set: "a" is button 0 and gives 1001,
  // "start" is button 6 and gives 1064. Button 25, the highest, still fits in 32 bits.
  g_gamepad_shortcut_codes[a] = 1000 + (1 << b);
  return 1;
}

// Sends the title's widescreen settings to their setters. Empty lists are passed on with a count
// of 0, except for the screen immediates and the backdrop x sites, whose setters are called only
// when there is something to send.
void app_apply_title_widescreen(const GameConfig& g) {
  widescreen_set_auto_ui(g.auto_ui_squash);
  widescreen_set_auto_ui_in_place(g.auto_ui_in_place);
  widescreen_set_auto_ui_proportional(g.auto_ui_proportional);
  widescreen_set_full_2d(g.full_2d);
  const Bg2dLayout& b = g.bg2d;
  // The setter receives eight bare words, so position alone tells them apart; a field moved here
  // would be taken for another.
  const uint32_t bg2d[8] = {b.layer_base, b.ring_base, b.map_size_addr, b.layer_stride_addr,
                            b.ring_cols,  b.layer_count, b.layer_struct_stride, b.packet_cap};
  widescreen_set_bg2d(bg2d);
  widescreen_set_gte_game_mode(g.gte_game_mode);
  widescreen_set_precise_nclip(g.precise_nclip);
  widescreen_set_gameplay_state(g.gameplay_state_addr, g.gameplay_state_values.data(),
                                size_of(g.gameplay_state_values));
  widescreen_set_sprite_tag_funcs(g.sprite_tag_funcs.data(), size_of(g.sprite_tag_funcs));
  widescreen_set_nw_hud_corners(g.nw_hud_corners);
  widescreen_set_nw_left_hud_packet(g.nw_left_hud_packet_lo, g.nw_left_hud_packet_hi);
  widescreen_set_nw_backdrop(g.nw_backdrop);
  widescreen_set_nw_flat_backdrop(g.nw_flat_backdrop);
  widescreen_set_nw_phase_backdrop(g.nw_phase_backdrop);
  widescreen_set_nw_textured_edges(g.nw_textured_edges, (int)g.nw_textured_edge_scale);
  // nw_full_mirror opts out of the native-wide fast path.
  set_wide_fast(!g.nw_full_mirror);
  // Address and expected word of a site travel at the same index in two arrays, with one count for
  // both.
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
  // The first source that is present wins: the title's own clip width, then its first screen width
  // immediate, then 320. With no clip width and immediates starting at 368, the result is 368.
  int clip_width = g.clip_edge_width ? (int)g.clip_edge_width
                   : !g.screen_w_imms.empty() ? (int)g.screen_w_imms[0]
                                              : 320;
  widescreen_set_clip_edge_x_load_sites(g.clip_edge_x_load_sites.data(), size_of(g.clip_edge_x_load_sites),
                                        clip_width);
  // These three vectors are refilled for the tables that follow, so each setter must be called
  // before the next assignment. The third one changes meaning: result word, then reject mask, then
  // operand.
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
  apply_aspect_cone(g.aspect_cone);
  // The backdrop's unsquash functions and the dome's call sites both keep
  // the unsquashed projection: the GTE takes them as one list.
  std::vector<uint32_t> unsquash = g.unsquash_funcs;
  unsquash.insert(unsquash.end(), g.dome_call_sites.begin(), g.dome_call_sites.end());
  gte_set_unsquash_funcs(unsquash.data(), size_of(unsquash));
  widescreen_set_auto_screen(g.auto_screen_x, g.auto_backdrop);
  // One non-empty list is enough to send both, so the other may arrive with a count of 0.
  if (!g.screen_w_imms.empty() || !g.screen_h_imms.empty()) {
    // Copied element by element because the setter takes signed 32-bit values.
    std::vector<int32_t> w(g.screen_w_imms.begin(), g.screen_w_imms.end());
    std::vector<int32_t> h(g.screen_h_imms.begin(), g.screen_h_imms.end());
    widescreen_set_screen_imms(w.data(), (int)w.size(), h.data(), (int)h.size());
  }
  // The interpreter's backdrop x store table takes the x_sites list: those
  // are the SH addresses it maps back; unsquash_funcs went to the GTE above.
  if (!g.backdrop_x_sites.empty())
    widescreen_set_unsquash_funcs(g.backdrop_x_sites.data(), size_of(g.backdrop_x_sites));
  // Until the display layout is known the picture is 4:3 and widescreen off.
  // The layout re-reads the stored HUD-squash switch when it picks the aspect,
  // so the title's value is stored here (a 1:1 ratio squashes nothing).
  widescreen_set_aspect(4, 3, g.sprite_anchor_addr, g.hud_sprt_squash, 0);
  // The title's split-screen viewport: its width sites, whether it is drawn
  // native-wide and the guest word that says the split is on screen.
  const bool split = g.local_viewport == "vertical_split";
  const bool projection = g.local_viewport_renderer == "projection";
  widescreen_set_local_viewport_width_sites(g.local_viewport_width_sites.data(), size_of(g.local_viewport_width_sites));
  // True only for a vertical split whose renderer is not "projection". The display layout below
  // gets both flags as they are, so it can see "projection" without a split.
  widescreen_set_local_viewport_native_wide(split && !projection);
  widescreen_set_local_viewport_state(g.local_viewport_state_addr, g.local_viewport_state_values.data(),
                                      size_of(g.local_viewport_state_values));
  host_display_layout_set_split_projection(split, projection);
  // The title's native-wide presentation; a mod policy or the debug server may change it later.
  host_set_native_wide(g.native_wide);
}

// Cuts text that does not fit and still ends it with a null: a field of n bytes keeps at most n -
// 1 characters.
static void copy_text(char* out, size_t size, const std::string& s) { snprintf(out, size, "%s", s.c_str()); }

// Applies a whole title in one pass. The configuration itself is not changed; title_path is used
// to read the view scale and to find the translations folder.
void app_apply_title_config(const GameConfig& game, const char* title_path) {
  copy_text(g_title_identity.name, sizeof g_title_identity.name, game.name);
  copy_text(g_title_identity.id, sizeof g_title_identity.id, game.id);
  copy_text(g_title_identity.region, sizeof g_title_identity.region, game.region);
  g_title_player_count = app_clamp_players(game.players);
  std::vector<std::string> discs;
  for (const auto& p : game.disc_paths) discs.push_back(p.string());
  app_disc_tables_fill(discs, game.disc_serials, game.required_disc_fps);
  apply_idle_skip(game);
  // Kept in the global as well as applied, so the title's own scale stays known after the GTE
  // ratio is set.
  g_title_fov_scale = read_title_fov_scale(title_path);
  app_apply_fov_scale(g_title_fov_scale);
  // Precise slices follow their own switch (PSX_PRECISE_SLICE); the title's
  // event-horizon sites and its any-site switch go to the scheduler.
  cpu_precise_slice_config();
  for (uint32_t pc : game.vsync_query.event_horizon_sites) sched_horizon_site_add(pc);
  for (uint32_t pc : game.vsync_query.event_horizon_extra_sites) sched_horizon_extra_site_add(pc);
  sched_horizon_any_enable(game.vsync_query.event_horizon_any ? 1 : 0);
  apply_guest_cycle_scale(game);
  app_apply_title_widescreen(game);
  if (game.settings.turbo_audio_sink) printf("veldrun: turbo_audio_sink enabled (opt-in)\n");
  // PSX_HLE_SCHEDULER still wins over the title's thread scheduler.
  hle_scheduler_default_set(game.settings.hle_scheduler ? 1 : 0);
  const GameSettings& pad = game.settings;
  // An empty action means the title asks for no shortcut; skipping the call avoids a "not
  // recognised" message. The result is ignored, so a misspelt name does not stop start-up.
  if (!pad.direct_shortcut.empty())
    app_apply_direct_shortcut(pad.direct_shortcut.c_str(), pad.direct_shortcut_button.c_str());
  // A title that lists clamps wants them: they apply from the start.
  draw_distance_set_enabled(!game.draw_distance_clamps.empty());
  // The second argument is the first address past the text: a load address of 0x80010000 with
  // 0x8000 bytes gives 0x80018000.
  draw_distance_set_title_text(game.load_address, game.load_address + game.text_size);
  // The translations folder sits beside the title file.
  std::string base = std::filesystem::path(title_path ? title_path : "").parent_path().string();
  // The base is the title file's parent folder, so "games/a/title.toml" gives "games/a". A null
  // path or a bare file name has no parent and gives an empty base.
  xlate_init(base.c_str(), game.settings.language.c_str());
  g_title_identity.config_fingerprint = game_config_fingerprint(game);
}
