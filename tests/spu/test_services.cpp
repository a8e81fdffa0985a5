/*
 * Collects SPU interrupts by polling the SPU's event log, and moves guest time by writing the
 * scheduler's counter directly before asking the SPU to catch up. The interrupt list and the count
 * of events already seen are shared state, so they have to be reset together with the log.
 */
#include "tests/spu/test_services.h"

#include <gtest/gtest.h>

#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "spu/spu.h"

uint64_t& g_test_now = g_sched.counter;

static std::vector<std::pair<int, uint32_t>> s_irqs;
static uint64_t s_events_seen = 0;

const std::vector<std::pair<int, uint32_t>>& test_irqs() {
  uint64_t total = spu_event_total();
  if (total > s_events_seen) {
    std::vector<SpuEvent> fresh((size_t)(total - s_events_seen));
    uint32_t n = spu_events_copy(fresh.data(), (uint32_t)fresh.size());
    bool raised = false;
    for (uint32_t i = 0; i < n; i++)
      if (fresh[i].kind == SPU_EV_IRQ) {
        s_irqs.push_back({IRQ_SPU, fresh[i].address});
        raised = true;
      }
    if (raised) {
      // I_STAT holds one bit per line, so several interrupts found in one call share a single
      // check and clear.
      EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_SPU)) << "the SPU interrupt did not reach I_STAT";
      g_irq.i_stat &= ~(1u << IRQ_SPU);
    }
    s_events_seen = total;
  }
  return s_irqs;
}

void test_spu_reset() {
  spu_init();
  spu_set_catchup_hook(nullptr);
  g_sched.pending = 0;
  g_sched.ext_pending = nullptr;
  g_test_now = 0;
  g_irq.i_stat = 0;
  spu_events_reset();
  // A stale count above the log's total would make test_irqs skip new events.
  s_events_seen = 0;
  s_irqs.clear();
  spu_catch_up();
}

void test_advance_frames(uint32_t frames) {
  g_test_now += (uint64_t)frames * SPU_CYCLES_PER_FRAME;
  spu_catch_up();
}

std::vector<uint8_t> test_make_blocks(int n, uint32_t seed, uint8_t first_flags, uint8_t last_flags) {
  std::vector<uint8_t> out((size_t)n * 16);
  // The + 1 keeps seed 0 from giving state 0, which the xorshift could never leave.
  uint32_t x = seed * 2654435761u + 1;
  auto rnd = [&]() { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return x; };
  for (int b = 0; b < n; b++) {
    uint8_t* blk = &out[(size_t)b * 16];
    int filter = rnd() % 5, shift = 2 + rnd() % 11;
    blk[0] = (uint8_t)(filter << 4 | shift);
    blk[1] = 0;
    for (int i = 2; i < 16; i++) blk[i] = (uint8_t)rnd();
  }
  // With n = 1 both flag sets land in the same block; n must be at least 1.
  out[1] |= first_flags;
  out[(size_t)(n - 1) * 16 + 1] |= last_flags;
  return out;
}
