// The display and controller menus driven by scripted choices: what each
// choice writes to the port ini, what the next start reads, and the notices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "app/frame_hotkeys.h"
#include "app/frame_menus.h"
#include "input/input.h"
#include "runtime/config/port_ini.h"

namespace fs = std::filesystem;

namespace {
std::vector<int> g_script;
// Both grow by one entry per box shown, notices included, so g_texts[0] is the first box and
// g_texts.back() the last.
std::vector<std::string> g_titles, g_texts;

// Notices ("Kelvane") are dismissed without using up a scripted choice.
int scripted(const char* title, const char* text, const char* const*, int) {
  g_titles.push_back(title);
  g_texts.push_back(text);
  if (std::string(title) == "Kelvane") return 0;
  // A script that runs out answers -1, the value the refresh-rate test uses for closing a box;
  // front() on an empty vector would be undefined.
  if (g_script.empty()) return -1;
  int hit = g_script.front();
  g_script.erase(g_script.begin());
  return hit;
}

std::string g_capture_result;
// An empty g_capture_result plays a capture that ended with nothing and returns 0; otherwise the
// name is copied, cut to size, and 1 is returned.
int scripted_capture(const char*, char* name, int size) {
  if (g_capture_result.empty()) return 0;
  snprintf(name, (size_t)size, "%s", g_capture_result.c_str());
  return 1;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MenusTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // The process id and the test name keep runs side by side out of each other's folder, and
    // remove_all drops what an earlier run with the same id left.
    dir = fs::temp_directory_path() / ("veldrun_menus_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The map outlives a test in the same process, so it is emptied before the path is pointed
    // into the new folder.
    g_port_ini.values.clear();
    g_port_ini.path = dir / "corvale-port.ini";
    frame_menu_set_chooser(scripted);
    frame_menu_set_bind_capture(scripted_capture);
    g_script.clear();
    g_titles.clear();
    g_texts.clear();
    g_capture_result.clear();
    unsetenv("PS1_CORVALE_FILL_SCREEN");
    // The order matters: the zero fill would otherwise turn the -1 ids of the first two slots back
    // into 0.
    memset(g_input_slots, 0, sizeof g_input_slots);
    g_input_slots[0].instance_id = g_input_slots[1].instance_id = -1;
  }
  void TearDown() override {
    frame_menu_set_chooser(nullptr);
    frame_menu_set_bind_capture(nullptr);
    fs::remove_all(dir);
  }
  // Reads the written file the way the next start does.
  std::map<std::string, std::string> next_start() {
    // A fresh PortIni holds just what the file gives it. The map is returned by value, so a lookup
    // with [] that adds a key changes the test's copy alone.
    PortIni ini;
    config_read_port_ini(&ini, g_port_ini.path);
    return ini.values;
  }
  // Compares whole texts; a notice that differs in one character does not count as seen.
  bool saw(const std::string& text) {
    for (const auto& t : g_texts)
      if (t == text) return true;
    return false;
  }
};

TEST_F(MenusTest, RefreshRateChoices) {
  g_script = {3, 3, 5};  // Refresh rate, "144 Hz", Back
  frame_menu_display_settings();
  auto v = next_start();
  EXPECT_EQ(v["refresh"], "144");
  // The script never touches the screen mode, so picking a fixed rate is what writes fullscreen
  // here, unlike Desktop below.
  EXPECT_EQ(v["fullscreen"], "2");
  EXPECT_TRUE(saw("Saved. Resolution, refresh rate and filtering apply next time you launch this game.\nYour "
                  "current game will keep running."));

  // Without this the fullscreen=2 from the first half would still be in the map.
  g_port_ini.values.clear();
  g_port_ini.values["fullscreen"] = "1";
  g_script = {3, 0, -1};  // Refresh rate, "Desktop", close
  frame_menu_display_settings();
  v = next_start();
  EXPECT_EQ(v["refresh"], "0");
  EXPECT_EQ(v["fullscreen"], "1") << "Desktop leaves the screen mode";
}

TEST_F(MenusTest, ImageFitAndResolutionPreset) {
  // Read it in pairs of entry and choice: 0,2 then 2,2 then 2,0, and a final 5 for Back.
  g_script = {0, 2, 2, 2, 2, 0, 5};  // 1440p 21:9; Fit 16:9; Fill Screen; Back
  frame_menu_display_settings();
  auto v = next_start();
  EXPECT_EQ(v["resolution"], "1440p");
  EXPECT_EQ(v["width"], "3440");
  EXPECT_EQ(v["height"], "1440");
  EXPECT_EQ(v["aspect"], "16:9") << "Fit 16:9 overwrote 21:9 and Fill Screen kept it";
  EXPECT_EQ(v["fill"], "1");
  // The main box read the fill state fresh: Off first, On after Fill Screen.
  ASSERT_GE(g_titles.size(), 2u);
  // rfind with position 0 can match at index 0 alone, so this is a starts-with test.
  EXPECT_EQ(g_texts[0].rfind("Fill Screen: Off\n", 0), 0u);
  EXPECT_EQ(g_texts.back().rfind("Fill Screen: On\n", 0), 0u);
  // SetUp clears the first variable but not the second, so the aspect has to be dropped here or it
  // would stay set for later tests.
  unsetenv("PS1_CORVALE_FILL_SCREEN");
  unsetenv("PS1_CORVALE_OUTPUT_ASPECT");
}

TEST_F(MenusTest, PictureQualityAndCancel) {
  g_script = {4, 2, 2, 4, 4, 3, 5};  // VSync Adaptive; Bloom Cancel; Back
  frame_menu_display_settings();
  auto v = next_start();
  EXPECT_EQ(v["vsync"], "-1");
  // count looks without inserting, so it proves the key is absent; v["bloom"] would create it and
  // give an empty string.
  EXPECT_EQ(v.count("bloom"), 0u);
}

TEST_F(MenusTest, UnwritableFolderShowsTheNotice) {
  g_port_ini.path = dir / "missing" / "corvale-port.ini";
  g_script = {3, 1, 5};
  frame_menu_display_settings();
  EXPECT_TRUE(saw("Could not save settings. Check that this game folder is writable."));
  EXPECT_EQ(g_port_ini.values["refresh"], "60") << "the map keeps the choice for a later write";
}

TEST_F(MenusTest, FailedWriteKeepsTheOldFileWhole) {
  {
    // The temporary stream is destroyed at the end of this statement, so the old content is on
    // disk before the menu runs.
    std::ofstream(g_port_ini.path) << "refresh=60\n";
  }
  // A directory where the temporary file would go makes the write fail.
  fs::create_directories(dir / "corvale-port.ini.tmp" / "x");
  g_script = {3, 3, 5};
  frame_menu_display_settings();
  EXPECT_TRUE(saw("Could not save settings. Check that this game folder is writable."));
  EXPECT_EQ(read_file(g_port_ini.path), "refresh=60\n");
}

TEST_F(MenusTest, DeadzoneModeAndDevice) {
  // Player 1: Deadzone 10%, then the page again, then Back.
  g_script = {0, 3, 1, 4};
  frame_menu_controller_settings();
  auto v = next_start();
  // 10 percent of 32767 is 3276.7, cut to 3276.
  EXPECT_EQ(v["player0.deadzone"], "3276");
  // The page after the change shows the percentage that was chosen.
  bool ten = false;
  for (const auto& t : g_texts) ten |= t.find("Deadzone: 10%") != std::string::npos;
  EXPECT_TRUE(ten);

  g_script = {1, 2, 1, 0, 1, 4};  // Player 2: Digital; Choose device: Keyboard; Back
  frame_menu_controller_settings();
  v = next_start();
  EXPECT_EQ(v["player1.mode"], "2");
  EXPECT_EQ(v["player1.kind"], "1");
  // Holds for a key written empty and for one not written, since [] gives an empty string for
  // both.
  EXPECT_EQ(v["player1.guid"], "");
  EXPECT_EQ(g_input_slots[1].kind, INPUT_KIND_KEYBOARD);
  EXPECT_EQ(g_input_slots[1].pad_mode, 2);
}

TEST_F(MenusTest, ButtonCaptureStoresOrShowsTheNoBindingNotice) {
  // The guid has to be in place first, because the binding is stored under a key that contains it.
  g_port_ini.values["player0.kind"] = "2";
  g_port_ini.values["player0.guid"] = "030000004c050000cc09000011810000";
  input_reconfigure_players();
  // Player 1, Map buttons, three pages on to ls_left, Begin, then Back twice.
  g_capture_result = "leftx-";
  g_script = {0, 1, 6, 6, 6, 0, 0, 7, 4};
  frame_menu_controller_settings();
  auto v = next_start();
  EXPECT_EQ(v["map.030000004c050000cc09000011810000.ls_left"], "leftx-");

  g_capture_result.clear();  // Escape: nothing captured
  g_script = {0, 1, 0, 0, 7, 4};
  frame_menu_controller_settings();
  EXPECT_TRUE(saw("No binding saved. The capture was cancelled, timed out, or the controller disconnected."));
}

TEST(BindCapture, HeldInputMustBeReleasedFirst) {
  const int16_t centred[6] = {};
  const int16_t left_stick_left[6] = {-30000, 0, 0, 0, 0, 0};
  const int16_t right_trigger[6] = {0, 0, 0, 0, 0, 32767};
  // 18000 either way still counts as released while 30000 is a push, so the threshold lies between
  // them.
  const int16_t near[6] = {-18000, 18000, 0, 0, 0, 0};
  char name[32];
  // Starting from false, the poll reports nothing until it has once seen the inputs released; the
  // second call below does that and the third captures.
  BindCapture held{false};
  EXPECT_EQ(frame_menu_capture_poll(&held, 1u << 0, centred, name, sizeof name), 0) << "held at Begin";
  EXPECT_EQ(frame_menu_capture_poll(&held, 0, near, name, sizeof name), 0) << "within the threshold is released";
  ASSERT_EQ(frame_menu_capture_poll(&held, 1u << 0, centred, name, sizeof name), 1);
  EXPECT_STREQ(name, "a");
  // Starting from true skips the wait. The three polls in a row also show that a capture does not
  // demand a new release.
  BindCapture stick{true};
  ASSERT_EQ(frame_menu_capture_poll(&stick, 0, left_stick_left, name, sizeof name), 1);
  EXPECT_STREQ(name, "leftx-");
  ASSERT_EQ(frame_menu_capture_poll(&stick, 0, right_trigger, name, sizeof name), 1);
  EXPECT_STREQ(name, "righttrigger+");
  ASSERT_EQ(frame_menu_capture_poll(&stick, 1u << 11, left_stick_left, name, sizeof name), 1);
  EXPECT_STREQ(name, "dpup") << "buttons come before axes";
}
}  // namespace
