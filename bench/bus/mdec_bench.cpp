// The MDEC decoder alone, without DMA: a 320x240 movie frame (300
// macroblocks) pushed straight into the data port and its pixels read back,
// in 15-bit and 24-bit colour; macroblocks decoded per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/bus/mdec.h"
#include "tools/mdec_encode/mdec_encode.h"

namespace {

struct Frame {
  std::vector<uint32_t> words;  // decode command word, then the frame's data
  std::vector<uint32_t> out;
};

// Encodes the frame once; sends the tables; returns the data for `depth`.
Frame prepare(uint32_t depth) {
  static bool reset_done = false;
  if (!reset_done) {
    reset_done = true;
    mdec_reset();
  }
  const int w = 320, h = 240;
  std::vector<uint8_t> rgb(w * h * 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      rgb[(y * w + x) * 3] = (uint8_t)(x * 7 + y);
      rgb[(y * w + x) * 3 + 1] = (uint8_t)(y * 3);
      rgb[(y * w + x) * 3 + 2] = (uint8_t)((x ^ y) * 5);
    }
  std::vector<uint16_t> stream = mdec_encode::encode_frame(rgb, w, h, 2);
  std::vector<int16_t> scale = mdec_encode::scale_table();
  std::vector<uint8_t> q = mdec_encode::quant_table();
  mdec_write_data(0x40000000u);
  for (int i = 0; i < 64; i += 4) mdec_write_data(q[i] | q[i + 1] << 8 | q[i + 2] << 16 | (uint32_t)q[i + 3] << 24);
  mdec_write_data(0x60000000u);
  for (int i = 0; i < 64; i += 2) mdec_write_data((uint16_t)scale[i] | (uint32_t)(uint16_t)scale[i + 1] << 16);

  Frame f;
  uint32_t words = (uint32_t)stream.size() / 2;
  f.words.resize(words + 1);
  f.words[0] = 0x20000000u | depth << 27 | words;
  memcpy(&f.words[1], stream.data(), words * 4);
  f.out.resize(w * h * (depth == 2 ? 3 : 2) / 4);
  return f;
}

void decode_frames(benchmark::State& state, uint32_t depth) {
  Frame f = prepare(depth);
  uint64_t mbs = 0;
  for (auto _ : state) {
    uint32_t taken = mdec_in_push_words(reinterpret_cast<const uint8_t*>(f.words.data()), (uint32_t)f.words.size());
    mbs += g_mdec.decode_macroblocks;
    uint32_t read = mdec_out_pop_words(f.out.data(), (uint32_t)f.out.size());
    benchmark::DoNotOptimize(taken);
    benchmark::DoNotOptimize(read);
  }
  if (mbs != 300u * state.iterations()) state.SkipWithError("frame did not decode to 300 macroblocks");
  state.counters["macroblocks/s"] = benchmark::Counter((double)mbs, benchmark::Counter::kIsRate);
}

void BM_MdecDecode15Bit(benchmark::State& state) { decode_frames(state, 3); }
void BM_MdecDecode24Bit(benchmark::State& state) { decode_frames(state, 2); }
BENCHMARK(BM_MdecDecode15Bit);
BENCHMARK(BM_MdecDecode24Bit);

}  // namespace
