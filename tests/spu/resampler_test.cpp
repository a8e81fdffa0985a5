// The stereo resampler: set-up errors, ring sizing, priming, overflow, the
// latency controller and the filter's response.
#include <gtest/gtest.h>
#include <cmath>
#include <vector>
#include "spu/audio_resampler.h"

namespace {

// Only the rates are fixed here; latency, taps and phases stay at the library defaults, which the
// numbers in the tests below rely on.
AudioResamplerConfig cfg_44k(double out_rate) {
  AudioResamplerConfig c;
  audio_resampler_defaults(&c);
  c.input_rate = 44100;
  c.output_rate = out_rate;
  return c;
}

TEST(Resampler, InitRejectsBadConfigurations) {
  AudioResampler rs;
  AudioResamplerConfig c = cfg_44k(48000);
  EXPECT_EQ(audio_resampler_init(nullptr, &c), 1);
  EXPECT_EQ(audio_resampler_init(&rs, nullptr), 1);
  // Each case spoils one field of a fresh valid configuration, so the code returned can come only
  // from that field.
  struct Case { void (*edit)(AudioResamplerConfig&); int code; };
  const Case cases[] = {
      {[](AudioResamplerConfig& c) { c.channels = 3; }, 2},
      {[](AudioResamplerConfig& c) { c.channels = 0; }, 2},
      {[](AudioResamplerConfig& c) { c.taps = 31; }, 3},
      {[](AudioResamplerConfig& c) { c.taps = 2; }, 3},
      {[](AudioResamplerConfig& c) { c.phases = 8; }, 4},
      {[](AudioResamplerConfig& c) { c.input_rate = 0; }, 5},
      {[](AudioResamplerConfig& c) { c.output_rate = -1; }, 5},
  };
  for (const auto& k : cases) {
    AudioResamplerConfig e = cfg_44k(48000);
    k.edit(e);
    EXPECT_EQ(audio_resampler_init(&rs, &e), k.code);
  }
}

TEST(Resampler, RingSizeAndSilenceBeforePriming) {
  AudioResampler rs;
  AudioResamplerConfig c = cfg_44k(44100);
  ASSERT_EQ(audio_resampler_init(&rs, &c), 0);
  EXPECT_EQ(rs.capacity, 12382u);
  std::vector<int16_t> in(2 * 4410, 12000), out(2 * 441);
  // The default target is 7938 frames at 44.1 kHz, so 4410 frames must leave the resampler
  // unprimed.
  audio_resampler_push(&rs, in.data(), 4410);  // 100 ms, below the 180 ms target
  audio_resampler_pull(&rs, out.data(), 441);
  for (int16_t s : out) EXPECT_EQ(s, 0);
  AudioResamplerStats st;
  audio_resampler_stats(&rs, &st);
  // Silence before priming counts as frames pulled but not as underruns.
  EXPECT_EQ(st.underruns, 0u);
  EXPECT_EQ(st.frames_pulled, 441u);
  audio_resampler_free(&rs);
}

TEST(Resampler, DcPassesAtUnityAfterTheFadeIn) {
  for (double rate : {44100.0, 48000.0, 22050.0, 96000.0}) {
    AudioResampler rs;
    AudioResamplerConfig c = cfg_44k(rate);
    ASSERT_EQ(audio_resampler_init(&rs, &c), 0);
    // 9000 frames exceed the 7938-frame target, so the first pull starts playing, and even at
    // 22.05 kHz the 2000 outputs use only about 4000 of them.
    std::vector<int16_t> in(2 * 9000, -9000), out(2 * 2000);
    audio_resampler_push(&rs, in.data(), 9000);
    audio_resampler_pull(&rs, out.data(), 2000);
    EXPECT_EQ(out[0], 0) << "the first frame starts the 3 ms fade";
    int fade = (int)(rate * 0.003);
    // Halfway through the fade the sample must lie strictly between silence and full level, which
    // a hard start would fail.
    EXPECT_GT(out[2 * (fade / 2)], -9000);
    EXPECT_LT(out[2 * (fade / 2)], 0);
    // The 40 frames of margin keep the end of the fade out of the check; at 48 kHz the fade itself
    // is 144 frames.
    for (int i = fade + 40; i < 2000; i++) EXPECT_NEAR(out[2 * i], -9000, 1) << rate << " " << i;
    audio_resampler_free(&rs);
  }
}

TEST(Resampler, SineKeepsFrequencyAndLevel) {
  // 1 kHz at 44.1 kHz into 48 kHz; and 15 kHz into 22.05 kHz is filtered out.
  struct Case { double out_rate, freq, gain_min, gain_max; };
  // 15 kHz lies above 11.025 kHz, half the output rate, so it would alias if the filter let it
  // through.
  for (auto k : {Case{48000, 1000, 0.99, 1.01}, Case{22050, 15000, 0, 0.05}}) {
    AudioResampler rs;
    AudioResamplerConfig c = cfg_44k(k.out_rate);
    ASSERT_EQ(audio_resampler_init(&rs, &c), 0);
    const int n = 10000;
    std::vector<int16_t> in(2 * n), out(2 * 4000);
    for (int i = 0; i < n; i++) in[2 * i] = in[2 * i + 1] = (int16_t)lrint(16000 * sin(2 * M_PI * k.freq * i / 44100));
    audio_resampler_push(&rs, in.data(), n);
    audio_resampler_pull(&rs, out.data(), 4000);
    double peak = 0;
    int crossings = 0;
    // Starting at frame 1000 skips the fade-in, which would disturb both the peak and the crossing
    // count.
    for (int i = 1000; i < 4000; i++) {
      peak = std::max(peak, std::fabs((double)out[2 * i]));
      crossings += (out[2 * i - 2] < 0) != (out[2 * i] < 0);
    }
    EXPECT_GE(peak / 16000, k.gain_min) << k.out_rate;
    EXPECT_LE(peak / 16000, k.gain_max) << k.out_rate;
    // A sine crosses zero twice per cycle: 3000 frames of 1 kHz at 48 kHz give 125 crossings.
    if (k.gain_min > 0) EXPECT_NEAR(crossings, 2 * 3000 * k.freq / k.out_rate, 2);
    audio_resampler_free(&rs);
  }
}

TEST(Resampler, FullRingDropsOldestAndKeepsTheFraction) {
  AudioResampler rs;
  AudioResamplerConfig c = cfg_44k(48000);
  ASSERT_EQ(audio_resampler_init(&rs, &c), 0);
  std::vector<int16_t> in(2 * 20000, 100), out(2 * 333);
  audio_resampler_push(&rs, in.data(), 9000);
  audio_resampler_pull(&rs, out.data(), 333);
  double frac = rs.read_pos - floor(rs.read_pos);
  // The step of 44100/48000 leaves a fraction after 333 frames; with a fraction of 0 the later
  // comparison would prove nothing.
  ASSERT_GT(frac, 0.0);
  audio_resampler_push(&rs, in.data(), 20000);
  AudioResamplerStats st;
  audio_resampler_stats(&rs, &st);
  EXPECT_GT(st.overflow_drops, 0u);
  // Dropping frames may move the read position only by whole frames, or the interpolation phase
  // would jump.
  EXPECT_NEAR(rs.read_pos - floor(rs.read_pos), frac, 1e-9);
  EXPECT_LT((double)rs.write_pos - rs.read_pos, (double)rs.capacity);
  audio_resampler_free(&rs);
}

TEST(Resampler, ControllerDeadbandAndSlewLimitedCorrection) {
  AudioResampler rs;
  AudioResamplerConfig c = cfg_44k(44100);
  ASSERT_EQ(audio_resampler_init(&rs, &c), 0);
  std::vector<int16_t> in(2 * 12000, 500), out(2 * 441);
  // Latency held near 250 ms (well above 1.25 x 180): the correction climbs at
  // 0.75 % per second and stops at the 0.5 % limit after about 0.67 s.
  audio_resampler_push(&rs, in.data(), 11025);
  double t = 0;
  double at_half = 0;
  for (int i = 0; i < 150; i++) {
    audio_resampler_pull(&rs, out.data(), 441);
    // Topping up after each pull gives the controller the same 11025-frame latency every time, so
    // its error stays steady.
    uint64_t want = (uint64_t)ceil(rs.read_pos) + 11025;
    if (rs.write_pos < want) audio_resampler_push(&rs, in.data(), (uint32_t)(want - rs.write_pos));
    t += 0.01;
    if (i == 49) at_half = rs.stats.correction;
    EXPECT_LE(rs.stats.correction, 0.005 + 1e-12);
    // After 61 pulls of 10 ms the correction is about 0.0046, still short of the limit.
    if (i == 60) EXPECT_LT(rs.stats.correction, 0.005);
  }
  EXPECT_NEAR(at_half, 0.0075 * 0.5, 0.0002);
  EXPECT_DOUBLE_EQ(rs.stats.correction, 0.005);
  // Inside the deadband the error is 0 and the smoothed error decays.
  rs.write_pos = (uint64_t)ceil(rs.read_pos + 180.2 * 44.1);
  double before = rs.smoothed_error;
  audio_resampler_pull(&rs, out.data(), 441);
  EXPECT_LT(rs.smoothed_error, before);
  // Still above 0 after one pull: the smoothed error must decay, not reset.
  EXPECT_GT(rs.smoothed_error, 0);
  audio_resampler_free(&rs);
}

TEST(Resampler, StarvationFadesOutAndCountsUnderruns) {
  AudioResampler rs;
  AudioResamplerConfig c = cfg_44k(44100);
  // A 20 ms target is 882 frames, so the 1000 pushed below are enough to prime.
  c.target_latency_ms = 20;
  ASSERT_EQ(audio_resampler_init(&rs, &c), 0);
  std::vector<int16_t> in(2 * 1000, 8000), out(2 * 1500);
  audio_resampler_push(&rs, in.data(), 1000);
  audio_resampler_pull(&rs, out.data(), 1500);
  AudioResamplerStats st;
  audio_resampler_stats(&rs, &st);
  // 1500 frames are asked of 1000, leaving about 500 short; the bound of 400 allows some slack.
  EXPECT_GT(st.underruns, 400u);
  // The held frame fades to silence over 3 ms once the ring runs dry.
  EXPECT_EQ(out[2 * 1499], 0);
  audio_resampler_free(&rs);
}

}  // namespace
