// Widescreen, culling and draw distance: the site lookups keyed by physical
// address that the interpreter's site patches make, the patch arithmetic, and
// the setters start-up fills from game.toml.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct DrawDistanceClamp {
  uint32_t address;   // physical
  uint32_t expected;  // instruction word
  uint32_t reg;       // 1..31
  int32_t max;
};

const DrawDistanceClamp* draw_distance_find_clamp(uint32_t pc, uint32_t insn);
int draw_distance_clamp_on();
void draw_distance_set_clamps(const DrawDistanceClamp* clamps, int count);
void draw_distance_set_enabled(bool on);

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
uint32_t widescreen_widen_bound(uint32_t value);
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
void widescreen_set_unsquash_funcs(const uint32_t* funcs, int n);
void widescreen_set_screen_imms(const int32_t* w, int nw, const int32_t* h, int nh);
void widescreen_set_auto_screen(bool auto_screen_x, bool auto_backdrop);
void widescreen_set_guard_pixels(int px);
void widescreen_set_activation_guard_pixels(int px);
int widescreen_any_sites();
// Tests: the horizontal margin the real subsystem derives from the aspect.
void widescreen_unbuilt_set_x_margin(int px);
void widescreen_unbuilt_set_precise_nclip(int on);
void widescreen_unbuilt_set_native_wide(int side_extra);
uint32_t widescreen_backdrop_widen(uint32_t value, int upper, int32_t delta);
void widescreen_backdrop_note(uint32_t pc, int kind, int32_t delta, uint32_t input, uint32_t result, int32_t w0,
                              uint32_t w1, uint32_t w2, uint32_t w3, uint32_t gpr16);
// Tests: switches the backdrop widening on.
void widescreen_unbuilt_set_backdrop(int on);
