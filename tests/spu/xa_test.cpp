// XA-ADPCM sector decoding, the per-sector conversion to 44.1 kHz and the
// volume matrix, against a reference decode written here.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include "spu/audio_host.h"
#include "spu/xa_adpcm.h"

namespace {

// Fills a raw 2352-byte sector with seeded noise, then fixes the fields a decoder depends on: the
// subheader at 16 to 19 and the parameter bytes of the 18 sound groups.
std::vector<uint8_t> make_sector(uint32_t seed, uint8_t coding) {
  std::vector<uint8_t> s(2352);
  uint32_t x = seed * 747796405u + 2891336453u;
  auto rnd = [&]() { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return x; };
  for (auto& b : s) b = (uint8_t)rnd();
  s[16] = 1, s[17] = 2, s[18] = 0x64, s[19] = coding;
  // Bytes 4 to 11 of a group get filter 0 to 3 and range 0 to 15, so ranges 13 to 15, which the
  // reference treats as shift 0, are covered too.
  for (int g = 0; g < 18; g++)
    for (int u = 0; u < 8; u++) s[24 + 128 * g + 4 + u] = (uint8_t)((rnd() % 4) << 4 | (rnd() % 16));
  return s;
}

// Reference: decodes unit by unit into one sample list per channel.
struct RefXa {
  int32_t p[2][2] = {};  // per channel: newest, older
  std::vector<int16_t> ch[2];
  void sector(const std::vector<uint8_t>& s, bool stereo) {
    static const int K[4][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}};
    for (int g = 0; g < 18; g++) {
      const uint8_t* gr = &s[24 + 128 * g];
      for (int u = 0; u < 8; u++) {
        // Stereo units alternate left and right, while all mono units run through channel 0 and
        // its one history.
        int c = stereo ? (u & 1) : 0;
        int range = gr[4 + u] & 15, filt = (gr[4 + u] >> 4) & 3;
        int sh = range > 12 ? 0 : 12 - range;
        for (int j = 0; j < 28; j++) {
          // Each sample row is four bytes with two units per byte, the even unit in the low
          // nibble. Unit 5, sample 2 is the high nibble of byte 16 + 8 + 2 = 26.
          int nib = (gr[16 + 4 * j + u / 2] >> (4 * (u & 1))) & 15;
          // The XOR and subtraction sign-extend the nibble: 7 stays 7, 8 becomes -8 and 15 becomes
          // -1.
          int32_t v = (int32_t)((nib ^ 8) - 8) << sh;
          v += (K[filt][0] * p[c][0] + K[filt][1] * p[c][1] + 32) >> 6;
          // Clamping comes before the history update, so later predictions use the saturated
          // value.
          v = std::max(-32768, std::min(32767, v));
          p[c][1] = p[c][0];
          p[c][0] = v;
          ch[c].push_back((int16_t)v);
        }
      }
    }
  }
};

TEST(XaDecode, StereoAndMonoMatchTheReferenceAcrossSectors) {
  for (uint8_t coding : {0x01, 0x00, 0x05, 0x04}) {
    SCOPED_TRACE((int)coding);
    bool stereo = coding & 1;
    RefXa ref;
    int32_t hist[4] = {};
    std::vector<int16_t> got;
    for (int k = 0; k < 5; k++) {  // history carries from sector to sector
      auto s = make_sector(100 + k, coding);
      std::vector<int16_t> out(2 * XA_MAX_DECODED_FRAMES);
      int n = xa_decode_sector(s.data(), coding, hist, out.data());
      ASSERT_EQ(n, stereo ? 2016 : 4032);
      got.insert(got.end(), out.begin(), out.begin() + 2 * n);
      ref.sector(s, stereo);
    }
    // The reference's stereo units come in pairs of 28: rebuild its frames.
    std::vector<int16_t> want;
    if (stereo) {
      for (size_t i = 0; i < ref.ch[0].size(); i++) want.push_back(ref.ch[0][i]), want.push_back(ref.ch[1][i]);
    } else {
      for (int16_t v : ref.ch[0]) want.push_back(v), want.push_back(v);
      // A mono sector must leave the right history equal to the left.
      EXPECT_EQ(hist[2], hist[0]);
      EXPECT_EQ(hist[3], hist[1]);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(XaDecode, UndecodableCodingAndLargeRange) {
  auto s = make_sector(7, 0x01);
  int32_t h[4] = {};
  std::vector<int16_t> out(2 * XA_MAX_DECODED_FRAMES);
  EXPECT_EQ(xa_decode_sector(s.data(), 0x11, h, out.data()), 0);  // 8-bit
  EXPECT_EQ(xa_decode_sector(s.data(), 0x09, h, out.data()), 0);  // rate 2
  EXPECT_EQ(xa_coding_rate(0x04), 18900);
  // Range 13 gives shift 0, not a negative shift; filter 0 has no history.
  for (int g = 0; g < 18; g++) memset(&s[24 + 128 * g + 4], 0x0D, 8);
  // Only the low nibble belongs to unit 0. As the first sample with filter 0 and shift 0, it must
  // come out as 7 unchanged.
  s[24 + 16] = 0x07;  // unit 0, sample 0: +7
  ASSERT_EQ(xa_decode_sector(s.data(), 0x00, h, out.data()), 4032);
  EXPECT_EQ(out[0], 7);
}

TEST(XaResample, FrameCountsPerSectorKind) {
  std::vector<int16_t> in(2 * XA_MAX_DECODED_FRAMES, 100), out(2 * XA_MAX_OUTPUT_FRAMES);
  // The count is frames x 44100 / rate, here 2016 x 7 / 6 = 2352.
  EXPECT_EQ(xa_resample_to_44100(in.data(), 2016, 37800, out.data()), 2352);
  EXPECT_EQ(xa_resample_to_44100(in.data(), 4032, 37800, out.data()), 4704);
  EXPECT_EQ(xa_resample_to_44100(in.data(), 2016, 18900, out.data()), 4704);
  EXPECT_EQ(xa_resample_to_44100(in.data(), 4032, 18900, out.data()), 9408);
}

TEST(XaResample, LinearInterpolationTruncatesTowardZero) {
  const int16_t in[6] = {0, 0, 100, -100, -50, 50};
  int16_t out[2 * 16];
  int n = xa_resample_to_44100(in, 3, 37800, out);
  // The source positions are 0, 0.86, 1.71 and 2.57 frames; the next, 3.43, lies past the input,
  // so the half frame yields a fourth output.
  ASSERT_EQ(n, 4);  // 3 x 44100 / 37800 = 3.5
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 100 * 37800 / 44100);       // 85
  EXPECT_EQ(out[3], -(100 * 37800 / 44100));    // -85, not -86
  // Third output: i = 1, phase = 75600 - 44100 = 31500.
  EXPECT_EQ(out[4], 100 + (-150 * 31500) / 44100);
}

// 0x80 is unity gain, and sums saturate: 30000 + 10000 becomes 32767. In the last case -3 x 64 /
// 128 = -1.5 must round down to -2, unlike the resampler's truncation, and 1000 x 255 / 128 gives
// 1992.
TEST(XaVolume, MatrixCases) {
  struct Case { uint8_t v[4]; int16_t in[2]; int16_t want[2]; };
  const Case cases[] = {
      {{0x80, 0, 0, 0x80}, {30000, -30000}, {30000, -30000}},
      {{0x80, 0x80, 0x80, 0x80}, {30000, 10000}, {32767, 32767}},
      {{0x80, 0x80, 0x80, 0x80}, {-30000, -10000}, {-32768, -32768}},
      {{0, 0, 0, 0}, {1234, -1234}, {0, 0}},
      {{0, 0x80, 0x80, 0}, {1, 2}, {2, 1}},
      {{0x40, 0, 0, 0xFF}, {-3, 1000}, {-2, 1992}},
  };
  for (const auto& c : cases) {
    int16_t f[2] = {c.in[0], c.in[1]};
    cdrom_apply_volume_matrix(f, 1, c.v);
    EXPECT_EQ(f[0], c.want[0]);
    EXPECT_EQ(f[1], c.want[1]);
  }
}

TEST(XaSilence, RunsLongerThan63FramesAreReported) {
  std::vector<int16_t> f(2 * 500, 1);
  for (int i = 100; i < 164; i++) f[2 * i] = f[2 * i + 1] = 0;  // 64 frames
  for (int i = 200; i < 263; i++) f[2 * i] = f[2 * i + 1] = 0;  // 63: not reported
  // This run touches the end of the buffer, so it has to be reported without a non-zero frame to
  // close it.
  for (int i = 400; i < 500; i++) f[2 * i] = f[2 * i + 1] = 0;  // 100 at the end
  audio_stats_reset();
  xa_report_silence(1234, f.data(), 500, 0x10000000);
  AudioEvent ev[4];
  ASSERT_EQ(audio_events_copy(ev, 4), 2u);
  EXPECT_EQ(ev[0].kind, AUDIO_EV_XA_ZERO);
  EXPECT_EQ(ev[0].a, 1234);
  // The length sits in the low 14 bits and the start frame above them, added to the base passed
  // in: 64 frames from frame 100.
  EXPECT_EQ(ev[0].b, (64u | (100u << 14)) + 0x10000000u);
  EXPECT_EQ(ev[1].b, (100u | (400u << 14)) + 0x10000000u);
}

}  // namespace
