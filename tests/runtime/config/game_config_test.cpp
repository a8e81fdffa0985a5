/*
 * Tests the loading of game.toml as a whole: refused files and their messages, defaults, address
 * spellings, patches, dependent lists and the search for the project root. The tests write
 * variants of kBaseToml into a TempDir and compare the GameConfig that game_config_load returns.
 * Relative paths in the result are joined to the root found by config_find_project_root, so path
 * checks also depend on which marker files lie in or above the temporary folder.
 */
#include "runtime/config/game_config.h"

#include <gtest/gtest.h>

#include "game_config_test_util.h"

namespace {

using namespace cfgtest;

TEST(GameConfigRefusals, EachFixtureGivesItsMessage) {
  check_refusal_fixtures("game_config_refusals", [](const fs::path& p) { game_config_load(p); });
}

TEST(GameConfig, MissingFileNamesTheAbsolutePath) {
  TempDir d;
  try {
    // Only std::runtime_error is caught below, so another exception type escapes and fails the
    // test, just as a load that succeeds reaches FAIL.
    game_config_load(d.path / "nope.toml");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "game config not found: " + (d.path / "nope.toml").string());
  }
}

TEST(GameConfig, DefaultsAndImageWords) {
  TempDir d;
  // Puts a marker into the temporary folder itself, so the upward search ends here and cannot pick
  // up a marker that happens to lie in a parent folder.
  d.write(".git/HEAD", "");
  fs::path f = d.write("game.toml", kBaseToml);
  GameConfig c = game_config_load(f);
  EXPECT_EQ(c.name, "T");
  EXPECT_EQ(c.players, 1u);
  EXPECT_EQ(c.root_dir, d.path);
  EXPECT_EQ(c.image_path, d.path / "MAIN.EXE");  // given words: the image is never opened
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.text_size, 0x1000u);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);
  EXPECT_EQ(c.seeds, d.path / "seeds.txt");
  EXPECT_EQ(c.out_dir, d.path / "generated");
  EXPECT_TRUE(c.strict);
  EXPECT_EQ(c.discovery, "whole-image");
  EXPECT_EQ(c.out_stem, "MAIN");
  EXPECT_TRUE(c.native_wide);
  EXPECT_TRUE(c.offer);
  EXPECT_EQ(c.bg2d.ring_cols, 64u);
  EXPECT_EQ(c.bg2d.layer_count, 3u);
}

TEST(GameConfig, ProgramTableIsTheSameAsGame) {
  TempDir d;
  std::string body = replace_all(kBaseToml, "[game]", "[program]");
  GameConfig c = game_config_load(d.write("game.toml", body));
  EXPECT_EQ(c.name, "T");
  EXPECT_EQ(c.entry_pc, 0x80010000u);
  // Both present: [game] wins.
  GameConfig both = game_config_load(
      d.write("both.toml", std::string(kBaseToml) + "[program]\nname = \"other\"\n"));
  EXPECT_EQ(both.name, "T");
}

TEST(GameConfig, HexSpellingsOfOneAddress) {
  TempDir d;
  // The prefix is optional and may be upper case. The last spelling also has a leading space and
  // ends in letters that are not hex digits, and still reads as 0x80010000.
  for (const char* spelling : {"80010000", "0x80010000", " 0X80010000zz"}) {
    SCOPED_TRACE(spelling);
    std::string body = replace_all(kBaseToml, "load_address = \"0x80010000\"",
                                   std::string("load_address = \"") + spelling + "\"");
    EXPECT_EQ(game_config_load(d.write("game.toml", body)).load_address, 0x80010000u);
  }
}

TEST(GameConfig, ImageStem) {
  EXPECT_EQ(config_image_stem("MAIN.PSX"), "MAIN.PSX");
  EXPECT_EQ(config_image_stem("MAIN.EXE"), "MAIN");
  EXPECT_EQ(config_image_stem("a.exe"), "a");
  EXPECT_EQ(config_image_stem("x.BiN"), "x");
  EXPECT_EQ(config_image_stem("exe"), "exe");
  EXPECT_EQ(config_image_stem(".exe"), "");  // four characters: the extension goes
  TempDir d;
  // The stem comes from the last path component alone: bin/MAIN.EXE gives MAIN, while the image
  // path keeps the folder. The key rom serves here in place of exe.
  std::string body = replace_all(kBaseToml, "exe = \"MAIN.EXE\"", "rom = \"bin/MAIN.EXE\"");
  GameConfig c = game_config_load(d.write("game.toml", body));
  EXPECT_EQ(c.out_stem, "MAIN");
  EXPECT_EQ(c.image_path, d.path / "bin/MAIN.EXE");
}

TEST(GameConfig, RecompilerKeysAndPatches) {
  TempDir d;
  // kBaseToml ends inside [recompiler], so the bare keys added here still belong to that table.
  // They must stand before the first [[recompiler.patch]] header, or they would become keys of
  // that patch.
  GameConfig c = game_config_load(d.write("game.toml", std::string(kBaseToml) +
      "bios_thunks = \"/abs/thunks\"\nout_dir = \"out\"\nstrict = false\ndiscovery = \"reachable\"\n"
      "out_stem = \"stem\"\n"
      "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012340\"\nexpected = \"24020001\"\n"
      "replacement = \"24020002\"\nnote = \"why\"\n"
      "[[recompiler.patch]]\nid = \"b\"\naddress = \"00012344\"\nexpected = \"0\"\nreplacement = \"0\"\n"));
  EXPECT_EQ(c.bios_thunks, fs::path("/abs/thunks"));
  EXPECT_EQ(c.out_dir, d.path / "out");
  EXPECT_FALSE(c.strict);
  EXPECT_EQ(c.discovery, "reachable");
  EXPECT_EQ(c.out_stem, "stem");
  ASSERT_EQ(c.patches.size(), 2u);
  EXPECT_EQ(c.patches[0].address, 0x80012340u);
  EXPECT_EQ(c.patches[0].replacement, 0x24020002u);
  EXPECT_EQ(c.patches[0].note, "why");
  EXPECT_EQ(c.patches[1].id, "b");
  EXPECT_EQ(c.patches[1].note, "");
}

TEST(GameConfig, LoadChargeBatchCopiesHotFuncs) {
  TempDir d;
  // An empty list counts the same as an absent key: with load_charge_batch on, both take over
  // hot_funcs.
  for (const char* extra : {"", "load_charge_batch_funcs = []\n"}) {
    GameConfig c = game_config_load(d.write("game.toml", std::string(kBaseToml) +
        "hot_funcs = [\"80010000\", \"80020000\"]\nload_charge_batch = true\n" + extra));
    EXPECT_EQ(c.load_charge_batch_funcs, c.hot_funcs);
    EXPECT_EQ(c.hot_funcs.size(), 2u);
  }
  // Without the switch nothing is copied, even though hot_funcs is filled.
  GameConfig off = game_config_load(d.write("game.toml", std::string(kBaseToml) +
      "hot_funcs = [\"80010000\"]\n"));
  EXPECT_TRUE(off.load_charge_batch_funcs.empty());
}

TEST(GameConfig, VsyncQueryGroup) {
  TempDir d;
  // The site list is given without any of the function and counter addresses, and it is dropped
  // without an error.
  GameConfig none = game_config_load(d.write("game.toml", std::string(kBaseToml) +
      "[load_accel.vsync_query]\nevent_horizon_sites = [\"80010000\"]\n"));
  EXPECT_TRUE(none.vsync_query.event_horizon_sites.empty());
  // With the five addresses present the same site list is kept. They are hex strings, so small
  // values such as "5" are enough to tell the fields apart.
  GameConfig all = game_config_load(d.write("game.toml", std::string(kBaseToml) +
      "[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\ngpustat_ptr_addr = \"3\"\n"
      "timer1_ptr_addr = \"4\"\ntimer1_cache_addr = \"5\"\nevent_horizon_sites = [\"80010000\"]\n"
      "event_horizon_extra_sites = [\"80010004\", \"80010008\"]\nevent_horizon_any = true\n"));
  EXPECT_EQ(all.vsync_query.timer1_cache_addr, 5u);
  EXPECT_EQ(all.vsync_query.event_horizon_sites.size(), 1u);
  EXPECT_EQ(all.vsync_query.event_horizon_extra_sites.size(), 2u);
  EXPECT_TRUE(all.vsync_query.event_horizon_any);
}

TEST(GameConfig, OfferVulkanAndDataShards) {
  TempDir d;
  GameConfig c = game_config_load(d.write("game.toml", std::string(kBaseToml) +
      "mod_function_entry_funcs = [\"80010000\"]\nmod_instruction_sites = [\"A07FFFFC\", \"00010000\"]\n"
      "[video]\noffer_vulkan = true\n[data_shards]\nfuncs = [\"80030000\"]\n"));
  EXPECT_TRUE(c.offer_vulkan);
  EXPECT_EQ(c.data_shard_funcs, std::vector<uint32_t>{0x80030000u});
  EXPECT_EQ(c.mod_instruction_sites.size(), 2u);
  EXPECT_EQ(c.mod_function_entry_funcs.size(), 1u);
}

TEST(ProjectRoot, MarkersLicenceAndDepthLimit) {
  TempDir d;
  // A source tree: the marker three levels up wins.
  d.write("tree/.git", "");
  // The folders c, b and a hold no marker, so the search climbs to tree. The .git there is a plain
  // file, which shows that it need not be a directory.
  fs::path f = d.write("tree/a/b/c/game.toml", std::string(kBaseToml));
  EXPECT_EQ(config_find_project_root(f), d.path / "tree");
  EXPECT_EQ(game_config_load(f).seeds, d.path / "tree/seeds.txt");
  // Nine levels below the marker: out of reach, the file's own folder.
  fs::path deep = d.write("tree/1/2/3/4/5/6/7/8/9/game.toml", std::string(kBaseToml));
  // The eight folders tested are 9 down to 2, so neither 1 nor tree is reached.
  EXPECT_EQ(config_find_project_root(deep), deep.parent_path());
  // Eight directories in all are tested, the file's own folder first.
  fs::path eight = d.write("tree/1/2/3/4/5/6/7/game.toml", "");
  // Folders 7 down to 1 make seven, and tree is the eighth and last one tested.
  EXPECT_EQ(config_find_project_root(eight), d.path / "tree");
  // A shipped build: the licence folder decides before any marker.
  d.write("tree/ship/licenses/veldrun-LICENSE", "");
  fs::path shipped = d.write("tree/ship/game.toml", "");
  // Without the licence file the search would go one level up and return tree, which has the .git
  // marker.
  EXPECT_EQ(config_find_project_root(shipped), d.path / "tree/ship");
  // Marker order does not matter for the result, only presence.
  d.write("tree/m/CMakeLists.txt", "");
  // The search stops at the nearest marker: m is reached before tree.
  EXPECT_EQ(config_find_project_root(d.write("tree/m/x/game.toml", "")), d.path / "tree/m");
}

}  // namespace
