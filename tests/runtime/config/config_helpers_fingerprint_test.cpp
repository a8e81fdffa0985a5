/*
 * Pins down which parts of a GameConfig change its 32-bit fingerprint and which do not. The tests
 * fill small configurations by hand and compare the results of game_config_fingerprint with each
 * other, so no expected hash value is written out. The last test instead rebuilds the hash of an
 * empty configuration with the label, word and site-list helpers, chained through one running
 * value, which makes the order of its calls part of what is checked.
 */
#include <gtest/gtest.h>

#include "runtime/config/config_helpers.h"
#include "runtime/config/game_config.h"



namespace {

RecompilerPatch patch(uint32_t addr, uint32_t expected, uint32_t repl, const char* id = "p") {
  RecompilerPatch p;
  p.id = id;
  p.address = addr;
  p.expected = expected;
  p.replacement = repl;
  return p;
}

TEST(Fingerprint, ListOrderAndRepeatsDoNotMatter) {
  GameConfig a, b;
  // b holds the two addresses of a in reverse, plus a repeat, so equality needs both a fixed order
  // and the removal of repeats before hashing.
  a.bias_sites = {0x80012000, 0x80011000};
  b.bias_sites = {0x80011000, 0x80012000, 0x80011000};
  a.patches = {patch(0x80010000, 1, 2), patch(0x80010100, 3, 4)};
  b.patches = {patch(0x80010100, 3, 4, "other id"), patch(0x80010000, 1, 2)};
  b.patches[0].note = "notes are not hashed";
  EXPECT_EQ(game_config_fingerprint(a), game_config_fingerprint(b));
  // The record itself is left as written.
  EXPECT_EQ(b.bias_sites.size(), 3u);
  EXPECT_EQ(b.patches[0].address, 0x80010100u);
}

TEST(Fingerprint, GuestBehaviourChangesIt) {
  GameConfig base;
  const uint32_t f0 = game_config_fingerprint(base);
  // Eight default configurations, each given one difference from base below, so a failing index
  // names the setting that the hash ignores.
  std::vector<GameConfig> changed(8);
  changed[0].bias_sites = {0x80010000};
  changed[1].sprite_tag_funcs = {0x80010000};
  changed[2].patches = {patch(0x80010000, 1, 2)};
  changed[3].auto_screen_x = true;
  changed[4].mod_instruction_sites = {0x80010000};
  changed[5].load_charge_batch = true;
  changed[6].aspect_cone.queue_capacities[2] = 5;
  changed[7].cull_angle = {CullAngleSite{0x80010000, 1}};
  for (size_t i = 0; i < changed.size(); ++i)
    EXPECT_NE(game_config_fingerprint(changed[i]), f0) << i;
  // Repeats count where the list is hashed without removing them.
  GameConfig r1, r2;
  r1.load_charge_batch_funcs = {0x80010000};
  r2.load_charge_batch_funcs = {0x80010000, 0x80010000};
  EXPECT_NE(game_config_fingerprint(r1), game_config_fingerprint(r2));
}

TEST(Fingerprint, PatchAddressIsPhysical) {
  GameConfig k0, ku;
  // The two addresses differ only in the top bit and name the same physical memory on the console.
  k0.patches = {patch(0x80012340, 1, 2)};
  ku.patches = {patch(0x00012340, 1, 2)};
  EXPECT_EQ(game_config_fingerprint(k0), game_config_fingerprint(ku));
}

TEST(Fingerprint, ClipEdgeWidthFallsBackToSmallestScreenWidth) {
  GameConfig implicit, explicit_width, other;
  implicit.clip_edge_x_load_sites = {0x80010000};
  // The smaller entry, 256, not the first one, is the width assumed while clip_edge_width is left
  // alone, so writing 256 out gives the same hash and 384 a different one.
  implicit.screen_w_imms = {384, 256};
  explicit_width = implicit;
  explicit_width.clip_edge_width = 256;
  other = implicit;
  other.clip_edge_width = 384;
  EXPECT_EQ(game_config_fingerprint(implicit), game_config_fingerprint(explicit_width));
  EXPECT_NE(game_config_fingerprint(implicit), game_config_fingerprint(other));
  // Without screen widths the fallback is 320.
  GameConfig none = implicit, w320 = implicit;
  none.screen_w_imms.clear();
  w320.screen_w_imms.clear();
  w320.clip_edge_width = 320;
  EXPECT_EQ(game_config_fingerprint(none), game_config_fingerprint(w320));
}

TEST(Fingerprint, EmptyConfigurationStartsFromTheSeed) {
  // The always-hashed items of an empty configuration, in order.
  uint32_t h = kConfigFingerprintSeed;
  std::vector<uint32_t> empty;
  for (const char* l : {"sprite_tag_funcs", "mod_function_entry_funcs", "cull_bias", "cull_range",
                        "cull_a1", "cull_screen_x", "cull_slti", "cull_slti_lower", "cull_bltz",
                        "cull_negsub", "cull_vxrange", "cull_depth", "cull_plane_nx",
                        "cull_xclip_load", "cull_nclip_keep", "cull_nclip_exact",
                        "cull_branch_keep", "cull_w_imms", "cull_h_imms", "backdrop_x",
                        "backdrop_unsquash"})
    config_fingerprint_site_list(&h, l, &empty);
  config_fingerprint_label(&h, "flags");
  for (int i = 0; i < 5; ++i) config_fingerprint_u32(&h, 0);
  for (const char* l : {"signed_x_bounds", "cull_keep", "cull_angle"}) {
    config_fingerprint_label(&h, l);
    config_fingerprint_u32(&h, 0);
  }
  config_fingerprint_label(&h, "aspect_cone");
  // Eighteen zero words follow this label, so hashing one more or one fewer cone field breaks the
  // comparison at the end.
  for (int i = 0; i < 1 + 17; ++i) config_fingerprint_u32(&h, 0);
  config_fingerprint_label(&h, "instruction_patches");
  config_fingerprint_u32(&h, 0);
  config_fingerprint_label(&h, "load_charge_batch");
  config_fingerprint_u32(&h, 0);
  config_fingerprint_u32(&h, 0);
  GameConfig cfg;
  // The expected stream above has no bg2d item, so the field is cleared here rather than left to
  // its default.
  cfg.bg2d.init_func = 0;
  EXPECT_EQ(game_config_fingerprint(cfg), h);
}

}  // namespace
