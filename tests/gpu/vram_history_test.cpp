// The transfer histories: records until the upload cap, a ring of reads
// whose oldest kept record moves on, and reads outside the kept range.
#include "gpu/gpu_vram_history.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

using VramHistory = GpuTest;

void read_transfer(int x) {
  gp0({0xC0000000u, (uint32_t)x, (1u << 16) | 2u});
  gpu_read_data();
}

TEST_F(VramHistory, UploadsStopAtTheCapAndCloseWithTheTransfer) {
  for (int i = 0; i < 130; i++) gp0({0xA0000000u, (uint32_t)i, (1u << 16) | 2u, 0x11110000u + (uint32_t)i});
  gp0({0xE1000000u});  // a word after the transfer ended is no pixel word
  ASSERT_EQ(gpu_a0_history_count(), 128);
  int x = 0, y = 0, w = 0, h = 0, words = 0;
  uint32_t fw0 = 0, fw1 = 0;
  ASSERT_EQ(gpu_a0_history_rect(127, &x, &y, &w, &h, &fw0, &fw1, &words), 1);
  EXPECT_EQ(x, 127);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(fw0, 0x1111007Fu);
  EXPECT_EQ(words, 1);
  // Outside the kept range: 0 and nothing written.
  x = -9;
  EXPECT_EQ(gpu_a0_history_rect(128, &x, &y, &w, &h, &fw0, &fw1, &words), 0);
  EXPECT_EQ(gpu_a0_history_rect(-1, &x, &y, &w, &h, &fw0, &fw1, &words), 0);
  EXPECT_EQ(x, -9);
}

TEST_F(VramHistory, ReadRingKeepsTheNewest256) {
  for (int i = 0; i < 300; i++) read_transfer(i);
  EXPECT_EQ(gpu_c0_history_total(), 300u);
  ASSERT_EQ(gpu_c0_history_count(), 256);
  struct {
    int index, x;
  } cases[] = {{0, 44}, {1, 45}, {255, 299}};  // index 0 is the 45th transfer
  for (auto& c : cases) {
    int x = -1, y, w, h, reads = 0;
    uint32_t func, sp, s1, fw0, fw1;
    ASSERT_EQ(gpu_c0_history_entry(c.index, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads), 1);
    EXPECT_EQ(x, c.x) << c.index;
    EXPECT_EQ(reads, 1) << c.index;
  }
  int x = -9, y, w, h, reads;
  uint32_t func, sp, s1, fw0, fw1;
  EXPECT_EQ(gpu_c0_history_entry(256, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads), 0);
  EXPECT_EQ(x, -9);
  EXPECT_EQ(gpu_c0_history_frame(256), 0u);
  gpu_reset(0);
  EXPECT_EQ(gpu_c0_history_count(), 0);
}

}  // namespace
