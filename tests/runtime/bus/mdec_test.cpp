// The MDEC: a frame from our own encoder decoded through DMA channels 0 and 1
// against a separate reference decode (15- and 24-bit), the status word, the
// data port, the movie test and chunk 15.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/bus/devices.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "tests/runtime/bus/mdec_reference.h"
#include "tests/support/test_machine.h"
#include "tools/mdec_encode/mdec_encode.h"

namespace {

constexpr uint32_t kData = 0x1F801820u, kCtrl = 0x1F801824u;

using mdec_ref::RefDecoder;
using mdec_ref::test_image;

class Mdec : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    mdec_reset();
    dma_write_reg32(0x1F8010F0u, 0x0FFFFFFFu);
  }
  void send(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) mdec_write_reg(kData, w);
  }
  void load_tables(const std::vector<uint8_t>& lum, const std::vector<uint8_t>& chrom,
                   const std::vector<int16_t>& scale) {
    mdec_write_reg(kData, 0x40000001u);
    for (int i = 0; i < 128; i += 4) {
      const uint8_t* src = i < 64 ? &lum[i] : &chrom[i - 64];
      mdec_write_reg(kData, (uint32_t)src[0] | src[1] << 8 | src[2] << 16 | (uint32_t)src[3] << 24);
    }
    mdec_write_reg(kData, 0x60000000u);
    for (int i = 0; i < 64; i += 2) mdec_write_reg(kData, (uint16_t)scale[i] | (uint32_t)(uint16_t)scale[i + 1] << 16);
  }
  void put_ram(uint32_t off, const void* src, size_t n) { memcpy(g_mem.ram + off, src, n); }
};

TEST_F(Mdec, FrameDecodesThroughDmaLikeTheReference) {
  const int w = 32, h = 32;
  std::vector<uint16_t> stream = mdec_encode::encode_frame(test_image(w, h), w, h, 2);
  std::vector<int16_t> scale = mdec_encode::scale_table();
  std::vector<uint8_t> q = mdec_encode::quant_table();
  std::vector<uint8_t> chrom(q);
  chrom[0] = 3;
  load_tables(q, chrom, scale);

  struct Case {
    int depth, is_signed, bit15;
  } cases[] = {{3, 0, 0}, {3, 1, 1}, {2, 0, 0}, {2, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " signed " << c.is_signed);
    uint32_t words = (uint32_t)stream.size() / 2;
    std::vector<uint32_t> in(words + 1);
    in[0] = 0x20000000u | (uint32_t)c.depth << 27 | (uint32_t)c.is_signed << 26 | (uint32_t)c.bit15 << 25 | words;
    memcpy(&in[1], stream.data(), words * 4);
    put_ram(0x10000, in.data(), in.size() * 4);
    memset(g_mem.ram + 0x80000, 0, 0x10000);

    RefDecoder ref{q, chrom, scale, c.is_signed != 0, c.bit15 != 0, c.depth};
    std::vector<uint8_t> want = ref.frame(stream);
    ASSERT_EQ(want.size(), (size_t)(w * h * (c.depth == 2 ? 3 : 2)));

    mdec_write_reg(kCtrl, 0x60000000u);  // both DMA requests on
    dma_write_reg32(0x1F801080u, 0x10000);
    dma_write_reg32(0x1F801084u, 0x00010000u | (uint32_t)in.size());
    dma_write_reg32(0x1F801088u, 0x01000201u);
    uint32_t out_words = (uint32_t)want.size() / 4;
    dma_write_reg32(0x1F801090u, 0x80000);
    dma_write_reg32(0x1F801094u, (out_words / 32) << 16 | 32);
    dma_write_reg32(0x1F801098u, 0x01000200u);
    for (int i = 0; i < 1000 && (dma_read_reg(0x1F801098u) & (1u << 24)); i++) dma_advance(1000);
    ASSERT_FALSE(dma_read_reg(0x1F801098u) & (1u << 24)) << "channel 1 finished";
    EXPECT_FALSE(dma_read_reg(0x1F801088u) & (1u << 24)) << "channel 0 finished";
    EXPECT_EQ(memcmp(g_mem.ram + 0x80000, want.data(), want.size()), 0);
    EXPECT_EQ(g_mdec.decode_macroblocks, 4u);
    if (c.depth == 2 && !c.is_signed) {
      // The encoder and decoder agree with the picture itself, within lossy coding.
      std::vector<uint8_t> src = test_image(w, h);
      long err = 0;
      for (int i = 0; i < 4; i++)
        for (int p = 0; p < 256; p++) {
          int x = (i / 2) * 16 + p % 16, y = (i % 2) * 16 + p / 16;
          for (int k = 0; k < 3; k++) err += std::abs((int)want[(i * 256 + p) * 3 + k] - src[(y * w + x) * 3 + k]);
        }
      EXPECT_LT(err / (w * h * 3), 20) << "mean absolute error per component";
    }
    EXPECT_EQ(g_mdec.dma_in_words, 0u + (uint32_t)in.size() * (&c - cases + 1)) << "words brought by channel 0";
  }
}

TEST_F(Mdec, SignedAndBit15VariantsOf15BitOutput) {
  std::vector<uint16_t> stream = mdec_encode::encode_frame(test_image(16, 16), 16, 16, 3);
  load_tables(mdec_encode::quant_table(), mdec_encode::quant_table(), mdec_encode::scale_table());
  auto decode = [&](uint32_t flags) {
    mdec_write_reg(kData, 0x38000000u | flags | (uint32_t)(stream.size() / 2));
    for (size_t i = 0; i < stream.size(); i += 2) mdec_write_reg(kData, stream[i] | (uint32_t)stream[i + 1] << 16);
    std::vector<uint16_t> px;
    while (mdec_out_ready()) {
      uint32_t wd = mdec_read_reg(kData);
      px.push_back((uint16_t)wd);
      px.push_back((uint16_t)(wd >> 16));
    }
    return px;
  };
  std::vector<uint16_t> plain = decode(0), sgn = decode(1u << 26), b15 = decode(1u << 25);
  ASSERT_EQ(plain.size(), 256u);
  for (size_t i = 0; i < plain.size(); i++) {
    EXPECT_EQ(sgn[i], plain[i] ^ 0x4210) << i;
    EXPECT_EQ(b15[i], plain[i] | 0x8000) << i;
  }
}

// A program feeding the data port and reading the data register itself
// gets each macroblock as soon as its data is in, as from the console, not
// only once the whole command has arrived.
TEST_F(Mdec, DataPortDecodeHandsOutEachMacroblockOnceItsDataIsIn) {
  const int w = 32, h = 16;
  std::vector<uint16_t> stream = mdec_encode::encode_frame(test_image(w, h), w, h, 3);
  if (stream.size() & 1) stream.push_back(0xFE00);
  load_tables(mdec_encode::quant_table(), mdec_encode::quant_table(), mdec_encode::scale_table());
  RefDecoder ref{mdec_encode::quant_table(), mdec_encode::quant_table(), mdec_encode::scale_table(), false, false, 3};
  std::vector<uint8_t> want = ref.frame(stream);
  ASSERT_EQ(want.size(), 2u * 512u);
  // The first macroblock's data ends at its sixth end code.
  size_t first_end = 0;
  for (int codes = 0; codes < 6; first_end++)
    if (stream[first_end] == 0xFE00) codes++;
  const uint32_t words = (uint32_t)stream.size() / 2, first_words = (uint32_t)(first_end + 1) / 2;
  mdec_write_reg(kData, 0x38000000u | words);  // decode, 15-bit
  auto read_macroblock = [&]() {
    std::vector<uint8_t> out(512);
    for (size_t i = 0; i < out.size(); i += 4) {
      uint32_t wd = mdec_read_reg(kData);
      memcpy(&out[i], &wd, 4);
    }
    return out;
  };
  for (uint32_t i = 0; i < first_words; i++) mdec_write_reg(kData, stream[2 * i] | (uint32_t)stream[2 * i + 1] << 16);
  ASSERT_TRUE(mdec_out_ready()) << "the first macroblock is out before the rest of the data";
  EXPECT_TRUE(mdec_read_reg(kCtrl) & (1u << 29)) << "the command is still busy collecting";
  std::vector<uint8_t> mb0 = read_macroblock();
  EXPECT_EQ(memcmp(mb0.data(), want.data(), 512), 0);
  for (uint32_t i = first_words; i < words; i++) mdec_write_reg(kData, stream[2 * i] | (uint32_t)stream[2 * i + 1] << 16);
  std::vector<uint8_t> mb1 = read_macroblock();
  EXPECT_EQ(memcmp(mb1.data(), want.data() + 512, 512), 0);
  EXPECT_FALSE(mdec_out_ready());
  EXPECT_EQ(g_mdec.decode_macroblocks, 2u);
  EXPECT_EQ(g_mdec.dma_read_underflows, 0u);
}

TEST_F(Mdec, StatusWordWhileCollecting) {
  send({0x20000000u | 10});
  send({0, 0, 0});
  uint32_t s = mdec_read_reg(kCtrl);
  EXPECT_EQ(s & 0xFFFF, 6u) << "seven words still wanted, minus one";
  EXPECT_TRUE(s & (1u << 29));
  EXPECT_TRUE(s & (1u << 31)) << "no output";
  EXPECT_EQ((s >> 16) & 7, 4u);
}

TEST_F(Mdec, EmptyDecodeAndDataPortEdges) {
  send({0x30000000u});
  uint32_t s = mdec_read_reg(kCtrl);
  EXPECT_FALSE(s & (1u << 29)) << "a decode of 0 words ends at once";
  EXPECT_EQ(s & 0xFFFF, 0xFFFFu);

  EXPECT_EQ(mdec_read_reg(kData), 0u);
  EXPECT_EQ(g_mdec.dma_read_underflows, 1u);

  // Two bytes pending: a monochrome output of one block read to its last halfword.
  send({0x20000000u | 1, 0xFE000000u});  // one DC-only block, then the end code
  ASSERT_EQ(g_mdec.output_size, 64u);
  for (int i = 0; i < 15; i++) mdec_read_reg(kData);
  g_mdec.output_size -= 2;  // leave exactly two bytes
  uint32_t last = mdec_read_reg(kData);
  EXPECT_EQ(last >> 16, 0u);
  EXPECT_TRUE(mdec_read_reg(kCtrl) & (1u << 31)) << "nothing pending afterwards";
}

TEST_F(Mdec, TrailingEndCodesDropAnIncompleteMacroblock) {
  load_tables(mdec_encode::quant_table(), mdec_encode::quant_table(), mdec_encode::scale_table());
  std::vector<uint16_t> stream = mdec_encode::encode_frame(test_image(16, 16), 16, 16, 2);
  stream.push_back(0xFE00);
  stream.push_back(0xFE00);
  mdec_write_reg(kData, 0x38000000u | (uint32_t)(stream.size() / 2));
  for (size_t i = 0; i < stream.size(); i += 2) mdec_write_reg(kData, stream[i] | (uint32_t)stream[i + 1] << 16);
  EXPECT_EQ(g_mdec.decode_macroblocks, 1u);
  EXPECT_EQ(g_mdec.decode_stop_reason, 3u);
  EXPECT_EQ(g_mdec.output_size, 512u);
}

TEST_F(Mdec, MovieTestWindow) {
  EXPECT_EQ(mdec_active_recently(30), 0) << "no decode yet";
  g_sched.counter = 5000;
  send({0x38000001u, 0xFE00FE00u});  // colour decode (its macroblock is dropped)
  g_sched.counter = 5000 + 169344;
  EXPECT_EQ(mdec_active_recently(0), 1);
  g_sched.counter++;
  EXPECT_EQ(mdec_active_recently(0), 0);
  EXPECT_EQ(mdec_active_recently(1), 1);
  g_sched.counter = 1000000;
  send({0x20000001u, 0xFE00FE00u});  // monochrome: not a movie
  g_sched.counter += 10;
  EXPECT_EQ(mdec_active_recently(0), 0);
}

TEST_F(Mdec, ResetKeepsTablesAndChunkRoundTrips) {
  load_tables(mdec_encode::quant_table(), mdec_encode::quant_table(), mdec_encode::scale_table());
  send({0x20000000u | 10, 0x11112222u});
  std::vector<uint8_t> chunk(mdec_state_size());
  mdec_state_save(chunk.data());

  mdec_write_reg(kCtrl, 0x80000000u);
  EXPECT_FALSE(g_mdec.busy);
  EXPECT_EQ(g_mdec.lum_table[5], mdec_encode::quant_table()[5]);
  EXPECT_NE(g_mdec.scale_table[0], 0);

  std::vector<uint8_t> bad = chunk;
  bad[0] = 3;  // unknown version
  EXPECT_EQ(mdec_state_load(bad.data(), bad.size()), 0);
  bad = chunk;
  uint32_t huge = 0x20000;
  memcpy(&bad[8], &huge, 4);  // more expected halfwords than any command takes
  EXPECT_EQ(mdec_state_load(bad.data(), bad.size()), 0);
  EXPECT_EQ(mdec_state_load(chunk.data(), chunk.size() - 1), 0);
  EXPECT_FALSE(g_mdec.busy) << "refused chunks changed nothing";

  ASSERT_EQ(mdec_state_load(chunk.data(), chunk.size()), 1);
  EXPECT_TRUE(g_mdec.busy);
  EXPECT_EQ(g_mdec.input_count, 2u);
  std::vector<uint8_t> again(mdec_state_size());
  mdec_state_save(again.data());
  EXPECT_EQ(again, chunk);
  for (int i = 0; i < 9; i++) send({0});  // the restored command completes
  EXPECT_FALSE(g_mdec.busy);
}

}  // namespace
