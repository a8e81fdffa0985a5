/*
 * Drives the GPU's register side: GP1 writes and GP0 environment commands go in, and the status
 * word, the read latch and the fields of g_gpu.regs are checked afterwards. Frame behaviour is
 * stepped by hand with gpu_vblank_field_tick, with interrupts and hook calls counted by the test
 * support. State builds up within a test, so the order of the writes matters. Checks that end the
 * process, or need a setting that is read once per process, run in a child process.
 */
#include <cstdlib>

#include "platform/env.h"
#include "runtime/bus/io.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/exceptions.h"
#include "tests/gpu/gpu_test_support.h"

using Regs = GpuTest;

TEST_F(Regs, ResetStatusAndTiming) {
  // Bits 28, 26 and 23: ready for a DMA block, ready for a command, display off.
  EXPECT_EQ(gpu_read_status(), 0x14800000u);
  EXPECT_EQ(vblank_is_pal(), 0);
  // Bits 0 to 5 of the mode land in status bits 17 to 22, and bit 6 lands apart from them in bit
  // 16. Bit 3 selects PAL, so 0x3F also changes the vblank timing.
  gpu_gp1_write(0x0800003F);
  uint32_t s = gpu_read_status();
  EXPECT_EQ((s >> 17) & 0x3F, 0x3Fu);
  EXPECT_EQ(s & (1u << 16), 0u);
  EXPECT_EQ(vblank_is_pal(), 1);
  // 0x40 sets the 368-pixel mode, 0x80 the reverse flag.
  gpu_gp1_write(0x080000C0);
  s = gpu_read_status();
  EXPECT_EQ((s >> 16) & 1, 1u);
  EXPECT_EQ((s >> 14) & 1, 1u);
  // 0xC0 has bit 3 clear, so the same write goes back to NTSC.
  EXPECT_EQ(vblank_is_pal(), 0);
}

TEST_F(Regs, StatusBitsFollowState) {
  gp0({0xE1000000u | 0xFFF});   // texpage, blend, depth, dither, draw-to-display, texture disable
  gp0({0xE6000003u});
  gpu_gp1_write(0x03000000);    // display on
  gpu_gp1_write(0x04000002);    // DMA direction 2
  uint32_t s = gpu_read_status();
  // E1h bits 0 to 10 keep their places in the status word, but bit 11 moves to bit 15.
  EXPECT_EQ(s & 0x1FF, 0x1FFu);
  EXPECT_EQ((s >> 9) & 1, 1u);
  EXPECT_EQ((s >> 10) & 1, 1u);
  // The two mask settings from E6h.
  EXPECT_EQ((s >> 11) & 3, 3u);
  EXPECT_EQ((s >> 15) & 1, 1u);
  // This bit means display off, so switching the display on clears it.
  EXPECT_EQ((s >> 23) & 1, 0u);
  // With DMA direction 2 this request bit follows the ready bit 28.
  EXPECT_EQ((s >> 25) & 1, 1u);
  EXPECT_EQ((s >> 29) & 3, 2u);
}

TEST_F(Regs, InformationCommands) {
  gp0({0xE2012345u, 0xE3000000u | (20u << 10) | 10u, 0xE4000000u | (200u << 10) | 300u});
  // The offsets are signed 11-bit fields: -3 is packed as 0x7FD, and the answer returns the packed
  // form without sign extension.
  gp0({0xE5000000u | ((uint32_t)(-3 & 0x7FF) << 11) | 5u});
  struct Case {
    uint32_t sub;
    uint32_t expect;
  } cases[] = {{2, 0x12345}, {3, (20u << 10) | 10u}, {4, (200u << 10) | 300u},
               {5, ((uint32_t)(-3 & 0x7FF) << 11) | 5u}, {7, 2}, {8, 0}};
  for (const Case& c : cases) {
    gpu_gp1_write(0x10000000u | c.sub);
    EXPECT_EQ(gpu_read_data(), c.expect) << "sub " << c.sub;
  }
  // Sub-commands without an answer leave the latch; 0x1F acts as 0x10.
  gpu_gp1_write(0x10000007);
  // Sub-command 6 gives no answer, so the 2 from sub-command 7 has to survive it.
  gpu_gp1_write(0x1F000006);
  EXPECT_EQ(gpu_read_data(), 2u);
}

TEST_F(Regs, DisplayStartHistory) {
  uint32_t h[4];
  // The second 320 is already listed, so it neither adds an entry nor moves the old one: the list
  // is 0, 320, 640, 100. The later 700 pushes out the oldest, 0.
  for (uint32_t x : {0u, 320u, 640u, 320u, 100u}) gpu_gp1_write(0x05000000u | x);
  ASSERT_EQ(gpu_display_start_history(h), 4);
  EXPECT_EQ(h[3], 100u);
  gpu_gp1_write(0x05000000u | 700u);
  ASSERT_EQ(gpu_display_start_history(h), 4);
  EXPECT_EQ(h[0], 320u);
  EXPECT_EQ(h[1], 640u);
  EXPECT_EQ(h[2], 100u);
  EXPECT_EQ(h[3], 700u);
  gpu_gp1_write(0x05000000u | (5u << 10) | 8u);
  EXPECT_EQ(g_gpu.regs.display_area_x, 8u);
  EXPECT_EQ(g_gpu.regs.display_area_y, 5u);
}

TEST_F(Regs, TopBitsIgnoredAndUndefinedCommandsStop) {
  // 0x41 is command 0x01: it cancels a running transfer.
  gp0({0xA0000000u, 0, 0x00020002});
  // The 2x2 upload still waits for its pixel words here.
  EXPECT_EQ(g_gpu.regs.gp0_state, 2u);
  gpu_gp1_write(0x41000000);
  EXPECT_EQ(g_gpu.regs.gp0_state, 0u);
  EXPECT_EQ(g_gpu.regs.vram_write_remaining, 0u);
  // Only the low six bits select the command, so 0x49 is reported as 0x09 while the message keeps
  // the full word.
  EXPECT_EXIT(gpu_gp1_write(0x49000000), ::testing::ExitedWithCode(1),
              "GPU GP1 unknown command 0x09 \\(word 0x49000000\\)");
  EXPECT_EXIT(gpu_gp1_write(0x20000001), ::testing::ExitedWithCode(1),
              "GPU GP1 unknown command 0x20 \\(word 0x20000001\\)");
}

TEST_F(Regs, VramReadOddCountEndsWithZeroHighHalf) {
  vram_set(10, 20, 0x1111);
  vram_set(11, 20, 0x2222);
  vram_set(12, 20, 0x3333);
  // Three pixels in one row take two words, and bit 27 stays set until the second has been read.
  gp0({0xC0000000u, vtx(10, 20), 0x00010003});
  EXPECT_TRUE(gpu_read_status() & (1u << 27));
  EXPECT_EQ(gpu_read_data(), 0x22221111u);
  EXPECT_EQ(gpu_read_data(), 0x00003333u);
  EXPECT_FALSE(gpu_read_status() & (1u << 27));
  EXPECT_EQ(gpu_read_data(), 0x00003333u);  // the latch
}

TEST_F(Regs, VramReadWrapsAtEdges) {
  vram_set(1023, 511, 0xAAAA);
  vram_set(0, 511, 0xBBBB);
  vram_set(1023, 0, 0xCCCC);
  vram_set(0, 0, 0xDDDD);
  // The 2x2 block starts in the last corner: X wraps to 0 within row 511, then Y wraps to row 0.
  // The first pixel of each pair is in the low half.
  gp0({0xC0000000u, vtx(1023, 511), 0x00020002});
  EXPECT_EQ(gpu_read_data(), 0xBBBBAAAAu);
  EXPECT_EQ(gpu_read_data(), 0xDDDDCCCCu);
}

static void count_hook() { test_services.hook_calls++; }

TEST_F(Regs, FieldTickRaisesIrqAndRunsHook) {
  gpu_set_frame_hook(count_hook);
  gpu_gp1_write(0x08000020);  // interlace
  // The tick calls the hook itself, without a pending mark. In interlace both field flags flip on
  // each tick and hold opposite values.
  gpu_vblank_field_tick();
  EXPECT_EQ(irq_count(IRQ_VBLANK), 1);
  EXPECT_EQ(test_services.hook_calls, 1);
  EXPECT_EQ(g_gpu.regs.lcf, 1u);
  EXPECT_EQ(g_gpu.regs.interlace_field, 0u);
  gpu_vblank_field_tick();
  EXPECT_EQ(g_gpu.regs.lcf, 0u);
  EXPECT_EQ(g_gpu.regs.interlace_field, 1u);
  EXPECT_EQ(test_services.hook_calls, 2);
  // The deferred path runs only what is pending.
  gpu_dispatch_frame_hook();
  EXPECT_EQ(test_services.hook_calls, 2);
  gpu_mark_frame_hook_pending();
  gpu_dispatch_frame_hook();
  EXPECT_EQ(test_services.hook_calls, 3);
  EXPECT_EQ(gpu_frame_hook_pending(), 0);
}

TEST_F(Regs, DrawOffsetStatisticsLatchPerFrame) {
  // Two offsets with Y 10 and -4 and X 0; the statistics follow Y and become readable at the tick.
  gp0({0xE5000000u | (10u << 11), 0xE5000000u | ((uint32_t)(-4 & 0x7FF) << 11)});
  gpu_vblank_field_tick();
  int32_t mn, mx;
  uint32_t cnt;
  gpu_draw_offset_stats(&mn, &mx, &cnt);
  EXPECT_EQ(mn, -4);
  EXPECT_EQ(mx, 10);
  EXPECT_EQ(cnt, 2u);
  gpu_vblank_field_tick();  // a frame without E5 keeps the latch
  gpu_draw_offset_stats(&mn, &mx, &cnt);
  EXPECT_EQ(cnt, 2u);
}

TEST_F(Regs, PollHackOnlyWhenSwitchedOn) {
  // Without the switch 1000 reads only reset the counter.
  unsetenv("PSX_POLLHACK_VBLANK");
  // The thousandth read brings the counter back to 0, which is why it does not show 1000.
  for (int i = 0; i < 1000; i++) gpu_read_status();
  EXPECT_EQ(gpu_status_poll_count(), 0u);
  EXPECT_EQ(irq_count(IRQ_VBLANK), 0);
  EXPECT_EQ(gpu_status_poll_irqs(), 0u);
}

// Uses no fixture, so the child calls gpu_test_reset itself, after the variable is set.
TEST(RegsPollHack, ThousandthReadRaisesVblank) {
  // The switch is read once per process: this runs in a fresh child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation inside the child would not reach the parent, so the result travels as the
  // exit code: 3 for success, 4 for a wrong result. The first 999 reads must raise nothing, and
  // the thousandth must also return bit 31 set.
  EXPECT_EXIT(
      {
        setenv("PSX_POLLHACK_VBLANK", "1", 1);
        gpu_test_reset();
        for (int i = 0; i < 999; i++) gpu_read_status();
        bool before = irq_count(IRQ_VBLANK) == 0;
        uint32_t s = gpu_read_status();
        bool ok = before && irq_count(IRQ_VBLANK) == 1 && (s >> 31) == 1 &&
                  gpu_status_poll_irqs() == 1;
        exit(ok ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(Regs, Depth24HeightChangeArmsSettle) {
  gpu_gp1_write(0x08000010);  // 24-bit
  gpu_gp1_write(0x07000000u | (256u << 10) | 16u);
  EXPECT_EQ(g_gpu.regs.depth24_settle, 0);
  // Planted so that the clearing can be seen. The range then goes from 256 - 16 = 240 lines to
  // 234, and that change arms a countdown of 3.
  g_gpu.regs.depth24_extent = 500;
  gpu_gp1_write(0x07000000u | (250u << 10) | 16u);
  EXPECT_EQ(g_gpu.regs.depth24_settle, 3);
  EXPECT_EQ(g_gpu.regs.depth24_extent, 0u);
  EXPECT_EQ(gpu_depth24_settle_tick(), 1);
  EXPECT_EQ(g_gpu.regs.depth24_settle, 2);
}

TEST_F(Regs, ResetKeepsVramUnlessPoweredOn) {
  vram_set(5, 5, 0x1234);
  // Command 0 resets the registers only; power-on is what clears VRAM.
  gpu_gp1_write(0x00000000);
  EXPECT_EQ(vram_at(5, 5), 0x1234);
  EXPECT_EQ(gpu_read_status(), 0x14800000u);
  gpu_power_on();
  EXPECT_EQ(vram_at(5, 5), 0);
}

TEST_F(Regs, DeferredHookWaitsForSafePoint) {
  gpu_set_frame_hook(count_hook);
  gpu_mark_frame_hook_pending();
  // Each condition is tried alone: first the handler flag, then the program counter. A refused
  // dispatch must leave the hook pending, or the last one would have nothing to run.
  g_exc.in_handler = 1;
  gpu_dispatch_frame_hook();
  g_exc.in_handler = 0;
  g_exc.last_check_pc = 0x8006CD54u;  // inside the game's critical section
  gpu_dispatch_frame_hook();
  EXPECT_EQ(test_services.hook_calls, 0);
  g_exc.last_check_pc = 0x80010000u;
  gpu_dispatch_frame_hook();
  EXPECT_EQ(test_services.hook_calls, 1);
  EXPECT_EQ(gpu_frame_hook_pending(), 0);
}

TEST_F(Regs, VerticalSplitAges) {
  gpu_gp1_write(0x03000000);  // display on: 256 x 240 at 0, 0
  int l, r;
  gpu_vertical_split_ages(&l, &r);
  // 255 is reported until a half has been drawn. After that the age counts ticks since the draw
  // area last covered that half, here columns 0 to 127 and 128 to 255 of a 256-pixel screen.
  EXPECT_EQ(l, 255);
  gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 127u});  // left half
  gpu_vblank_field_tick();
  gpu_vertical_split_ages(&l, &r);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(r, 255);
  gp0({0xE3000000u | 128u, 0xE4000000u | (239u << 10) | 255u});  // right half
  gpu_vblank_field_tick();
  gpu_vertical_split_ages(&l, &r);
  EXPECT_EQ(l, 1);
  EXPECT_EQ(r, 0);
}

// The rows run in order on one GPU state: the reversed vertical range can only keep 0x3FE because
// the row before it set 0x3FF - 1.
TEST_F(Regs, Gp1FieldEffects) {
  struct Case {
    uint32_t word;
    uint32_t GpuState::*field;
    uint32_t expect;
  } cases[] = {
      {0x03000000, &GpuState::display_disabled, 0},
      {0x03000001, &GpuState::display_disabled, 1},
      {0x04000003, &GpuState::dma_direction, 3},
      {0x05000000u | (300u << 10) | 1000u, &GpuState::display_area_x, 1000},
      {0x05000000u | (300u << 10) | 1000u, &GpuState::display_area_y, 300},
      {0x06000000u | (0xABCu << 12) | 0x123u, &GpuState::h_display_x1, 0x123},
      {0x06000000u | (0xABCu << 12) | 0x123u, &GpuState::h_display_x2, 0xABC},
      {0x07000000u | (0x3FFu << 10) | 0x001u, &GpuState::v_display_y1, 1},
      {0x07000000u | (0x3FFu << 10) | 0x001u, &GpuState::v_display_y2, 0x3FF},
      {0x07000000u | (0x3FFu << 10) | 0x001u, &GpuState::last_display_height, 0x3FE},
      {0x07000000u | (0x010u << 10) | 0x020u, &GpuState::last_display_height, 0x3FE},  // y2 < y1 keeps it
      {0x08000001, &GpuState::hres1, 1},
      {0x08000004, &GpuState::vres, 1},
      {0x08000000, &GpuState::interlace_field, 0},
  };
  for (const Case& c : cases) {
    gpu_gp1_write(c.word);
    EXPECT_EQ(g_gpu.regs.*c.field, c.expect) << std::hex << c.word;
  }
  // Set by hand; GP1 command 2 acknowledges it and clears status bit 24.
  g_gpu.regs.irq1_flag = 1;
  EXPECT_TRUE(gpu_read_status() & (1u << 24));
  gpu_gp1_write(0x02000000);
  EXPECT_FALSE(gpu_read_status() & (1u << 24));
}
