// Streamed sound from discs made by the disc builder: an interleaved XA file
// (stereo and mono channels at 37.8 and 18.9 kHz, encoded by our encoder)
// read with ReadS through the CD-ROM controller lands in the SPU's CD audio
// ring exactly as an independent decode and rate conversion of the sectors
// on the disc predicts; and a CD audio track plays byte-exact with its
// position reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "spu/spu_internal.h"
#include "tests/cdrom/fixtures/cdrom_driver.h"
#include "tests/cdrom/fixtures/disc_fixture.h"
#include "tools/mkdisc/mkdisc.h"
#include "tools/xa_encode/xa_encode.h"

using namespace cdtest;
using Bytes = std::vector<uint8_t>;
using Frames = std::vector<int16_t>;  // interleaved stereo

namespace {

// ---- reference decode, written from the sector format alone

int16_t clamp16(int32_t v) { return (int16_t)(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

// history: left newest, left older, right newest, right older.
Frames ref_decode(const uint8_t* raw, int32_t history[4]) {
  static const int k0[4] = {0, 60, 115, 98}, k1[4] = {0, 0, -52, -55};
  const uint8_t coding = raw[19];
  const bool stereo = coding & 1;
  Frames out(stereo ? 2 * 2016 : 2 * 4032);
  for (int g = 0; g < 18; g++) {
    const uint8_t* grp = raw + 24 + 128 * g;
    for (int u = 0; u < 8; u++) {
      const uint8_t p = grp[4 + u];
      const int shift = std::max(0, 12 - (p & 15));
      const int f = (p >> 4) & 3;
      const bool right = stereo && (u & 1);
      int32_t& s1 = history[right ? 2 : 0];
      int32_t& s2 = history[right ? 3 : 1];
      for (int j = 0; j < 28; j++) {
        const uint8_t b = grp[16 + 4 * j + u / 2];
        const int n = (((u & 1) ? b >> 4 : b & 15) ^ 8) - 8;
        const int16_t x = clamp16(n * (1 << shift) + ((s1 * k0[f] + s2 * k1[f] + 32) >> 6));
        s2 = s1;
        s1 = x;
        if (stereo) {
          out[2 * (g * 112 + (u / 2) * 28 + j) + (u & 1)] = x;
        } else {
          out[2 * (g * 224 + u * 28 + j)] = out[2 * (g * 224 + u * 28 + j) + 1] = x;
        }
      }
    }
  }
  if (!stereo) history[2] = history[0], history[3] = history[1];
  return out;
}

// Linear conversion to 44.1 kHz, afresh for each sector.
Frames ref_to_44100(const Frames& in, int rate) {
  const int w = (int)in.size() / 2;
  Frames out;
  int i = 0, phase = 0;
  while ((int)out.size() / 2 < 9408) {
    const int i2 = i + 1 < w ? i + 1 : i;
    for (int side = 0; side < 2; side++) {
      const int a = in[2 * i + side], b = in[2 * i2 + side];
      out.push_back((int16_t)(a + (b - a) * phase / 44100));
    }
    phase += rate;
    if (phase >= 44100) i += phase / 44100, phase %= 44100;
    if (i >= w) break;
  }
  return out;
}

struct Tone {
  double hz_l, hz_r;
  int amp_l, amp_r;
};

std::vector<int16_t> tone_samples(const Tone& t, int rate, int units, bool stereo) {
  std::vector<int16_t> s;
  for (int k = 0; k < units; k++) {
    s.push_back((int16_t)std::lround(t.amp_l * std::sin(2 * M_PI * t.hz_l * k / rate)));
    if (stereo) s.push_back((int16_t)std::lround(t.amp_r * std::sin(2 * M_PI * t.hz_r * k / rate)));
  }
  return s;
}

struct XaChannelCase {
  bool stereo;
  int rate;
  int sectors;
  Tone tone;
};
// Channel n of file 1 is case n.
const XaChannelCase kChannels[] = {
    {true, 37800, 3, {440, 660, 12000, 8000}},
    {false, 37800, 2, {1000, 0, 20000, 0}},
    {true, 18900, 2, {300, 500, 9000, 15000}},
    {false, 18900, 2, {200, 0, 30000, 0}},
};

struct XaDiscBuilt {
  fixture::TempDir dir;
  std::string cue, error;
  std::vector<XaChannelInput> inputs;
  uint32_t xa_lba = 0, data_sectors = 0;
  int xa_sectors = 0;
  Bytes bin, track2;
  XaDiscBuilt() {
    const std::string in = dir / "in";
    std::filesystem::create_directories(in);
    Bytes exe(4096, 0);
    std::memcpy(exe.data(), "PS-X EXE", 8);
    fixture::write_file(in + "/MAIN.EXE", exe);
    for (size_t c = 0; c < std::size(kChannels); c++) {
      const XaChannelCase& k = kChannels[c];
      XaChannelInput ch;
      ch.stereo = k.stereo;
      ch.rate = k.rate;
      ch.channel = (uint8_t)c;
      // The last sector is only partly filled: the encoder pads with silence.
      const int per = k.stereo ? XA_STEREO_FRAMES_PER_SECTOR : XA_MONO_SAMPLES_PER_SECTOR;
      ch.samples = tone_samples(k.tone, k.rate, per * k.sectors - 100, k.stereo);
      inputs.push_back(ch);
    }
    Bytes bodies;
    char reason[256] = "";
    xa_sectors = xa_encode_interleaved(inputs, bodies, reason, sizeof reason);
    if (xa_sectors < 0) {
      error = reason;
      return;
    }
    fixture::write_file(dir / "music.bodies", bodies);
    // Track 2: 40 sectors of a 1 kHz tone, left louder than right.
    for (int k = 0; k < 588 * 40; k++) {
      const int16_t l = (int16_t)std::lround(10000 * std::sin(2 * M_PI * 1000 * k / 44100.0));
      const int16_t r = (int16_t)(l / 3);
      for (int16_t v : {l, r}) track2.push_back((uint8_t)v), track2.push_back((uint8_t)(v >> 8));
    }
    fixture::write_file(dir / "track2.pcm", track2);
    MkdiscOptions o;
    o.input_dir = in;
    o.output_base = dir / "xa";
    o.boot_name = "MAIN.EXE";
    o.audio_pcm = dir / "track2.pcm";
    o.xa_files = {{"MUSIC.XA", dir / "music.bodies"}};
    MkdiscResult r;
    if (!mkdisc_build(o, r, reason, sizeof reason)) {
      error = reason;
      return;
    }
    cue = o.output_base + ".cue";
    xa_lba = r.xa_lbas.at(0);
    data_sectors = r.data_sectors;
    bin = fixture::read_file(o.output_base + ".bin");
  }
  const uint8_t* raw(uint32_t lba) const { return bin.data() + (size_t)lba * 2352; }
};

XaDiscBuilt& built() {
  static XaDiscBuilt d;
  return d;
}

class XaDisc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(built().error, "");
    cdrom_set_active_speed_divisor(1);
    reset_machine(built().cue.c_str());
  }
  // Streams the XA file with ReadS, answering what the controller says,
  // until its last sector has gone by; returns what reached the ring.
  Frames stream(uint8_t mode, std::vector<uint8_t> filter) {
    if (!filter.empty()) {
      command(CDROM_CMD_SETFILTER, filter);
      next_answer(10000);
    }
    command(CDROM_CMD_SETMODE, {mode});
    next_answer(10000);
    setloc(built().xa_lba);
    next_answer(10000);
    command(CDROM_CMD_READS);
    next_answer(10000);
    const int32_t last = (int32_t)built().xa_lba + built().xa_sectors - 1;
    for (int guard = 0; guard < 4000 && cdrom_last_sector_lba() < last; guard++) {
      run(20000);
      if (flags()) next_answer(0);
    }
    EXPECT_EQ(cdrom_last_sector_lba(), last);
    const size_t n = (size_t)g_spu.cd_pushed;  // the ring was cleared when the read was armed
    Frames got(2 * n);
    for (size_t i = 0; i < n; i++) got[2 * i] = g_spu.cd_ring[i][0], got[2 * i + 1] = g_spu.cd_ring[i][1];
    command(CDROM_CMD_PAUSE);  // which clears the ring again
    return got;
  }
};

// Every sector of the file, in disc order; with the filter off each channel
// change starts the decoder history afresh.
TEST_F(XaDisc, InterleavedChannelsWithoutFilterDecodeSectorBySector) {
  Frames want;
  size_t per_kind[6] = {};  // by coding bits 0 (stereo) and 2 (18.9 kHz)
  for (int k = 0; k < built().xa_sectors; k++) {
    const uint8_t* raw = built().raw(built().xa_lba + k);
    int32_t history[4] = {};
    const Frames conv = ref_to_44100(ref_decode(raw, history), raw[19] & 4 ? 18900 : 37800);
    per_kind[raw[19] & 5] = conv.size() / 2;
    want.insert(want.end(), conv.begin(), conv.end());
  }
  EXPECT_EQ(per_kind[1], 2352u);  // stereo 37.8 kHz
  EXPECT_EQ(per_kind[0], 4704u);  // mono 37.8 kHz
  EXPECT_EQ(per_kind[5], 4704u);  // stereo 18.9 kHz
  EXPECT_EQ(per_kind[4], 9408u);  // mono 18.9 kHz
  const Frames got = stream(CDROM_MODE_XA_ADPCM, {});
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// With the filter on one channel, only its sectors play, the history runs on
// across them, and what comes out is the tone that was encoded.
TEST_F(XaDisc, FilteredChannelKeepsItsHistoryAndSoundsLikeItsInput) {
  for (uint8_t channel = 0; channel < std::size(kChannels); channel++) {
    SCOPED_TRACE(channel);
    reset_machine(built().cue.c_str());
    const XaChannelCase& k = kChannels[channel];
    Frames want, decoded;
    int32_t history[4] = {};
    for (int s = 0; s < built().xa_sectors; s++) {
      const uint8_t* raw = built().raw(built().xa_lba + s);
      if (raw[16] != 1 || raw[17] != channel) continue;
      EXPECT_EQ(raw[18], s / 4 + 1 == k.sectors ? 0xE4 : 0x64);  // end of file on the channel's last sector
      const Frames d = ref_decode(raw, history);
      decoded.insert(decoded.end(), d.begin(), d.end());
      const Frames conv = ref_to_44100(d, k.rate);
      want.insert(want.end(), conv.begin(), conv.end());
    }
    const Frames got = stream(CDROM_MODE_XA_ADPCM | CDROM_MODE_XA_FILTER, {1, channel});
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);

    // The encoder's output decodes to its input within a small error.
    const std::vector<int16_t>& in = built().inputs[channel].samples;
    const size_t units = k.stereo ? in.size() / 2 : in.size();
    double signal = 0, noise = 0;
    for (size_t i = 0; i < units; i++)
      for (int side = 0; side < (k.stereo ? 2 : 1); side++) {
        const double a = in[k.stereo ? 2 * i + side : i], b = decoded[2 * i + side];
        signal += a * a;
        noise += (a - b) * (a - b);
      }
    EXPECT_GT(10 * std::log10(signal / std::max(noise, 1.0)), 30.0);
    // The padding is silence from the first sound unit that holds no input.
    int tail = 0;
    for (size_t i = (units + 27) / 28 * 28; i < decoded.size() / 2; i++)
      tail = std::max({tail, std::abs(decoded[2 * i]), std::abs(decoded[2 * i + 1])});
    EXPECT_EQ(tail, 0);
  }
}

TEST_F(XaDisc, CdAudioTrackPlaysExactlyWithAlternatingReports) {
  command(CDROM_CMD_SETMODE, {CDROM_MODE_REPORT});
  next_answer(10000);
  command(CDROM_CMD_PLAY, {0x02});
  ASSERT_EQ(next_answer(10000).bytes, Bytes({0x82}));
  const uint32_t track_start = built().data_sectors + 150;  // after the two-second pause
  std::vector<Answer> reports;
  Answer end;
  for (;;) {
    Answer a = next_answer(0x6E400 * 20);
    ASSERT_NE(a.code, 0);
    if (a.code == CDROM_IRQ_DATA_END) {
      end = a;
      break;
    }
    ASSERT_EQ(a.code, CDROM_IRQ_DATA_READY);
    reports.push_back(a);
  }
  EXPECT_EQ(end.bytes, Bytes({0x02}));
  ASSERT_EQ(g_spu.cd_pushed, 40u * 588);
  Bytes got(built().track2.size());
  for (size_t i = 0; i < 40 * 588; i++) {
    std::memcpy(&got[4 * i], &g_spu.cd_ring[i][0], 2);
    std::memcpy(&got[4 * i + 2], &g_spu.cd_ring[i][1], 2);
  }
  EXPECT_TRUE(got == built().track2);

  // One report per ten disc frames; absolute and relative positions take
  // turns, and each names the sector it was made for.
  ASSERT_GE(reports.size(), 3u);
  const auto from_bcd = [](uint8_t b) { return (b >> 4) * 10 + (b & 15); };
  for (size_t i = 0; i < reports.size(); i++) {
    const Bytes& r = reports[i].bytes;
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], 0x82);
    EXPECT_EQ(r[1], 0x02);
    EXPECT_EQ(r[2], 0x01);
    const bool relative = r[4] & 0x80;
    const uint32_t pos = from_bcd(r[3]) * 4500 + from_bcd(r[4] & 0x7F) * 75 + from_bcd(r[5]);
    const uint32_t lba = relative ? track_start + pos : pos - 150;
    const uint32_t f = (lba + 150) % 75;
    EXPECT_EQ(f % 10, 0u);
    EXPECT_EQ(relative, (f / 10) % 2 == 1);
    int peak = 0;
    for (int k = 0; k < 588; k++) {
      const size_t o = (size_t)(lba - track_start) * 2352 + 4 * k;
      peak = std::max(peak, std::abs((int16_t)(built().track2[o] | built().track2[o + 1] << 8)));
    }
    EXPECT_EQ(r[6] | r[7] << 8, peak);
    if (i > 0) {
      EXPECT_NE(relative, (bool)(reports[i - 1].bytes[4] & 0x80));
    }
  }
}

// The builder refuses XA inputs it cannot place, and leaves nothing behind.
TEST(XaDiscBuilder, RefusesUnusableXaFiles) {
  fixture::TempDir dir;
  const std::string in = dir / "in";
  std::filesystem::create_directories(in);
  fixture::write_file(in + "/MAIN.EXE", Bytes(2048, 1));
  fixture::write_file(dir / "good.bodies", Bytes(2 * XA_BODY_SIZE, 0));
  fixture::write_file(dir / "short.bodies", Bytes(2 * XA_BODY_SIZE - 8, 0));
  fixture::write_file(dir / "empty.bodies", Bytes());
  const struct {
    std::vector<std::pair<std::string, std::string>> xa;
    const char* reason_part;
  } cases[] = {
      {{{"MUSIC.XA", dir / "short.bodies"}}, "whole number"},
      {{{"MUSIC.XA", dir / "empty.bodies"}}, "whole number"},
      {{{"MUSIC.XA", dir / "missing.bodies"}}, "cannot open"},
      {{{"MUSIC.XAXA", dir / "good.bodies"}}, "8.3"},
      {{{"../UP.XA", dir / "good.bodies"}}, "8.3"},
      {{{"MAIN.EXE", dir / "good.bodies"}}, "taken"},
      {{{"system.cnf", dir / "good.bodies"}}, "taken"},
      {{{"A.XA", dir / "good.bodies"}, {"a.xa", dir / "good.bodies"}}, "twice"},
  };
  for (const auto& c : cases) {
    MkdiscOptions o;
    o.input_dir = in;
    o.output_base = dir / "out";
    o.boot_name = "MAIN.EXE";
    o.xa_files = c.xa;
    MkdiscResult r;
    char reason[512] = "";
    EXPECT_FALSE(mkdisc_build(o, r, reason, sizeof reason)) << c.xa[0].first;
    EXPECT_NE(std::string(reason).find(c.reason_part), std::string::npos) << reason;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
  }
}

}  // namespace
