// The VR desktop mirror switch's values.
#include <gtest/gtest.h>

#include "present/present_vr_mirror.h"

namespace {

// Text matches whole and by case, so "rr" and "R" fall back to 1, as do unset and empty text,
// while "00" counts as 0.
TEST(VrMirror, ModeTable) {
  struct {
    const char* text;
    int mode;
  } cases[] = {{nullptr, 1}, {"", 1},    {"0", 0},     {"off", 1}, {"00", 0},   {"sbs", 2}, {"both", 2},
               {"2", 2},     {"r", 3},   {"right", 3}, {"3", 3},   {"rr", 1},   {"left", 1}, {"R", 1}};
  for (const auto& c : cases) EXPECT_EQ(present_vr_mirror_mode(c.text), c.mode) << (c.text ? c.text : "(unset)");
  EXPECT_EQ(present_vr_mirror_on(), 0);
}

}  // namespace
