/*
 * Turns 16-bit PCM into XA-ADPCM sector bodies. xa_encode_interleaved checks the channels, then
 * goes round them taking one sector from each; xa_encode_sector_groups cuts that sector into
 * 28-sample units and packs the results, and xa_encode_unit searches for the closest filter and
 * shift for one unit. Each channel has its own history, which must pass through its units in
 * order, because every prediction starts from the samples decoded just before it.
 */
#include "tools/xa_encode/xa_encode.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Predictor weights in 64ths for the newest and the older decoded sample: with filter 1 and a
// newest sample of 640, the prediction is (640 * 60 + 32) >> 6 = 600.
const int kK0[4] = {0, 60, 115, 98};
const int kK1[4] = {0, 0, -52, -55};

int fail(char* reason, size_t reason_size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (reason && reason_size) vsnprintf(reason, reason_size, fmt, ap);
  va_end(ap);
  return -1;
}

int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// Nearest nibble for a residual at this shift; floor division keeps it
// exact for negative residuals too.
int32_t nearest_nibble(int32_t residual, int shift) {
  // Adding half a step rounds to nearest: at shift 4, residual 100 gives 108 >> 4 = 6 and -100
  // gives -92 >> 4 = -6. Shift 0 has its own case because 1 << -1 is undefined.
  const int32_t half = shift > 0 ? 1 << (shift - 1) : 0;
  int32_t n = (residual + half) >> shift;
  return n < -8 ? -8 : (n > 7 ? 7 : n);
}

int sector_units(bool stereo) { return stereo ? XA_STEREO_FRAMES_PER_SECTOR : XA_MONO_SAMPLES_PER_SECTOR; }

}  // namespace

uint8_t xa_encode_coding(bool stereo, int rate) {
  return static_cast<uint8_t>((stereo ? 1 : 0) | (rate == 18900 ? 1 << 2 : 0));
}

// Tries all 52 pairs of filter and shift, each from the caller's history, which is overwritten
// only once the search is over.
void xa_encode_unit(const int16_t in[28], int32_t* s1, int32_t* s2, uint8_t* param, int8_t nibbles[28]) {
  int64_t best_err = -1;
  int best_filter = 0, best_shift = 0;
  int32_t best_s1 = *s1, best_s2 = *s2;
  int8_t trial[28];
  for (int filter = 0; filter < 4; ++filter) {
    for (int shift = 0; shift <= 12; ++shift) {
      int32_t h1 = *s1, h2 = *s2;
      int64_t err = 0;
      for (int j = 0; j < 28; ++j) {
        const int32_t pred = (h1 * kK0[filter] + h2 * kK1[filter] + 32) >> 6;
        int32_t n = nearest_nibble(in[j] - pred, shift);
        // Clamping at full scale can make the next nibble down the better one.
        int32_t x = clamp16(n * (1 << shift) + pred);
        // With pred -31768, input -32768 and shift 12, n is 0 and misses by 1000, while -1 clamps
        // to exactly -32768. The test on n keeps it from falling below -8.
        if (n > -8) {
          const int32_t x2 = clamp16((n - 1) * (1 << shift) + pred);
          if (std::abs(x2 - in[j]) < std::abs(x - in[j])) n -= 1, x = x2;
        }
        const int64_t d = x - in[j];
        err += d * d;
        trial[j] = static_cast<int8_t>(n);
        h2 = h1;
        h1 = x;
      }
      // A tie keeps the earlier pair. The range is stored as 12 - shift, so filter 2 with shift 4
      // gives the parameter 0x28.
      if (best_err < 0 || err < best_err) {
        best_err = err;
        best_filter = filter;
        best_shift = shift;
        best_s1 = h1;
        best_s2 = h2;
        std::memcpy(nibbles, trial, 28);
      }
    }
  }
  *param = static_cast<uint8_t>(best_filter << 4 | (12 - best_shift));
  *s1 = best_s1;
  *s2 = best_s2;
}

void xa_encode_sector_groups(const int16_t* samples, int count, bool stereo, XaEncodeHistory& history,
                             uint8_t out[XA_GROUPS_PER_SECTOR * XA_GROUP_SIZE]) {
  std::memset(out, 0, XA_GROUPS_PER_SECTOR * XA_GROUP_SIZE);
  // Sample j of unit u of group g: which input sample it is, and which side.
  auto input = [&](int g, int u, int j) -> int16_t {
    if (stereo) {
      // Eight units cover 112 frames, even units left and odd units right: group 1, unit 3, sample
      // 5 is frame 145, read from samples[291].
      const int frame = g * 112 + (u / 2) * 28 + j;
      return frame < count ? samples[2 * frame + (u & 1)] : 0;
    }
    const int index = g * 224 + u * 28 + j;
    return index < count ? samples[index] : 0;
  };
  for (int g = 0; g < static_cast<int>(XA_GROUPS_PER_SECTOR); ++g) {
    uint8_t* group = out + g * XA_GROUP_SIZE;
    for (int u = 0; u < 8; ++u) {
      int16_t in[28];
      for (int j = 0; j < 28; ++j) in[j] = input(g, u, j);
      const bool right = stereo && (u & 1);
      int32_t* s1 = right ? &history.r1 : &history.l1;
      int32_t* s2 = right ? &history.r2 : &history.l2;
      uint8_t param = 0;
      int8_t nib[28];
      xa_encode_unit(in, s1, s2, &param, nib);
      group[4 + u] = param;
      for (int j = 0; j < 28; ++j) {
        // Two units share a byte, the even one in the low nibble: unit 3, sample 5 goes to the
        // high half of byte 37. The masks keep the neighbour's nibble.
        uint8_t& b = group[16 + 4 * j + u / 2];
        const uint8_t v = static_cast<uint8_t>(nib[j]) & 0x0F;
        b = static_cast<uint8_t>((u & 1) ? (b & 0x0F) | v << 4 : (b & 0xF0) | v);
      }
    }
    // The parameter bytes are stored twice more around the main copy.
    std::memcpy(group + 0, group + 4, 4);
    std::memcpy(group + 12, group + 8, 4);
  }
}

// Every channel is checked before anything is appended, so a failure leaves bodies unchanged.
int xa_encode_interleaved(const std::vector<XaChannelInput>& channels, std::vector<uint8_t>& bodies, char* reason,
                          size_t reason_size) {
  if (channels.empty()) return fail(reason, reason_size, "no channels to encode");
  std::vector<int> sectors(channels.size());
  for (size_t c = 0; c < channels.size(); ++c) {
    const XaChannelInput& ch = channels[c];
    if (ch.rate != 37800 && ch.rate != 18900)
      return fail(reason, reason_size, "channel %u: rate %d is neither 37800 nor 18900", ch.channel, ch.rate);
    if (ch.samples.empty()) return fail(reason, reason_size, "channel %u has no samples", ch.channel);
    if (ch.stereo && ch.samples.size() % 2)
      return fail(reason, reason_size, "channel %u: stereo input with an odd sample count", ch.channel);
    if (ch.channel > 31) return fail(reason, reason_size, "channel number %u is above 31", ch.channel);
    for (size_t d = 0; d < c; ++d)
      if (channels[d].file == ch.file && channels[d].channel == ch.channel)
        return fail(reason, reason_size, "file %u channel %u given twice", ch.file, ch.channel);
    const size_t units = ch.stereo ? ch.samples.size() / 2 : ch.samples.size();
    // Rounds up, so 4033 mono samples take two sectors.
    sectors[c] = static_cast<int>((units + sector_units(ch.stereo) - 1) / sector_units(ch.stereo));
  }
  std::vector<XaEncodeHistory> history(channels.size());
  int written = 0;
  for (int s = 0;; ++s) {
    bool any = false;
    for (size_t c = 0; c < channels.size(); ++c) {
      if (s >= sectors[c]) continue;
      any = true;
      const XaChannelInput& ch = channels[c];
      const int per = sector_units(ch.stereo);
      const int total = static_cast<int>(ch.stereo ? ch.samples.size() / 2 : ch.samples.size());
      const int first = s * per;
      const int16_t* from = ch.samples.data() + (ch.stereo ? 2 * first : first);
      // Zeroed because the subheaders and sound groups fill only 8 + 2304 bytes; the last 24 stay
      // 0.
      uint8_t body[XA_BODY_SIZE] = {};
      const uint8_t sub[4] = {ch.file, ch.channel, s + 1 == sectors[c] ? XA_SUBMODE_AUDIO_EOF : XA_SUBMODE_AUDIO,
                              xa_encode_coding(ch.stereo, ch.rate)};
      std::memcpy(body, sub, 4);
      std::memcpy(body + 4, sub, 4);
      // The count passed is all that remains of the channel, often more than one sector uses; only
      // a short last sector gets padded with silence.
      xa_encode_sector_groups(from, total - first, ch.stereo, history[c], body + 8);
      bodies.insert(bodies.end(), body, body + XA_BODY_SIZE);
      ++written;
    }
    if (!any) break;
  }
  return written;
}
