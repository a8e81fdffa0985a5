// Present latency ring on a simulated 1 MHz counter, the presented-image
// ring, and the Vulkan hooks of a build without Vulkan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "present/present_stats.h"
#include "present/present_vulkan.h"

namespace {

// Simulated time, moved only by the tests. At 1 MHz one tick is one microsecond, so tick
// differences can be compared directly with the reported figures.
uint64_t g_ticks = 1000;
uint64_t sim_now() { return g_ticks; }

struct LatencyTest : ::testing::Test {
  void SetUp() override {
    present_stats_use_clock(sim_now, 1'000'000);
    present_stats_reset();
    g_ticks = 1000;
  }
  // Takes sim_now out again, so that later tests in this process do not run on the frozen counter.
  void TearDown() override { present_stats_use_clock(nullptr, 0); }
  std::string report(int window) {
    std::string s(8192, '\0');
    s.resize((size_t)present_latency_report(s.data(), s.size(), window));
    return s;
  }
  // Returns the frame list cut to the length the call reports; cap lets a test offer a buffer too
  // small for the list.
  std::string frames(int count, size_t cap = 1 << 20) {
    std::string s(cap, '\0');
    s.resize((size_t)present_latency_frames(s.data(), s.size(), count));
    return s;
  }
  // One frame: input, paced after 2 ms, swap from 3 ms to 3 ms + swap_us, next
  // frame starts period later.
  void frame(uint64_t swap_us, bool swap = true) {
    uint64_t start = g_ticks;
    present_stats_begin_frame();
    g_ticks = start + 2000;
    // Mark 1 is the paced time, 2 the swap's begin and 3 its end. Without a swap the last two stay
    // unstamped and are listed as -1.0.
    present_stats_mark(1);
    if (swap) {
      g_ticks = start + 3000;
      present_stats_mark(2);
      g_ticks += swap_us;
      present_stats_mark(3);
    }
    // Counted from start and not from the swap's end, so the period is 16 ms whatever swap_us is.
    // A swap_us above 13000 would make the clock run backwards here.
    g_ticks = start + 16'000;
  }
};

TEST_F(LatencyTest, BeforeTheFirstFrameEverythingIsEmpty) {
  // A mark with no frame begun returns 0.
  EXPECT_EQ(present_stats_mark(2), 0u);
  std::string r = report(0);
  EXPECT_NE(r.find("\"frames\":0,"), std::string::npos) << r;
  EXPECT_EQ(r.find("\"n\":1"), std::string::npos);
  EXPECT_NE(r.find("\"input_to_paced\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0}}"),
            std::string::npos) << r;
  EXPECT_EQ(frames(0), "[]");
}

TEST_F(LatencyTest, PercentilesAndUnstampedSwaps) {
  frame(100);
  std::string one = report(240);
  EXPECT_NE(one.find("\"swap_block\":{\"mean_us\":100.0,\"min_us\":100.0,\"max_us\":100.0,\"p50_us\":100.0,\"p95_us\":100.0,\"n\":1}"),
            std::string::npos) << one;
  // Drops the 100 us sample, which would otherwise make n 21 and shift the mean.
  present_stats_reset();
  // Swaps of 10, 20 and so on to 200 us: the sum is 2100, so the mean over 20 is 105.
  for (int i = 1; i <= 20; i++) frame((uint64_t)i * 10);
  std::string r = report(240);
  // 20 samples: p95 is index 19 (the largest), p50 index 10.
  EXPECT_NE(r.find("\"swap_block\":{\"mean_us\":105.0,\"min_us\":10.0,\"max_us\":200.0,\"p50_us\":110.0,\"p95_us\":200.0,\"n\":20}"),
            std::string::npos) << r;
  EXPECT_NE(r.find("\"frame_period\":{\"mean_us\":16000.0"), std::string::npos) << r;
  frame(0, false);
  r = report(240);
  EXPECT_NE(r.find("\"input_to_swap\":{\"mean_us\":3000.0,\"min_us\":3000.0,\"max_us\":3000.0,\"p50_us\":3000.0,\"p95_us\":3000.0,\"n\":20}"),
            std::string::npos) << r;  // the unstamped frame adds nothing
  EXPECT_NE(r.find("\"input_to_paced\":{\"mean_us\":2000.0,\"min_us\":2000.0,\"max_us\":2000.0,\"p50_us\":2000.0,\"p95_us\":2000.0,\"n\":21}"),
            std::string::npos) << r;
  // After 21 frames, numbered from 0, the last two are 19 and 20. Times count from the input of
  // the first one listed, so frame 20 has input at 16000 and paced at 18000.
  std::string f = frames(2);
  EXPECT_EQ(f.rfind("[{\"f\":19,\"input\":0.0,\"paced\":2000.0,\"swap_begin\":3000.0", 0), 0u) << f;
  EXPECT_NE(f.find("{\"f\":20,\"input\":16000.0,\"paced\":18000.0,\"swap_begin\":-1.0,\"swap_end\":-1.0}]"),
            std::string::npos) << f;
}

TEST_F(LatencyTest, ReusedEntriesAreSkippedAndSamplesBounded) {
  for (int i = 0; i < 5000; i++) frame(50);
  std::string r = report(100000);
  // The frame total goes on counting past the 4096 samples that the statistics are limited to.
  EXPECT_NE(r.find("\"frames\":5000,"), std::string::npos);
  EXPECT_NE(r.find("\"swap_block\":{\"mean_us\":50.0,\"min_us\":50.0,\"max_us\":50.0,\"p50_us\":50.0,\"p95_us\":50.0,\"n\":4096}"),
            std::string::npos) << r.substr(0, 400);
  std::string f = frames(4500);
  // 4500 frames are asked for but only the newest 4096 are listed, so the list starts at 5000 -
  // 4096 = 904.
  EXPECT_EQ(f.rfind("[{\"f\":904,", 0), 0u) << f.substr(0, 80);
  // A small buffer stops early but stays a list.
  std::string small = frames(100, 300);
  EXPECT_EQ(small.front(), '[');
  EXPECT_EQ(small.back(), ']');
}

TEST(ImageRing, StoresLooksUpAndFreezes) {
  // Widths are scaled to a height of 120 rows: 320 * 120 / 240 = 160. An empty picture gives 0 and
  // the result is capped at 720.
  EXPECT_EQ(present_image_ring_width(320, 240), 160);
  EXPECT_EQ(present_image_ring_width(0, 240), 0);
  EXPECT_EQ(present_image_ring_width(100000, 120), 720);
  uint8_t* px = nullptr;
  int w = 0, h = 0, key = 0;
  // Has to come before the first store, as the ring keeps its contents between calls.
  EXPECT_EQ(present_image_ring_find_frame(7, &px, &w, &h), 0);  // never allocated
  std::vector<uint32_t> img(4 * 120, 0x0000FFu);                  // R = 255 in byte 0
  // Rows are 16 bytes apart: four pixels of four bytes.
  present_image_ring_store(7, img.data(), 4, 16, 0);
  present_image_ring_store(0, img.data(), 0, 16, 0);  // bad width: ignored
  int oldest = -1, newest = -1, count = -1;
  ASSERT_EQ(present_image_ring_range(&oldest, &newest, &count), 1);
  EXPECT_EQ(oldest, 7);
  ASSERT_EQ(present_image_ring_find_frame(7, &px, &w, &h), 1);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 120);
  // 255 comes back as 0xF8, with its low three bits cleared.
  EXPECT_EQ(px[0], 0xF8);
  EXPECT_EQ(px[1], 0);
  free(px);
  // Scaled: a 2 x 240 picture, blue in byte 0 (B, G, R), boxes of two rows.
  std::vector<uint32_t> big(2 * 240, 0x00FF0000u);  // red
  // Halving 240 rows to 120 also halves the width, from 2 to 1.
  present_image_ring_store_scaled(9, big.data(), 2, 240, 2);
  // Sequence numbers count accepted stores, so the ignored zero-width store used none and this
  // picture is number 2. The key returned is its frame number.
  ASSERT_EQ(present_image_ring_find_sequence(2, &px, &w, &h, &key), 1);
  EXPECT_EQ(key, 9);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(px[0], 0xF8);
  free(px);
  present_image_ring_freeze(1);
  // A store into a frozen ring is dropped, so the newest frame remains 9; the same store after
  // unfreezing becomes sequence 3.
  present_image_ring_store(11, img.data(), 4, 16, 0);
  EXPECT_EQ(present_image_ring_range(nullptr, &newest, &count), 2);
  EXPECT_EQ(newest, 9);
  present_image_ring_freeze(0);
  present_image_ring_store(11, img.data(), 4, 16, 0);
  EXPECT_EQ(present_image_ring_sequences(&oldest, &newest), 3);
  // This call reports sequence numbers, not frame numbers: the first store is 1 and is still held.
  EXPECT_EQ(oldest, 1);
  EXPECT_EQ(present_image_ring_find_frame(12345, &px, &w, &h), 0);
}

TEST(Vulkan, HooksAnswerInertly) {
  char buf[3] = {'x', 'x', 'x'};
  // The empty list needs three bytes with its terminator, so a size of 2 returns 0 and leaves the
  // buffer untouched.
  EXPECT_EQ(vk_perf_json(buf, 2), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(vk_perf_json(buf, 3), 2);
  EXPECT_STREQ(buf, "[]");
  EXPECT_EQ(vk_present_init(), 0);
  EXPECT_EQ(vk_present_oversize(0, 0, 320, 240, 0, 0), 0);
  EXPECT_EQ(vk_present_oversize_surface(0, 0, 240, 0), 0);
}

}  // namespace
