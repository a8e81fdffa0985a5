// The CD ring's clear writes only the frames written since the last clear;
// the whole ring must still read as zeros afterwards, however it was filled.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "spu/spu.h"
#include "spu/spu_internal.h"
#include "tests/spu/test_services.h"

namespace {

bool ring_all_zero() {
  static const int16_t zero[SPU_CD_RING_FRAMES][2] = {};
  return memcmp(g_spu.cd_ring, zero, sizeof zero) == 0;
}

std::vector<int16_t> frames(int32_t n, int16_t base) {
  std::vector<int16_t> f(2 * (size_t)n);
  for (size_t i = 0; i < f.size(); i++) f[i] = (int16_t)(base + (int16_t)(i % 1000) + 1);
  return f;
}

TEST(SpuCdRing, ClearLeavesEveryFrameZero) {
  struct Fill {
    const char* what;
    int32_t before_clear;  // frames pushed, then cleared, before the case's own fill
    int32_t pushes[3];     // frames per push
    int32_t loaded;        // frames put in by a save-state chunk first (0: none)
  };
  const Fill cases[] = {
      {"one push", 0, {1000, 0, 0}, 0},
      {"pushes after an earlier clear", 5000, {300, 700, 0}, 0},
      {"wrapping past the end", 0, {SPU_CD_RING_FRAMES - 10, 50, 0}, 0},
      {"more than the ring holds", 0, {SPU_CD_RING_FRAMES + 100, 0, 0}, 0},
      {"save-state chunk alone", 0, {0, 0, 0}, 3000},
      {"save-state chunk then a push", 0, {400, 0, 0}, 2000},
  };
  for (const Fill& c : cases) {
    SCOPED_TRACE(c.what);
    test_spu_reset();
    spu_cd_ring_clear();
    if (c.before_clear) {
      auto f = frames(c.before_clear, 100);
      spu_cd_ring_push(f.data(), c.before_clear);
      spu_cd_ring_clear();
    }
    if (c.loaded) {
      std::vector<uint8_t> chunk(4 + 4 * (size_t)c.loaded, 0x5A);
      uint32_t n = (uint32_t)c.loaded;
      memcpy(chunk.data(), &n, 4);
      ASSERT_EQ(spu_cd_ring_savestate_load(chunk.data(), (uint32_t)chunk.size()), 1);
    }
    for (int32_t n : c.pushes) {
      if (!n) continue;
      auto f = frames(n, 7);
      spu_cd_ring_push(f.data(), n);
    }
    ASSERT_FALSE(ring_all_zero());
    spu_cd_ring_clear();
    EXPECT_TRUE(ring_all_zero());
    EXPECT_EQ(spu_cd_ring_queued(), 0);
  }
}

}  // namespace
