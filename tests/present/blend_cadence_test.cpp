// Blend cadence and flip tracker on a 1 MHz counter.
#include <gtest/gtest.h>

#include <cmath>

#include "present/blend_cadence.h"

namespace {

constexpr uint64_t kFreq = 1'000'000;

TEST(BlendCadence, ThirtyToSixtyWeightsFollowThePositionInTheInterval) {
  BlendCadence c;
  blend_cadence_reset(&c);
  const uint64_t t0 = 5'000'000;
  ASSERT_EQ(blend_cadence_configure_weighted(&c, t0, kFreq, 30, 60, 0.0, 1.0), 1);
  uint64_t t = 0;
  float w = -1;
  // First present half way through the 1/30 s interval: half and half.
  ASSERT_EQ(blend_cadence_next_present(&c, t0, &t, &w), 1);
  EXPECT_NEAR((double)t, t0 + 16'667, 1);
  EXPECT_NEAR(w, 0.5f, 1e-4);
  // Second at the capture deadline: the current capture alone.
  ASSERT_EQ(blend_cadence_next_present(&c, t0, &t, &w), 1);
  EXPECT_EQ(t, blend_cadence_capture_deadline(&c));
  EXPECT_NEAR(w, 1.0f, 1e-6);
  EXPECT_EQ(blend_cadence_next_present(&c, t0, &t, &w), 0);  // interval used up
}

TEST(BlendCadence, ReconfiguringContinuesTheSchedule) {
  BlendCadence c;
  blend_cadence_reset(&c);
  ASSERT_EQ(blend_cadence_configure_weighted(&c, 1'000'000, kFreq, 30, 60, 0.0, 1.0), 1);
  double first_deadline = c.capture_deadline;
  ASSERT_EQ(blend_cadence_configure_weighted(&c, 1'000'000, kFreq, 30, 60, 0.0, 1.0), 1);
  EXPECT_DOUBLE_EQ(c.last_capture, first_deadline);  // continued, not restarted
  EXPECT_NEAR(c.capture_deadline, first_deadline + 33'333.3, 0.1);
  // Far behind (more than four capture periods): restart from now.
  ASSERT_EQ(blend_cadence_configure_weighted(&c, 2'000'000, kFreq, 30, 60, 0.0, 1.0), 1);
  EXPECT_DOUBLE_EQ(c.last_capture, 2'000'000);
}

// A capture that comes late, after its whole interval (but within the four
// periods that restart the schedule), is still shown: one present at the
// interval's end with the current capture alone. Before, every present of the
// interval lay past its deadline and the frame was never shown.
TEST(BlendCadence, ALateCaptureIsShownOnceAtItsIntervalsEnd) {
  struct {
    double cap, pres, late_periods;
  } cases[] = {{30, 60, 1.3}, {30, 60, 2.6}, {30, 60, 3.9}, {20, 60, 1.5}, {59.94, 120, 2.2}, {24, 144, 3.5}};
  for (auto& k : cases) {
    BlendCadence c;
    blend_cadence_reset(&c);
    const uint64_t t0 = 1'000'000;
    ASSERT_EQ(blend_cadence_configure_weighted(&c, t0, kFreq, k.cap, k.pres, 0.0, 1.0), 1);
    uint64_t t = 0;
    float w = 0;
    while (blend_cadence_next_present(&c, t0, &t, &w)) {
    }
    const double period = kFreq / k.cap;
    const uint64_t late = (uint64_t)(c.capture_deadline + k.late_periods * period);
    ASSERT_EQ(blend_cadence_configure_weighted(&c, late, kFreq, k.cap, k.pres, 0.0, 1.0), 1);
    ASSERT_LT(c.capture_deadline, (double)late) << "the whole interval has passed";
    int presents = 0;
    while (blend_cadence_next_present(&c, late, &t, &w)) {
      presents++;
      EXPECT_EQ(t, blend_cadence_capture_deadline(&c)) << k.cap << " -> " << k.pres;
      EXPECT_NEAR(w, 1.0f, 1e-6);
    }
    EXPECT_EQ(presents, 1) << k.cap << " -> " << k.pres << ", " << k.late_periods << " periods late";
    // The phase is kept: the next interval's presents follow on.
    ASSERT_EQ(blend_cadence_configure_weighted(&c, late, kFreq, k.cap, k.pres, 0.0, 1.0), 1);
    double phase = std::fmod(c.next_present - t0, kFreq / k.pres);
    EXPECT_TRUE(phase < 1 || phase > kFreq / k.pres - 1) << phase;
  }
}

TEST(BlendCadence, RejectedRatesClearTheCadence) {
  struct {
    double cap, pres;
    uint64_t freq;
  } bad[] = {{0.5, 60, kFreq}, {30, 2000, kFreq}, {61, 60, kFreq}, {30, 60, 0}, {NAN, 60, kFreq},
             {30, INFINITY, kFreq}, {30, 60, 40}};
  for (auto& b : bad) {
    BlendCadence c;
    blend_cadence_reset(&c);
    ASSERT_EQ(blend_cadence_configure_weighted(&c, 1'000'000, kFreq, 30, 60, 0.0, 1.0), 1);
    EXPECT_EQ(blend_cadence_configure_weighted(&c, 1'000'000, b.freq, b.cap, b.pres, 0.0, 1.0), 0) << b.cap << " " << b.pres;
    EXPECT_EQ(c.present_period, 0);
    EXPECT_EQ(c.next_capture, 0);
    EXPECT_EQ(blend_cadence_capture_deadline(&c), 0u);
  }
}

TEST(BlendCadence, DueSkipsMissedPresentsWithinTheHorizon) {
  BlendCadence c;
  blend_cadence_reset(&c);
  uint64_t t = 0;
  EXPECT_EQ(blend_cadence_due(&c, 100, 100, &t), 0);  // not configured
  ASSERT_EQ(blend_cadence_configure_weighted(&c, 1'000'000, kFreq, 10, 100, 0.0, 1.0), 1);  // presents every 10 ms
  EXPECT_EQ(blend_cadence_due(&c, 1'005'000, 1'100'000, &t), 0);  // first at 1.010 s
  ASSERT_EQ(blend_cadence_due(&c, 1'045'000, 1'100'000, &t), 1);
  EXPECT_EQ(t, 1'040'000u);  // missed ones skipped, phase kept
  blend_cadence_advance(&c);
  EXPECT_EQ(blend_cadence_due(&c, 1'045'000, 1'100'000, &t), 0);
  ASSERT_EQ(blend_cadence_due(&c, 1'080'000, 1'060'000, &t), 1);  // not beyond the horizon
  EXPECT_EQ(t, 1'060'000u);
}

TEST(BlendFlip, WeightsFromPresentsPerGuestFrame) {
  BlendFlipTracker t;
  blend_flip_reset(&t);
  float w = 0, wn = 0;
  // First guest frame: three presents (the first flip only starts counting).
  blend_flip_update(&t, 1, &w, &wn);
  blend_flip_update(&t, 0, &w, &wn);
  blend_flip_update(&t, 0, &w, &wn);
  // Next frame: repeat 3 gives 0, 1/3, 2/3.
  EXPECT_EQ(blend_flip_update(&t, 1, &w, &wn), 0u);
  EXPECT_EQ(t.repeat, 3u);
  EXPECT_FLOAT_EQ(w, 0.0f);
  EXPECT_FLOAT_EQ(wn, 1.0f / 3);
  blend_flip_update(&t, 0, &w, &wn);
  EXPECT_FLOAT_EQ(w, 1.0f / 3);
  blend_flip_update(&t, 0, &w, &wn);
  EXPECT_FLOAT_EQ(w, 2.0f / 3);
  // Six presents on a frame still give repeat 4; weights past that are 1.
  for (int i = 0; i < 3; i++) blend_flip_update(&t, 0, &w, &wn);
  blend_flip_update(&t, 1, &w, &wn);
  EXPECT_EQ(t.repeat, 4u);
  for (int i = 0; i < 4; i++) blend_flip_update(&t, 0, &w, &wn);
  EXPECT_FLOAT_EQ(w, 1.0f);
  EXPECT_EQ(blend_flip_update(nullptr, 1, &w, &wn), 0u);
  EXPECT_FLOAT_EQ(w, 0.0f);
  EXPECT_FLOAT_EQ(wn, 1.0f);
}

TEST(BlendFlip, DetectsAnyChange) {
  EXPECT_FALSE(blend_flip_detect(0, 0, 0, 5, 6, 5, 6));
  EXPECT_TRUE(blend_flip_detect(1, 0, 0, 5, 6, 5, 6));
  EXPECT_TRUE(blend_flip_detect(0, 1, 0, 5, 6, 5, 6));
  EXPECT_TRUE(blend_flip_detect(0, 0, 1, 5, 6, 5, 6));
  EXPECT_TRUE(blend_flip_detect(0, 0, 0, 5, 7, 5, 6));
}

}  // namespace
