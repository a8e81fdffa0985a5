// Root counters: clock sources, target and wrap events, pulse/toggle, one-shot,
// the next-event estimate and chunk 5.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/vblank.h"
#include "tests/support/test_machine.h"

namespace {

// Drives the three counters through their value, mode and target registers, moves time with
// timer_advance, and checks the counts, the bits raised in g_irq.i_stat and the distance to the
// next interrupt. Tests write the target before the mode, because a mode write puts the count and
// the prescaler remainder back to zero. Interrupt bits stay set in i_stat until a test clears
// them, so tests that wait for another event zero it first. The last test applies the same random
// operations to the real counters and to a small model, and compares both at random steps.
constexpr uint32_t kBase = 0x1F801100u;
// Register blocks lie 16 bytes apart, with the value at +0, the mode at +4 and the target at +8;
// the mode of counter 2 is therefore at 0x1F801124.
uint32_t value_reg(int n) { return kBase + 16 * n; }
uint32_t mode_reg(int n) { return kBase + 16 * n + 4; }
uint32_t target_reg(int n) { return kBase + 16 * n + 8; }

class Timers : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override { test_machine_reset(&cpu); }
};

TEST_F(Timers, ClockSourcesTickAtTheirRates) {
  // The same 6438 cycles (2146 * 3) hold three NTSC lines but only two PAL lines of 2157, so the
  // line clock has to follow the video standard.
  struct Case {
    int counter;
    uint32_t mode;
    int pal;
    uint32_t cycles;
    uint32_t ticks;
  } cases[] = {
      {0, 0x000, 0, 1000, 1000},  // system clock
      {0, 0x100, 0, 1000, 200},   // dot clock: one per 5 cycles
      {0, 0x200, 0, 1000, 1000},  // bit 9 means nothing on counter 0
      {1, 0x100, 0, 2146 * 3, 3},  // line clock NTSC
      {1, 0x100, 1, 2157 * 3, 3},  // line clock PAL
      {1, 0x100, 1, 2146 * 3, 2},
      {2, 0x200, 0, 800, 100},     // system clock / 8
      {2, 0x100, 0, 800, 800},     // bit 8 means nothing on counter 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "counter " << c.counter << " mode " << c.mode);
    timer_reset();
    vblank_set_standard(c.pal);
    timer_write_reg(mode_reg(c.counter), c.mode);
    timer_advance(c.cycles);
    EXPECT_EQ(timer_read_reg(value_reg(c.counter)), c.ticks);
  }
}

// Advances shorter than a tick must add up: 4 + 1 cycles give the first tick, and nine more make
// 14 = 2 * 5 + 4. Rounding each step down by itself would leave the count at 0.
TEST_F(Timers, DotClockRemainderCarriesAcrossAdvances) {
  timer_write_reg(mode_reg(0), 0x100);
  timer_advance(4);
  EXPECT_EQ(timer_read_reg(value_reg(0)), 0u);
  timer_advance(1);
  EXPECT_EQ(timer_read_reg(value_reg(0)), 1u);
  for (int i = 0; i < 9; i++) timer_advance(1);
  EXPECT_EQ(timer_read_reg(value_reg(0)), 2u) << "14 cycles in single steps: 2 ticks";
}

// A remainder plus an advance past 32 bits divides the whole sum, as a short
// advance does: 3 + 0xFFFFFFFF cycles are 858993459 ticks with 3 left over.
TEST_F(Timers, RemainderPlusAHugeAdvanceDividesTheWholeSum) {
  timer_write_reg(mode_reg(0), 0x100);
  timer_advance(3);
  timer_advance(0xFFFFFFFFu);
  // 858993459 is 0x33333333, so the 16-bit count reads 0x3333. The sum needs 33 bits; cut to 32 it
  // would be 2 and give no tick at all.
  EXPECT_EQ(timer_read_reg(value_reg(0)), 858993459u & 0xFFFFu);
  timer_advance(1);
  EXPECT_EQ(timer_read_reg(value_reg(0)), 858993459u & 0xFFFFu) << "4 cycles left over: no tick";
  timer_advance(1);
  EXPECT_EQ(timer_read_reg(value_reg(0)), (858993459u + 1) & 0xFFFFu);
}

TEST_F(Timers, RepeatingTargetInterruptRestartsAtZero) {
  g_irq.i_mask = 1u << IRQ_TIMER2;
  timer_write_reg(target_reg(2), 100);
  timer_write_reg(mode_reg(2), 0x58);  // reset at target, IRQ at target, repeat, pulse
  uint64_t count = 0;
  for (int k = 1; k <= 3; k++) {
    // The full distance of 100 is due again in each round, since the reset at target put the count
    // back to 0.
    EXPECT_EQ(timer_next_event(g_irq.i_mask), 100u);
    timer_advance(99);
    EXPECT_FALSE(g_irq.i_stat & (1u << IRQ_TIMER2));
    timer_advance(1);
    EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_TIMER2)) << "event " << k;
    g_irq.i_stat = 0;
    EXPECT_EQ(timer_read_reg(value_reg(2)), 0u);
    timer_channel_state(2, nullptr, nullptr, nullptr, &count);
  }
  EXPECT_EQ(count, 3u);
  uint32_t mode = timer_read_reg(mode_reg(2));
  EXPECT_TRUE(mode & (1u << 10)) << "pulse mode releases the line again";
}

// With bit 6 clear the first event also clears the interrupt enables, so the counter runs on
// without a further event and the estimate becomes 0xFFFFFFFF, the value for "none".
TEST_F(Timers, OneShotFiresOnceAndClearsItsEnables) {
  timer_write_reg(target_reg(1), 100);
  timer_write_reg(mode_reg(1), 0x18);  // repeat clear
  timer_advance(100);
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_TIMER1));
  g_irq.i_stat = 0;
  uint32_t mode = timer_read_reg(mode_reg(1));
  EXPECT_EQ(mode & 0x70, 0u) << "bits 4-6 cleared";
  timer_advance(1000);
  EXPECT_FALSE(g_irq.i_stat & (1u << IRQ_TIMER1));
  EXPECT_EQ(timer_next_event(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(Timers, WrapInterruptAndStatusBitsClearOnModeRead) {
  timer_write_reg(target_reg(0), 0x8000);
  timer_write_reg(mode_reg(0), 0x60);  // IRQ on wrap, repeat, no reset at target
  // One advance passes the target at 0x8000 and goes on to the wrap, which sets status bits 11 and
  // 12 together. The first mode read returns them and clears them.
  timer_advance(0x10000);
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_TIMER0));
  EXPECT_EQ(timer_read_reg(value_reg(0)), 0u);
  uint32_t first = timer_read_reg(mode_reg(0));
  EXPECT_EQ(first & 0x1800, 0x1800u) << "target reached and wrapped";
  EXPECT_EQ(timer_read_reg(mode_reg(0)) & 0x1800, 0u);
}

// From 0, a target of 0 is a full 0x10000 ticks away, not zero ticks. The target event and the
// wrap then fall on the same tick, which is why both status bits are expected.
TEST_F(Timers, ZeroTargetWithResetIsReachedOnlyAtTheWrap) {
  timer_write_reg(target_reg(0), 0);
  timer_write_reg(mode_reg(0), 0x58);
  timer_advance(0xFFFF);
  EXPECT_FALSE(g_irq.i_stat & (1u << IRQ_TIMER0));
  timer_advance(1);
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_TIMER0));
  EXPECT_EQ(timer_read_reg(mode_reg(0)) & 0x1800, 0x1800u);
}

TEST_F(Timers, ToggleModeRaisesEverySecondEvent) {
  timer_write_reg(target_reg(0), 10);
  timer_write_reg(mode_reg(0), 0xD8);  // toggle, repeat, IRQ at target, reset
  // Bit 10 starts at 1 after the mode write. Odd events pull it to 0 and raise the interrupt; even
  // events bring it back to 1 and raise nothing.
  uint32_t expect_raised[] = {1, 0, 1, 0};
  uint32_t expect_bit10[] = {0, 1, 0, 1};
  for (int k = 0; k < 4; k++) {
    g_irq.i_stat = 0;
    timer_advance(10);
    EXPECT_EQ((g_irq.i_stat >> IRQ_TIMER0) & 1, expect_raised[k]) << "event " << k;
    EXPECT_EQ((timer_read_reg(mode_reg(0)) >> 10) & 1, expect_bit10[k]) << "event " << k;
  }
}

TEST_F(Timers, ModeWriteRestartsTheCounter) {
  timer_write_reg(mode_reg(0), 0x100);
  // 503 cycles are 100 ticks with 3 left over. Had the 3 survived the mode write, the 4 cycles
  // below would make 7 and give a tick.
  timer_advance(503);
  timer_write_reg(mode_reg(0), 0xFFFF);
  EXPECT_EQ(timer_read_reg(value_reg(0)), 0u);
  EXPECT_EQ(timer_read_reg(mode_reg(0)), 0x3FFu | 0x400u) << "bits above 9 ignored, bit 10 set";
  timer_advance(4);
  EXPECT_EQ(timer_read_reg(value_reg(0)), 0u) << "the prescaler restarted";
}

TEST_F(Timers, NextEventHonoursImaskAndPrescaler) {
  timer_write_reg(target_reg(0), 10);
  timer_write_reg(mode_reg(0), 0x158);  // dot clock
  EXPECT_EQ(timer_next_event(0), 0xFFFFFFFFu) << "I_MASK bit 4 clear";
  timer_advance(3);
  EXPECT_EQ(timer_next_event(1u << 4), 47u) << "10 ticks x 5 minus the remainder 3";
  timer_write_reg(mode_reg(0), 0x100);  // no interrupt bits
  EXPECT_EQ(timer_next_event(1u << 4), 0xFFFFFFFFu);
}

TEST_F(Timers, SchedulerRaisesTheTargetInterruptOnTime) {
  g_irq.i_mask = 1u << IRQ_TIMER2;
  timer_write_reg(target_reg(2), 50);
  // 0x258 selects system clock / 8 by bit 9, so 50 ticks take 50 * 8 = 400 cycles. Cycle 399 must
  // not raise the interrupt and cycle 400 must.
  timer_write_reg(mode_reg(2), 0x258);  // /8: 400 cycles per event
  for (int i = 0; i < 399; i++) sched_charge(1);
  sched_sync_io();
  EXPECT_FALSE(g_irq.i_stat & (1u << IRQ_TIMER2));
  sched_charge(1);
  sched_sync_io();
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_TIMER2));
  EXPECT_EQ(g_sched.counter, 400u);
}

TEST_F(Timers, ChunkRoundTrips) {
  timer_write_reg(target_reg(1), 1234);
  timer_write_reg(mode_reg(1), 0x158);
  // Leaves counter 1 at 7 lines with 11 cycles over. Counter 2 is written after this advance so
  // that its value is still exactly 0xBEEF when saved.
  timer_advance(2146 * 7 + 11);
  timer_write_reg(value_reg(2), 0xBEEF);
  uint8_t chunk[TIMER_CHUNK_SIZE];
  timer_chunk_save(chunk);
  timer_reset();
  EXPECT_EQ(timer_chunk_load(chunk, sizeof chunk - 1), 0);
  EXPECT_EQ(timer_read_reg(value_reg(2)), 0u) << "a refused chunk changes nothing";
  ASSERT_EQ(timer_chunk_load(chunk, sizeof chunk), 1);
  uint8_t again[TIMER_CHUNK_SIZE];
  timer_chunk_save(again);
  EXPECT_EQ(memcmp(chunk, again, sizeof chunk), 0);
  EXPECT_EQ(timer_read_reg(value_reg(1)), 7u);
  EXPECT_EQ(timer_read_reg(value_reg(2)), 0xBEEFu);
  timer_advance(2146 - 11);
  EXPECT_EQ(timer_read_reg(value_reg(1)), 8u) << "the line remainder was restored";
}

// Short advances are held back and applied at the next read, write or
// boundary, and the next event is kept between advances. Against a plain
// model that applies every advance at once (below), over random modes,
// targets, advances of every size, mode reads, value and target writes,
// chunk save and load and changes of the line length, nothing may differ:
// values, modes, interrupt counts, remainders and next events.
struct ModelCounter {
  // rem holds the cycles not yet turned into a tick; irqs counts interrupt events, including
  // toggle events that raise nothing.
  uint32_t value, target, mode, toggle, rem;
  uint64_t irqs;
};

struct Model {
  ModelCounter c[3];
  // The line length is asked for at each use, so a change of video standard reaches the model
  // without further work.
  uint32_t div(int n) const {
    const uint32_t m = c[n].mode;
    if (n == 0) return (m & 0x100) ? 5 : 1;
    if (n == 1) return (m & 0x100) ? vblank_cycles_per_line() : 1;
    return (m & 0x200) ? 8 : 1;
  }
  void irq(int n) {
    ModelCounter& k = c[n];
    k.irqs++;
    if (k.mode & 0x80) {
      k.toggle ^= 1;
      k.mode = k.toggle ? k.mode & ~0x400u : k.mode | 0x400u;
    } else {
      k.mode |= 0x400u;
    }
    // One-shot: without the repeat bit the enables go, which also stops a wrap interrupt due on
    // the same tick as the target.
    if (!(k.mode & 0x40)) k.mode &= ~0x70u;
  }
  // Moves in jumps that stop at the target or the wrap, whichever is nearer, so no event is
  // stepped over. From 0xFFF0 with target 0x10, the first jump is 0x10 ticks to the wrap and the
  // next 0x10 to the target. Each jump is at least one tick, so the loop ends.
  void ticks(int n, uint32_t t) {
    ModelCounter& k = c[n];
    while (t > 0) {
      uint32_t to_target = (k.target - k.value) & 0xFFFF;
      if (to_target == 0) to_target = 0x10000;
      uint32_t f = t < to_target ? t : to_target;
      if (0x10000 - k.value < f) f = 0x10000 - k.value;
      const uint32_t old = k.value;
      k.value = (old + f) & 0xFFFF;
      // The target comes before the wrap. With target 0 both happen in one jump, and a one-shot
      // must spend its interrupt on the target.
      if (f == to_target) {
        k.mode |= 0x800;
        if (k.mode & 0x10) irq(n);
        if (k.mode & 0x08) k.value = 0;
      }
      if (old + f > 0xFFFF) {
        k.mode |= 0x1000;
        if (k.mode & 0x20) irq(n);
      }
      t -= f;
    }
  }
  void advance(uint32_t cycles) {
    for (int n = 0; n < 3; n++) {
      uint32_t t = cycles;
      if (div(n) > 1) {
        // Added in 64 bits, because the remainder plus a large advance can pass 32 bits.
        const uint64_t sum = (uint64_t)c[n].rem + cycles;
        t = (uint32_t)(sum / div(n));
        c[n].rem = (uint32_t)(sum % div(n));
      }
      ticks(n, t);
    }
  }
  uint32_t next_event(uint32_t mask) const {
    uint64_t best = 0xFFFFFFFFu;
    for (int n = 0; n < 3; n++) {
      const ModelCounter& k = c[n];
      if (!(mask & (1u << (IRQ_TIMER0 + n))) || !(k.mode & 0x30)) continue;
      uint32_t t = 0xFFFFFFFFu;
      if (k.mode & 0x10) t = ((k.target - k.value) & 0xFFFF) ? (k.target - k.value) & 0xFFFF : 0x10000;
      if ((k.mode & 0x20) && 0x10000 - k.value < t) t = 0x10000 - k.value;
      const uint64_t cyc = (uint64_t)t * div(n);
      // A switch from PAL to NTSC can leave a remainder longer than the new line: 2150 kept
      // against 2146 per tick. The event is then due at once, and the test avoids an unsigned
      // underflow.
      const uint64_t e = cyc > k.rem ? cyc - k.rem : 0;
      if (e < best) best = e;
    }
    return (uint32_t)best;
  }
};

TEST_F(Timers, HeldAdvancesMatchAPlainModel) {
  uint32_t seed = 777;
  // A fixed seed makes each run the same, so the round and step in a failure message are enough to
  // find it again.
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 60; round++) {
    timer_reset();
    const int pal = (int)rnd(2);
    vblank_set_standard(pal);
    Model m = {};
    for (int n = 0; n < 3; n++) {
      // One target in four is below 40, zero included, so that events come often and the
      // zero-target case is met.
      const uint32_t target = rnd(4) ? rnd(0x10000) : rnd(40), mode = rnd(0x400);
      timer_write_reg(target_reg(n), target);
      timer_write_reg(mode_reg(n), mode);
      uint64_t irqs;
      // The interrupt count is read back as a starting point rather than assumed to be zero after
      // a reset.
      timer_channel_state((uint32_t)n, nullptr, nullptr, nullptr, &irqs);
      m.c[n] = {0, target, mode | 0x400, 0, 0, irqs};
    }
    for (int step = 0; step < 500; step++) {
      SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
      const uint32_t op = rnd(100);
      const int n = (int)rnd(3);
      if (op < 70) {
        // Mostly 1 to 300 cycles, sometimes up to 199,999 (zero included), and sometimes whole
        // multiples of 0x10000, which land exactly on wraps.
        const uint32_t k = rnd(10) ? 1 + rnd(300) : rnd(3) ? rnd(200000) : 0x10000u * (1 + rnd(3));
        timer_advance(k);
        m.advance(k);
      } else if (op < 80) {
        ASSERT_EQ(timer_read_reg(mode_reg(n)), m.c[n].mode);
        // The read cleared the two status bits in the real counter, so the model must drop them
        // too.
        m.c[n].mode &= ~0x1800u;
      } else if (op < 84) {
        const uint32_t v = rnd(0x10000);
        timer_write_reg(value_reg(n), v);
        m.c[n].value = v;
      } else if (op < 87) {
        const uint32_t v = rnd(0x10000);
        timer_write_reg(target_reg(n), v);
        m.c[n].target = v;
      } else if (op < 89) {
        const uint32_t v = rnd(0x400);
        timer_write_reg(mode_reg(n), v);
        // A mode write clears the value, toggle state and remainder, but keeps the target and the
        // interrupt count.
        m.c[n] = {0, m.c[n].target, v | 0x400, 0, 0, m.c[n].irqs};
      } else if (op < 92) {
        vblank_set_standard((int)rnd(2));
      } else if (op < 95) {
        uint8_t chunk[TIMER_CHUNK_SIZE];
        timer_chunk_save(chunk);
        // Loading the chunk just saved must change nothing, so the model is left alone.
        ASSERT_EQ(timer_chunk_load(chunk, sizeof chunk), 1);
      }
      if (rnd(2)) {  // not after every step: advances also meet changes unasked
        const uint32_t mask = rnd(2) ? 0xFFFFFFFFu : rnd(8) << IRQ_TIMER0;
        ASSERT_EQ(timer_next_event(mask), m.next_event(mask));
      }
      if (rnd(4) == 0) {
        uint32_t value, target, mode;
        uint64_t irqs;
        timer_channel_state((uint32_t)n, &value, &target, &mode, &irqs);
        ASSERT_EQ(value, m.c[n].value);
        ASSERT_EQ(target, m.c[n].target);
        ASSERT_EQ(mode, m.c[n].mode);
        ASSERT_EQ(irqs, m.c[n].irqs);
        uint8_t chunk[TIMER_CHUNK_SIZE];
        timer_chunk_save(chunk);
        uint32_t rem;
        // The remainders are stored in the chunk as three 32-bit words from byte 36; a change of
        // that layout has to be made here as well.
        memcpy(&rem, chunk + 36 + 4 * n, 4);
        ASSERT_EQ(rem, m.c[n].rem);
      }
    }
  }
}

}  // namespace
