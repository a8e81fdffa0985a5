// The post-load probe's output: frames 1-32, then every 15th, a stall
// summary when pictures come back, and the DONE line after 300 frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "app/frame_savestate.h"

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

}  // namespace
