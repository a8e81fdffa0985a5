// XA-ADPCM decoding, per-sector linear resampling and the CD volume matrix.
#include "spu/xa_adpcm.h"
#include "spu/audio_host.h"

// Turns a raw CD sector of 4-bit XA audio into 16-bit stereo frames and prepares them for playback
// at 44.1 kHz. Decoding carries the caller's history from unit to unit and sector to sector, so
// sectors of a stream must come in order; resampling keeps no state between calls. The volume
// matrix works in place on interleaved frames, and the silence report only reads them.
static const int32_t k_xa_k0[4] = {0, 60, 115, 98};
static const int32_t k_xa_k1[4] = {0, 0, -52, -55};

int xa_coding_rate(uint8_t coding) {
  if ((coding >> 4) & 3) return 0;  // only 4-bit samples
  switch ((coding >> 2) & 3) {
    case 0: return 37800;
    case 1: return 18900;
    default: return 0;
  }
}

// Decodes sound unit u of a 128-byte group through one history pair and
// writes its 28 samples with the given stride.
static void decode_unit(const uint8_t* group, int u, int32_t* s1, int32_t* s2, int16_t* out, int stride) {
  // Each unit has its own header byte, and its samples are interleaved with the other units': one
  // byte in every 4-byte row, shared by units u and u + 1 when u is even, which takes the low
  // half.
  uint8_t p = group[4 + u];
  int shift = 12 - (p & 0x0F);
  if (shift < 0) shift = 0;
  int f = (p >> 4) & 3;
  for (int j = 0; j < 28; j++) {
    uint8_t byte = group[16 + 4 * j + u / 2];
    int32_t n = (u & 1) ? (byte >> 4) : (byte & 0x0F);
    if (n >= 8) n -= 16;
    // With header shift 2, shift is 10, so n = -3 contributes -3072 before the prediction is
    // added.
    int32_t x = n * (1 << shift) + ((*s1 * k_xa_k0[f] + *s2 * k_xa_k1[f] + 32) >> 6);
    if (x < -32768) x = -32768;
    if (x > 32767) x = 32767;
    *s2 = *s1;
    *s1 = x;
    out[j * stride] = (int16_t)x;
  }
}

int xa_decode_sector(const uint8_t* raw, uint8_t coding, int32_t h[4], int16_t* out) {
  if (!raw || !out || !h || !xa_coding_rate(coding)) return 0;
  int frames = 0;
  for (int g = 0; g < 18; g++) {
    const uint8_t* group = raw + 24 + 128 * g;
    if (xa_coding_stereo(coding)) {
      for (int pair = 0; pair < 4; pair++) {
        int16_t* dst = out + 2 * frames;
        // A pair of units forms 28 stereo frames, left at even and right at odd positions, each
        // side with its own history.
        decode_unit(group, 2 * pair, &h[0], &h[1], dst, 2);
        decode_unit(group, 2 * pair + 1, &h[2], &h[3], dst + 1, 2);
        frames += 28;
      }
    } else {
      int16_t mono[28];
      for (int u = 0; u < 8; u++) {
        decode_unit(group, u, &h[0], &h[1], mono, 1);
        for (int j = 0; j < 28; j++) out[2 * (frames + j)] = out[2 * (frames + j) + 1] = mono[j];
        frames += 28;
      }
    }
  }
  if (!xa_coding_stereo(coding)) {
    // Mono uses the left history alone; copying it lets a following stereo sector start both sides
    // from the same past.
    h[2] = h[0];
    h[3] = h[1];
  }
  return frames;
}

int xa_resample_to_44100(const int16_t* in, int w, int rate, int16_t* out) {
  if (!in || !out || w <= 0 || rate <= 0) return 0;
  int i = 0, n = 0;
  int32_t phase = 0;
  while (n < XA_MAX_OUTPUT_FRAMES) {
    // The last frame has no successor and is interpolated with itself.
    int i2 = i + 1 < w ? i + 1 : i;
    for (int c = 0; c < 2; c++) {
      int32_t a = in[2 * i + c], b = in[2 * i2 + c];
      out[2 * n + c] = (int16_t)(a + (b - a) * phase / 44100);  // truncates toward zero
    }
    n++;
    phase += rate;
    // At 37,800 the phase runs 0, 37800, then 75600, which moves i to 1 and leaves 31500.
    if (phase >= 44100) {
      i += phase / 44100;
      phase %= 44100;
    }
    if (i >= w) break;
  }
  return n;
}

void cdrom_apply_volume_matrix(int16_t* f, int n, const uint8_t v[4]) {
  if (!f || !v || (v[0] == 0x80 && v[1] == 0 && v[2] == 0 && v[3] == 0x80)) return;
  for (int k = 0; k < n; k++) {
    // Both inputs are read before either output is written, since each output mixes the two.
    int32_t l = f[2 * k], r = f[2 * k + 1];
    int32_t nl = ((v[0] * l) >> 7) + ((v[2] * r) >> 7);
    int32_t nr = ((v[1] * l) >> 7) + ((v[3] * r) >> 7);
    f[2 * k] = (int16_t)(nl < -32768 ? -32768 : (nl > 32767 ? 32767 : nl));
    f[2 * k + 1] = (int16_t)(nr < -32768 ? -32768 : (nr > 32767 ? 32767 : nr));
  }
}

void xa_report_silence(int32_t lba, const int16_t* f, int n, uint32_t tag) {
  if (!f) return;
  int start = 0;
  // The extra pass at k == n is never silent and so closes a run that reaches the last frame.
  for (int k = 0; k <= n; k++) {
    bool silent = k < n && f[2 * k] == 0 && f[2 * k + 1] == 0;
    if (silent) continue;
    int run = k - start;
    if (run > 63) {
      // Length sits in the low 14 bits, capped at 0x3FFF, and the start frame above it: 100 frames
      // from frame 200 give 0x320064.
      uint32_t v = (uint32_t)(run < 0x3FFF ? run : 0x3FFF) | (((uint32_t)start << 14) & 0x0FFFC000u);
      audio_event_record(AUDIO_EV_XA_ZERO, lba, v + tag);
    }
    start = k + 1;
  }
}
