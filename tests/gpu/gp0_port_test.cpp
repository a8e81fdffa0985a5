/*
 * Feeds GP0 command words to the GPU port and checks how the parser splits them into commands,
 * transfers and polylines. Each test starts from a fresh reset by the shared fixture, writes
 * words, then reads the parser's registers and VRAM. A gp0_state of 0 means the next word is a
 * command; 1 is seen while a fill waits for parameters and 3 inside a polyline. That state
 * outlives a gp0() call, so tests can stop halfway through a command and look.
 */
#include "tests/gpu/gpu_test_support.h"

using Gp0Port = GpuTest;

TEST_F(Gp0Port, WordCountTable) {
  // Lengths include the command word. -1 marks polylines, whose end is set by a terminator, and 0
  // marks opcodes without a known length. For 0x3C, four vertices each need colour, position and
  // texture word, 12 in all, because the first colour shares the command word.
  struct Case {
    uint32_t op;
    int words;
  } cases[] = {{0x00, 1}, {0x02, 3}, {0x1F, 1}, {0x20, 4}, {0x27, 7}, {0x28, 5}, {0x2C, 9},
               {0x30, 6}, {0x34, 9}, {0x38, 8}, {0x3C, 12}, {0x40, 3}, {0x48, -1}, {0x50, 4},
               {0x58, -1}, {0x60, 3}, {0x64, 4}, {0x68, 2}, {0x6C, 3}, {0x70, 2}, {0x74, 3},
               {0x78, 2}, {0x7C, 3}, {0x80, 4}, {0x9F, 4}, {0xA0, 3}, {0xC0, 3}, {0xE1, 1},
               {0xEF, 1}, {0xF0, 0}, {0xFE, 0}, {0xFF, 1}};
  for (const Case& c : cases) EXPECT_EQ(gpu_gp0_command_words(c.op), c.words) << std::hex << c.op;
}

TEST_F(Gp0Port, FillRunsAfterThirdWord) {
  // The size word is held back, so nothing may be drawn yet. It then gives 16x1, lighting x 16 to
  // 31.
  gp0({0x020000FFu, vtx(16, 2)});
  EXPECT_EQ(g_gpu.regs.gp0_state, 1u);
  EXPECT_EQ(vram_at(16, 2), 0);
  gp0({0x00010010u});
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
  EXPECT_EQ(vram_at(16, 2), 0x1F);
  EXPECT_EQ(vram_at(31, 2), 0x1F);
  EXPECT_EQ(vram_at(32, 2), 0);
}

TEST_F(Gp0Port, NoOpAndUndefinedCommands) {
  gp0({0xFF000000u});
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
  EXPECT_EQ(gpu_gp0_opcode_count(0xFF) >= 1, true);
  // The exit happens in a death-test child process, so the test run itself goes on.
  EXPECT_EXIT(gp0({0xF5000000u}), ::testing::ExitedWithCode(1),
              "GPU GP0 unknown command 0xF5 \\(word 0xF5000000\\)");
}

TEST_F(Gp0Port, OddTransferEndsOnLowHalf) {
  vram_set(3, 0, 0x7777);
  // Three pixels need two words, low half first. The last high half (4) is padding and must not
  // reach (3, 0).
  gp0({0xA0000000u, vtx(0, 0), 0x00010003, 0x00020001, 0x00040003});
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
  EXPECT_EQ(g_gpu.regs.vram_write_remaining, 0u);
  EXPECT_EQ(vram_at(0, 0), 1);
  EXPECT_EQ(vram_at(1, 0), 2);
  EXPECT_EQ(vram_at(2, 0), 3);
  EXPECT_EQ(vram_at(3, 0), 0x7777);
  // The next word is a command again, not part of the transfer.
  gp0({0xE1000005u});
  EXPECT_EQ(g_gpu.regs.texpage_x, 5u);
}

TEST_F(Gp0Port, TransferWrapsAtVramEdges) {
  // 8x4 pixels from (1020, 510) cross both edges. They are numbered 1 to 32, so the last lands at
  // x 1027 & 1023 = 3, y 513 & 511 = 1.
  std::vector<uint32_t> words = {0xA0000000u, vtx(1020, 510), 0x00040008};
  for (int i = 0; i < 16; i++) words.push_back(((uint32_t)(2 * i + 2) << 16) | (uint32_t)(2 * i + 1));
  gp0_words(words);
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
  int k = 1;
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 8; c++, k++) EXPECT_EQ(vram_at(1020 + c, 510 + r), k) << r << "," << c;
  EXPECT_EQ(vram_at(3, 1), 32);
}

TEST_F(Gp0Port, TransferMaskRules) {
  vram_set(0, 0, 0x8001);
  vram_set(1, 0, 0x0001);
  // Bit 1 of 0xE6 protects pixels whose bit 15 is set; bit 0 sets bit 15 on written pixels,
  // turning 0x0011 into 0x8011.
  gp0({0xE6000002u, 0xA0000000u, vtx(0, 0), 0x00010002, 0x00220011});
  EXPECT_EQ(vram_at(0, 0), 0x8001);
  EXPECT_EQ(vram_at(1, 0), 0x0022);
  gp0({0xE6000001u, 0xA0000000u, vtx(0, 1), 0x00010002, 0x00220011});
  EXPECT_EQ(vram_at(0, 1), 0x8011);
  EXPECT_EQ(vram_at(1, 1), 0x8022);
}

TEST_F(Gp0Port, TransferZeroSizeMeansWholeVram) {
  gp0({0xA0000000u, vtx(0, 0), 0x00000000});
  EXPECT_EQ(g_gpu.regs.vram_write_w, 1024);
  EXPECT_EQ(g_gpu.regs.vram_write_h, 512);
  EXPECT_EQ(g_gpu.regs.vram_write_remaining, 1024u * 512u / 2u);
  // Drops the unfinished upload. Without this, the 0xC0 command below would be swallowed as pixel
  // data.
  gpu_gp1_write(0x01000000);
  gp0({0xC0000000u, vtx(0, 0), 0x00000000});
  EXPECT_EQ(g_gpu.regs.vram_read_w, 1024);
  EXPECT_EQ(g_gpu.regs.vram_read_h, 512);
}

TEST_F(Gp0Port, FlatPolylineTerminatorNeedsTwoVertices) {
  gp0_full_area();
  gp0({0x48000000u | 0x0000FF, vtx(0, 0)});
  // As a coordinate, 0x555 is 1365 in 11 signed bits, which is 1365 - 2048 = -683.
  gp0({0x55555555u});  // taken as a vertex
  EXPECT_EQ(g_gpu.regs.gp0_state, 3u);
  EXPECT_EQ(g_gpu.regs.polyline_has_prev, 2u);
  gp0({0x55555555u});
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
  // The vertex (-683, -683) was too far below to draw to, but became the previous one.
  EXPECT_EQ(g_gpu.regs.polyline_prev_x, -683);
  EXPECT_EQ(vram_at(0, 0), 0);
}

TEST_F(Gp0Port, FarSegmentSkippedButBecomesPrevious) {
  gp0_full_area();
  gp0({0x480000FFu, vtx(0, 10), vtx(1023, 10), vtx(1023, 12), 0x50005000u});
  EXPECT_EQ(vram_at(0, 10), 0x1F);  // 1023 apart: drawn
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
  gp0({0x480000FFu, vtx(-512, 20), vtx(512, 20), vtx(512, 22), 0x50005000u});
  EXPECT_EQ(vram_at(0, 20), 0);      // 1024 apart: skipped
  EXPECT_EQ(vram_at(512, 21), 0x1F);  // the next segment starts at the far end
}

TEST_F(Gp0Port, ShadedPolylineTerminatorOnlyWhereColourIsDue) {
  gp0_full_area();
  // Two whole vertices are sent, so the next word falls where a colour would be and can end the
  // line.
  gp0({0x58000000u | 0x0000FF, vtx(0, 0), 0x0000FF00u, vtx(2, 0)});
  EXPECT_EQ(g_gpu.regs.polyline_has_prev, 3u);
  EXPECT_EQ(vram_at(0, 0), c15(31, 0, 0));
  EXPECT_EQ(vram_at(2, 0), c15(0, 31, 0));
  gp0({0x55555555u});
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
}

// The DMA controller feeds the same port word by word, naming each word's
// RAM address first, and reads VRAM back through GPUREAD.
TEST_F(Gp0Port, DmaBlockTransferRoundTrip) {
  // 4x3 pixels make six data words, holding 0x100 to 0x10B.
  std::vector<uint32_t> words = {0xA0000000u, vtx(1022, 511), 0x00030004};
  for (int i = 0; i < 6; i++) words.push_back(((uint32_t)(0x100 + 2 * i + 1) << 16) | (uint32_t)(0x100 + 2 * i));
  uint32_t addr = 0x00012340;
  for (uint32_t w : words) {
    gpu_set_gp0_source_addr(addr);
    gpu_gp0_write(w);
    addr += 4;
  }
  // The address kept is that of the command word, though eight later words named their own.
  EXPECT_EQ(g_gpu.regs.gp0_cmd_source_addr, 0x00012340u);
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
  EXPECT_EQ(vram_at(1, 1), 0x10B);  // last pixel wrapped to (1, 1)
  gpu_set_gp0_source_addr(addr);
  gpu_gp0_write(0xC0000000u);
  gpu_gp0_write(vtx(1022, 511));
  gpu_gp0_write(0x00030004);
  std::vector<uint32_t> back;
  for (int i = 0; i < 6; i++) back.push_back(gpu_read_data());
  // Skips the command, position and size words, which are not pixels.
  EXPECT_EQ(back, std::vector<uint32_t>(words.begin() + 3, words.end()));
  // Status bit 27 signals VRAM data ready to read; it must drop after the sixth word.
  EXPECT_EQ(gpu_read_status() & (1u << 27), 0u);
}
