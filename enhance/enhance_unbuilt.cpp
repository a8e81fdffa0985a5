// Not built yet: widescreen, draw distance and text translation. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "enhance/enhance.h"

#include <algorithm>
#include <cstdio>

#include "runtime/core/site_patches.h"

// ---- answers for the execution core, the bus, configuration and the shell ----
int xlate_entry_hook_live = 0;
void xlate_on_function_entry(CpuContext*, uint32_t) {}

// Widescreen: the site tables are stored as the setters receive them and
// every patch is the identity (the picture stays 4:3, so the horizontal
// margin is 0).
namespace {

constexpr int SITE_CAP = 256;
struct SiteTable {
  uint32_t addr[SITE_CAP];
  int count;
  void set(const uint32_t* sites, int n) {
    count = 0;
    for (int i = 0; sites && i < n && i < SITE_CAP; i++) addr[count++] = sites[i] & 0x1FFFFFFFu;
    std::sort(addr, addr + count);
    count = (int)(std::unique(addr, addr + count) - addr);
  }
  int has(uint32_t pc) const { return count && std::binary_search(addr, addr + count, pc & 0x1FFFFFFFu); }
};

SiteTable s_bias, s_bias_lower, s_slti, s_slti_lower, s_negsub, s_vxrange, s_depth, s_range, s_plane_nx,
    s_xclip, s_bltz, s_bgez, s_keep, s_lvw, s_clip_edge;
SiteTable s_unsquash;
int s_clip_width = 320;
int s_guard = 0, s_activation_guard = 0;
int32_t s_screen_w[8], s_screen_h[8];
int s_nw = 0, s_nh = 0;
bool s_auto_x = false, s_auto_backdrop = false;
DrawDistanceClamp s_clamps[256];
int s_clamp_count = 0;
bool s_clamp_enabled = false;

}  // namespace

const DrawDistanceClamp* draw_distance_find_clamp(uint32_t pc, uint32_t insn) {
  uint32_t p = pc & 0x1FFFFFFFu;
  auto it = std::lower_bound(s_clamps, s_clamps + s_clamp_count, p,
                             [](const DrawDistanceClamp& c, uint32_t a) { return c.address < a; });
  if (it == s_clamps + s_clamp_count || it->address != p || it->expected != insn) return nullptr;
  return it;
}
int draw_distance_clamp_on() { return s_clamp_enabled && s_clamp_count > 0; }
void draw_distance_set_clamps(const DrawDistanceClamp* clamps, int count) {
  if (count > 256) {
    fprintf(stderr, "veldrun: [[draw_distance.clamp]] lists %d sites; keeping the first %d\n", count, 256);
    count = 256;
  }
  s_clamp_count = 0;
  for (int i = 0; i < count; i++) {
    s_clamps[s_clamp_count] = clamps[i];
    s_clamps[s_clamp_count++].address &= 0x1FFFFFFFu;
  }
  std::sort(s_clamps, s_clamps + s_clamp_count,
            [](const DrawDistanceClamp& a, const DrawDistanceClamp& b) { return a.address < b.address; });
  site_patches_refresh();
}
void draw_distance_set_enabled(bool on) {
  s_clamp_enabled = on;
  site_patches_refresh();
}

int widescreen_is_bias_site(uint32_t pc) { return s_bias.has(pc); }
int widescreen_is_bias_lower_site(uint32_t pc) { return s_bias_lower.has(pc); }
int widescreen_is_slti_site(uint32_t pc) { return s_slti.has(pc); }
int widescreen_is_slti_lower_site(uint32_t pc) { return s_slti_lower.has(pc); }
int widescreen_is_negsub_site(uint32_t pc) { return s_negsub.has(pc); }
int widescreen_is_vxrange_site(uint32_t pc) { return s_vxrange.has(pc); }
int widescreen_is_depth_site(uint32_t pc) { return s_depth.has(pc); }
int widescreen_is_range_site(uint32_t pc) { return s_range.has(pc); }
int widescreen_is_plane_nx_site(uint32_t pc) { return s_plane_nx.has(pc); }
int widescreen_is_xclip_load_site(uint32_t pc) { return s_xclip.has(pc); }
int widescreen_is_bltz_site(uint32_t pc) { return s_bltz.has(pc); }
int widescreen_is_bgez_site(uint32_t pc) { return s_bgez.has(pc); }
int widescreen_is_branch_keep_site(uint32_t pc) { return s_keep.has(pc); }
int widescreen_is_local_viewport_width_site(uint32_t pc) { return s_lvw.has(pc); }
int widescreen_is_clip_edge_x_load_site(uint32_t pc) { return s_clip_edge.has(pc); }
int widescreen_is_unsquash_func(uint32_t) { return 0; }
int widescreen_is_signed_x_bound(uint32_t, uint32_t) { return 0; }
// The picture is held at 4:3 (no margin) unless a test sets one.
static int s_x_margin = 0;
void widescreen_unbuilt_set_x_margin(int px) { s_x_margin = px; }
int widescreen_x_margin() { return s_x_margin; }
int widescreen_activation_margin() { return widescreen_x_margin() > 0 ? widescreen_x_margin() + s_activation_guard : 0; }
int widescreen_auto_screen_x() { return s_auto_x; }
static int s_backdrop = 0;
void widescreen_unbuilt_set_backdrop(int on) { s_backdrop = on; }
int widescreen_backdrop_active() { return s_backdrop; }
// Identity widening while the picture stays 4:3.
uint32_t widescreen_backdrop_widen(uint32_t value, int, int32_t) { return value; }
void widescreen_backdrop_note(uint32_t, int, int32_t, uint32_t, uint32_t, int32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t) {}
int widescreen_clip_edge_width() { return s_clip_width; }
int32_t widescreen_apply_depth(int32_t imm) { return imm; }
uint32_t widescreen_apply_slti(uint32_t rs, int32_t imm) { return (int32_t)rs < imm; }
uint32_t widescreen_apply_slti_lower(uint32_t rs, int32_t imm) { return (int32_t)rs < imm; }
uint32_t widescreen_apply_range(uint32_t rs, int32_t imm) { return rs < (uint32_t)imm; }
uint32_t widescreen_apply_vxrange(uint32_t rs, int32_t imm) { return rs < (uint32_t)imm; }
int widescreen_apply_bltz(uint32_t rs) { return (int32_t)rs < 0; }
int widescreen_apply_bgez(uint32_t rs) { return (int32_t)rs >= -widescreen_x_margin(); }
uint32_t widescreen_apply_plane_nx(uint32_t v) { return v; }
uint32_t widescreen_apply_xclip_load(uint32_t v) { return v; }
uint32_t widescreen_apply_local_viewport_width(uint32_t v) { return v; }
uint32_t widescreen_apply_clip_edge_x(uint32_t v, int) { return v; }
int32_t widescreen_apply_signed_x_bound(int32_t imm) { return imm; }
uint32_t widescreen_widen_bound(uint32_t v) { return v; }
int32_t widescreen_unsquash_x(int16_t v) { return v; }
int widescreen_find_cull_scale(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int widescreen_apply_aspect_cone(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int widescreen_apply_cull_keep(uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int widescreen_apply_cull_angle(uint32_t, uint32_t, uint32_t*) { return 0; }
int widescreen_apply_masked_reject(uint32_t, uint32_t, uint32_t, int taken) { return taken; }
int widescreen_apply_nclip_branch(uint32_t, uint32_t, uint32_t, int taken) { return taken; }
int widescreen_find_screen_compares(const uint32_t*, int) { return 0; }
int widescreen_is_screen_w_branch(const uint32_t*, int, int) { return 0; }
int widescreen_is_screen_w_imm(int32_t imm) {
  for (int i = 0; i < s_nw; i++)
    if (s_screen_w[i] == imm) return 1;
  return 0;
}

void widescreen_set_bias_sites(const uint32_t* b, int nb, const uint32_t* s, int ns, const uint32_t* r, int nr) {
  s_bias.set(b, nb);
  s_slti.set(s, ns);
  s_range.set(r, nr);
  site_patches_refresh();
}
#define VELDRUN_SITE_SETTER(fn, table) \
  void fn(const uint32_t* sites, int n) { table.set(sites, n); site_patches_refresh(); }
VELDRUN_SITE_SETTER(widescreen_set_bias_lower_sites, s_bias_lower)
VELDRUN_SITE_SETTER(widescreen_set_slti_lower_sites, s_slti_lower)
VELDRUN_SITE_SETTER(widescreen_set_negsub_sites, s_negsub)
VELDRUN_SITE_SETTER(widescreen_set_vxrange_sites, s_vxrange)
VELDRUN_SITE_SETTER(widescreen_set_depth_sites, s_depth)
VELDRUN_SITE_SETTER(widescreen_set_plane_nx_sites, s_plane_nx)
VELDRUN_SITE_SETTER(widescreen_set_xclip_load_sites, s_xclip)
VELDRUN_SITE_SETTER(widescreen_set_unsquash_funcs, s_unsquash)
#undef VELDRUN_SITE_SETTER
void widescreen_set_branch_sites(const uint32_t* l, int nl, const uint32_t* g, int ng, const uint32_t* k, int nk) {
  s_bltz.set(l, nl);
  s_bgez.set(g, ng);
  s_keep.set(k, nk);
  site_patches_refresh();
}
void widescreen_set_clip_edge_x_load_sites(const uint32_t* sites, int n, int width) {
  s_clip_edge.set(sites, n);
  s_clip_width = width ? width : 320;
  site_patches_refresh();
}
void widescreen_set_screen_imms(const int32_t* w, int nw, const int32_t* h, int nh) {
  s_nw = std::min(nw, 8);
  s_nh = std::min(nh, 8);
  std::copy(w, w + s_nw, s_screen_w);
  std::copy(h, h + s_nh, s_screen_h);
}
void widescreen_set_auto_screen(bool x, bool backdrop) {
  s_auto_x = x;
  s_auto_backdrop = backdrop;
  site_patches_refresh();
}
void widescreen_set_guard_pixels(int px) { s_guard = std::clamp(px, 0, 256); }
void widescreen_set_activation_guard_pixels(int px) { s_activation_guard = std::clamp(px, 0, 256); }

// Whether any table is configured (the interpreter's cheap gate).
int widescreen_any_sites() {
  const SiteTable* all[] = {&s_bias, &s_bias_lower, &s_slti, &s_slti_lower, &s_negsub, &s_vxrange, &s_depth, &s_range,
                            &s_plane_nx, &s_xclip, &s_bltz, &s_bgez, &s_keep, &s_lvw, &s_clip_edge};
  for (const SiteTable* t : all)
    if (t->count) return 1;
  return s_auto_x || s_auto_backdrop || s_backdrop;
}

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// No wide view: nothing to publish, count, tag or stretch; frames show at 4:3
// only when asked to, so a configured squash applies.
void widescreen_publish_view() {}
int widescreen_present_native_43() { return 0; }
int widescreen_packet_tag_hit() { return 0; }
int widescreen_classify_packet() { return 0; }
// No wide view unless a test of the clamped-edge recovery engages one.
static int s_nw_side_extra = 0;
void widescreen_unbuilt_set_native_wide(int side_extra) { s_nw_side_extra = side_extra > 0 ? side_extra : 0; }
int widescreen_mode() { return s_nw_side_extra > 0 ? 2 : 0; }
int widescreen_nw_side_extra() { return s_nw_side_extra; }
int widescreen_clear_reveal() { return 0; }
// Off unless a test of the precise back-face records turns it on.
static int s_precise_nclip = 0;
void widescreen_unbuilt_set_precise_nclip(int on) { s_precise_nclip = on != 0; }
int widescreen_precise_nclip() { return s_precise_nclip; }
int ws_backdrop_stretch_on = 1;
int ws_backdrop_stretch_pct = 0;
void widescreen_count_gte_vertices(int) {}
// No translation tables: uploads are not looked at.
void xlate_on_vram_upload(int, int, int, int) {}
