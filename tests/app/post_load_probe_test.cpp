// The post-load probe's output: frames 1-32, then every 15th, a stall
// summary when pictures come back, and the DONE line after 300 frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "app/frame_savestate.h"
#include "gpu/gl/gl_diag_entry.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"

namespace {

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

TEST(PostLoadProbe, HealthyRunThenAStall) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  ::testing::internal::CaptureStderr();
  frame_post_load_probe_arm();
  ASSERT_EQ(300, frame_post_load_probe_remaining());
  for (int i = 0; i < 300; i++) frame_post_load_probe_step(5, 0, 1);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count(out, "post_load_probe armed (300 vblanks"));
  // 1..32, then 45, 60, ..., 300 (18 of them).
  EXPECT_EQ(32 + 18, count(out, "post_load_probe #"));
  EXPECT_EQ(std::string::npos, out.find("post_load_probe #33: "));
  EXPECT_NE(std::string::npos, out.find("post_load_probe #45: "));
  EXPECT_NE(std::string::npos, out.find("post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=1500"));
  EXPECT_EQ(0, frame_post_load_probe_remaining());

  ::testing::internal::CaptureStderr();
  frame_post_load_probe_arm();
  for (int i = 0; i < 5; i++) frame_post_load_probe_step(5, 0, 1);
  for (int i = 0; i < 10; i++) frame_post_load_probe_step(0, 0, 1);
  frame_post_load_probe_step(5, 0, 1);
  out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("post_load_probe STALL_END at #16 after 10 vblanks")) << out;
  EXPECT_NE(std::string::npos, out.find("post_load_probe stall_pcs (end):"));
  unsetenv("PSX_POST_LOAD_PROBE");
}

// The text after "key=" up to the next space or ')'.
std::string field(const std::string& line, const std::string& key) {
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos) p = line.find("(" + key + "=");
  if (p == std::string::npos) return "<missing>";
  p += key.size() + 2;
  size_t e = line.find_first_of(" )\n", p);
  return line.substr(p, e - p);
}

// Counters printed as differences start from the values at arming, and the
// present-probe counters are taken (and totalled) once per frame.
TEST(PostLoadProbe, CountersMoveFromTheArmingBaseline) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  sched_reset();
  g_bus.store_count += 1000;  // before arming: must not show
  gl_note_present_probe(1, 1);
  ::testing::internal::CaptureStderr();
  frame_post_load_probe_arm();
  g_bus.store_count += 7;
  gl_note_present_probe(0, 1);
  gl_note_present_probe(1, 1);
  current_func = 0x80012340u;
  sched_charge(5000);
  sched_catch_up();
  frame_post_load_probe_step(3, 1, 0);
  std::string first = ::testing::internal::GetCapturedStderr();
  const size_t at = first.find("post_load_probe #1: ");
  ASSERT_NE(std::string::npos, at) << first;
  first = first.substr(at);
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"stores", "7"},     {"swap", "2"},        {"skip", "1"},   {"func", "0x80012340"},
      {"turbo", "1"},      {"reached", "0"},     {"gp0", "3"},    {"adv(n", "1"},
      {"sum", "5000"},     {"max", "5000"},      {"cyc", "5000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, field(first, c.key)) << c.key << " in " << first;

  // The next frame shows only what happened since the first one.
  ::testing::internal::CaptureStderr();
  frame_post_load_probe_step(3, 0, 1);
  std::string second = ::testing::internal::GetCapturedStderr();
  for (const char* key : {"stores", "swap", "skip", "sum", "max", "cyc"})
    EXPECT_EQ("0", field(second, key)) << key << " in " << second;

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 298; i++) frame_post_load_probe_step(3, 0, 1);
  const std::string done = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, done.find("post_load_probe DONE: n=300 swap_tot=2 skip_tot=1 dirty_tot=0 gp0_tot=900"))
      << done;
  // Finished: the scheduler stops counting catch-ups.
  EXPECT_EQ(0, sched_advance_diag_enabled());
  current_func = 0;
  unsetenv("PSX_POST_LOAD_PROBE");
}

// A stall records its interrupt PC and the running function; a list keeps
// at most eight distinct PCs, and the end of the stall names func.
TEST(PostLoadProbe, StallListsKeepEightPcsAndNameFunc) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  ::testing::internal::CaptureStderr();
  frame_post_load_probe_arm();
  for (uint32_t i = 0; i < 12; i++) {
    current_func = 0x80010000u + i * 4;
    frame_post_load_probe_step(0, 0, 0);
  }
  current_func = 0x80020000u;
  frame_post_load_probe_step(4, 0, 1);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("STALL_END at #13 after 12 vblanks")) << out;
  EXPECT_NE(std::string::npos, out.find("func=0x80020000 live=")) << out;
  const size_t list = out.find("post_load_probe stall_pcs (end):");
  ASSERT_NE(std::string::npos, list) << out;
  const std::string line = out.substr(list, out.find('\n', list) - list);
  // The interrupt PC (seen every frame) and the first seven functions.
  EXPECT_EQ(8, count(line, " 0x"));
  EXPECT_NE(std::string::npos, line.find("×12"));
  EXPECT_NE(std::string::npos, line.find(" 0x80010018×1"));
  EXPECT_EQ(std::string::npos, line.find("0x8001001C"));
  current_func = 0;
  // Leave the probe finished for the next test.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 300; i++) frame_post_load_probe_step(1, 0, 1);
  ::testing::internal::GetCapturedStderr();
  unsetenv("PSX_POST_LOAD_PROBE");
}

}  // namespace
