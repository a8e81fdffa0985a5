/*
 * Checks how a disc number or path is matched against a game's disc list, and how the boot file
 * name is taken from the text of SYSTEM.CNF. The tests run tables of inputs and expected results
 * and need no files on disk.
 */
#include "runtime/config/disc_choice.h"

#include <gtest/gtest.h>

namespace {

TEST(DiscList, PathForNumber) {
  std::vector<std::string> two = {"discs/Game (Disc 1).cue", "discs/Game (Disc 2).cue"};
  struct {
    std::vector<std::string> list;
    int n;
    const char* current;
    const char* want;
  } cases[] = {
      {two, 2, "", "discs/Game (Disc 2).cue"},
      {two, 2, "/elsewhere/game (disc 2).BIN", "/elsewhere/game (disc 2).BIN"},
      {two, 2, "/elsewhere/Game (Disc 1).bin", "discs/Game (Disc 2).cue"},
      {two, 3, "cur.cue", "cur.cue"},
      {two, 0, "cur.cue", "cur.cue"},
      {{"only.cue"}, 1, "cur.cue", "cur.cue"},
  };
  // A current path with the same stem as the wanted disc is kept, and so is any current path when
  // the number is out of range or the list has one entry.
  for (auto& c : cases)
    EXPECT_EQ(config_disc_path_for_number(c.list, c.n, c.current), c.want) << c.n << c.current;
}

TEST(DiscList, FindComparesStemsOnly) {
  std::vector<std::string> list = {"a/One.cue", "b/Two.cue"};
  // The result is an index from 0, or -1 without a match; folder, extension and letter case are
  // ignored.
  EXPECT_EQ(config_find_disc_in_list(list, "/x/y/TWO.bin"), 1);
  EXPECT_EQ(config_find_disc_in_list(list, "one.chd"), 0);
  EXPECT_EQ(config_find_disc_in_list(list, "Three.cue"), -1);
  EXPECT_EQ(config_find_disc_in_list(list, ""), -1);
}

TEST(SystemCnf, BootName) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"BOOT = cdrom:\\MAIN.EXE;1\r\nTCB = 4\r\n", "MAIN.EXE"},
      {"BOOT=CDROM:\\\\DIR\\SUB.EXE;1", "SUB.EXE"},
      {"boot = Cdrom:/x/y.exe", "y.exe"},
      {"BOOT = cdrom0:\\MAIN.EXE", ""},
      {"nothing here", ""},
      {"BOOT = cdrom:\\;1", ""},
  };
  for (auto& c : cases) EXPECT_EQ(config_system_cnf_boot_name(c.text), c.want) << c.text;
  // An overlong name is cut to 65 characters.
  std::string long_name = "BOOT = cdrom:\\" + std::string(100, 'A');
  EXPECT_EQ(config_system_cnf_boot_name(long_name.c_str()).size(), 65u);
}

}  // namespace
