// Transform capture: creation limits, keys, record/match and replay.
#include <gtest/gtest.h>

#include "gte/gte.h"
#include "gte/gte_capture.h"
#include "present/present.h"

namespace {

// Projects one fixed vertex through an identity rotation while a capture records or replays it, so
// the translation is what varies between frames. A frame is begin_record, gte_execute, end_record,
// and its commands are matched against the frame recorded before it. Replay blends two such
// frames, so both must be recorded first. render_pass_active is global and blocks recording, hence
// it is cleared on both sides of each test.
struct Capture : ::testing::Test {
  CpuContext cpu{};
  void SetUp() override {
    gte_capture_reset_all();
    render_pass_active = 0;
    GteRegisters* r = gte_regs(&cpu);
    r->ctrl[GTE_RT11_12] = 0x1000;
    r->ctrl[GTE_RT22_23] = 0x1000;
    r->ctrl[GTE_RT33] = 0x1000;
    r->ctrl[GTE_H] = 200;
    r->data[GTE_VXY0] = 0x00100010;
    r->data[GTE_VZ0] = 0x20;
    cpu.gpr[31] = 0x80012340;
  }
  void TearDown() override {
    render_pass_active = 0;
    gte_capture_reset_all();
  }
  // TRZ = 1000 puts the vertex at depth 1032, far enough from H = 200 for the division not to
  // overflow.
  void set_tr(int32_t x) { gte_regs(&cpu)->ctrl[GTE_TRX] = (uint32_t)x; gte_regs(&cpu)->ctrl[GTE_TRZ] = 1000; }
};

TEST_F(Capture, CreationLimitsAndKeys) {
  EXPECT_EQ(gte_capture_create(0), nullptr);
  // The limit is inclusive: 0x40000 entries are accepted and one more is refused.
  EXPECT_EQ(gte_capture_create(0x40001), nullptr);
  GteCapture* c = gte_capture_create(0x40000);
  ASSERT_NE(c, nullptr);
  gte_capture_destroy(c);
  const uint32_t v[6] = {0x00100010, 0x20, 0, 0, 0, 0};
  // Address and vertices are equal here, so the command word alone must separate the keys.
  EXPECT_NE(gte_capture_key(0x12340, 0x00080001, v), gte_capture_key(0x12340, 0x00080030, v));
}

TEST_F(Capture, RecordMatchAndReplayHalfway) {
  GteCapture* c = gte_capture_create(16);
  for (int32_t tx : {0, 100}) {
    set_tr(tx);
    gte_capture_begin_record(c);
    gte_execute(&cpu, 0x00080001);
    gte_capture_end_record(c, 1, 1000);
  }
  GteCaptureStats s;
  gte_capture_stats(c, &s);
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.matched, 1u);
  EXPECT_EQ(s.changed, 1u);
  // Recording inside a render pass does nothing.
  render_pass_active = 1;
  gte_capture_begin_record(c);
  gte_capture_stats(c, &s);
  EXPECT_EQ(s.matched, 1u);
  // The replay pass projects with TRX halfway; the guest's TRX comes back.
  gte_capture_begin_replay(c, 0x8000);
  gte_execute(&cpu, 0x00080001);
  gte_capture_end_replay(c);
  gte_capture_stats(c, &s);
  EXPECT_EQ(s.substitutions, 1u);
  EXPECT_EQ((int32_t)gte_regs(&cpu)->ctrl[GTE_TRX], 100);
  // 0x8000 is half of 0x10000, so TRX is 50 and MAC1 is 50 + 16 = 66.
  EXPECT_EQ((int32_t)gte_regs(&cpu)->data[GTE_MAC1], (50 * 4096 + 0x10 * 4096) >> 12);
  gte_capture_destroy(c);
}

TEST_F(Capture, OverflowedFrameCannotMatchTheNext) {
  GteCapture* c = gte_capture_create(1);
  set_tr(0);
  gte_capture_begin_record(c);
  gte_execute(&cpu, 0x00080001);
  gte_execute(&cpu, 0x00080001);  // second one overflows
  gte_capture_end_record(c, 1, 1000);
  set_tr(10);
  gte_capture_begin_record(c);
  gte_execute(&cpu, 0x00080001);
  gte_capture_end_record(c, 1, 1000);
  GteCaptureStats s;
  // The last frame has one command and no usable predecessor, so it counts as unmatched.
  gte_capture_stats(c, &s);
  EXPECT_EQ(s.matched, 0u);
  EXPECT_EQ(s.unmatched, 1u);
  gte_capture_destroy(c);
}

}  // namespace
