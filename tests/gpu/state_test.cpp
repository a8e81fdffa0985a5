#include <cstring>
#include <vector>

#include "tests/gpu/gpu_test_support.h"

using State = GpuTest;

TEST_F(State, RoundTripKeepsTransferInProgress) {
  EXPECT_EQ(gpu_state_size(), 288u);
  gp0({0xE1000123u, 0xE5000000u | (7u << 11) | 9u, 0xA0000000u, vtx(10, 10), 0x00020004, 0x00020001});
  ASSERT_EQ(g_gpu.regs.gp0_state, 2u);
  uint8_t rec[288];
  ASSERT_EQ(gpu_state_save(rec), 1);
  EXPECT_EQ(gpu_state_save(nullptr), 1);
  gpu_reset(0);
  ASSERT_EQ(gpu_state_load(rec, 288), 1);
  uint8_t again[288];
  gpu_state_save(again);
  EXPECT_EQ(memcmp(rec, again, 288), 0);
  // The transfer continues where it stopped.
  gp0({0x00040003, 0x00060005, 0x00080007});
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
  EXPECT_EQ(vram_at(13, 11), 8);
  // Layout spot checks.
  uint32_t w;
  memcpy(&w, rec + 140, 4);
  EXPECT_EQ(w, 2u);
  uint16_t h;
  memcpy(&h, rec + 244, 2);
  EXPECT_EQ(h, 10);
}

// Every byte of the record lands in a field at its own width and comes back:
// a record of arbitrary bytes (with an idle GP0 port, so it is accepted)
// loads and saves again unchanged.
TEST_F(State, EveryRecordByteRoundTrips) {
  uint8_t rec[288];
  for (size_t i = 0; i < sizeof rec; i++) rec[i] = (uint8_t)(i * 37 + 11);
  const uint32_t zero = 0;
  // GP0 state, words collected and needed, draw offsets, polyline vertex, VRAM read in progress.
  for (size_t off : {140u, 208u, 212u, 64u, 68u, 226u, 230u, 260u}) memcpy(rec + off, &zero, 4);
  // texture_disable's word carries only its own bit and the two mirror bits.
  const uint32_t tex_word = 1u | 1u << 12 | 1u << 13;
  memcpy(rec + 24, &tex_word, 4);
  ASSERT_EQ(gpu_state_load(rec, 288), 1);
  uint8_t again[288];
  ASSERT_EQ(gpu_state_save(again), 1);
  EXPECT_EQ(memcmp(rec, again, 288), 0);
  EXPECT_EQ(g_gpu.regs.texpage_x, 0x7A55300Bu) << "little-endian";
}

TEST_F(State, RefusesBadRecordsAndKeepsState) {
  uint8_t rec[289] = {};
  ASSERT_EQ(gpu_state_save(rec), 1);
  EXPECT_EQ(gpu_state_load(rec, 287), 0);
  EXPECT_EQ(gpu_state_load(rec, 289), 0);
  gp0({0xE1000005u});
  uint8_t before[288], now[288];
  gpu_state_save(before);
  struct Bad {
    size_t offset;
    uint32_t value;
  } cases[] = {{140, 5}, {208, 17}, {212, 17}};
  for (const Bad& b : cases) {
    uint8_t r[288];
    gpu_state_save(r);
    memcpy(r + b.offset, &b.value, 4);
    EXPECT_EQ(gpu_state_load(r, 288), 0) << b.offset;
    gpu_state_save(now);
    EXPECT_EQ(memcmp(before, now, 288), 0);
  }
  // Collecting with the buffer already full would write past it.
  uint8_t r[288];
  gpu_state_save(r);
  uint32_t one = 1, sixteen = 16;
  memcpy(r + 140, &one, 4);
  memcpy(r + 208, &sixteen, 4);
  memcpy(r + 212, &sixteen, 4);
  EXPECT_EQ(gpu_state_load(r, 288), 0);
}

// Records no GP0 command can produce: a transfer larger than VRAM or already
// past its end (finishing it would write past the staging buffer), and draw
// offsets beyond the signed 11 bits of GP0 E5.
TEST_F(State, RefusesImpossibleTransfersAndOffsets) {
  gp0({0xE1000005u});
  const GpuState base = g_gpu.regs;
  struct Case {
    const char* what;
    void (*apply)(GpuState&);
    int accepted;
  } cases[] = {
      {"write 0x1000 x 0x210", [](GpuState& g) { g.gp0_state = 2, g.vram_write_w = 0x1000, g.vram_write_h = 0x210; }, 0},
      {"write column past width",
       [](GpuState& g) { g.gp0_state = 2, g.vram_write_w = 4, g.vram_write_h = 4, g.vram_write_col = 4; }, 0},
      {"write row past height",
       [](GpuState& g) { g.gp0_state = 2, g.vram_write_w = 4, g.vram_write_h = 4, g.vram_write_row = 9; }, 0},
      {"write corner outside VRAM",
       [](GpuState& g) { g.gp0_state = 2, g.vram_write_w = 4, g.vram_write_h = 4, g.vram_write_x = 1024; }, 0},
      {"write full VRAM",
       [](GpuState& g) { g.gp0_state = 2, g.vram_write_w = 1024, g.vram_write_h = 512, g.vram_write_x = 1023; }, 1},
      {"read 2000 wide", [](GpuState& g) { g.vram_read_active = 1, g.vram_read_w = 2000, g.vram_read_h = 1; }, 0},
      {"read row past height",
       [](GpuState& g) { g.vram_read_active = 1, g.vram_read_w = 8, g.vram_read_h = 2, g.vram_read_row = 2; }, 0},
      {"idle read keeps leftovers", [](GpuState& g) { g.vram_read_active = 0, g.vram_read_w = 2000; }, 1},
      {"offset x 0x10000000", [](GpuState& g) { g.draw_offset_x = 0x10000000; }, 0},
      {"offset y -1025", [](GpuState& g) { g.draw_offset_y = -1025; }, 0},
      {"offsets at the E5 limits", [](GpuState& g) { g.draw_offset_x = -1024, g.draw_offset_y = 1023; }, 1},
      {"polyline vertex far outside", [](GpuState& g) { g.polyline_prev_x = -0x7FFFFFFF; }, 0},
      {"collecting an unknown command",
       [](GpuState& g) { g.gp0_state = 1, g.gp0_cmd_buf[0] = 0xF0000000u, g.gp0_words_needed = 2, g.gp0_words_collected = 1; },
       0},
      {"collecting with the wrong length",
       [](GpuState& g) { g.gp0_state = 1, g.gp0_cmd_buf[0] = 0x20000000u, g.gp0_words_needed = 9, g.gp0_words_collected = 1; },
       0},
      {"collecting a flat triangle",
       [](GpuState& g) { g.gp0_state = 1, g.gp0_cmd_buf[0] = 0x20000000u, g.gp0_words_needed = 4, g.gp0_words_collected = 1; },
       1},
  };
  for (const Case& c : cases) {
    g_gpu.regs = base;
    c.apply(g_gpu.regs);
    uint8_t rec[288], before[288], now[288];
    ASSERT_EQ(gpu_state_save(rec), 1);
    g_gpu.regs = base;
    gpu_state_save(before);
    EXPECT_EQ(gpu_state_load(rec, 288), c.accepted) << c.what;
    gpu_state_save(now);
    if (!c.accepted) {
      EXPECT_EQ(memcmp(before, now, 288), 0) << c.what;
    }
  }
  // The accepted full-VRAM transfer still finishes inside VRAM.
  g_gpu.regs = base;
  g_gpu.regs.gp0_state = 2, g_gpu.regs.vram_write_w = 1024, g_gpu.regs.vram_write_h = 512;
  g_gpu.regs.vram_write_row = 511, g_gpu.regs.vram_write_col = 1022, g_gpu.regs.vram_write_remaining = 1;
  gp0({0x00070006});
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
  EXPECT_EQ(vram_at(1023, 511), 7);
}

// The draw mode's rectangle mirror bits (E1h bits 12, 13) come back with a
// state load and a render-pass restore; a record written without them (their
// bits clear) loads as not mirrored.
TEST_F(State, RectangleMirrorBitsRideInTheRecord) {
  struct Case {
    uint32_t e1;
    uint8_t x, y;
  } cases[] = {{0xE1000800u | 1u << 12, 1, 0}, {0xE1000000u | 1u << 13, 0, 1}, {0xE1000800u | 3u << 12, 1, 1}};
  for (const Case& c : cases) {
    gp0({c.e1});
    uint8_t rec[288];
    ASSERT_EQ(gpu_state_save(rec), 1);
    uint32_t w;
    memcpy(&w, rec + 24, 4);
    EXPECT_EQ(w, ((c.e1 >> 11) & 1) | (c.e1 & 0x3000u)) << "texture_disable's word, bits 12-13 as in E1h";
    gpu_reset(0);
    EXPECT_EQ(g_gpu.rect_flip_x | g_gpu.rect_flip_y, 0);
    ASSERT_EQ(gpu_state_load(rec, 288), 1);
    EXPECT_EQ(g_gpu.rect_flip_x, c.x) << std::hex << c.e1;
    EXPECT_EQ(g_gpu.rect_flip_y, c.y) << std::hex << c.e1;
    EXPECT_EQ(g_gpu.regs.texture_disable, (c.e1 >> 11) & 1) << std::hex << c.e1;

    ASSERT_EQ(gpu_pass_checkpoint(), 1);
    gp0({0xE1000000u});
    ASSERT_EQ(gpu_pass_restore(), 1);
    EXPECT_EQ(g_gpu.rect_flip_x, c.x);
    EXPECT_EQ(g_gpu.rect_flip_y, c.y);
  }
  // An older record: texture_disable 1 and no mirror bits.
  uint8_t old_rec[288];
  gp0({0xE1000800u});
  ASSERT_EQ(gpu_state_save(old_rec), 1);
  gp0({0xE1000000u | 3u << 12});
  ASSERT_EQ(gpu_state_load(old_rec, 288), 1);
  EXPECT_EQ(g_gpu.rect_flip_x | g_gpu.rect_flip_y, 0);
  EXPECT_EQ(g_gpu.regs.texture_disable, 1u);
}

TEST_F(State, HashFollowsRecordAndPollCount) {
  uint64_t h0 = gpu_pass_state_hash();
  g_gpu.regs.polyline_prev_c = 1;
  uint64_t h1 = gpu_pass_state_hash();
  EXPECT_NE(h0, h1);
  gpu_read_status();
  EXPECT_NE(gpu_pass_state_hash(), h1);
}

TEST_F(State, CheckpointRestoreOnce) {
  gp0({0xE1000007u});
  ASSERT_EQ(gpu_pass_checkpoint(), 1);
  gp0({0xE1000001u});
  EXPECT_EQ(gpu_pass_restore(), 1);
  EXPECT_EQ(g_gpu.regs.texpage_x, 7u);
  EXPECT_EQ(gpu_pass_restore(), 0);
}

namespace {
std::vector<int> g_hd;
GpuBackendOps make_hd_recorder() {
  GpuBackendOps ops = gpu_soft_backend_ops;
  ops.hd_upload = [](int active) { g_hd.push_back(active); };
  return ops;
}
GpuBackendOps g_hd_ops = make_hd_recorder();
}  // namespace

TEST_F(State, LoadTellsUploadSlotAboutOpenTransfer) {
  gp0({0xA0000000u, vtx(0, 0), 0x00010004});
  uint8_t rec[288];
  gpu_state_save(rec);
  gpu_backend = &g_hd_ops;
  g_hd.clear();
  ASSERT_EQ(gpu_state_load(rec, 288), 1);
  gpu_gp1_write(0x01000000);  // a cancelled transfer drops the open upload
  gpu_backend = &gpu_soft_backend_ops;
  EXPECT_EQ(g_hd, (std::vector<int>{1, 0}));
}
