// keybinds.ini reading and writing, and keyboard evaluation.
#include "input/keybinds.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/input/input_test_util.h"

namespace {

// Checks the keyboard bindings from the ini file through the setters to the pad state they
// produce. The bindings and latches belong to the process, so tests that rely on them start from
// reset_all. Players count from 1 and controls are rows by index, with cross as row 4. A binding
// is an SDL scancode, a mouse button from 513 up, or 0 for none, and a pressed button is a 0 bit
// in the pad word.
void reset_all() {
  for (int p = 1; p <= KEYBIND_PLAYERS; p++) keybinds_reset_player(p);
}

TEST(Keybinds, FirstStartWritesDefaultsAndRoundTripsByteExactly) {
  ScratchDir d;
  reset_all();
  keybinds_load(d.program().c_str());
  EXPECT_EQ(std::string(keybinds_path), d.file("keybinds.ini"));
  std::string text = slurp(d.file("keybinds.ini"));
  ASSERT_FALSE(text.empty());
  // A reverse search limited to position 0 succeeds only if the text starts with this line.
  EXPECT_EQ(text.rfind("# Veldrun Keyboard Keybinds (keyboard -> DualShock).\n", 0), 0u);
  EXPECT_NE(text.find("\ncross     = X\n"), std::string::npos);
  EXPECT_NE(text.find("\nselect    = Right Shift\n"), std::string::npos);
  EXPECT_NE(text.find("\nrs_right  = None\n"), std::string::npos);
  // Five equal player sections.
  std::vector<std::string> sections;
  for (int p = 1; p <= 5; p++) {
    std::string head = "[player" + std::to_string(p) + "]\n";
    size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find("\n\n", at);
    sections.push_back(text.substr(at + head.size(), end - at - head.size()));
  }
  for (const std::string& s : sections) EXPECT_EQ(s, sections[0]);

  // Edited file with a second binding: load then save gives the same bytes.
  size_t at = text.find("[player2]\n");
  std::string edited = text;
  // The search starts at the player 2 header; otherwise it would find and edit player 1's
  // identical row.
  size_t cross = edited.find("cross     = X\n", at);
  edited.replace(cross, strlen("cross     = X\n"), "cross     = X, Mouse1\n");
  spit(d.file("keybinds.ini"), edited);
  keybinds_load(d.program().c_str());
  EXPECT_EQ(keybinds_get_secondary(2, 4), 513);
  keybinds_save();
  // Equal bytes show that the second binding and the column padding both survive a load and save.
  EXPECT_EQ(slurp(d.file("keybinds.ini")), edited);
  reset_all();
}

TEST(Keybinds, ParsingRulesAndAllNonePlayer) {
  ScratchDir d;
  reset_all();
  std::string none_player = "[player2]\n";
  // The order is that of the row indexes used with the getters, so cross is 4, circle 5 and select
  // 15.
  const char* names[] = {"up", "down", "left", "right", "cross", "circle", "square", "triangle",
                         "l1", "r1", "l2", "r2", "l3", "r3", "start", "select",
                         "ls_up", "ls_down", "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right"};
  for (const char* n : names) none_player += std::string(n) + " = None\n";
  spit(d.file("keybinds.ini"),
       "# comment\n"
       "[player1]\n"
       "  SELECT = lshift\n"
       "cross = X , rmb\n"
       "circle = NoSuchKey\n"
       "[Player3]\n"
       "cross = Q\n"
       "[player9]\n"
       "cross = Q\n" +
           none_player);
  keybinds_load(d.program().c_str());
  EXPECT_EQ(keybinds_get_primary(1, 15), 225);
  EXPECT_EQ(keybinds_get_primary(1, 4), 27);
  EXPECT_EQ(keybinds_get_secondary(1, 4), 515);
  EXPECT_EQ(keybinds_get_primary(1, 5), 0);  // an unknown name binds nothing
  EXPECT_EQ(keybinds_get_primary(3, 4), 27);  // "[Player3]" is not a player section
  EXPECT_EQ(keybinds_get_primary(2, 4), 27);  // all-None player is given the defaults
  EXPECT_EQ(keybinds_get_primary(2, 0), 82);

  struct {
    const char* name;
    int code;
  } keys[] = {{"", 0},           {"Return", 40},   {"enter", 40},   {"ESC", 41},       {"rctrl", 228},
              {"Mouse3", 515},   {"mouse6", 0},    {"MMB", 514},    {"mouse x2", 517}, {"none", 0},
              {"Left Shift", 225}, {"F1", 58}};
  for (const auto& k : keys) EXPECT_EQ(keybinds_parse_key(k.name), k.code) << k.name;
  reset_all();
}

TEST(Keybinds, PathFromProgramPath) {
  // The file itself cannot be written there; only the path is checked.
  keybinds_load("/nonexistent/game.exe");
  EXPECT_STREQ(keybinds_path, "/nonexistent/keybinds.ini");
  keybinds_load("/nonexistent/game/");
  EXPECT_STREQ(keybinds_path, "/nonexistent/game/keybinds.ini");
  // With no slash at the end, no extension and nothing on disk, the last part is taken as a
  // folder. The scratch program has a similar path but exists as a file, and there the ini lands
  // beside it.
  keybinds_load("/nonexistent/game");
  EXPECT_STREQ(keybinds_path, "/nonexistent/game/keybinds.ini");
}

TEST(Keybinds, KeyboardStateToButtonsAndSticks) {
  reset_all();
  uint8_t state[512] = {};
  state[27] = 1;   // X: cross
  state[80] = 1;   // Left: left and ls_left
  state[79] = 1;   // Right: right and ls_right
  uint16_t b = keybinds_pad_buttons(state, 1);
  // The three bits make 0x40A0, so the word is 0xBF5F. The cast is needed because ~ works on int
  // and would otherwise give a negative number. Left and right both stay pressed here, unlike on
  // the stick below.
  EXPECT_EQ(b, (uint16_t)~(0x4000 | 0x0080 | 0x0020));
  uint8_t axes[4] = {0x80, 0x80, 0x80, 0x80};
  keybinds_pad_axes(state, 1, axes);
  EXPECT_EQ(axes[0], 0xFF);  // right wins over left
  EXPECT_EQ(axes[1], 0x80);
  EXPECT_TRUE(keybinds_dpad_held(state, 1));
  // There are five players, so player 6 reads as a pad with nothing pressed, just like a missing
  // key array.
  EXPECT_EQ(keybinds_pad_buttons(state, 6), 0xFFFF);
  EXPECT_EQ(keybinds_pad_buttons(nullptr, 1), 0xFFFF);
}

TEST(Keybinds, LatchedKeyCountsAsReleasedUntilLetGo) {
  reset_all();
  uint8_t state[512] = {};
  state[27] = 1;
  keybinds_latch(1, 27);
  EXPECT_EQ(keybinds_pad_buttons(state, 1), 0xFFFF);
  uint8_t masked[512];
  keybinds_mask_latched_keys(state, masked);
  EXPECT_EQ(masked[27], 0);
  EXPECT_EQ(keybinds_pad_buttons(state, 2), (uint16_t)~0x4000);  // other players unaffected
  state[27] = 0;
  // Called for its side effect: evaluating the player while the key is up ends the latch, so the
  // next press counts again.
  keybinds_pad_buttons(state, 1);
  EXPECT_FALSE(keybinds_is_latched(1, 27));
  state[27] = 1;
  EXPECT_EQ(keybinds_pad_buttons(state, 1), (uint16_t)~0x4000);
}

// Within one player a code may sit on one row only, so each setter takes it away from the row that
// had it, whether it was the primary or the secondary there. Player 0 is out of range and reads as
// unbound.
TEST(Keybinds, SettersKeepACodeOnOneRow) {
  reset_all();
  keybinds_set_secondary(1, 5, 27);  // X moves from cross's primary to circle's secondary
  EXPECT_EQ(keybinds_get_primary(1, 4), 0);
  EXPECT_EQ(keybinds_get_secondary(1, 5), 27);
  keybinds_set_primary(1, 6, 27);
  EXPECT_EQ(keybinds_get_secondary(1, 5), 0);
  EXPECT_EQ(keybinds_get_primary(1, 6), 27);
  EXPECT_EQ(keybinds_get_primary(0, 6), 0);
  reset_all();
}

}  // namespace
