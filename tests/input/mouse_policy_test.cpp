// The local mouse policy: registration, the capture gesture, and every
// release on doubt (focus loss, a stale frame).
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/keybinds.h"
#include "input/mouse_policy.h"

namespace {
// Runs the mouse policy against a fake host, so that capture, focus, clock and notices are plain
// globals a test can set or read. The fixture installs the host and clears the policy; a test then
// registers kPolicy, calls frame() to feed the pad and update, and click() to send the capturing
// button press. The fakes ignore the window pointer, which is only a marker; events are tied to it
// by the id that fake_id returns.
SDL_Window* const kWindow = reinterpret_cast<SDL_Window*>(0x10);
constexpr uint32_t kWindowId = 7;

// In nanoseconds: frame() adds 16 * 1000000 by default, and click() divides by 1000000 to get
// SDL's millisecond timestamp.
uint64_t g_now;
int g_capture_calls_on, g_captured;
int g_focused = 1;
std::vector<uint32_t> g_events;
std::vector<std::string> g_notices;
int g_wants = 1;

// Counts only requests to capture, while g_captured keeps the last state asked for. A test can so
// tell a real release at the host from a change of the policy's own flag.
int fake_capture(SDL_Window*, int on) {
  if (on) g_capture_calls_on++;
  g_captured = on;
  return 1;
}
void fake_notice(const char* t) { g_notices.push_back(t); }
uint64_t fake_now() { return g_now; }
int fake_focus(SDL_Window*) { return g_focused; }
// The left button reads as held for as long as the capture is on, so it needs no switch of its
// own.
uint32_t fake_buttons() { return g_captured ? SDL_BUTTON_LMASK : 0; }
int fake_alt() { return 0; }
uint32_t fake_id(SDL_Window*) { return kWindowId; }

int wants(uint32_t, uint64_t, uint64_t) { return g_wants; }
void on_event(const MousePolicyEvent* e) { g_events.push_back(e->kind); }
// 200 and 10 are both away from the centre 0x80, so a test can tell that the stick values came
// from here.
int on_pad(uint64_t, MousePolicyPad* p) {
  p->use = 1;
  p->x = 200;
  p->y = 10;
  return 1;
}

// The 32 is the struct size that registration compares: two 4-byte fields and three 8-byte
// pointers on a 64-bit platform.
const LocalMousePolicy kPolicy = {32, 1, wants, on_event, on_pad};

// Fixture that puts the fake host and its globals back to a known state around each test. The
// frame helper is public because the table of doubtful conditions calls it through a
// MousePolicyTest pointer, which protected access from a derived test class would not allow.
class MousePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, because the host is handed over by address and has to outlive SetUp.
    static const MousePolicyHost host = {fake_capture, fake_notice, fake_now, fake_focus,
                                         fake_buttons, fake_alt,    fake_id};
    input_mouse_set_host(&host);
    input_mouse_policy_reset();
    g_now = 1000000000ull;
    g_capture_calls_on = g_captured = 0;
    g_focused = 1;
    g_wants = 1;
    g_events.clear();
    g_notices.clear();
    // A capturing click latches Mouse1 in the key bindings, so a latch left by an earlier test is
    // cleared here.
    keybinds_unlatch(1, KEYBIND_MOUSE1);
  }
  void TearDown() override {
    input_mouse_policy_reset();
    input_mouse_set_host(nullptr);
  }

 public:
  // One frame: the pad feed of an analog pad with its right stick centred.
  void frame(uint64_t advance_ms = 16) {
    g_now += advance_ms * 1000000ull;
    uint8_t rx = 0x80, ry = 0x80;
    // The feed comes before the update, so each frame is judged on the pad state of that same
    // frame. 0xFFFF means no button is pressed.
    input_mouse_feed_pad(true, true, 0xFFFF, &rx, &ry);
    input_mouse_update(kWindow, true);
  }
  bool click() {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.windowID = kWindowId;
    e.common.timestamp = (uint32_t)(g_now / 1000000ull);
    return input_mouse_on_event(&e);
  }
};

TEST_F(MousePolicyTest, RegistrationRejectsASecondPolicyAndAWrongSize) {
  LocalMousePolicy small = kPolicy;
  small.struct_size = 24;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(input_mouse_register_policy(&small));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("veldrun: local mouse policy rejected (null/invalid, struct_size 24 expected 32"),
            std::string::npos)
      << err;
  ASSERT_TRUE(input_mouse_register_policy(&kPolicy));
  EXPECT_TRUE(input_mouse_policy_registered());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(input_mouse_register_policy(&kPolicy));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("rejected"), std::string::npos);
  LocalMousePolicy bad_mode = kPolicy;
  bad_mode.mode = 3;
  // Without this reset the policy registered above would cause the refusal, and the bad mode would
  // go untested.
  input_mouse_policy_reset();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(input_mouse_register_policy(&bad_mode));
  testing::internal::GetCapturedStderr();
}

TEST_F(MousePolicyTest, ClickCapturesWithoutPressingTheMouse1Binding) {
  ASSERT_TRUE(input_mouse_register_policy(&kPolicy));
  // A frame has to run before the click, so that the policy has seen an idle analog pad and a
  // focused window.
  frame();
  EXPECT_TRUE(click()) << "the capturing click is consumed";
  EXPECT_TRUE(input_mouse_captured());
  EXPECT_EQ(g_capture_calls_on, 1);
  EXPECT_TRUE(keybinds_is_latched(1, KEYBIND_MOUSE1)) << "a CROSS bound to Mouse1 stays released";
  ASSERT_FALSE(g_events.empty());
  EXPECT_EQ(g_events.back(), (uint32_t)MOUSE_EVENT_CAPTURE_BEGIN);
  // While captured the policy drives the right stick.
  uint8_t rx = 0x80, ry = 0x80;
  input_mouse_feed_pad(true, true, 0xFFFF, &rx, &ry);
  EXPECT_EQ(rx, 200);
  EXPECT_EQ(ry, 10);
}

// A hold trigger (the right button, Mouse3) that a player-1 control also
// uses is given up with one notice; another player's binding does not count.
TEST_F(MousePolicyTest, AHoldTriggerBoundToPlayerOneIsGivenUp) {
  struct Case {
    int player, primary;
    bool bound;
  } cases[] = {{1, 1, true}, {1, 0, true}, {2, 1, false}, {2, 0, false}};
  const char* kNotice = "Mouse hold disabled: control is bound to P1";
  for (const Case& c : cases) {
    keybinds_reset_player(1);
    keybinds_reset_player(2);
    // Row 9 is r1, and KEYBIND_MOUSE1 + 2 is 515, the code for Mouse3. Primary and secondary
    // bindings must count alike.
    if (c.primary) keybinds_set_primary(c.player, 9, KEYBIND_MOUSE1 + 2);
    else keybinds_set_secondary(c.player, 9, KEYBIND_MOUSE1 + 2);
    input_mouse_policy_reset();
    g_notices.clear();
    ASSERT_TRUE(input_mouse_register_policy(&kPolicy));
    frame();
    // The second frame shows that the notice is given once and not on each frame.
    frame();
    int shown = 0;
    for (const std::string& n : g_notices) shown += n == kNotice;
    EXPECT_EQ(shown, c.bound ? 1 : 0) << "player " << c.player << " primary " << c.primary;
  }
  keybinds_reset_player(1);
  keybinds_reset_player(2);
}

TEST_F(MousePolicyTest, DoubtfulConditionsRelease) {
  ASSERT_TRUE(input_mouse_register_policy(&kPolicy));
  struct Case {
    const char* what;
    void (*doubt)(MousePolicyTest*);
  } cases[] = {
      {"focus lost event",
       [](MousePolicyTest*) {
         SDL_Event e{};
         e.type = SDL_WINDOWEVENT;
         e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
         e.window.windowID = kWindowId;
         input_mouse_on_event(&e);
       }},
      {"no focus at the frame", [](MousePolicyTest* t) { g_focused = 0; t->frame(); }},
      {"300 ms frame gap", [](MousePolicyTest* t) { t->frame(300); }},
      {"policy no longer wants the mouse", [](MousePolicyTest* t) { g_wants = 0; t->frame(); }},
  };
  // The cases share one registration, so each first restores focus and the wish for the mouse and
  // captures again. Without that, a case could pass merely because the one before it had already
  // released.
  for (const Case& c : cases) {
    g_focused = 1;
    g_wants = 1;
    frame();
    click();
    ASSERT_TRUE(input_mouse_captured()) << c.what;
    // Drops the events of the capture, so that the last one checked below comes from the release.
    g_events.clear();
    c.doubt(this);
    EXPECT_FALSE(input_mouse_captured()) << c.what;
    EXPECT_EQ(g_captured, 0) << c.what;
    ASSERT_FALSE(g_events.empty()) << c.what;
    EXPECT_EQ(g_events.back(), (uint32_t)MOUSE_EVENT_RESET) << c.what;
    keybinds_unlatch(1, KEYBIND_MOUSE1);
  }
}

TEST_F(MousePolicyTest, NoCaptureWhenNotReady) {
  ASSERT_TRUE(input_mouse_register_policy(&kPolicy));
  g_now += 16000000ull;
  uint8_t rx = 0x90, ry = 0x80;  // the pad's own right stick is in use
  input_mouse_feed_pad(true, true, 0xFFFF, &rx, &ry);
  input_mouse_update(kWindow, true);
  click();
  EXPECT_FALSE(input_mouse_captured());
  // Digital pads and a held START do not capture either.
  rx = 0x80;
  // The stick is centred again, so only the digital pad can be what stops the capture.
  input_mouse_feed_pad(true, false, 0xFFFF, &rx, &ry);
  click();
  EXPECT_FALSE(input_mouse_captured());
  // 0xFFF7 has only bit 3 clear, which is START held, as pressed buttons read 0.
  input_mouse_feed_pad(true, true, 0xFFF7, &rx, &ry);
  click();
  EXPECT_FALSE(input_mouse_captured());
}

TEST(MousePolicyUnregistered, OnlyLatchedInputIsFiltered) {
  input_mouse_policy_reset();
  keybinds_latch(1, SDL_SCANCODE_X);
  SDL_Event e{};
  e.type = SDL_KEYUP;
  e.key.keysym.scancode = SDL_SCANCODE_X;
  // The release belongs to a latched key, so it is swallowed and ends the latch. The same event
  // sent again finds no latch and passes through.
  EXPECT_TRUE(input_mouse_on_event(&e));
  EXPECT_FALSE(keybinds_is_latched(1, SDL_SCANCODE_X)) << "the release clears the latch";
  EXPECT_FALSE(input_mouse_on_event(&e));
  input_mouse_release();  // nothing to release, no crash
}
}  // namespace
