// Makes the title's movie: a few frames of a moving picture, each encoded for
// the MDEC with tools/mdec_encode, in one file the title reads from the disc.
// Layout (little-endian): "FLMV", frame count, width, height (words), the
// quantisation table (64 bytes) and the IDCT table (64 halfwords) the decoder
// is given, then per frame its size in 32-bit words and the words.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/mdec_encode/mdec_encode.h"

namespace {

const int kWidth = 128, kHeight = 96, kFrames = 12, kQScale = 2;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

// A sky gradient, a sun crossing it and rolling hills.
std::vector<uint8_t> picture(int frame) {
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  const double pi = 3.14159265358979323846;
  double sun_x = 16 + frame * 8.0, sun_y = 40 - 18 * std::sin(frame * pi / (kFrames - 1));
  for (int y = 0; y < kHeight; y++)
    for (int x = 0; x < kWidth; x++) {
      double r = 40 + y, g = 60 + y, b = 200 - y;
      double d = std::hypot(x - sun_x, y - sun_y);
      if (d < 12) r = 250, g = 220, b = 80;
      double hill = 70 + 8 * std::sin((x + frame * 3) * 2 * pi / 64.0);
      if (y > hill) r = 30, g = 140 - (y - hill), b = 40;
      uint8_t* p = &rgb[(y * kWidth + x) * 3];
      p[0] = (uint8_t)std::lround(r), p[1] = (uint8_t)std::lround(g), p[2] = (uint8_t)std::lround(b);
    }
  return rgb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "-o") != 0) {
    fprintf(stderr, "usage: mkmovie -o MOVIE.BIN\n");
    return 2;
  }
  std::vector<uint8_t> out;
  out.insert(out.end(), {'F', 'L', 'M', 'V'});
  put32(out, kFrames);
  put32(out, kWidth);
  put32(out, kHeight);
  for (uint8_t q : mdec_encode::quant_table()) out.push_back(q);
  for (int16_t t : mdec_encode::scale_table()) out.push_back((uint8_t)t), out.push_back((uint8_t)((uint16_t)t >> 8));
  for (int f = 0; f < kFrames; f++) {
    std::vector<uint16_t> hw = mdec_encode::encode_frame(picture(f), kWidth, kHeight, kQScale);
    put32(out, (uint32_t)(hw.size() / 2));
    for (uint16_t h : hw) out.push_back((uint8_t)h), out.push_back((uint8_t)(h >> 8));
  }
  FILE* f = fopen(argv[2], "wb");
  if (!f || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
    fprintf(stderr, "mkmovie: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
