// game.toml: the per-title configuration written by the porting team, read in
// one pass into one plain value record. The file is strict: a wrong type, a
// value out of range or a malformed site ends the load with one message.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <toml.hpp>

#include "enhance/draw_distance.h"  // DrawDistanceClamp, as the clamp table takes it
#include "runtime/config/settings_sections.h"

struct RecompilerPatch {
  std::string id;
  uint32_t address = 0;  // as written
  uint32_t expected = 0;
  uint32_t replacement = 0;
  std::string note;
};

struct VsyncQueryConfig {
  uint32_t func = 0;
  uint32_t counter_addr = 0;
  uint32_t gpustat_ptr_addr = 0;
  uint32_t timer1_ptr_addr = 0;
  uint32_t timer1_cache_addr = 0;
  std::vector<uint32_t> event_horizon_sites;
  std::vector<uint32_t> event_horizon_extra_sites;
  bool event_horizon_any = false;
};

struct SignedXBound {
  uint32_t address = 0;  // as written
  uint32_t expected = 0;
};

// The title's 2D background ring layout.
struct Bg2dLayout {
  uint32_t count_site = 0;
  uint32_t startcol_site = 0;
  uint32_t startx_site = 0;
  uint32_t stream_left_site = 0;
  uint32_t stream_right_site = 0;
  uint32_t bufbase_site = 0;
  uint32_t cap_site = 0;
  uint32_t layer_base = 0x800971F8u;
  uint32_t ring_base = 0x800A21B8u;
  uint32_t map_size_addr = 0x800CD338u;
  uint32_t layer_stride_addr = 0x8008EC10u;
  uint32_t ring_cols = 64;
  uint32_t layer_count = 3;
  uint32_t layer_struct_stride = 84;
  uint32_t init_func = 0;
  uint32_t packet_cap = 1000;
};


struct MaskedRejectSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t reject_mask = 0;
};

struct CullKeepSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t result = 0;  // 0 or 1
};

struct CullScaleSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t operand = 0;  // 0 rs, 1 rt
  uint32_t half_extent = 0;  // 1..1024
};

struct CullAngleSite {
  uint32_t address = 0;
  uint32_t expected = 0;
};

struct AspectConeSite {
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t cosine_threshold = 0;  // 1..1023
  uint32_t object_reg = 0;
  uint32_t x_reg = 0;
  uint32_t z_reg = 0;
  uint32_t y_reg = 0;
  bool queue_guard = true;
};

struct AspectConeConfig {
  std::vector<AspectConeSite> sites;
  uint32_t forward_addr = 0;
  uint32_t object_type_offset = 0;  // 0..65535
  uint32_t object_reg = 0;
  uint32_t x_reg = 0;
  uint32_t z_reg = 0;
  uint32_t y_reg = 0;
  uint32_t hysteresis_pixels = 0;  // 0..256
  uint32_t queue_reserve = 0;      // 0..256
  uint32_t queue_count_addrs[3] = {0, 0, 0};
  uint32_t queue_capacities[3] = {0, 0, 0};  // 1..32767
  uint32_t queue_type_masks[3] = {0, 0, 0};
};

struct GameConfig {
  std::filesystem::path config_path;  // absolute
  std::filesystem::path root_dir;
  std::string name;
  std::string id;
  std::string region;
  uint32_t players = 1;
  std::filesystem::path image_path;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_base = 0;

  // Disc identity ([game]).
  std::vector<std::filesystem::path> disc_paths;  // entry N-1 is disc N
  std::vector<std::string> disc_serials;
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  std::string disc_sha1;  // lower case

  // [netplay]
  bool require_cue = false;
  uint32_t required_tracks = 0;
  bool has_required_leadout_lba = false;
  uint32_t required_leadout_lba = 0;
  std::string required_disc_fp;
  std::vector<std::string> required_disc_fps;
  std::string local_viewport;
  std::string local_viewport_aspect;
  std::string local_viewport_renderer;
  std::vector<uint32_t> local_viewport_width_sites;
  uint32_t local_viewport_state_addr = 0;
  std::vector<uint32_t> local_viewport_state_values;
  bool content_negotiation = false;
  // [netplay.profile]: the title's own netplay mode, played by a plugin of
  // the program (empty id: none). Settings and renderer option pairs are
  // both set or both empty.
  struct {
    std::string id, display_name, simulation_plugin, renderer_plugin;
    std::string settings_package, settings_feature, renderer_option, renderer_option_value;
    uint32_t variants = 0;
    bool allows_rollback = true, allows_savestates = true;
  } netplay_profile;

  // [recompiler]
  std::filesystem::path seeds;
  std::filesystem::path bios_thunks;
  std::filesystem::path bios_config;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string discovery = "whole-image";
  std::string out_stem;
  std::vector<RecompilerPatch> patches;

  GameSettings settings;

  // [widescreen], first group.
  std::vector<uint32_t> sprite_tag_funcs;
  uint32_t sprite_anchor_addr = 0;
  bool hud_sprt_squash = false;
  bool auto_ui_squash = false;
  bool auto_ui_in_place = false;
  bool auto_ui_proportional = false;

  std::vector<uint32_t> data_shard_funcs;
  std::vector<uint32_t> mod_function_entry_funcs;
  std::vector<uint32_t> mod_instruction_sites;
  std::vector<uint32_t> hot_funcs;
  bool load_charge_batch = false;
  std::vector<uint32_t> load_charge_batch_funcs;
  VsyncQueryConfig vsync_query;

  // [widescreen.cull], first group.
  std::vector<uint32_t> bias_sites;
  std::vector<uint32_t> bias_lower_sites;
  std::vector<uint32_t> range_sites;
  std::vector<uint32_t> a1_sites;
  std::vector<uint32_t> screen_x_sites;
  std::vector<uint32_t> slti_sites;
  std::vector<uint32_t> slti_lower_sites;
  std::vector<uint32_t> bltz_sites;
  std::vector<uint32_t> negsub_sites;
  std::vector<uint32_t> vxrange_sites;
  std::vector<uint32_t> depth_sites;
  std::vector<uint32_t> plane_nx_sites;
  std::vector<uint32_t> xclip_load_sites;
  std::vector<uint32_t> nclip_keep_sites;
  std::vector<uint32_t> nclip_exact_sites;
  std::vector<uint32_t> branch_keep_sites;
  std::vector<CullKeepSite> cull_keep;
  std::vector<CullScaleSite> cull_scale;
  std::vector<CullAngleSite> cull_angle;
  AspectConeConfig aspect_cone;
  uint32_t guard_pixels = 0;
  uint32_t activation_guard_pixels = 0;
  std::vector<uint32_t> screen_w_imms;
  std::vector<uint32_t> screen_h_imms;

  // [widescreen.backdrop], [widescreen.dome]. The two backdrop lists are
  // distinct: unsquash_funcs names the backdrop's unsquash functions, x_sites
  // its column sites; each key fills only its own field.
  std::vector<uint32_t> backdrop_x_sites;
  std::vector<uint32_t> unsquash_funcs;
  std::vector<uint32_t> dome_call_sites;
  bool auto_screen_x = false;
  bool auto_backdrop = false;

  // [widescreen], second group.
  bool full_2d = false;
  bool gte_game_mode = false;
  bool precise_nclip = false;
  uint32_t gameplay_state_addr = 0;
  std::vector<uint32_t> gameplay_state_values;
  bool native_wide = true;
  bool nw_hud_corners = false;
  uint32_t nw_left_hud_packet_lo = 0;
  uint32_t nw_left_hud_packet_hi = 0;
  bool nw_backdrop = false;
  bool clear_reveal = false;
  bool nw_flat_backdrop = false;
  bool nw_phase_backdrop = false;
  bool nw_textured_edges = false;
  uint32_t nw_textured_edge_scale = 0;  // 0, or 100..400
  bool nw_full_mirror = false;
  std::vector<SignedXBound> signed_x_bounds;
  bool offer = true;
  bool offer_vulkan = false;  // [video] offer_vulkan
  bool adaptive_view = false;
  bool offer_ultrawide = false;
  Bg2dLayout bg2d;

  // [widescreen.cull], second group.
  std::vector<uint32_t> bgez_sites;
  std::vector<uint32_t> clip_edge_x_load_sites;
  uint32_t clip_edge_width = 0;
  std::vector<MaskedRejectSite> masked_reject;

  std::vector<DrawDistanceClamp> draw_distance_clamps;
};

constexpr size_t kMaxMaskedRejectSites = 256;

// Reads the whole file. Throws std::runtime_error with the fixed message (or
// the TOML library's exception for wrong types and missing required keys).
// No global state, no output.
GameConfig game_config_load(const std::filesystem::path& path);

// Base directory of the file's relative paths.
std::filesystem::path config_find_project_root(const std::filesystem::path& config_file);

// "MAIN.EXE" -> "MAIN"; names of three characters or fewer, or without a final
// ".bin"/".exe" (any letter case), are returned unchanged.
std::string config_image_stem(const std::string& file_name);

// Appends the key's hex strings to `out`, each converted under the field name
// `field_prefix` + key; nothing when the key is absent.
void game_config_read_hex_list(const toml::value& table, const char* key,
                               std::vector<uint32_t>& out, const std::string& field_prefix);
