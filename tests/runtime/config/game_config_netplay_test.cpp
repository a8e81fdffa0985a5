/*
 * Checks how the disc keys of the game table and the keys of the netplay table end up in a
 * GameConfig. Each test writes TOML text built on kBaseToml into a TempDir, loads it with
 * game_config_load and compares the fields. A second, smaller file then shows what the fields hold
 * when keys are left out or empty. The TempDir owns the files, so it has to outlive the loads.
 */
#include "runtime/config/game_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "game_config_test_util.h"

namespace {

using namespace cfgtest;

TEST(DiscKeys, DiscsWinOverDiscAndTextIsLowerCased) {
  TempDir d;
  // Inserting before [recompiler] puts the keys into [game], because a TOML key belongs to the
  // last header above it. Appended at the end, they would land in the recompiler table.
  std::string game = replace_all(kBaseToml, "[recompiler]",
      "discs = [\"d1.cue\", \"/abs/d2.cue\"]\ndisc = \"ignored.cue\"\ndisc_serials = [\"SLUS-00001\", \"\"]\n"
      "disc_crc = \"DEADBEEF\"\ndisc_sha1 = \"ABCdef\"\n\n[recompiler]");
  GameConfig c = game_config_load(d.write("game.toml", game));
  ASSERT_EQ(c.disc_paths.size(), 2u);
  // A relative disc path is joined to the root folder, while an absolute one is kept as given.
  EXPECT_EQ(c.disc_paths[0], c.root_dir / "d1.cue");
  EXPECT_EQ(c.disc_paths[1], fs::path("/abs/d2.cue"));
  EXPECT_EQ(c.disc_serials, (std::vector<std::string>{"SLUS-00001", ""}));
  EXPECT_TRUE(c.has_disc_crc);
  EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
  EXPECT_EQ(c.disc_sha1, "abcdef");

  GameConfig one = game_config_load(d.write("g2.toml",
      replace_all(kBaseToml, "[recompiler]", "disc = \"only.cue\"\n[recompiler]")));
  ASSERT_EQ(one.disc_paths.size(), 1u);
  EXPECT_EQ(one.disc_paths[0], one.root_dir / "only.cue");
  EXPECT_FALSE(one.has_disc_crc);
}

TEST(Netplay, ViewportAndRequirements) {
  TempDir d;
  std::string sites = "local_viewport_width_sites = [";
  // Sixteen word addresses, from 0x807FFFC0 up to 0x807FFFC0 + 4 * 15 = 0x807FFFFC.
  for (int i = 0; i < 16; ++i) sites += (i ? ", " : "") + fmt::format("\"{:08X}\"", 0x807FFFC0u + 4 * i);
  GameConfig c = game_config_load(d.write("game.toml", std::string(kBaseToml) +
      "[netplay]\ncontent_negotiation = true\nrequire_cue = true\nrequired_tracks = 3\n"
      "required_leadout_lba = 0\nrequired_disc_fp = \"AB12\"\nrequired_disc_fps = [\"CD\", \"\"]\n"
      "local_viewport = \"VERTICAL_SPLIT\"\nlocal_viewport_aspect = \"ADAPTIVE\"\n"
      "local_viewport_renderer = \"Projection\"\n" + sites + "]\n"
      "local_viewport_state_addr = \"800A0000\"\nlocal_viewport_state_values = [\"2\", \"5\"]\n"));
  EXPECT_TRUE(c.content_negotiation && c.require_cue);
  EXPECT_EQ(c.required_tracks, 3u);
  EXPECT_TRUE(c.has_required_leadout_lba);  // 0 given is not the same as absent
  EXPECT_EQ(c.required_leadout_lba, 0u);
  EXPECT_EQ(c.required_disc_fp, "ab12");
  EXPECT_EQ(c.required_disc_fps, (std::vector<std::string>{"cd", ""}));
  EXPECT_EQ(c.local_viewport, "vertical_split");
  EXPECT_EQ(c.local_viewport_aspect, "adaptive");
  EXPECT_EQ(c.local_viewport_renderer, "projection");
  EXPECT_EQ(c.local_viewport_width_sites.size(), 16u);
  EXPECT_EQ(c.local_viewport_state_values, (std::vector<uint32_t>{2, 5}));

  GameConfig empty = game_config_load(d.write("g2.toml", std::string(kBaseToml) +
      "[netplay]\nlocal_viewport = \"\"\nlocal_viewport_aspect = \"\"\n"));
  EXPECT_EQ(empty.local_viewport, "");
  EXPECT_FALSE(empty.has_required_leadout_lba);
}

}  // namespace
