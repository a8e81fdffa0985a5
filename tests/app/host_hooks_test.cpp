// Host hooks: master volume, launch timings, the present-shot hand-off and
// the fixed answers of this build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "app/fatal.h"
#include "app/host_hooks.h"
#include "platform/clock.h"

namespace {

TEST(HostHooks, MasterVolumeStaysWithinZeroAndHundred) {
  struct {
    int start, step, result;
  } cases[] = {{98, 5, 100}, {3, -5, 0}, {50, 5, 55}, {100, 0, 100}, {0, -5, 0}, {10, 2147483647, 100}, {10, -2147483647 - 1, 0}};
  for (auto& c : cases) {
    host_set_master_volume(c.start);
    host_step_master_volume(c.step);
    EXPECT_EQ(host_master_volume(), c.result) << c.start << " + " << c.step;
  }
  host_set_master_volume(150);
  EXPECT_EQ(host_master_volume(), 100);
  host_set_master_volume(-3);
  EXPECT_EQ(host_master_volume(), 0);
  host_set_master_volume(100);
}

TEST(HostHooks, LaunchTimingsKeepTheNewest256OldestFirst) {
  host_launch_timings_reset();
  static LaunchTimingRecord out[300];
  uint64_t total = 99, over = 99;
  EXPECT_EQ(host_launch_timings(out, 10, &total, &over), 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(over, 0u);
  for (int i = 0; i < 300; i++) {
    LaunchTimingRecord r;
    memset(&r, 0, sizeof r);
    r.stage = (uint32_t)(i % 16);
    r.duration_us = (uint64_t)i;
    memset(r.package, 'p', sizeof r.package);  // unterminated text is cut, never read past
    host_launch_timing_add(&r);
  }
  EXPECT_EQ(host_launch_timings(out, 0, &total, &over), 0u);
  EXPECT_EQ(total, 300u);
  EXPECT_EQ(over, 44u);
  ASSERT_EQ(host_launch_timings(out, 1000, nullptr, nullptr), 256u);
  EXPECT_EQ(out[0].seq, 44u);
  EXPECT_EQ(out[0].duration_us, 44u);
  EXPECT_EQ(out[255].seq, 299u);
  EXPECT_EQ(strlen(out[0].package), sizeof out[0].package - 1);
  ASSERT_EQ(host_launch_timings(out, 3, nullptr, nullptr), 3u);
  EXPECT_EQ(out[0].seq, 297u);
  EXPECT_STREQ(launch_phase_name(0), "provider_commit");
  EXPECT_STREQ(launch_phase_name(15), "provider_netplay_commit");
  EXPECT_STREQ(launch_phase_name(16), "unknown");
}

TEST(HostHooks, LaunchPhasesNestOnTheirThread) {
  host_launch_timings_reset();
  LaunchTimingRecord outer, inner, other;
  app_phase_begin(&outer, 1);
  app_phase_begin(&inner, 12);
  std::thread([&] {
    // Another thread's phase has no parent here.
    app_phase_begin(&other, 11);
    app_phase_mark(&other);
  }).join();
  usleep(2000);
  app_phase_mark(&inner);
  app_phase_mark(&outer);
  LaunchTimingRecord after;
  app_phase_begin(&after, 3);  // the outer phase ended: a top-level phase again
  app_phase_mark(&after);
  LaunchTimingRecord got[8];
  ASSERT_EQ(host_launch_timings(got, 8, nullptr, nullptr), 4u);
  EXPECT_EQ(got[0].stage, 11u);
  EXPECT_EQ(got[0].parent_id, 0u);
  EXPECT_EQ(got[1].stage, 12u);
  EXPECT_EQ(got[1].parent_id, outer.scope_id);
  EXPECT_GE(got[1].duration_us, 2000u);
  EXPECT_EQ(got[2].stage, 1u);
  EXPECT_EQ(got[2].parent_id, 0u);
  EXPECT_GE(got[2].duration_us, got[1].duration_us);
  EXPECT_EQ(got[3].parent_id, 0u);
  EXPECT_NE(got[3].scope_id, outer.scope_id);
  host_launch_timings_reset();
}

TEST(HostHooks, PresentShotHandOff) {
  app_headless = 0;
  char buf[512];
  strcpy(buf, "untouched");
  EXPECT_EQ(host_take_present_shot_request(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(host_request_present_shot(""), 0);
  EXPECT_EQ(host_request_present_shot(nullptr), 0);
  // A path that does not fit is refused instead of being cut to another path.
  std::string longer(600, 'a');
  EXPECT_EQ(host_request_present_shot(longer.c_str()), 0);
  EXPECT_EQ(host_take_present_shot_request(buf, sizeof buf), 0);
  std::string longest(511, 'b');
  EXPECT_EQ(host_request_present_shot(longest.c_str()), 1);
  // Too small a buffer takes nothing and the request stays.
  char small[16];
  EXPECT_EQ(host_take_present_shot_request(small, sizeof small), 0);
  EXPECT_EQ(host_request_present_shot("/tmp/second.png"), 1);  // replaces the first
  ASSERT_EQ(host_take_present_shot_request(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/tmp/second.png");
  EXPECT_EQ(host_take_present_shot_request(buf, sizeof buf), 0);
  int seq = host_present_shot_seq();
  host_note_present_shot_written(1);
  EXPECT_EQ(host_present_shot_seq(), seq + 1);
  EXPECT_EQ(host_present_shot_wrote(), 1);
  host_note_present_shot_written(0);
  EXPECT_EQ(host_present_shot_wrote(), 0);
  app_headless = 1;
  EXPECT_EQ(host_request_present_shot("/tmp/x.png"), 0);
  app_headless = 0;
}

TEST(HostHooks, FixedAnswersOfThisBuild) {
  const uint32_t* px = (const uint32_t*)1;
  int w = 5, h = 5;
  EXPECT_EQ(host_osd_overlay_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(rewind_is_open(), 0);
  EXPECT_EQ(rewind_set_title_blocked(7), 1);
  EXPECT_EQ(rewind_title_blocked(), 1);
  EXPECT_EQ(rewind_set_title_blocked(0), 0);
}

// A message shows as a box with its text until its time is up; the present
// after that is still asked for, so the message is taken off the screen.
TEST(HostHooks, OnScreenMessageShowsForItsTime) {
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  host_osd_message("Saved slot 3", 60000);
  ASSERT_EQ(host_osd_overlay_image(&px, &w, &h), 1);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 12 * 8 + 8);
  EXPECT_EQ(h, 16);
  int lit = 0;
  for (int i = 0; i < w * h; i++) lit += px[i] == 0xFFF2F2F2u;
  EXPECT_GT(lit, 100);  // the glyphs are drawn, not just the box
  EXPECT_EQ(host_osd_active(), 1);
  // A longer text is cut to what the image holds.
  std::string longer(200, 'A');
  host_osd_message(longer.c_str(), 60000);
  ASSERT_EQ(host_osd_overlay_image(&px, &w, &h), 1);
  EXPECT_EQ(w, 60 * 8 + 8);
  // An empty text or no time changes nothing.
  host_osd_message("", 60000);
  host_osd_message("x", 0);
  ASSERT_EQ(host_osd_overlay_image(&px, &w, &h), 1);
  EXPECT_EQ(w, 60 * 8 + 8);
  host_osd_message("Gone", 1);
  platform_sleep_ms(20);
  EXPECT_EQ(host_osd_active(), 1);  // the image was shown at the last present
  EXPECT_EQ(host_osd_overlay_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(host_osd_active(), 0);
}

}  // namespace
