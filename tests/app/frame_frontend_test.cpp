// The per-frame frontend's decisions: turbo loads, movie skipping, fast
// forward, rumble, the window-following aspect, and the report lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/controller_setup.h"
#include "present/frame_window_ratio.h"
#include "app/frame_diag.h"
#include "app/frame_loop.h"
#include "present/frame_present.h"
#include "app/frame_rumble.h"
#include "app/frame_speed.h"
#include "app/host_services.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "app/host_hooks.h"
#include "runtime/config/settings_precedence.h"
#include "runtime/config/settings_sections.h"
#include "runtime/config/settings_user.h"
#include "sio/pad_state.h"
#include "sio/sio.h"


namespace {

TEST(FrameCounter, FrameLoopReadsTheSharedCounter) {
  uint64_t before = host_frame_count;
  host_frame_count = 1234;
  EXPECT_EQ(host_frame_count, 1234u);
  EXPECT_EQ(frame_count(), 1234u);
  host_frame_count = before;
}

class TurboLoads : public testing::Test {
 protected:
  void SetUp() override {
    frame_speed_reset();
    g_turbo_loads = {1, 0, 6, 0};
  }
  int step(int loading, int allowed = 1, int read = 0, int skip = 0) {
    return frame_turbo_loads_step(read, loading, allowed, skip, frame++, 0);
  }
  uint32_t frame = 1;
};

TEST_F(TurboLoads, FourthLoadingFrameStartsTurboAndReleaseKeepsItSixFrames) {
  std::vector<int> got;
  for (int i = 0; i < 5; i++) got.push_back(step(1));
  for (int i = 0; i < 8; i++) got.push_back(step(0));
  std::vector<int> want = {0, 0, 0, 1, 1, /*released:*/ 1, 1, 1, 1, 1, 1, 0, 0};
  EXPECT_EQ(got, want);
  // Loading again while the countdown still runs: turbo at once.
  for (int i = 0; i < 2; i++) step(0);
  EXPECT_EQ(step(1), 0) << "countdown over: a new run needs four frames";
  step(0);
  for (int i = 0; i < 4; i++) step(1);
  step(0);
  EXPECT_EQ(step(1), 1) << "within the release countdown";
}

TEST_F(TurboLoads, OffOrDisallowedNeverTurbosButAShellSkipDoes) {
  for (int i = 0; i < 10; i++) EXPECT_EQ(step(1, 0), 0);
  EXPECT_EQ(step(0, 0, 0, 1), 1);
}

TEST_F(TurboLoads, LoadStateRingRecordsOnlyChanges) {
  uint64_t base = host_load_transition_count();
  step(0);             // first frame: an entry
  step(0);             // no change
  step(1, 1, 1);       // read + load
  step(1, 1, 1);
  step(1, 1, 1);
  step(1, 1, 1);       // turbo starts
  step(1, 1, 1);
  ASSERT_EQ(host_load_transition_count(), base + 3);
  LoadTransition e;
  ASSERT_EQ(host_load_transition_get(base + 2, &e), 1);
  EXPECT_EQ(e.frame, 6u);
  EXPECT_EQ(e.data_read_active, 1);
  EXPECT_EQ(e.loading_detected, 1);
  EXPECT_EQ(e.turbo_active, 1);
  EXPECT_EQ(e.loading_run, 4);
  EXPECT_EQ(host_load_transition_get(base + 3, &e), 0);
}

TEST_F(TurboLoads, TurboFramesPresentOneInThirtyAndPaceByTheDivisor) {
  g_turbo_loads.speed_divisor = 4;
  int presented = 0;
  for (int i = 0; i < 60; i++) {
    FrameSpeedPlan p = frame_turbo_present_step(1, 0, 16.7);
    EXPECT_EQ(p.sleep_divisor, 4);
    presented += p.present;
  }
  EXPECT_EQ(presented, 2);
  EXPECT_EQ(frame_turbo_frame_total(), 60u);
  // Pacing off: never a sleep.
  EXPECT_EQ(frame_turbo_present_step(1, 0, 0.0).sleep_divisor, 0);
  FrameSpeedPlan normal = frame_turbo_present_step(0, 0, 16.7);
  EXPECT_EQ(normal.present, 1);
  EXPECT_EQ(normal.sleep_divisor, 0);
}

// Start-up says the legacy turbo-loads and skip-FMVs keys are ignored (both
// features belong to mods); the frame loop must then leave both off, and
// take them only from the running values a mod sets.
TEST(FrameSettings, LegacyTurboAndSkipFmvKeysLeaveBothOffAsStartUpSays) {
  GameSettings game;
  game.turbo_loads = game.has_turbo_loads = true;
  game.auto_skip_fmv = true;
  game.turbo_audio_sink = true;
  UserSettings user;
  user.turbo_loads = user.has_turbo_loads = true;
  user.auto_skip_fmv = user.has_auto_skip_fmv = true;
  EffectiveSettings eff;
  settings_layer_game(eff, game);
  settings_layer_user(eff, user, UserLayerContext{});
  testing::internal::CaptureStdout();
  settings_layer_mod_policies(eff);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value"), std::string::npos);

  g_turbo_loads = {1, 0, 6, 0};
  g_fmv_skip.enabled = 1;
  app_apply_frame_settings(game, user, eff);
  EXPECT_EQ(g_turbo_loads.enabled, 0);
  EXPECT_EQ(g_fmv_skip.enabled, 0);
  EXPECT_EQ(g_turbo_loads.audio_sink, 1) << "the title's audio sink choice still holds";

  // What a mod sets after the resets is what the frame loop runs with.
  eff.load_acceleration = true;
  eff.auto_skip_fmv = true;
  app_apply_frame_settings(game, user, eff);
  EXPECT_EQ(g_turbo_loads.enabled, 1);
  EXPECT_EQ(g_fmv_skip.enabled, 1);
  frame_speed_reset();
  g_turbo_loads = {0, 0, 6, 0};
  g_fmv_skip.enabled = 0;
}

class FmvSkip : public testing::Test {
 protected:
  void SetUp() override {
    frame_speed_reset();
    g_fmv_skip = {1, 0, 0, 3, 0, 4};
    frame_fmv_skip_step(0, 0, 1);  // the first count seen is no movie
  }
};

TEST_F(FmvSkip, TableMethodWritesEverySkipFrameUntilTheHoldRunsOut) {
  const uint32_t table = 0x80010000, id = 0x80010100;
  g_fmv_skip.total_table = table;
  g_fmv_skip.movie_id = id;
  g_fmv_skip.end_value = 3;
  bus_host_write8(id, 2);
  uint32_t decodes = 0;
  std::vector<int> skips;
  for (int i = 0; i < 3; i++) {
    bus_host_write16(table + 4, 900);  // the game keeps its length
    skips.push_back(frame_fmv_skip_step(++decodes, 1, 1));
    EXPECT_EQ(bus_read16(table + 4), 3u) << "frame " << i;
  }
  // MDEC output stops: four more hold frames while the XA stream plays.
  for (int i = 0; i < 6; i++) {
    bus_host_write16(table + 4, 900);
    skips.push_back(frame_fmv_skip_step(decodes, 1, 1));
  }
  EXPECT_EQ(skips, (std::vector<int>{1, 1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(bus_read16(table + 4), 900u) << "no write after the hold";
}

TEST_F(FmvSkip, WithoutTablePressesStartAndNeedsXaUnlessTold) {
  pad_set_buttons(0, 0xFFFF);
  EXPECT_EQ(frame_fmv_skip_step(1, 0, 1), 0) << "no XA stream, no no-XA hold";
  EXPECT_EQ(pad_buttons(0), 0xFFFF);
  g_fmv_skip.no_xa_hold = 1;
  g_fmv_skip.hold_frames = 2;
  EXPECT_EQ(frame_fmv_skip_step(2, 0, 1), 1);
  EXPECT_EQ(pad_buttons(0), 0xFFF7);
  EXPECT_EQ(frame_fmv_skip_step(2, 0, 1), 1);
  EXPECT_EQ(frame_fmv_skip_step(2, 0, 1), 0);
  EXPECT_EQ(frame_fmv_skip_step(3, 1, 0), 0) << "not allowed (netplay or self-check)";
  g_fmv_skip.enabled = 0;
  EXPECT_EQ(frame_fmv_skip_step(4, 1, 1), 0);
}

TEST(FastForward, SpeedPacingAndPresentShare) {
  struct {
    const char* env;
    int speed, divisor, presented_of_8;
  } cases[] = {
      {nullptr, 4, 4, 4}, {"1", 4, 4, 4},   {"17", 4, 4, 4}, {"abc", 4, 4, 4}, {"2", 2, 2, 4},
      {"5", 5, 5, 2},     {"16", 16, 16, 2}, {"0", -1, 0, 2}, {"max", -1, 0, 2},
  };
  for (auto& c : cases) {
    if (c.env)
      setenv("PSX_FAST_FORWARD_SPEED", c.env, 1);
    else
      unsetenv("PSX_FAST_FORWARD_SPEED");
    frame_speed_reset();
    EXPECT_EQ(frame_fast_forward_speed(), c.speed) << (c.env ? c.env : "(unset)");
    int presented = 0, running = 0;
    for (int i = 0; i < 8; i++) {
      FrameSpeedPlan p = frame_fast_forward_step(1, 16.7, &running);
      EXPECT_EQ(running, 1);
      EXPECT_EQ(p.sleep_divisor, c.divisor) << (c.env ? c.env : "(unset)");
      presented += p.present;
    }
    EXPECT_EQ(presented, c.presented_of_8) << (c.env ? c.env : "(unset)");
    // Pacing off: no sleep at any speed.
    EXPECT_EQ(frame_fast_forward_step(1, 0.0, &running).sleep_divisor, 0);
    FrameSpeedPlan off = frame_fast_forward_step(0, 16.7, &running);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(off.present, 1);
    EXPECT_EQ(off.sleep_divisor, 0);
  }
  unsetenv("PSX_FAST_FORWARD_SPEED");
  frame_speed_reset();
}

// A fake gamepad pair for the rumble step.
struct FakePads {
  int present[2] = {1, 0};
  int refuse = 0;
  struct Sent {
    int port;
    uint16_t low, high;
    uint32_t ms;
  };
  std::vector<Sent> sent;
} g_fake;
int fake_present(int port) { return g_fake.present[port]; }
int fake_send(int port, uint16_t low, uint16_t high, uint32_t ms, const char** error) {
  g_fake.sent.push_back({port, low, high, ms});
  if (g_fake.refuse) *error = "no motor";
  return !g_fake.refuse;
}
const RumbleDevice kFake = {fake_present, fake_send};

class Rumble : public testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakePads();
    frame_rumble_reset();
    frame_rumble_set_device(&kFake);
    set_motors(0, 0);
    pad_set_connected(0, 1);
  }
  void TearDown() override { frame_rumble_set_device(nullptr); }
  void set_motors(uint8_t s, uint8_t l) {
    g_sio.pad_ports[0].rumble_small = s;
    g_sio.pad_ports[0].rumble_large = l;
  }
};

TEST_F(Rumble, SendsRunningMotorsEveryFrameAndTheStopOnce) {
  frame_rumble_step(0);
  EXPECT_TRUE(g_fake.sent.empty()) << "motors off and nothing ever sent";
  set_motors(1, 200);
  frame_rumble_step(0);
  frame_rumble_step(0);
  ASSERT_EQ(g_fake.sent.size(), 2u) << "a running rumble is re-sent";
  EXPECT_EQ(g_fake.sent[0].low, 200 * 257);
  EXPECT_EQ(g_fake.sent[0].high, 0xFFFF);
  EXPECT_EQ(g_fake.sent[0].ms, 100u);
  set_motors(0, 0);
  frame_rumble_step(0);
  frame_rumble_step(0);
  ASSERT_EQ(g_fake.sent.size(), 3u) << "the stop is sent once";
  EXPECT_EQ(g_fake.sent[2].low, 0);
  EXPECT_EQ(g_fake.sent[2].high, 0);
  EXPECT_EQ(g_fake.sent[2].ms, 0u);
}

TEST_F(Rumble, RefusalIsReportedOnceAndTraceShowsChanges) {
  g_fake.refuse = 1;
  set_motors(0, 50);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  frame_rumble_step(1);
  frame_rumble_step(1);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "veldrun runtime: controller for slot 1 rejected rumble: no motor\n");
  EXPECT_EQ(out,
            "veldrun rumble: slot=1 small=0 large=50\n"
            "veldrun rumble: slot=2 small=0 large=0 host=none\n");
}

TEST_F(Rumble, HostRequestHoldsForEightRumbleFrames) {
  EXPECT_EQ(host_set_rumble(2, 1, 10), 0);
  ASSERT_EQ(host_set_rumble(0, 1, 300), 1);
  for (int i = 0; i < 10; i++) frame_rumble_step(0);
  ASSERT_EQ(g_fake.sent.size(), 9u) << "eight forced frames, then one stop";
  EXPECT_EQ(g_fake.sent[0].low, 255 * 257);
  EXPECT_EQ(g_fake.sent[0].high, 0xFFFF);
  EXPECT_EQ(g_fake.sent[8].low, 0);
}

TEST(DisplayAspect, FollowsTheWindowShape) {
  struct {
    int w, h, a, b, num, den;
  } cases[] = {
      {640, 480, 0, 0, 4, 3},     {641, 480, 0, 0, 4, 3},   {642, 480, 0, 0, 107, 80},
      {1920, 1080, 0, 0, 16, 9},  {2560, 1080, 16, 9, 16, 9}, {1600, 1080, 16, 9, 40, 27},
      {800, 1000, 0, 0, 4, 3},
  };
  for (auto& c : cases) {
    int32_t num = 0, den = 0;
    ASSERT_EQ(frame_window_aspect(c.w, c.h, c.a, c.b, &num, &den), 1);
    EXPECT_EQ(num, c.num) << c.w << "x" << c.h;
    EXPECT_EQ(den, c.den) << c.w << "x" << c.h;
  }
  int32_t num = 0, den = 0;
  EXPECT_EQ(frame_window_aspect(0, 480, 0, 0, &num, &den), 0);
  g_display_aspect.num = 4;
  g_display_aspect.den = 3;
  EXPECT_EQ(frame_follow_window_aspect(1920, 1080, 2), 1);
  EXPECT_EQ(g_display_aspect.logical_width, 16 * 960 / 9);
  EXPECT_EQ(g_display_aspect.num, 16);
  EXPECT_EQ(g_display_aspect.den, 9);
  EXPECT_EQ(frame_follow_window_aspect(3840, 2160, 2), 0) << "same aspect";
  g_display_aspect.num = 4;
  g_display_aspect.den = 3;
}

TEST(Reports, PerfIntervalAndBenchWindowTexts) {
  struct {
    const char* text;
    int ok;
    uint32_t ms;
  } intervals[] = {{"100", 1, 250}, {"700000", 1, 600000}, {"5000", 1, 5000}, {"12x", 0, 0},
                   {"", 0, 0},      {"-5", 0, 0},          {"99999999999999999999999", 1, 600000}};
  for (auto& c : intervals) {
    uint32_t ms = 0;
    EXPECT_EQ(frame_parse_perf_interval(c.text, &ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
  struct {
    const char* text;
    int ok;
  } windows[] = {{"10:20", 1}, {"5:5", 0}, {"0:10", 0}, {"", 0}, {"10:", 0}, {":20", 0}, {"1:2x", 0}, {"20:10", 0}};
  for (auto& c : windows) EXPECT_EQ(frame_parse_bench_window(c.text, nullptr, nullptr), c.ok) << c.text;
}

std::string perf_run(const char* interval, const char* window, int frames) {
  setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  if (interval) setenv("PSX_RUNTIME_PERF_DIAG_MS", interval, 1);
  if (window) setenv("PSX_BENCH_WINDOW", window, 1);
  frame_diag_reset();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int f = 1; f <= frames; f++) {
    frame_perf_diag_step((uint64_t)f);
    frame_perf_end_frame();
  }
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PSX_RUNTIME_PERF_DIAG");
  unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
  unsetenv("PSX_BENCH_WINDOW");
  frame_diag_reset();
  return out + "--\n" + err;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

TEST(Reports, BenchWindowPrintsOneLineAtItsEnd) {
  std::string r = perf_run(nullptr, "10:20", 40);
  EXPECT_EQ(r.find("veldrun: runtime perf diagnostics enabled: interval=5000 ms, bench=10:20\n"), 0u) << r;
  EXPECT_EQ(count(r, "[BENCH] "), 1u) << r;
  EXPECT_NE(r.find("[BENCH] window=10:20 frames=10 wall_ms="), std::string::npos) << r;
  EXPECT_EQ(count(r, "runtime cadence"), 0u) << "the interval has not passed";

  r = perf_run("12x", "5:5", 30);
  EXPECT_NE(r.find("veldrun: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='12x'\n"), std::string::npos) << r;
  EXPECT_NE(r.find("veldrun: ignoring invalid PSX_BENCH_WINDOW='5:5' (expected start:end, start >= 1, end > start)\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("veldrun: runtime perf diagnostics enabled: interval=5000 ms\n"), 0u) << r;
  EXPECT_EQ(count(r, "[BENCH]"), 0u);
}

TEST(Reports, FpsReadoutWindowOfOneSecond) {
  setenv("PSX_FPS_TELEMETRY", "1", 1);
  frame_diag_reset();
  testing::internal::CaptureStderr();
  frame_fps_readout_step(1);  // starts the window
  frame_fps_readout_step(2);  // under a second: nothing
  usleep(1050 * 1000);
  frame_fps_readout_step(61);
  frame_fps_readout_toggle();  // off
  frame_fps_readout_step(200);
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PSX_FPS_TELEMETRY");
  frame_diag_reset();
  EXPECT_EQ(count(err, "[FPS] game: "), 1u) << err;
  EXPECT_NE(err.find("x) | frames: 61\n"), std::string::npos) << err;
}

TEST(Reports, StackSamplesEveryHundredTwentyEighthFrame) {
  frame_diag_reset();
  char buf[4096];
  host_stack_samples_json(buf, sizeof buf);
  EXPECT_STREQ(buf, "{\"now\":{\"f\":0,\"kb\":0},\"max_kb\":0,\"stride\":128,\"count\":0,\"samples\":[]}");
  for (uint64_t f = 1; f <= 300; f++) frame_stack_sample(f);
  size_t n = host_stack_samples_json(buf, sizeof buf);
  EXPECT_EQ(n, strlen(buf));
  std::string s = buf;
  EXPECT_NE(s.find("\"now\":{\"f\":300,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"count\":2,\"samples\":[{\"f\":128,\"kb\":"), std::string::npos) << s;
  EXPECT_NE(s.find("},{\"f\":256,\"kb\":"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 2), "]}");
  // A small buffer ends the list early but keeps the reply well-formed.
  n = host_stack_samples_json(buf, 110);
  EXPECT_LT(n, 110u);
  EXPECT_EQ(std::string(buf).substr(n - 2), "]}") << buf;
}

TEST(ControllerSetup, DeviceTextGivesTheSlotKind) {
  struct {
    const char* text;
    int kind;
    const char* name;
  } cases[] = {
      {"", 0, ""},           {"  None ", 0, ""},       {" Keyboard ", 1, ""},  {"AUTO", 2, ""},
      {"gamepad", 2, ""},    {"Controller", 2, ""},    {" My Pad 2 ", 2, "My Pad 2"},
      {"0123456789012345678901234567890123456789xyz", 2, "012345678901234567890123456789012345678"},
  };
  for (auto& c : cases) {
    char name[40];
    EXPECT_EQ(app_controller_kind(c.text, name), c.kind) << "'" << c.text << "'";
    EXPECT_STREQ(name, c.name) << "'" << c.text << "'";
  }
}

}  // namespace
