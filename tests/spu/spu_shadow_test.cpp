// The float shadow mixer: its switch, the gain calibration and trust rules of
// the monitor, and the fall-back to the exact mix when the two disagree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "spu/spu.h"
#include "spu/spu_shadow.h"
#include "tests/spu/test_services.h"

namespace {
// Fills one history window: a canon level that rises and falls (so the
// envelopes have a shape to correlate) and a shadow that is `ratio` times it.
void evaluate_window(ShadowMonitor* m, double ratio, double level = 0.2) {
  for (int i = 0; i < SPU_SHADOW_HISTORY; i++) {
    float c = (float)(level * (1.0 + 0.5 * std::sin(i * 0.05)));
    m->canon_hist[i][0] = m->canon_hist[i][1] = c;
    m->shadow_hist[i][0] = m->shadow_hist[i][1] = (float)(c * ratio);
  }
  spu_shadow_window_evaluate(m);
}

struct ShadowEnv : ::testing::Test {
  void TearDown() override {
    unsetenv("PSX_AUDIO_SHADOW");
    spu_set_shadow_mix_default(0);
  }
};
}  // namespace

TEST_F(ShadowEnv, SwitchReadsTheFirstCharacterAndOverridesTheDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    int def, want;
  } cases[] = {{"yes", 0, 1}, {"On", 0, 1}, {"1", 0, 1}, {"true", 0, 1}, {"no", 1, 0},
               {"2", 1, 0},   {"", 1, 0},   {nullptr, 1, 1}, {nullptr, 0, 0}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("PSX_AUDIO_SHADOW", c.value, 1);
    else
      unsetenv("PSX_AUDIO_SHADOW");
    spu_set_shadow_mix_default(c.def);  // also forgets the cached answer
    EXPECT_EQ(spu_shadow_mix_enabled(), c.want) << (c.value ? c.value : "(unset)") << " default " << c.def;
  }
}

TEST(ShadowMonitor, ThreeAgreeingRatiosCalibrateTheGainOnce) {
  ShadowMonitor m;
  spu_shadow_monitor_reset(&m);
  evaluate_window(&m, 0.9);  // close enough: no calibration, a good window
  EXPECT_EQ(m.measurements, 0u);
  EXPECT_EQ(m.trusted, 1);
  for (double r : {0.50, 0.52, 0.48}) evaluate_window(&m, r);
  EXPECT_EQ(m.calibrated, 1);
  EXPECT_NEAR(m.gain, 2.0f, 1e-4);
  evaluate_window(&m, 0.5);  // calibrated: never again
  EXPECT_NEAR(m.gain, 2.0f, 1e-4);
}

TEST(ShadowMonitor, DisagreeingRatiosAndQuietWindowsChangeNothing) {
  ShadowMonitor m;
  spu_shadow_monitor_reset(&m);
  for (double r : {0.5, 0.3, 0.7, 0.4, 0.6, 0.35}) evaluate_window(&m, r);
  EXPECT_EQ(m.calibrated, 0);
  EXPECT_EQ(m.measurements, 6u);
  EXPECT_FLOAT_EQ(m.gain, 1.0f);
  ShadowMonitor quiet;
  spu_shadow_monitor_reset(&quiet);
  for (int i = 0; i < 5; i++) evaluate_window(&quiet, 1.0, 0.001);
  EXPECT_EQ(quiet.trusted, 0);
  EXPECT_EQ(quiet.good_windows, 0u);
}

TEST(ShadowMonitor, EachDegradeDoublesTheWindowsRequiredUpTo16) {
  ShadowMonitor m;
  spu_shadow_monitor_reset(&m);
  const uint32_t required_after[] = {2, 4, 8, 16, 16};
  for (uint32_t want : required_after) {
    // Earn trust with the windows now required, then lose it with three bad ones.
    for (uint32_t i = 0; i < m.required_windows; i++) {
      EXPECT_EQ(m.trusted, 0);
      evaluate_window(&m, 1.0);
    }
    ASSERT_EQ(m.trusted, 1);
    evaluate_window(&m, 8.0);
    evaluate_window(&m, 8.0);
    EXPECT_EQ(m.trusted, 1) << "two bad windows are tolerated";
    evaluate_window(&m, 8.0);
    EXPECT_EQ(m.trusted, 0);
    EXPECT_EQ(m.required_windows, want);
    EXPECT_EQ(std::string(m.reason).rfind("shadow/canon correlation ", 0), 0u) << m.reason;
  }
}

TEST_F(ShadowEnv, ADisagreeingMixFallsBackToTheExactOutput) {
  setenv("PSX_AUDIO_SHADOW", "1", 1);
  spu_shadow_reset();
  ASSERT_EQ(spu_shadow_mix_enabled(), 1);
  // One steady voice: the shadow mix is about 0.5 of full scale.
  auto run_batch = [](int16_t canon, std::vector<int16_t>* out) {
    spu_shadow_frames_begin(SPU_SHADOW_MAX_FRAMES);
    for (uint32_t f = 0; f < SPU_SHADOW_MAX_FRAMES; f++) {
      SpuShadowFrame* fr = spu_shadow_frame(f);
      fr->spu_on = 1;
      fr->main_l = fr->main_r = 16384;
      SpuShadowVoice& v = fr->voices[0];
      v.s_prev = v.s0 = v.s_next = v.s_next2 = 16384;
      v.envelope = 32767;
      v.vol_l = v.vol_r = 16384;
      v.present = 1;
    }
    out->assign(SPU_SHADOW_MAX_FRAMES * 2, canon);
    spu_shadow_mix(out->data(), SPU_SHADOW_MAX_FRAMES);
  };
  std::vector<int16_t> out;
  const int batches_per_window = 65536 / SPU_SHADOW_MAX_FRAMES;
  // The first window holds the envelopes' rise and then nothing to
  // correlate: it does not count; the steady second one earns trust.
  for (int b = 0; b < 2 * batches_per_window; b++) run_batch(16000, &out);
  ASSERT_EQ(spu_shadow_monitor()->trusted, 1);
  run_batch(16000, &out);
  EXPECT_NEAR(out[0], 16383, 2) << "trusted: the shadow mix replaces the output";

  testing::internal::CaptureStderr();
  for (int b = 0; b < 3 * batches_per_window; b++) run_batch(900, &out);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spu_shadow_monitor()->trusted, 0);
  EXPECT_EQ(err.rfind("[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 shadow/canon correlation ", 0), 0u)
      << err;
  for (int b = 0; b < batches_per_window; b++) {
    run_batch(900, &out);
    for (int16_t s : out) ASSERT_EQ(s, 900);
  }
  spu_shadow_reset();
}

// The title's sound scene through the real mixer: two looping sine tones a
// fifth apart with the title's envelope, reverb on. The shadow mix follows
// the exact one closely enough to be trusted within three seconds, and never
// reports a degrade.
TEST_F(ShadowEnv, TheTitlesToneSceneEarnsTrust) {
  setenv("PSX_AUDIO_SHADOW", "1", 1);
  test_spu_reset();
  ASSERT_EQ(spu_shadow_mix_enabled(), 1);
  uint8_t* ram = spu_ram();
  for (int b = 0; b < 2; b++) {
    uint8_t* blk = ram + 0x1000 + 16 * b;
    blk[0] = 0x01;
    blk[1] = b == 0 ? 0x04 : 0x03;
    for (int i = 0; i < 28; i++) {
      int v = (int)(4096 * std::sin(2 * M_PI * i / 28)) * 7 / 4096;
      uint8_t nib = (uint8_t)(v & 15);
      if (i & 1) blk[2 + i / 2] |= (uint8_t)(nib << 4);
      else blk[2 + i / 2] = nib;
    }
  }
  const uint16_t room[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300, 0x04D6,
                             0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF, 0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000,
                             0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
  spu_write_register(0x1F801DA2, 0xFB28);
  for (int i = 0; i < 32; i++) spu_write_register(0x1F801DC0 + 2 * i, room[i]);
  spu_write_register(0x1F801D84, 0x2800);
  spu_write_register(0x1F801D86, 0x2800);
  spu_write_register(0x1F801D80, 0x3FFF);
  spu_write_register(0x1F801D82, 0x3FFF);
  spu_write_register(0x1F801DAA, 0xC081);
  const struct {
    uint16_t pitch, vol_l, vol_r;
  } voices[2] = {{1144, 0x3000, 0x1800}, {1716, 0x1800, 0x3000}};
  for (int v = 0; v < 2; v++) {
    uint32_t r = 0x1F801C00 + 16 * v;
    spu_write_register(r + 0x0, voices[v].vol_l);
    spu_write_register(r + 0x2, voices[v].vol_r);
    spu_write_register(r + 0x4, voices[v].pitch);
    spu_write_register(r + 0x6, 0x1000 / 8);
    spu_write_register(r + 0xE, 0x1000 / 8);
    spu_write_register(r + 0x8, (10u << 10) | (6u << 4) | 0xAu);
    spu_write_register(r + 0xA, (1u << 14) | (20u << 8) | 10u);
  }
  spu_write_register(0x1F801D98, 0x0003);
  testing::internal::CaptureStderr();
  spu_write_register(0x1F801D88, 0x0003);
  for (int frame = 0; frame < 180 && !spu_shadow_monitor()->trusted; frame++) test_advance_frames(735);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spu_shadow_monitor()->trusted, 1) << spu_shadow_monitor()->reason;
  EXPECT_EQ(err.find("DEGRADED"), std::string::npos) << err;
  spu_shadow_reset();
}
