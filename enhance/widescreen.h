// Widescreen, culling and draw distance: the site lookups keyed by physical
// address that the interpreter's site patches make, the patch arithmetic, and
// the setters start-up fills from game.toml.
#pragma once
#include <cstdint>

#include "enhance/draw_distance.h"
#include "runtime/core/cpu_context.h"

int widescreen_is_bias_site(uint32_t pc);
int widescreen_is_bias_lower_site(uint32_t pc);
int widescreen_is_slti_site(uint32_t pc);
int widescreen_is_slti_lower_site(uint32_t pc);
int widescreen_is_negsub_site(uint32_t pc);
int widescreen_is_vxrange_site(uint32_t pc);
int widescreen_is_depth_site(uint32_t pc);
int widescreen_is_range_site(uint32_t pc);
int widescreen_is_plane_nx_site(uint32_t pc);
int widescreen_is_xclip_load_site(uint32_t pc);
int widescreen_is_bltz_site(uint32_t pc);
int widescreen_is_bgez_site(uint32_t pc);
int widescreen_is_branch_keep_site(uint32_t pc);
int widescreen_is_local_viewport_width_site(uint32_t pc);
int widescreen_is_clip_edge_x_load_site(uint32_t pc);
// Backdrop x store sites: an SH there stores widescreen_unsquash_x of its value.
int widescreen_is_unsquash_func(uint32_t pc);
int widescreen_is_signed_x_bound(uint32_t pc, uint32_t insn);
int widescreen_x_margin();
int widescreen_activation_margin();
int widescreen_auto_screen_x();
int widescreen_backdrop_active();
int widescreen_clip_edge_width();
int32_t widescreen_apply_depth(int32_t imm);
uint32_t widescreen_apply_slti(uint32_t rs, int32_t imm);
uint32_t widescreen_apply_slti_lower(uint32_t rs, int32_t imm);
uint32_t widescreen_apply_range(uint32_t rs, int32_t imm);
uint32_t widescreen_apply_vxrange(uint32_t rs, int32_t imm);
int widescreen_apply_bltz(uint32_t rs);
int widescreen_apply_bgez(uint32_t rs);
uint32_t widescreen_apply_plane_nx(uint32_t value);
uint32_t widescreen_apply_xclip_load(uint32_t value);
uint32_t widescreen_apply_local_viewport_width(uint32_t value);
uint32_t widescreen_apply_clip_edge_x(uint32_t value, int width);
int32_t widescreen_apply_signed_x_bound(int32_t imm);
int32_t widescreen_unsquash_x(int16_t value);
int widescreen_find_cull_scale(uint32_t pc, uint32_t insn, uint32_t rs, uint32_t rt, uint32_t* out);
int widescreen_apply_aspect_cone(CpuContext* cpu, uint32_t pc, uint32_t insn, uint32_t result, uint32_t* out);
int widescreen_apply_cull_keep(uint32_t pc, uint32_t insn, uint32_t result, uint32_t* out);
int widescreen_apply_cull_angle(uint32_t pc, uint32_t insn, uint32_t* out);
int widescreen_apply_masked_reject(uint32_t pc, uint32_t insn, uint32_t rs, int taken);
int widescreen_apply_nclip_branch(uint32_t pc, uint32_t insn, uint32_t rs, int taken);
int widescreen_find_screen_compares(const uint32_t* words, int count);
int widescreen_is_screen_w_branch(const uint32_t* words, int count, int index);
int widescreen_is_screen_w_imm(int32_t imm);

// Services of compiled modules; each returns its argument unchanged while
// widening is inactive. A signed screen x moved outward by the margin; x
// narrowed by the squash ratio, and widened by its inverse; 1 instead of the
// flag while wide; x clamped to the widened screen; value AND mask while
// wide; the compare result of an SLTI/SLTIU site (pc, rs, imm, result as the
// guest computed it) and the value of a load site, patched as the
// interpreter patches them.
int32_t widescreen_adjust_signed_x(int32_t x);
int32_t widescreen_scale_x(int32_t x);
int32_t widescreen_scale_ratio(int32_t x);
uint32_t widescreen_flag_if_wide(uint32_t flag);
int32_t widescreen_clamp_x(int32_t x);
uint32_t widescreen_gate_and(uint32_t value, uint32_t mask);
uint32_t widescreen_apply_site_status(uint32_t pc, uint32_t rs, int32_t imm, uint32_t status);
uint32_t widescreen_apply_site_value(uint32_t pc, uint32_t value);

// Setters (start-up, from game.toml).
void widescreen_set_bias_sites(const uint32_t* bias, int nb, const uint32_t* slti, int ns, const uint32_t* range,
                               int nr);
void widescreen_set_bias_lower_sites(const uint32_t* sites, int n);
void widescreen_set_slti_lower_sites(const uint32_t* sites, int n);
void widescreen_set_negsub_sites(const uint32_t* sites, int n);
void widescreen_set_vxrange_sites(const uint32_t* sites, int n);
void widescreen_set_depth_sites(const uint32_t* sites, int n);
void widescreen_set_plane_nx_sites(const uint32_t* sites, int n);
void widescreen_set_xclip_load_sites(const uint32_t* sites, int n);
void widescreen_set_branch_sites(const uint32_t* bltz, int nl, const uint32_t* bgez, int ng, const uint32_t* keep,
                                 int nk);
void widescreen_set_clip_edge_x_load_sites(const uint32_t* sites, int n, int width);
// The backdrop x store sites (at most 16, masked to physical).
void widescreen_set_unsquash_funcs(const uint32_t* sites, int n);
void widescreen_set_screen_imms(const int32_t* w, int nw, const int32_t* h, int nh);
void widescreen_set_auto_screen(bool auto_screen_x, bool auto_backdrop);
int widescreen_any_sites();
uint32_t widescreen_backdrop_widen(uint32_t value, int upper, int32_t delta);
void widescreen_backdrop_note(uint32_t pc, int kind, int32_t delta, uint32_t input, uint32_t result, int32_t w0,
                              uint32_t w1, uint32_t w2, uint32_t w3, uint32_t gpr16);
// NCLIP rescue sites (BLTZ, BGEZ, BLEZ, BGTZ): a bad table ends the program with status 1.
void widescreen_set_nclip_rescue_sites(const uint32_t* addrs, const uint32_t* words, int count);
void widescreen_mark_nclip_rescue_previous(uint32_t addr, uint32_t word);
uint32_t widescreen_nclip_rescues();

// ---- Mode, aspect and the per-frame gate ----
// Modes: 0 off, 1 squash (geometry compressed into the 4:3 frame), 2 native wide.
void widescreen_set_aspect(int num, int den, uint32_t sprite_anchor_addr, int hud_sprt_squash, int mode);
void widescreen_set_full_2d(int on);
void widescreen_set_gte_game_mode(int on);
void widescreen_set_clear_reveal(int on);
void widescreen_set_precise_nclip(int on);
void widescreen_set_auto_ui(int on);
void widescreen_set_auto_ui_in_place(int on);
void widescreen_set_auto_ui_proportional(int on);
// At most 16 values; a count of 0 or less stores none.
void widescreen_set_gameplay_state(uint32_t addr, const uint32_t* values, int count);
typedef int32_t (*WidescreenHook)();
void widescreen_set_game_mode_hook(WidescreenHook fn);
void widescreen_set_native_43_hook(WidescreenHook fn);
void widescreen_set_frame_kind_hook(WidescreenHook fn);
// The stored [widescreen] values the GPU front end and sprite tagging read.
uint32_t widescreen_sprite_anchor_addr();
int widescreen_hud_sprt_squash();
// The squash ratio num:den that 2D elements are narrowed by: 3:4 at 16:9, 1:1 outside squash mode.
void widescreen_squash_ratio(int* num, int* den);
int widescreen_auto_ui_configured();
int widescreen_auto_ui_in_place();
int widescreen_auto_ui_proportional();
// 1 when the game is in a wide-eligible state (not a menu, 2D screen or movie).
int widescreen_game_mode();
// Native wide is on and this frame may be wide.
int widescreen_nw_engaged();
// The GPU front end's overhang stamp: the second of two consecutive frames
// with primitives reaching well past the 4:3 edges.
void widescreen_note_overhang_frame(uint32_t frame);
// A recent 2D screen covers the 4:3 picture but not the wide sides: its last
// coverage evaluation was short and is less than 7 frames old.
int widescreen_backdrop_veto();
// The sprite-tag hook saw a tag in this frame.
void widescreen_note_tag_frame(uint32_t frame);

struct WidescreenView {
  int32_t left, right, shift, padding[2];
};
void widescreen_get_view(WidescreenView* v);
// The target aspect (4:3 until set).
void widescreen_aspect(int* num, int* den);

struct WidescreenStatus {
  int32_t configured, active, game_mode, present_native_43, x_margin, activation_margin;
  int32_t squash_den, squash_num, mode, nw_extra;
  int32_t view_anchor, view_left, view_right, view_shift, view_padding[2];
  uint64_t cur_frame;
  uint32_t bg2d_generations;
  int32_t last_tag_frame, last_3d_frame, gte_verts, last_world3d_frame, ovh_prims, last_ovh_frame;
  struct {
    int32_t configured, in_place, dense, ot_rank;
    uint64_t candidates, transforms;
  } auto_ui;
  struct {
    uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject,
        queue_reject;
    uint32_t queue_highwater[3];
  } aspect_cone;
  struct {
    uint64_t calls, identity_43;
    uint32_t max_vanilla, max_widened;
  } terrain_angle;
  // The GPU front end's backdrop coverage evaluation; veto as the gate uses it.
  struct {
    int32_t veto;
    uint32_t eval_frame, rects;
    int32_t full, is_short, x[2], reveal, canon_pct, left_pct, right_pct;
    uint32_t last_short;
    uint64_t evaluations, short_frames;
  } backdrop;
};
// Null is ignored.
void widescreen_get_status(WidescreenStatus* st);
// The status members the GPU front end and the aspect cone keep: ovh_prims,
// the aspect-cone counters and the backdrop block.
void widescreen_gate_status_extras(WidescreenStatus* st);

// ---- Margins, native-wide geometry and the local viewport ----
// -1 (any negative value) clears; 0 or more replaces the computed x margin.
void widescreen_set_margin_override(int v);
int widescreen_margin_override();
void widescreen_set_guard_pixels(int px);
int widescreen_guard_pixels();
void widescreen_set_activation_guard_pixels(int px);
void widescreen_set_clamp_43(int on);
void widescreen_set_clamp_43_override(int on);
int widescreen_clamp_43();
void widescreen_set_local_viewport_width_sites(const uint32_t* sites, int n);
void widescreen_set_local_viewport_state(uint32_t addr, const uint32_t* values, int n);
void widescreen_set_local_viewport_native_wide(int on);
void widescreen_set_local_viewport(int enable, int side);
// The split layout is present and the state word matches.
int widescreen_local_viewport_state_active();
int widescreen_local_viewport_enabled();
int widescreen_local_viewport_native_wide();
// A state address with values is configured and the guest word is none of them.
int widescreen_local_viewport_state_differs();
int widescreen_local_viewport_report(int* left_age, int* right_age);
int widescreen_precise_nclip_active();
void widescreen_refresh_nclip_precision();
int widescreen_nw_extra();
int widescreen_surface_width();
int widescreen_nw_geometry(int* view_x, int* base_width, int* view_width, int* half_extra);
int widescreen_nw_base_width();
int widescreen_nw_view_x();
int widescreen_nw_view_width();
// The native-wide view of the displayed picture in VRAM pixels: its left edge
// and width (the display widened by the extra where no view is laid out), and
// the width of the surface rows the compositor writes, never narrower than
// the view. 0 while there is no native-wide extra.
struct WidescreenNwView {
  int x, width, row_width;
};
int widescreen_nw_view(int display_x, int display_width, WidescreenNwView* out);

// ---- Record tables of [widescreen.cull] and their rules ----
constexpr int kWidescreenSiteCap = 256;
// Loads one site table: masked, first 256 kept (with the cap message), sorted, deduplicated.
int widescreen_load_site_table(uint32_t* table, const uint32_t* sites, int count, const char* key);
void widescreen_set_masked_reject_sites(const uint32_t* addrs, const uint32_t* expected, const uint32_t* masks,
                                        int count);
void widescreen_set_cull_keep_sites(const uint32_t* addrs, const uint32_t* expected, const uint32_t* results,
                                    int count);
void widescreen_set_cull_scale_sites(const uint32_t* addrs, const uint32_t* expected, const uint32_t* operands,
                                     const uint32_t* half_extents, int count);
void widescreen_set_cull_angle_sites(const uint32_t* addrs, const uint32_t* expected, int count);
void widescreen_set_signed_x_bounds(const uint32_t* addrs, const uint32_t* expected, int count);
uint32_t widescreen_apply_signed_x_lui(uint32_t value);
int widescreen_masked_reject_test(uint32_t reg, uint32_t mask);
uint32_t widescreen_cull_keep_result(uint32_t computed, uint32_t configured);
void widescreen_terrain_angle_stats(uint64_t* calls, uint64_t* identity_43, uint32_t* max_vanilla,
                                    uint32_t* max_widened);
