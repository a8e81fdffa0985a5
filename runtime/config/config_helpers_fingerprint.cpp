// The game configuration fingerprint: every part of GameConfig that changes
// guest behaviour, condensed so that list order and repeats do not matter.
#include <algorithm>
#include <tuple>

#include "runtime/config/config_helpers.h"
#include "runtime/config/game_config.h"

// Drops the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and count as one
// address.
static uint32_t phys(uint32_t a) { return a & 0x1FFFFFFFu; }

// Site list of a copy, so that the configuration is left as it was.
static void site_list(uint32_t* h, const char* label, std::vector<uint32_t> list) {
  config_fingerprint_site_list(h, label, &list);
}

// An empty list leaves no trace here, not even its label, whereas site_list still adds the label
// and a count of 0. Moving a list from one form to the other changes the fingerprint of
// configurations where it is empty.
static void site_list_if_any(uint32_t* h, const char* label, const std::vector<uint32_t>& list) {
  if (!list.empty()) site_list(h, label, list);
}

// Runs one state through the configuration in a fixed sequence. The order of the blocks, their
// labels and the order of fields within an entry are all part of the result, so rearranging them
// gives values that no longer agree with peers using the old sequence. Struct lists are sorted as
// copies, since cfg is const, and their count goes in before the entries.
uint32_t game_config_fingerprint(const GameConfig& cfg) {
  uint32_t h = kConfigFingerprintSeed;
  auto u32 = [&h](uint32_t v) { config_fingerprint_u32(&h, v); };
  auto label = [&h](const char* l) { config_fingerprint_label(&h, l); };

  site_list(&h, "sprite_tag_funcs", cfg.sprite_tag_funcs);
  site_list(&h, "mod_function_entry_funcs", cfg.mod_function_entry_funcs);

  if (!cfg.masked_reject.empty()) {
    std::vector<MaskedRejectSite> v = cfg.masked_reject;
    std::stable_sort(v.begin(), v.end(), [](const MaskedRejectSite& a, const MaskedRejectSite& b) {
      return phys(a.address) < phys(b.address);
    });
    label("cull_masked_reject");
    u32((uint32_t)v.size());
    for (const auto& s : v) {
      u32(phys(s.address));
      u32(s.expected);
      u32(s.reject_mask);
    }
  }
  site_list_if_any(&h, "mod_instruction_sites", cfg.mod_instruction_sites);
  site_list(&h, "cull_bias", cfg.bias_sites);
  site_list_if_any(&h, "cull_bias_lower", cfg.bias_lower_sites);

  // These lists are hashed even when empty, and the row order of the table is the hashing order,
  // so a new row changes the fingerprint of configurations that do not use it.
  const std::pair<const char*, const std::vector<uint32_t>*> always[] = {
      {"cull_range", &cfg.range_sites},
      {"cull_a1", &cfg.a1_sites},
      {"cull_screen_x", &cfg.screen_x_sites},
      {"cull_slti", &cfg.slti_sites},
      {"cull_slti_lower", &cfg.slti_lower_sites},
      {"cull_bltz", &cfg.bltz_sites},
      {"cull_negsub", &cfg.negsub_sites},
      {"cull_vxrange", &cfg.vxrange_sites},
      {"cull_depth", &cfg.depth_sites},
      {"cull_plane_nx", &cfg.plane_nx_sites},
      {"cull_xclip_load", &cfg.xclip_load_sites},
      {"cull_nclip_keep", &cfg.nclip_keep_sites},
      {"cull_nclip_exact", &cfg.nclip_exact_sites},
      {"cull_branch_keep", &cfg.branch_keep_sites},
      {"cull_w_imms", &cfg.screen_w_imms},
      {"cull_h_imms", &cfg.screen_h_imms},
      {"backdrop_x", &cfg.backdrop_x_sites},
      {"backdrop_unsquash", &cfg.unsquash_funcs},
  };
  for (const auto& [l, list] : always) site_list(&h, l, *list);

  site_list_if_any(&h, "cull_bgez", cfg.bgez_sites);
  if (!cfg.clip_edge_x_load_sites.empty()) {
    site_list(&h, "cull_clip_edge_x_load", cfg.clip_edge_x_load_sites);
    uint32_t width = cfg.clip_edge_width;
    if (width == 0) {
      // A width of 0 is resolved before hashing: with screen_w_imms {512, 368} it becomes 368,
      // with no immediates 320. A configuration that states 368 itself hashes the same width.
      width = cfg.screen_w_imms.empty()
                  ? 320
                  : *std::min_element(cfg.screen_w_imms.begin(), cfg.screen_w_imms.end());
    }
    u32(width);
  }
  site_list_if_any(&h, "local_viewport_width", cfg.local_viewport_width_sites);

  label("flags");
  // The five values have fixed places, so they need neither a count nor labels of their own.
  u32(cfg.auto_screen_x ? 1 : 0);
  u32(cfg.auto_backdrop ? 1 : 0);
  u32(cfg.bg2d.init_func);
  u32(cfg.guard_pixels);
  u32(cfg.activation_guard_pixels);

  {
    std::vector<SignedXBound> v = cfg.signed_x_bounds;
    // The key covers both fields hashed below, so entries that tie are identical in the hash and
    // an unstable sort is enough. A field added to the hash belongs in the key too, or the list
    // order would show in the result.
    std::sort(v.begin(), v.end(), [](const SignedXBound& a, const SignedXBound& b) {
      return std::tie(a.address, a.expected) < std::tie(b.address, b.expected);
    });
    label("signed_x_bounds");
    u32((uint32_t)v.size());
    for (const auto& s : v) {
      u32(s.address);
      u32(s.expected);
    }
  }
  {
    std::vector<CullKeepSite> v = cfg.cull_keep;
    std::sort(v.begin(), v.end(), [](const CullKeepSite& a, const CullKeepSite& b) {
      return std::tie(a.address, a.expected, a.result) < std::tie(b.address, b.expected, b.result);
    });
    label("cull_keep");
    u32((uint32_t)v.size());
    for (const auto& s : v) {
      u32(s.address);
      u32(s.expected);
      u32(s.result);
    }
  }
  // Left out entirely when empty, unlike signed_x_bounds and cull_keep, which then add their label
  // and a 0.
  if (!cfg.cull_scale.empty()) {
    std::vector<CullScaleSite> v = cfg.cull_scale;
    std::sort(v.begin(), v.end(), [](const CullScaleSite& a, const CullScaleSite& b) {
      return std::tie(a.address, a.expected, a.operand, a.half_extent) <
             std::tie(b.address, b.expected, b.operand, b.half_extent);
    });
    label("cull_scale");
    u32((uint32_t)v.size());
    for (const auto& s : v) {
      u32(s.address);
      u32(s.expected);
      u32(s.operand);
      u32(s.half_extent);
    }
  }
  {
    std::vector<CullAngleSite> v = cfg.cull_angle;
    std::sort(v.begin(), v.end(), [](const CullAngleSite& a, const CullAngleSite& b) {
      return std::tie(a.address, a.expected) < std::tie(b.address, b.expected);
    });
    label("cull_angle");
    u32((uint32_t)v.size());
    for (const auto& s : v) {
      u32(s.address);
      u32(s.expected);
    }
  }
  {
    const AspectConeConfig& c = cfg.aspect_cone;
    std::vector<AspectConeSite> v = c.sites;
    // Holds the eight fields in the order they are hashed, with queue_guard as 0 or 1, so sites
    // that compare equal also hash the same.
    auto key = [](const AspectConeSite& s) {
      return std::make_tuple(s.address, s.expected, s.cosine_threshold, s.object_reg, s.x_reg,
                             s.z_reg, s.y_reg, s.queue_guard ? 1u : 0u);
    };
    std::sort(v.begin(), v.end(),
              [&key](const AspectConeSite& a, const AspectConeSite& b) { return key(a) < key(b); });
    label("aspect_cone");
    u32((uint32_t)v.size());
    for (const auto& s : v) {
      u32(s.address);
      u32(s.expected);
      u32(s.cosine_threshold);
      u32(s.object_reg);
      u32(s.x_reg);
      u32(s.z_reg);
      u32(s.y_reg);
      u32(s.queue_guard ? 1 : 0);
    }
    // The block's own settings follow even when there are no sites.
    u32(c.forward_addr);
    u32(c.object_type_offset);
    u32(c.object_reg);
    u32(c.x_reg);
    u32(c.z_reg);
    u32(c.y_reg);
    u32(c.hysteresis_pixels);
    u32(c.queue_reserve);
    // The three queue lists go in as configured, unsorted, so the position of a value counts.
    for (uint32_t a : c.queue_count_addrs) u32(a);
    for (uint32_t a : c.queue_capacities) u32(a);
    for (uint32_t a : c.queue_type_masks) u32(a);
  }
  {
    std::vector<RecompilerPatch> v = cfg.patches;
    // Entries at one physical address are ordered by replacement: patches for 0x80010000 and
    // 0x00010000 with replacements 5 and 3 go in as 3, then 5.
    std::stable_sort(v.begin(), v.end(), [](const RecompilerPatch& a, const RecompilerPatch& b) {
      return std::make_pair(phys(a.address), a.replacement) <
             std::make_pair(phys(b.address), b.replacement);
    });
    label("instruction_patches");
    u32((uint32_t)v.size());
    for (const auto& p : v) {
      u32(phys(p.address));
      u32(p.expected);
      u32(p.replacement);
    }
  }
  label("load_charge_batch");
  u32(cfg.load_charge_batch ? 1 : 0);
  {
    // The functions are hashed even when the flag is 0; the list has no label of its own and
    // follows the flag directly.
    std::vector<uint32_t> v = cfg.load_charge_batch_funcs;
    std::sort(v.begin(), v.end());
    u32((uint32_t)v.size());
    for (uint32_t f : v) u32(f);
  }
  return h;
}
