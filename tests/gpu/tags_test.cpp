/*
 * Checks packet hash tags, vertex decoding with 11-bit and 16-bit X, quad shape detection and the
 * switches behind precision tracking. The tests write tag slots and RAM words directly, then send
 * GP0 words so that the lookup and the decoder work from the current command's buffer and source
 * address.
 */
#include "tests/gpu/gpu_test_support.h"

using Tags = GpuTest;

TEST_F(Tags, HashOfEmptyPacket) { EXPECT_EQ(gpu_packet_hash(nullptr, 0), 0x44BD2BD473CCF799ull); }

TEST_F(Tags, LookupAgesAndChanges) {
  PacketHashTag* t = gpu_packet_tag_table(0);
  gp0({0x60112233u, vtx(0, 0), 0x00010001});
  const uint32_t addr = 0x1000;
  PacketHashTag& e = t[(addr >> 2) & 4095];
  // The hash is taken after the rectangle is sent, because the command buffer must already hold
  // its three words. Tagged at frame 100, the slot matches through frame 102; frames 99 and 103
  // give -1.
  e = {addr, 100, -5, 1, 3, gpu_packet_hash(g_gpu.regs.gp0_cmd_buf, 3)};
  int v = 0;
  struct Case {
    uint32_t frame;
    int expect;
  } cases[] = {{99, -1}, {100, 1}, {102, 1}, {103, -1}};
  for (const Case& c : cases) EXPECT_EQ(gpu_sprite_tag_lookup(t, addr, 3, c.frame, &v), c.expect) << c.frame;
  EXPECT_EQ(v, -5);
  EXPECT_EQ(gpu_sprite_tag_lookup(t, addr, 2, 100, &v), -2);
  g_gpu.regs.gp0_cmd_buf[0] ^= 1;  // the colour changed since tagging
  EXPECT_EQ(gpu_sprite_tag_lookup(t, addr, 3, 100, &v), -2);
  // A free slot before the address ends the probe.
  PacketHashTag& later = t[((0x2000 >> 2) + 1) & 4095];
  // 0x2000 maps to slot 2048, so this entry in 2049 is reached only by probing past an empty slot.
  later = {0x2000, 100, 1, 1, 0, gpu_packet_hash(nullptr, 0)};
  EXPECT_EQ(gpu_sprite_tag_lookup(t, 0x2000, 0, 100, &v), 0);
  EXPECT_EQ(gpu_sprite_tag_lookup(nullptr, addr, 3, 100, &v), 0);
  gpu_reset(0);
  EXPECT_EQ(gpu_sprite_tag_lookup(t, addr, 3, 100, &v), 0);
}

TEST_F(Tags, WideVertexDecoding) {
  int x, y;
  // X is the low 11 bits, signed: 0xFC00 leaves 0x400, which is -1024, while 0x8000 leaves 0.
  gpu_decode_vertex(0x0000FC00u, &x, &y);
  EXPECT_EQ(x, -1024);
  gpu_decode_vertex(0x00008000u, &x, &y);
  EXPECT_EQ(x, 0);
  gpu_decode_vertex(0x07FF0000u, &x, &y);
  EXPECT_EQ(y, -1);
  // A packet 4 bytes into a tagged record of the region takes 16-bit X.
  gpu_wide_packet_region_set(0x00100000, 64);
  ram_word_set(0x00100020 + 4 + 24, 0x80000000u | 0x58364247u);
  gpu_set_gp0_source_addr(0x80100024u);
  gp0({0x68000000u, 0x00008000u});
  EXPECT_EQ(g_gpu.regs.gp0_cmd_source_addr, 0x80100024u);
  gpu_decode_vertex(0x00008000u, &x, &y);
  EXPECT_EQ(x, -32768);
  EXPECT_EQ(gpu_wide_packet_base(), 0x00100020u);
  gpu_wide_packet_region_set(0x00100001, 64);  // unaligned base: no region
  EXPECT_EQ(gpu_packet_is_wide(), 0);
}

TEST_F(Tags, AxisRectangle) {
  int xs[4] = {10, 0, 10, 0}, ys[4] = {5, 0, 0, 5};
  EXPECT_EQ(gpu_quad_is_axis_rect(xs, ys), 1);
  // Corner (10, 0) appears twice and (0, 5) is missing, so matching extents alone are not enough.
  int xs2[4] = {0, 10, 10, 10}, ys2[4] = {0, 0, 0, 5};
  EXPECT_EQ(gpu_quad_is_axis_rect(xs2, ys2), 0);
}

TEST_F(Tags, CorrectionSwitchesDecideTracking) {
  gpu_set_projection_correction(1);
  gpu_set_texture_correction(1);
  EXPECT_EQ(gpu_precision_tracking_requested(), 1);
  gpu_set_texture_correction(0);
  EXPECT_EQ(gpu_precision_tracking_requested(), 1);  // projection correction still on
  gpu_set_projection_correction(0);
  EXPECT_EQ(gpu_precision_tracking_requested(), 0);
  // Starting at 99 proves the count is written even when the call returns 0.
  uint64_t n = 99;
  EXPECT_EQ(gpu_projection_correction_stats(&n), 0);
  EXPECT_EQ(n, 0u);
}
