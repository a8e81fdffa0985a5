// Mod pad hooks: bad results become neutral pads with rate-limited warnings,
// and a removed hook leaves exactly one neutral delivery behind.
#include "input/pad_mod_hooks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Handed out unchanged by source_fn, so a test chooses what the next poll sees by assigning it.
ModControllerState g_state;
int source_fn(int, ModControllerState* s) {
  *s = g_state;
  return 1;
}

uint32_t g_type = 1;
// Writes just the type and the buttons. The other fields keep what the hook code filled in
// beforehand, which the axes check further down relies on.
int transform_fn(const ModPadInput*, ModPadFrame* f) {
  f->type = g_type;
  f->buttons = 0xFFFE;
  return 1;
}

struct PadModHooksTest : ::testing::Test {
  // Hook state outlives a test, and clearing a hook can leave a neutral delivery pending. The
  // clears come first, then one poll and one apply for player 0 use that delivery up, so the next
  // test does not receive it.
  void TearDown() override {
    pad_clear_mod_sources();
    pad_clear_mod_transforms();
    ModControllerState s;
    pad_mod_source_new_frame();
    pad_mod_source_poll(0, &s, nullptr);  // drain the neutral delivery
    ModPadInput raw{44, 0, 0xFFFF, 0, {0x80, 0x80, 0x80, 0x80}, {}};
    ModPadFrame f;
    pad_mod_transform_apply(0, &raw, nullptr, &f);
  }
};

}  // namespace

TEST_F(PadModHooksTest, InvalidSourceStatesWarnOnTheFirstAndEvery600th) {
  ASSERT_EQ(pad_set_mod_source(0, source_fn), 1);
  EXPECT_EQ(pad_set_mod_source(2, source_fn), 0);
  // The size 24 makes the state invalid. The other fields all differ from neutral, so the warning
  // text and the replaced values can both be checked.
  g_state = {24, 0x1234, 1, 2, 3, 4, 1};
  ModControllerState out;
  int warnings = 0;
  std::string last;
  // 601 rounds are needed to see the second warning: the last message carries the count 601, which
  // is 600 after the first bad state. Each round starts a new frame, since a poll result is held
  // within one.
  for (int i = 1; i <= 601; ++i) {
    pad_mod_source_new_frame();
    testing::internal::CaptureStderr();
    // A bad state still counts as delivered: the poll returns 1 with a neutral pad.
    ASSERT_EQ(pad_mod_source_poll(0, &out, nullptr), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!err.empty()) ++warnings, last = err;
    EXPECT_EQ(out.buttons, 0xFFFFu);
    EXPECT_EQ(out.lx, 0x80u);
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(last,
            "veldrun: mod controller source (player 0) returned an invalid state (struct_size 24, expected 28; "
            "buttons 0x1234 lx 1 ly 2 rx 3 ry 4 analog 1); delivering neutral (601 so far)\n");
  // A digital state gets centred sticks; the result holds for the frame.
  g_state = {28, 0xFFF0, 1, 2, 3, 4, 0};
  pad_mod_source_new_frame();
  ASSERT_EQ(pad_mod_source_poll(0, &out, nullptr), 1);
  EXPECT_EQ(out.buttons, 0xFFF0u);
  EXPECT_EQ(out.ry, 0x80u);
}

TEST_F(PadModHooksTest, ARemovedSourceYieldsOneNeutralPoll) {
  // A valid state with every button pressed, so the 0xFFFF seen after removal cannot have come
  // from the callback. The source is never polled before it is removed, and the neutral delivery
  // is still owed.
  g_state = {28, 0x0000, 0, 0, 0, 0, 1};
  ASSERT_EQ(pad_set_mod_source(1, source_fn), 1);
  ASSERT_EQ(pad_set_mod_source(1, nullptr), 1);
  ModControllerState out;
  int neutral = 0;
  pad_mod_source_new_frame();
  ASSERT_EQ(pad_mod_source_poll(1, &out, &neutral), 1);
  EXPECT_EQ(neutral, 1);
  EXPECT_EQ(out.buttons, 0xFFFFu);
  pad_mod_source_new_frame();
  EXPECT_EQ(pad_mod_source_poll(1, &out, &neutral), 0);
}

TEST_F(PadModHooksTest, TransformsAreCheckedAtRegistrationAndOnEveryFrame) {
  // The allowed field is a bit mask indexed by pad type: 0x2 is 1 << 1, so type 1 passes and type
  // 0 does not. The row with 0x10 and type 4 has a matching bit and is refused all the same.
  struct Case {
    uint32_t size, allowed, initial;
    bool callback;
    int accepted;
  } cases[] = {
      {24, 0x2, 0, true, 0},  // initial type not allowed
      {24, 0x2, 1, true, 1},
      {20, 0x2, 1, true, 0},
      {24, 0x10, 4, true, 0},
      {24, 0x2, 1, false, 0},
  };
  for (const Case& c : cases) {
    ModPadTransformDesc d{c.size, c.allowed, c.initial, c.callback ? transform_fn : nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pad_set_mod_transform(0, &d), c.accepted) << c.size << " " << c.allowed << " " << c.initial;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.empty(), c.accepted == 1);
  }
  // The second row was accepted, and the refused rows after it did not displace it. Player 1 has
  // no transform, hence -1.
  EXPECT_EQ(pad_mod_transform_initial_type(0), 1);
  EXPECT_EQ(pad_mod_transform_initial_type(1), -1);

  ModPadInput raw{44, 0, 0xFFFF, 1, {1, 2, 3, 4}, {}};
  ModPadFrame out;
  g_type = 1;
  ASSERT_EQ(pad_mod_transform_apply(0, &raw, nullptr, &out), 1);
  EXPECT_EQ(out.buttons, 0xFFFEu);
  EXPECT_EQ(out.axes[2], 3u);
  // Type 2 needs bit 0x4, which the registered mask 0x2 lacks.
  g_type = 2;  // not allowed
  testing::internal::CaptureStderr();
  ASSERT_EQ(pad_mod_transform_apply(0, &raw, nullptr, &out), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("returned an invalid frame (struct_size 40, type 2"),
            std::string::npos);
  EXPECT_EQ(out.buttons, 0xFFFFu);
  EXPECT_EQ(out.axes[0], 0x80u);
  // Removal: one neutral frame, then nothing.
  ASSERT_EQ(pad_set_mod_transform(0, nullptr), 1);
  // No new-frame call is needed here, unlike for sources: the first apply after removal uses up
  // the neutral frame and the second returns 0.
  EXPECT_EQ(pad_mod_transform_apply(0, &raw, nullptr, &out), 1);
  EXPECT_EQ(pad_mod_transform_apply(0, &raw, nullptr, &out), 0);
}
