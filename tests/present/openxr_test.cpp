// The OpenXR front end without a runtime: the fixed answers the rest of the
// program relies on, and the sequence numbers of the input and hands records.
// The records are process-wide, so the lifecycle test runs first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "present/openxr.h"
#include "present/present.h"

namespace {

// Reading the record does not advance its sequence, so tests can call this before and after an
// action and compare.
uint64_t hands_sequence() {
  OpenXrHands h{};
  // The size has to be filled in first; the call refuses a record that is too small.
  h.size = kOpenXrHandsSize;
  EXPECT_EQ(openxr_get_hands(&h), 1);
  return h.sequence;
}

// Copies the stage text into a zeroed record and compares all bytes, so a nonzero value in any
// other field shows up.
bool status_zero_but_stage(const OpenXrStatus& s) {
  OpenXrStatus z;
  // memset also clears padding, which the memcmp below includes.
  std::memset(&z, 0, sizeof z);
  std::memcpy(z.stage, s.stage, sizeof z.stage);
  return std::memcmp(&z, &s, sizeof z) == 0;
}

// Marks a render pass as open for one scope. The destructor writes 0 instead of restoring the old
// value, so nesting two would close the pass early.
struct PassOpen {
  PassOpen() { render_pass_active = 1; }
  ~PassOpen() { render_pass_active = 0; }
};

TEST(OpenXr, StageIsOffUntilTheFirstEnableAndNoSessionEverStarts) {
  OpenXrStatus s;
  // The nonzero fill shows that the call writes the whole record.
  std::memset(&s, 0xAB, sizeof s);
  openxr_get_status(&s);
  EXPECT_TRUE(status_zero_but_stage(s));
  EXPECT_STREQ(openxr_stage_text(&s), "off");
  EXPECT_EQ(openxr_session_active(), 0);

  // Refused while a render pass is open: nothing changes, not even the stage.
  {
    PassOpen pass;
    const uint64_t seq = hands_sequence();
    EXPECT_EQ(openxr_enable(0), 0);
    EXPECT_EQ(hands_sequence(), seq);
    openxr_get_status(&s);
    EXPECT_STREQ(openxr_stage_text(&s), "off");
  }

  const uint64_t seq = hands_sequence();
  // Enabling fails with 0 but still has effects: the stage changes and the hands record gets a new
  // sequence.
  EXPECT_EQ(openxr_enable(1), 0);
  openxr_get_status(&s);
  EXPECT_STREQ(openxr_stage_text(&s), "not_compiled");
  EXPECT_TRUE(status_zero_but_stage(s));
  EXPECT_EQ(hands_sequence(), seq + 1);
  EXPECT_EQ(openxr_session_active(), 0);

  // Disabling succeeds, yet the stage does not return to "off". That is why the checks for "off"
  // need a process in which no enable has run.
  EXPECT_EQ(openxr_enable(0), 1);
  openxr_get_status(&s);
  EXPECT_STREQ(openxr_stage_text(&s), "not_compiled");
  EXPECT_EQ(openxr_session_active(), 0);
}

TEST(OpenXr, InputNeedsTheRecordSizeAndComesBackEmptyWithTheNextSequence) {
  OpenXrInput r;
  std::memset(&r, 0x5A, sizeof r);
  // One byte short of the 96 required.
  r.size = 95;
  EXPECT_EQ(openxr_input(&r), 0);
  EXPECT_EQ(r.size, 95u);
  EXPECT_EQ(r.synthetic, 0x5A5A5A5Au);  // untouched
  EXPECT_EQ(openxr_input(nullptr), 0);

  OpenXrInput before;
  // Peeks at the current record without advancing it, giving the base for the +1 and +2 below.
  openxr_get_input(&before);
  const uint64_t hands_before = hands_sequence();
  r.size = 96;
  ASSERT_EQ(openxr_input(&r), 1);
  EXPECT_EQ(r.sequence, before.sequence + 1);
  EXPECT_EQ(r.size, 96u);
  OpenXrInput expect;
  std::memset(&expect, 0, sizeof expect);
  expect.size = 96;
  expect.sequence = r.sequence;
  EXPECT_EQ(std::memcmp(&r, &expect, sizeof r), 0) << "only size and sequence are set";
  // An input call renews the hands record as well.
  EXPECT_EQ(hands_sequence(), hands_before + 1);

  ASSERT_EQ(openxr_input(&r), 1);
  EXPECT_EQ(r.sequence, before.sequence + 2);

  // From here to the end of the test input is refused, and r keeps the sequence of the last
  // successful call.
  PassOpen pass;
  EXPECT_EQ(openxr_input(&r), 0);
  EXPECT_EQ(r.sequence, before.sequence + 2);
}

TEST(OpenXr, HandsRecordIsEmptyWithAFreshSequenceOnRecenterAndReset) {
  OpenXrHands h{};
  h.size = 239;
  EXPECT_EQ(openxr_get_hands(&h), 0);
  EXPECT_EQ(openxr_hands(&h), 0);
  EXPECT_EQ(openxr_get_hands(nullptr), 0);

  // Returns the new sequence, which the following read reports unchanged.
  const uint64_t seq = openxr_recenter();
  std::memset(&h, 0x33, sizeof h);
  h.size = kOpenXrHandsSize;
  ASSERT_EQ(openxr_hands(&h), 1);
  EXPECT_EQ(h.sequence, seq);
  // -1 marks that there is no hand data, since 0 would read as a fresh sample.
  EXPECT_EQ(h.age_ms, -1);
  OpenXrHands expect;
  std::memset(&expect, 0, sizeof expect);
  expect.size = kOpenXrHandsSize;
  expect.sequence = seq;
  expect.age_ms = -1;
  EXPECT_EQ(std::memcmp(&h, &expect, sizeof h), 0);

  EXPECT_EQ(openxr_recenter(), seq + 1);
  // Advances the sequence just as recentering does.
  openxr_reset();
  EXPECT_EQ(hands_sequence(), seq + 2);
  EXPECT_EQ(openxr_session_active(), 0);
}

// Plausible sizes, zeros and NaN get the same answer, so callers need no special case for bad
// arguments.
TEST(OpenXr, EveryRuntimeCallAnswersZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Surface {
    double d, w, s;
  } surfaces[] = {{1.0, 2.0, 100}, {0, 0, 0}, {0.25, 10, 65536}, {nan, 1, 1}, {30, 2, 100}};
  for (const Surface& c : surfaces) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(openxr_native_surface(c.d, c.w, c.s), 0);
  }
  EXPECT_EQ(openxr_quad(), 0);
  EXPECT_EQ(openxr_begin(512, 240), 0);
  EXPECT_EQ(openxr_begin(0, 240), 0);
  EXPECT_EQ(openxr_view(), 0u);
  EXPECT_EQ(openxr_end(1), 0u);
  EXPECT_EQ(openxr_end(0), 0u);
  EXPECT_EQ(openxr_runtime_begin(512, 240), 0);
  EXPECT_EQ(openxr_runtime_quad(), 0);
  EXPECT_EQ(openxr_runtime_submit(1, 2), 0);
  EXPECT_EQ(openxr_runtime_end(nullptr), 0);
  EXPECT_EQ(openxr_mirror_begin(512, 240), 0);
  EXPECT_EQ(openxr_mirror_aspect(0.5), 0);

  OpenXrStatus s;
  openxr_get_status(&s);
  // None of the calls above may leave anything behind in the status.
  EXPECT_TRUE(status_zero_but_stage(s));
  EXPECT_EQ(openxr_session_active(), 0);
}

TEST(OpenXr, AllNonzeroNeedsEveryValue) {
  EXPECT_EQ(openxr_all_nonzero(1, 2, 3, 4), 1);
  EXPECT_EQ(openxr_all_nonzero(1, 2, 0, 4), 0);
}

}  // namespace
