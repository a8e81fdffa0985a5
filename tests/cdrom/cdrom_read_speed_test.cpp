// Read speed: the instant budget's floor, warm routes (refusal, matching,
// their sector rate and the wait for the guest), read bursts and load
// detection.
#include <gtest/gtest.h>

#include "tests/cdrom/fixtures/cdrom_driver.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace cdtest;

namespace {

// Function-local static, so the disc image is built once, at the first call, and shared by the
// tests in this file. Treat it as read-only.
fixture::TestDisc& disc() {
  static fixture::TestDisc d;
  return d;
}

class Speed : public ::testing::Test {
 protected:
  // Divisor, instant limit and frame count are globals that outlive a test. They are set again
  // before each one, or the divisor 0 of the floor test would leak into the tests after it.
  void SetUp() override {
    cdrom_set_active_speed_divisor(1);
    cdrom_set_instant_max_per_frame(32);
    host_frame_count = 0;
    reset_machine(disc().cue.c_str());
  }
  // Takes the SETLOC answer as well, so the next call to next_answer belongs to the command that
  // follows.
  void go(uint32_t lba) {
    setloc(lba);
    next_answer(10000);
  }
};

TEST_F(Speed, InstantBudgetNeverGoesBelowTheFloor) {
  cdrom_set_active_speed_divisor(0);
  cdrom_set_instant_max_per_frame(99999);
  EXPECT_EQ(cdrom_instant_max_per_frame(), 4096);
  go(16);
  command(CDROM_CMD_READN);
  const uint64_t t0 = now();
  next_answer(10000);
  Answer a = next_answer(100000);  // 564,480 / 4096 is below the floor of 500
  EXPECT_EQ(a.code, CDROM_IRQ_DATA_READY);
  EXPECT_EQ(a.at - t0, 500u);
  // The limit is clamped at both ends: 99999 became 4096, and a negative value becomes 1.
  cdrom_set_instant_max_per_frame(-5);
  EXPECT_EQ(cdrom_instant_max_per_frame(), 1);
}

TEST_F(Speed, RoutesThatCannotBeKeptAreRefused) {
  // One entry more than the 64 a route may hold.
  std::vector<int32_t> lbas(65, 100);
  EXPECT_EQ(cdrom_warm_route_add(10, lbas.data(), 65, 8), 0);
  EXPECT_EQ(cdrom_warm_route_add(-1, lbas.data(), 2, 8), 0);
  EXPECT_EQ(cdrom_warm_route_add(10, nullptr, 2, 8), 0);
  // The return value is the number of routes held after the call. Sixteen of the longest routes
  // fit, and a seventeenth add still answers 16 because nothing was stored.
  for (int i = 0; i < 16; i++) EXPECT_EQ(cdrom_warm_route_add(10 + i, lbas.data(), 64, 8), i + 1);
  EXPECT_EQ(cdrom_warm_route_add(99, lbas.data(), 1, 8), 16);
}

TEST_F(Speed, RouteMatchingFollowsTheSetlocSequence) {
  const int32_t lbas[2] = {2000, 2100};
  cdrom_warm_route_add(1000, lbas, 2, 64);
  uint64_t matches = 0, mismatches = 0;
  int32_t next = 0;
  // Reaching the trigger sector alone does not activate the route; the first listed target, 2000,
  // must follow it.
  go(1000);
  EXPECT_FALSE(cdrom_route_active());
  go(2000);
  cdrom_warm_route_counts(&matches, &mismatches, &next);
  EXPECT_TRUE(cdrom_route_active());
  EXPECT_EQ(matches, 1u);
  EXPECT_EQ(next, 1);
  go(2100);
  go(2100);  // a repeat changes nothing
  cdrom_warm_route_counts(&matches, &mismatches, &next);
  EXPECT_EQ(next, 2);
  EXPECT_EQ(mismatches, 0u);
  // 2200 is not in the list, so the route ends and one mismatch is counted.
  go(2200);
  cdrom_warm_route_counts(&matches, &mismatches, &next);
  EXPECT_FALSE(cdrom_route_active());
  EXPECT_EQ(mismatches, 1u);
  char json[512];
  const int n = cdrom_warm_route_stats_json(json, sizeof json);
  EXPECT_GT(n, 0);
  EXPECT_NE(std::string(json).find("\"matches\":1,\"mismatches\":1"), std::string::npos) << json;
}

TEST_F(Speed, ActiveRouteReadsAtItsRateAndWaitsForTheGuest) {
  const int32_t lbas[1] = {40};
  cdrom_warm_route_add(30, lbas, 1, 64);
  command(CDROM_CMD_SETMODE, {0x80});
  next_answer(10000);
  go(30);
  go(40);
  ASSERT_TRUE(cdrom_route_active());
  command(CDROM_CMD_READN);
  const uint64_t t0 = now();
  next_answer(10000);
  Answer a = next_answer(100000);
  // The route's rate is 64, so a sector takes 564,480 / 64 = 8820 cycles.
  EXPECT_EQ(a.at - t0, 8820u);
  Answer b = next_answer(100000);
  EXPECT_EQ(b.at - a.at, 8820u);
  // The guest sleeps: the drive waits instead of dropping sectors.
  ASSERT_EQ(wait_response(100000), CDROM_IRQ_DATA_READY);
  const int32_t delay = g_cdrom.read_delay;
  // Long enough for 22 more sectors at 8820 cycles each. The unread answer must freeze read_delay
  // instead.
  run(200000);
  EXPECT_EQ(g_cdrom.read_delay, delay);
  EXPECT_EQ(g_cdrom.sectors_lost, 0u);
  // Sectors 40 and 41 were answered as a and b, so the one held back is 42.
  EXPECT_EQ(read_data(2048), disc().vol.user[42]);
}

TEST_F(Speed, BurstsSplitAfterThirtyQuietFramesAndDriveLoadDetection) {
  host_frame_count = 1000;  // far from the bursts of earlier tests (they survive a reset)
  const uint64_t total = cdrom_burst_total();
  go(50);
  command(CDROM_CMD_READN);
  next_answer(10000);
  next_answer(2000000);
  // Only 10 frames after the first sector, so this one joins the same burst.
  host_frame_count = 1010;
  next_answer(2000000);
  command(CDROM_CMD_PAUSE);
  next_answer(10000);
  next_answer(4000000);
  EXPECT_EQ(cdrom_burst_total() - total, 1u);
  host_frame_count = 1040;  // 30 frames after the last sector: still loading
  EXPECT_TRUE(cdrom_turbo_load_active());
  host_frame_count = 1041;
  EXPECT_FALSE(cdrom_turbo_load_active());
  // At frame 1041 the last sector is 31 frames old, so the next one opens a second burst.
  go(60);
  command(CDROM_CMD_READN);
  next_answer(10000);
  // The read command alone turns load detection back on, before its first sector arrives.
  EXPECT_TRUE(cdrom_turbo_load_active());
  next_answer(2000000);
  EXPECT_EQ(cdrom_burst_total() - total, 2u);
  CdromReadBurst b[4];
  ASSERT_GE(cdrom_bursts_copy(b, 4), 2);
  // The copy lists the newest burst first.
  EXPECT_EQ(b[0].start_frame, 1041u);
  EXPECT_EQ(b[0].sectors, 1u);
  EXPECT_EQ(b[1].start_frame, 1000u);
  EXPECT_EQ(b[1].end_frame, 1010u);
  EXPECT_EQ(b[1].sectors, 2u);
}

}  // namespace
