/*
 * Loads the widescreen cull settings from TOML text and checks the values that arrive in
 * GameConfig. The tests append their own tables to a shared base text, load it through load_with
 * and compare fields, covering plain lists, site tables, size limits and the defaults that cone
 * sites take over from their cone.
 */
#include "runtime/config/game_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "game_config_test_util.h"

namespace {

using namespace cfgtest;

// The extra text follows the base text directly, so it has to open with its own table header. The
// folder goes away on return, and the configuration is used without it.
GameConfig load_with(const std::string& extra) {
  TempDir d;
  return game_config_load(d.write("game.toml", std::string(kBaseToml) + extra));
}

TEST(Cull, PlainListsAndScalars) {
  GameConfig c = load_with(
      "[widescreen.cull]\nbias_sites = [\"80010000\", \"80010000\"]\nbranch_keep_sites = [\"1\"]\n"
      "bgez_sites = [\"2\"]\nclip_edge_x_load_sites = [\"3\"]\nclip_edge_width = 1024\nguard_pixels = 256\n"
      "activation_guard_pixels = 0\nscreen_w_imms = [\"140\", \"100\"]\nscreen_h_imms = [\"F0\"]\n"
      "auto_screen_x = true\nauto_backdrop = true\n");
  EXPECT_EQ(c.bias_sites.size(), 2u);  // the loader keeps duplicates of plain lists; consumers sort
  EXPECT_EQ(c.branch_keep_sites, std::vector<uint32_t>{1});
  EXPECT_EQ(c.bgez_sites, std::vector<uint32_t>{2});
  EXPECT_EQ(c.clip_edge_x_load_sites, std::vector<uint32_t>{3});
  EXPECT_EQ(c.clip_edge_width, 1024u);
  EXPECT_EQ(c.guard_pixels, 256u);
  // Quoted numbers are hexadecimal, so "140" is 0x140, or 320, while bare numbers such as
  // clip_edge_width are decimal. The written order is kept.
  EXPECT_EQ(c.screen_w_imms, (std::vector<uint32_t>{0x140, 0x100}));
  EXPECT_TRUE(c.auto_screen_x && c.auto_backdrop);
}

TEST(Cull, MaskedRejectAcceptsExactly256) {
  std::string text;
  // The table is filled right up to its limit. Entries are 4 bytes apart, so the last one, number
  // 255, lies at 0x80010000 + 0x3FC.
  for (int i = 0; i < 256; ++i)
    text += fmt::format("[[widescreen.cull.masked_reject]]\naddress = \"{:08X}\"\nexpected = \"14400003\"\n"
                        "reject_mask = \"FF\"\n", 0x80010000u + 4 * i);
  GameConfig c = load_with(text);
  ASSERT_EQ(c.masked_reject.size(), kMaxMaskedRejectSites);
  EXPECT_EQ(c.masked_reject[255].address, 0x800103FCu);
}

TEST(Cull, SiteTables) {
  GameConfig c = load_with(
      "[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"28820010\"\nresult = 1\n"
      "[[widescreen.cull.scale]]\naddress = \"80010000\"\nexpected = \"0085102B\"\noperand = \"rt\"\nhalf_extent = 1024\n"
      "[[widescreen.cull.angle]]\naddress = \"80010008\"\nexpected = \"240003FF\"\n");
  ASSERT_EQ(c.cull_keep.size(), 1u);  // keep and scale lists are checked separately
  EXPECT_EQ(c.cull_keep[0].result, 1u);
  ASSERT_EQ(c.cull_scale.size(), 1u);
  // The operand word rt is stored as 1.
  EXPECT_EQ(c.cull_scale[0].operand, 1u);
  EXPECT_EQ(c.cull_scale[0].half_extent, 1024u);
  ASSERT_EQ(c.cull_angle.size(), 1u);  // rt = $zero is allowed
}

TEST(Cull, AspectConeDefaultsFromTheCone) {
  GameConfig c = load_with(
      "[widescreen.cull.aspect_cone]\nforward_addr = \"80100010\"\nobject_type_offset = 65535\n"
      "object_reg = 4\nx_reg = 5\nz_reg = 6\ny_reg = 31\nhysteresis_pixels = \"ignored\"\nqueue_reserve = 63\n"
      "queue_count_addrs = [\"80100000\", \"80100002\", \"80100004\"]\nqueue_capacities = [64, 64, 32767]\n"
      "queue_type_masks = [\"1\", \"2\", \"4\"]\n"
      "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020000\"\nexpected = \"28820200\"\n"
      "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020004\"\nexpected = \"0085102A\"\n"
      "cosine_threshold = 1023\nx_reg = 0\nqueue_guard = false\n"
      "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020008\"\nexpected = \"28820001\"\nqueue_guard = 1\n");
  const AspectConeConfig& a = c.aspect_cone;
  EXPECT_EQ(a.object_type_offset, 65535u);
  EXPECT_EQ(a.hysteresis_pixels, 0u);  // not an integer: 0
  EXPECT_EQ(a.queue_reserve, 63u);
  EXPECT_EQ(a.queue_capacities[2], 32767u);
  EXPECT_EQ(a.queue_type_masks[2], 4u);
  ASSERT_EQ(a.sites.size(), 3u);
  // The first site gives no threshold, so it comes from the low 16 bits of its instruction
  // 28820200, which are 0x0200.
  EXPECT_EQ(a.sites[0].cosine_threshold, 512u);  // SLTI immediate 0x0200
  EXPECT_EQ(a.sites[0].y_reg, 31u);              // the cone's register
  EXPECT_TRUE(a.sites[0].queue_guard);
  // The second site compares two registers and has no immediate to read, so the threshold is
  // written out.
  EXPECT_EQ(a.sites[1].cosine_threshold, 1023u);
  // Register 0 given at the site is a real choice and replaces the cone's 5; it is not taken as
  // missing.
  EXPECT_EQ(a.sites[1].x_reg, 0u);
  EXPECT_FALSE(a.sites[1].queue_guard);
  EXPECT_TRUE(a.sites[2].queue_guard);  // not a boolean: on
}

}  // namespace
