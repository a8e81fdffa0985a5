// The menu image: the visible window of slots, captions, empty slots, text.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "savestate/savestate_menu.h"
#include "savestate/savestate_slots.h"

namespace {

std::vector<uint32_t> image() {
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  if (!savestate_menu_render(&px, &w, &h)) return {};
  return std::vector<uint32_t>(px, px + w * h);
}

// Drawing the same text where the image already shows it changes nothing.
bool shows(int x, int y, const char* text, uint32_t colour) {
  std::vector<uint32_t> before = image();
  savestate_menu_draw_text(x, y, text, colour, 1);
  return image() == before;
}

TEST(SavestateMenu, CaptionsFollowTheSelection) {
  savestate_unconfigure();  // no slot files: every slot is new
  struct Case {
    int slot;
    const char* caption;
    const char* first_label;
  } cases[] = {{0, "01-03 / 12", "SLOT 01"}, {1, "01-03 / 12", "SLOT 01"}, {5, "05-07 / 12", "SLOT 05"},
               {11, "10-12 / 12", "SLOT 10"}};
  for (const Case& c : cases) {
    savestate_menu_set(1, c.slot);
    EXPECT_TRUE(shows(24, 42, c.caption, 0xFF7F8796u)) << c.slot;
    EXPECT_FALSE(shows(24, 42, "99-99 / 12", 0xFF7F8796u)) << c.slot;
    savestate_menu_invalidate();
    const bool first_selected = c.slot == 0;
    EXPECT_TRUE(shows(46, 76, c.first_label, first_selected ? 0xFFFFD24Du : 0xFFE2E5EBu)) << c.slot;
    savestate_menu_invalidate();
    EXPECT_TRUE(shows(197, 104, "NEW", 0xFF707887u)) << c.slot;
    EXPECT_TRUE(shows(306, 100, "NEW SLOT", first_selected ? 0xFFFFFFFFu : 0xFFB2B8C2u)) << c.slot;
    savestate_menu_invalidate();
  }
  savestate_menu_set(0, 0);
}

TEST(SavestateMenu, LowerCaseAndUnknownCharacters) {
  savestate_menu_set(1, 0);
  std::vector<uint32_t> upper, lower, clean = image();
  savestate_menu_draw_text(100, 300, "SAVE ?", 0xFF123456u, 1);
  upper = image();
  savestate_menu_invalidate();
  image();
  savestate_menu_draw_text(100, 300, "save [", 0xFF123456u, 1);
  lower = image();
  EXPECT_NE(clean, upper);
  EXPECT_EQ(upper, lower);
  // Text running off the image is clipped, not written elsewhere.
  savestate_menu_draw_text(630, 475, "WWWW", 0xFF123456u, 2);
  savestate_menu_set(0, 0);
}

}  // namespace
