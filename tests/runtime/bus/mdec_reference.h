// A reference MDEC decode written from the hardware description with no
// shortcuts, and a test picture, shared by the register-level and the guest
// program MDEC tests.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tools/mdec_encode/mdec_encode.h"

namespace mdec_ref {

struct RefDecoder {
  std::vector<uint8_t> lum, chrom;
  std::vector<int16_t> scale;  // guest form
  bool is_signed = false, bit15 = false;
  int depth = 3;

  static int sext10(uint32_t h) { return (h & 0x200) ? (int)(h & 0x3FF) - 1024 : (int)(h & 0x3FF); }
  static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

  // Zigzag index -> block position (column x 8 + row): the JPEG walk, transposed.
  static std::vector<int> zigzag() {
    std::vector<int> rows = mdec_encode::zigzag_rows(), out;
    for (int p : rows) out.push_back((p % 8) * 8 + p / 8);
    return out;
  }

  // Decodes one block; false when no halfword is left.
  bool block(const std::vector<uint16_t>& in, size_t& pos, const std::vector<uint8_t>& table, int out[64]) {
    if (pos >= in.size()) return false;
    static const std::vector<int> zz = zigzag();
    long coef[64] = {};
    while (in[pos] == 0xFE00 && pos + 1 < in.size()) pos++;
    uint32_t h = in[pos++];
    int q = (int)(h >> 10), dc = sext10(h);
    auto bias = [](int v) { return v > 0 ? -8 : v < 0 ? 8 : 0; };
    coef[0] = clamp(table[0] ? dc * table[0] * 16 + bias(dc) : dc * 32, -16384, 16383);
    int k = 0;
    while (pos < in.size()) {
      h = in[pos++];
      if (h == 0xFE00) break;
      k += (int)(h >> 10) + 1;
      if (k > 63) break;
      int ac = sext10(h), m = table[k] * q;
      long v = m ? ((long)(ac * m) & ~7L) * 2 + bias(ac) : ac * 32;
      coef[zz[k]] = clamp((int)v, -16384, 16383);
      if (k == 63) break;
    }
    // IDCT: the scale table S[k][j] of the guest is used as stored by the
    // decoder (transposed, >> 3): Sd[a][b] = S[b*8+a] >> 3.
    auto sd = [&](int a, int b) { return (long)(scale[b * 8 + a] >> 3); };
    long t[8][8];
    for (int i = 0; i < 8; i++)
      for (int kk = 0; kk < 8; kk++) {
        long s = 0;
        for (int j = 0; j < 8; j++) s += sd(kk, j) * coef[i * 8 + j];
        t[kk][i] = (int16_t)((s + 0x4000) >> 15);
      }
    for (int i = 0; i < 8; i++)
      for (int kk = 0; kk < 8; kk++) {
        long s = 0;
        for (int j = 0; j < 8; j++) s += sd(kk, j) * t[i][j];
        int32_t s24 = (int32_t)((uint32_t)s << 8) >> 8;  // the sum modulo 2^24, signed
        out[i * 8 + kk] = clamp((int)((s24 + 0x4000) >> 15), -128, 127);
      }
    return true;
  }

  std::vector<uint8_t> frame(const std::vector<uint16_t>& in) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    for (;;) {
      int b[6][64];
      bool ok = true;
      for (int i = 0; i < 6 && ok; i++) ok = block(in, pos, i < 2 ? chrom : lum, b[i]);
      if (!ok) break;
      for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++) {
          int y = b[2 + (r / 8) * 2 + c / 8][(r % 8) * 8 + c % 8];
          int cr = b[0][(r / 2) * 8 + c / 2], cb = b[1][(r / 2) * 8 + c / 2];
          auto wrap = [](int v) { return clamp((int)((int32_t)((uint32_t)v << 23) >> 23), -128, 127); };
          int R = wrap(y + ((cr * 359 + 128) >> 8));
          int G = wrap(y + ((((cb * -88) & ~0x1F) + cr * -183 + 128) >> 8));
          int B = wrap(y + ((cb * 454 + 128) >> 8));
          if (depth == 2) {
            for (int v : {R, G, B}) out.push_back((uint8_t)(is_signed ? v : v ^ 0x80));
          } else {
            auto five = [](int v) { return std::min((((v ^ 0x80) & 0xFC) + 4) >> 3, 31); };
            uint16_t p = (uint16_t)(five(R) | five(G) << 5 | five(B) << 10);
            if (is_signed) p ^= 0x4210;
            if (bit15) p |= 0x8000;
            out.push_back((uint8_t)p);
            out.push_back((uint8_t)(p >> 8));
          }
        }
    }
    return out;
  }
};

inline std::vector<uint8_t> test_image(int w, int h) {
  std::vector<uint8_t> rgb(w * h * 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = &rgb[(y * w + x) * 3];
      p[0] = (uint8_t)(x * 255 / (w - 1));
      p[1] = (uint8_t)(y * 255 / (h - 1));
      p[2] = (uint8_t)(((x / 4 + y / 4) & 1) ? 220 : 30);  // a checkerboard for high frequencies
    }
  return rgb;
}

}  // namespace mdec_ref
