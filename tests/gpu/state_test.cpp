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
  for (size_t off : {140u, 208u, 212u}) memcpy(rec + off, &zero, 4);  // GP0 state, words collected, needed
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

TEST_F(State, TextDump) {
  char buf[8192];
  gpu_state_dump_text(buf, sizeof buf);
  EXPECT_EQ(strncmp(buf, " texpage_x 0 texpage_y 0", 24), 0);
  EXPECT_NE(strstr(buf, " gp0_cmd_buf15 00000000"), nullptr);
  EXPECT_NE(strstr(buf, " gp0_cmd_source_addr ffffffff"), nullptr);
  EXPECT_EQ(strstr(buf, "depth24_extent"), nullptr);
  EXPECT_EQ(buf[strlen(buf) - 1], '\n');
  char small[10];
  gpu_state_dump_text(small, sizeof small);
  EXPECT_EQ(strlen(small), 9u);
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
