#include "tests/spu/test_services.h"
#include "spu/spu.h"
#include "spu/spu_services.h"

uint64_t g_test_now = 0;
std::vector<std::pair<int, uint32_t>> g_test_irqs;
int g_test_master_volume = 100;

uint64_t sched_now() { return g_test_now; }
void irq_raise(int line, uint32_t detail) { g_test_irqs.push_back({line, detail}); }
int host_master_volume() { return g_test_master_volume; }

void test_spu_reset() {
  spu_init();
  spu_set_catchup_hook(nullptr);
  g_test_now = 0;
  g_test_irqs.clear();
  spu_catch_up();
}

void test_advance_frames(uint32_t frames) {
  g_test_now += (uint64_t)frames * SPU_CYCLES_PER_FRAME;
  spu_catch_up();
}

std::vector<uint8_t> test_make_blocks(int n, uint32_t seed, uint8_t first_flags, uint8_t last_flags) {
  std::vector<uint8_t> out((size_t)n * 16);
  uint32_t x = seed * 2654435761u + 1;
  auto rnd = [&]() { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return x; };
  for (int b = 0; b < n; b++) {
    uint8_t* blk = &out[(size_t)b * 16];
    int filter = rnd() % 5, shift = 2 + rnd() % 11;
    blk[0] = (uint8_t)(filter << 4 | shift);
    blk[1] = 0;
    for (int i = 2; i < 16; i++) blk[i] = (uint8_t)rnd();
  }
  out[1] |= first_flags;
  out[(size_t)(n - 1) * 16 + 1] |= last_flags;
  return out;
}
