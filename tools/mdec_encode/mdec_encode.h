// A small MDEC movie-frame encoder for tests and the bundled test title:
// RGB pixels -> 4:2:0 YCbCr macroblocks -> DCT -> quantised run-length
// halfwords in the decoder's input format (block order Cr, Cb, Y1-Y4).
// Header-only so tests and benchmarks can include it directly.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace mdec_encode {

// The IDCT matrix a guest sends with the scale-table command: 32768 x the DCT
// basis, row k = frequency.
inline std::vector<int16_t> scale_table() {
  std::vector<int16_t> t(64);
  const double pi = 3.14159265358979323846;
  for (int k = 0; k < 8; k++)
    for (int j = 0; j < 8; j++) {
      double a = k == 0 ? 1.0 / std::sqrt(2.0) : 1.0;
      t[k * 8 + j] = (int16_t)std::lround(32767.0 * a * std::cos((2 * j + 1) * k * pi / 16.0));
    }
  return t;
}

// A plain quantisation table: fine at low frequencies, coarse above.
inline std::vector<uint8_t> quant_table() {
  std::vector<uint8_t> q(64);
  q[0] = 2;
  for (int k = 1; k < 64; k++) q[k] = (uint8_t)(8 + k / 2);
  return q;
}

// Zigzag scan order in row-major positions (the usual JPEG walk).
inline std::vector<int> zigzag_rows() {
  std::vector<int> z;
  for (int s = 0; s < 15; s++) {
    if (s % 2 == 0) {
      for (int r = s < 8 ? s : 7; r >= 0 && s - r < 8; r--) z.push_back(r * 8 + (s - r));
    } else {
      for (int c = s < 8 ? s : 7; c >= 0 && s - c < 8; c--) z.push_back((s - c) * 8 + c);
    }
  }
  return z;
}

inline int16_t clamp10(long v) { return (int16_t)(v < -512 ? -512 : v > 511 ? 511 : v); }

// Encodes one 8x8 block of signed samples (-128..127) with q_scale.
inline void encode_block(const int8_t px[64], const std::vector<uint8_t>& q, int q_scale, std::vector<uint16_t>& out) {
  const double pi = 3.14159265358979323846;
  double f[64];
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++) {
      double s = 0;
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          s += px[y * 8 + x] * std::cos((2 * y + 1) * u * pi / 16) * std::cos((2 * x + 1) * v * pi / 16);
      double cu = u ? 1.0 : 1.0 / std::sqrt(2.0), cv = v ? 1.0 : 1.0 / std::sqrt(2.0);
      // 16 x the orthonormal DCT: the decoder's two passes scale by 1/16.
      f[u * 8 + v] = 16.0 * 0.25 * cu * cv * s;
    }
  static const std::vector<int> zz = zigzag_rows();
  out.push_back((uint16_t)((q_scale << 10) | ((uint16_t)clamp10(std::lround(f[0] / (q[0] * 16))) & 0x3FF)));
  int run = 0;
  for (int k = 1; k < 64; k++) {
    long ac = std::lround(f[zz[k]] / (q[k] * q_scale * 2.0));
    if (ac == 0) {
      run++;
      continue;
    }
    out.push_back((uint16_t)((run << 10) | ((uint16_t)clamp10(ac) & 0x3FF)));
    run = 0;
  }
  out.push_back(0xFE00);
}

// Encodes a w x h RGB image (w, h multiples of 16) macroblock by macroblock,
// in columns of macroblocks as movie frames are laid out. Returns halfwords,
// padded with 0xFE00 to a whole number of words.
inline std::vector<uint16_t> encode_frame(const std::vector<uint8_t>& rgb, int w, int h, int q_scale) {
  std::vector<uint16_t> out;
  const std::vector<uint8_t> q = quant_table();
  auto sample = [&](int x, int y, int c) { return (double)rgb[(y * w + x) * 3 + c]; };
  for (int mx = 0; mx < w; mx += 16)
    for (int my = 0; my < h; my += 16) {
      int8_t cr[64], cb[64], y[4][64];
      for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) {
          double sr = 0, sg = 0, sb = 0;
          for (int dy = 0; dy < 2; dy++)
            for (int dx = 0; dx < 2; dx++) {
              sr += sample(mx + 2 * c + dx, my + 2 * r + dy, 0);
              sg += sample(mx + 2 * c + dx, my + 2 * r + dy, 1);
              sb += sample(mx + 2 * c + dx, my + 2 * r + dy, 2);
            }
          sr /= 4, sg /= 4, sb /= 4;
          double yy = 0.299 * sr + 0.587 * sg + 0.114 * sb;
          auto s8 = [](double v) { return (int8_t)std::lround(v < -128 ? -128 : v > 127 ? 127 : v); };
          cb[r * 8 + c] = s8((sb - yy) * 0.564);
          cr[r * 8 + c] = s8((sr - yy) * 0.713);
        }
      for (int b = 0; b < 4; b++)
        for (int r = 0; r < 8; r++)
          for (int c = 0; c < 8; c++) {
            int x = mx + (b & 1) * 8 + c, yy = my + (b >> 1) * 8 + r;
            double v = 0.299 * sample(x, yy, 0) + 0.587 * sample(x, yy, 1) + 0.114 * sample(x, yy, 2) - 128;
            y[b][r * 8 + c] = (int8_t)std::lround(v);
          }
      encode_block(cr, q, q_scale, out);
      encode_block(cb, q, q_scale, out);
      for (int b = 0; b < 4; b++) encode_block(y[b], q, q_scale, out);
    }
  if (out.size() % 2) out.push_back(0xFE00);
  return out;
}

}  // namespace mdec_encode
