/*
 * Checks the widescreen, 2D background and draw-distance tables of game.toml. The tests pass only
 * the extra TOML text to load_with, which appends it to kBaseToml, loads it and returns the
 * GameConfig for comparison. The cases cover accepted input: values stored as written, choices
 * turned into flags, defaults for absent keys and the instruction words a clamp may name.
 */
#include "runtime/config/game_config.h"

#include <gtest/gtest.h>

#include "game_config_test_util.h"

namespace {

using namespace cfgtest;

// The folder is deleted on return, so the config can be inspected but the paths in it no longer
// lead to a file. Since extra follows the [recompiler] block, it should open with its own table
// header.
GameConfig load_with(const std::string& extra) {
  TempDir d;
  return game_config_load(d.write("game.toml", std::string(kBaseToml) + extra));
}

TEST(Widescreen, KeysAndSwitches) {
  // The plain widescreen keys come first, because each sub-table header ends the table before it.
  // A switch placed after [widescreen.dome] would be read as a key of the dome table.
  GameConfig c = load_with(
      "[widescreen]\nsprite_tag_funcs = [\"80010000\"]\nsprite_anchor_addr = \"800F0000\"\n"
      "hud_sprt_squash = true\nauto_ui_squash = true\nauto_ui_anchor = \"in_place\"\n"
      "auto_ui_size = \"proportional\"\nfull_2d = true\ngte_game_mode = true\nprecise_nclip = true\n"
      "gameplay_state_addr = \"800A0000\"\ngameplay_state_values = [\"1\", \"3\"]\nnative_wide = false\n"
      "nw_hud_corners = true\nnw_left_hud_packet_lo = \"80100000\"\nnw_left_hud_packet_hi = \"80100100\"\n"
      "nw_backdrop = true\nclear_reveal = true\nnw_flat_backdrop = true\nnw_phase_backdrop = true\n"
      "nw_textured_edges = true\nnw_textured_edge_scale = 400\nnw_full_mirror = true\noffer = false\n"
      "offer_ultrawide = true\nadaptive_view = true\n"
      "[[widescreen.signed_x_bound]]\naddress = \"80020000\"\nexpected = \"3C080000\"\n"
      "[[widescreen.signed_x_bound]]\naddress = \"80020004\"\nexpected = \"2408FEC0\"\n"
      "[widescreen.backdrop]\nx_sites = [\"80030000\"]\nunsquash_funcs = [\"80031000\", \"80032000\"]\n"
      "[widescreen.dome]\ncall_sites = [\"80040000\"]\n");
  EXPECT_EQ(c.sprite_anchor_addr, 0x800F0000u);
  // The two text choices become flags: "in_place" sets auto_ui_in_place and "proportional" sets
  // auto_ui_proportional.
  EXPECT_TRUE(c.hud_sprt_squash && c.auto_ui_squash && c.auto_ui_in_place && c.auto_ui_proportional);
  EXPECT_TRUE(c.full_2d && c.gte_game_mode && c.precise_nclip);
  EXPECT_EQ(c.gameplay_state_values, (std::vector<uint32_t>{1, 3}));
  EXPECT_FALSE(c.native_wide);
  EXPECT_EQ(c.nw_left_hud_packet_hi, 0x80100100u);
  EXPECT_TRUE(c.nw_backdrop && c.clear_reveal && c.nw_flat_backdrop && c.nw_phase_backdrop);
  EXPECT_TRUE(c.nw_textured_edges && c.nw_full_mirror && c.offer_ultrawide && c.adaptive_view);
  EXPECT_EQ(c.nw_textured_edge_scale, 400u);
  EXPECT_FALSE(c.offer);
  ASSERT_EQ(c.signed_x_bounds.size(), 2u);  // a LUI with immediate 0 is fine
  // 0x2408FEC0 is ADDIU with rt = 8, rs = 0 and immediate 0xFEC0, which is -320 as a signed 16-bit
  // number.
  EXPECT_EQ(c.signed_x_bounds[1].expected, 0x2408FEC0u);
  // Each list keeps its own key: the backdrop's unsquash_funcs are not its x_sites.
  EXPECT_EQ(c.backdrop_x_sites, std::vector<uint32_t>{0x80030000u});
  EXPECT_EQ(c.unsquash_funcs, (std::vector<uint32_t>{0x80031000u, 0x80032000u}));
  EXPECT_EQ(c.dome_call_sites, std::vector<uint32_t>{0x80040000u});
}

TEST(Widescreen, EdgeScaleBoundsAndAnchorChoices) {
  for (int scale : {0, 100, 400})
    EXPECT_EQ(load_with("[widescreen]\nnw_textured_edge_scale = " + std::to_string(scale) + "\n")
                  .nw_textured_edge_scale,
              static_cast<uint32_t>(scale));
  // The other choice of each key is valid too and leaves its flag false.
  GameConfig c = load_with("[widescreen]\nauto_ui_anchor = \"edges\"\nauto_ui_size = \"original\"\n");
  EXPECT_FALSE(c.auto_ui_in_place);
  EXPECT_FALSE(c.auto_ui_proportional);
}

TEST(Widescreen, Bg2dDefaultsAndValues) {
  GameConfig none = load_with("");
  EXPECT_EQ(none.bg2d.layer_base, 0x800971F8u);
  EXPECT_EQ(none.bg2d.ring_cols, 64u);
  EXPECT_EQ(none.bg2d.layer_count, 3u);
  EXPECT_EQ(none.bg2d.layer_struct_stride, 84u);
  EXPECT_EQ(none.bg2d.packet_cap, 1000u);
  // packet_cap is a plain integer and may fill all 32 bits: 4294967295 is 0xFFFFFFFF, which a
  // signed 32-bit read could not hold. The addresses are hex strings.
  GameConfig c = load_with("[widescreen.bg2d]\ncount_site = \"80050000\"\nring_cols = 128\n"
                           "packet_cap = 4294967295\ninit_func = \"80060000\"\nlayer_base = \"1\"\n");
  EXPECT_EQ(c.bg2d.count_site, 0x80050000u);
  EXPECT_EQ(c.bg2d.ring_cols, 128u);
  EXPECT_EQ(c.bg2d.packet_cap, 0xFFFFFFFFu);
  EXPECT_EQ(c.bg2d.init_func, 0x80060000u);
  EXPECT_EQ(c.bg2d.layer_base, 1u);
  // ring_base is not in the file, so it keeps its default although other keys of the same table
  // are set.
  EXPECT_EQ(c.bg2d.ring_base, 0x800A21B8u);
}

TEST(DrawDistance, AcceptedClampForms) {
  // Builds one clamp table. The limit is passed as long long so that both ends of the signed
  // 32-bit range can be written as plain numbers.
  auto clamp = [](const char* addr, const char* word, int reg, long long max) {
    return std::string("[[draw_distance.clamp]]\naddress = \"") + addr + "\"\nexpected = \"" + word +
           "\"\nreg = " + std::to_string(reg) + "\nmax = " + std::to_string(max) + "\n";
  };
  // In each pair reg is a register that the expected word reads. For example, 0x24A20010 has rs =
  // 5 and rt = 2, so 5 is the source. 0x00851021 has rs = 4 and rt = 5 and is accepted with either
  // of them.
  GameConfig c = load_with(clamp("80010000", "24A20010", 5, -2147483648LL) +  // ADDIU reads rs
                           clamp("80010004", "00051080", 5, 7) +              // SLL reads rt
                           clamp("80010008", "00851021", 4, 1) +              // ADDU rs
                           clamp("8001000C", "00851021", 5, 1) +              // ADDU rt
                           clamp("80010010", "0085102A", 4, 2147483647LL));   // SLT
  ASSERT_EQ(c.draw_distance_clamps.size(), 5u);
  EXPECT_EQ(c.draw_distance_clamps[0].max, INT32_MIN);
  EXPECT_EQ(c.draw_distance_clamps[0].address, 0x80010000u);  // as written
  EXPECT_EQ(c.draw_distance_clamps[1].reg, 5u);
  EXPECT_EQ(c.draw_distance_clamps[4].max, INT32_MAX);
}

}  // namespace
