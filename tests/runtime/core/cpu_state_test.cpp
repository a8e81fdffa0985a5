// The CPU context's power-on values and its save-state chunks 1 and 20.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/bus/bus.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_state.h"

namespace {

TEST(CpuState, FreshContext) {
  CpuContext cpu;
  // Filling the context with a non-zero pattern first exposes a checked field that
  // cpu_context_init forgets to set.
  memset(&cpu, 0xAB, sizeof cpu);
  cpu_context_init(&cpu);
  EXPECT_EQ(cpu.pc, 0xBFC00000u);
  EXPECT_EQ(cpu.cop0[COP0_SR], 0x00400000u);
  // Index 32 lies one past the last register and means that no load is pending. The last-load
  // field starts at 0 instead, unlike after a resync, where it becomes 32.
  EXPECT_EQ(cpu.pending_load_reg, 32);
  EXPECT_EQ(cpu.last_load_reg, 0);
  EXPECT_EQ(cpu.stall_reg, 0);
  EXPECT_EQ(cpu.read32, &bus_read32);
  EXPECT_EQ(cpu.write32, &bus_write32);
  EXPECT_EQ(cpu.read16, &bus_read16);
  EXPECT_EQ(cpu.write16, &bus_write16);
  EXPECT_EQ(cpu.read8, &bus_read8);
  EXPECT_EQ(cpu.write8, &bus_write8);
  for (int i = 0; i < 32; i++) {
    EXPECT_EQ(cpu.gpr[i], 0u);
    EXPECT_EQ(cpu.cop2_data[i], 0u);
    if (i != COP0_SR) {
      EXPECT_EQ(cpu.cop0[i], 0u);
    }
  }
  EXPECT_EQ(cpu.hilo_ready, 0u);
  EXPECT_EQ(cpu.pending_load_latency, 0u);
}

// Counts the leading bits that equal the top bit, whether zeros or ones. 0x00FFFFFF starts with 8
// zeros and 0xFFF00000 with 12 ones. The top bit itself counts, so the smallest result is 1.
TEST(CpuState, LeadingCount) {
  const struct {
    uint32_t in, out;
  } rows[] = {{0, 32}, {0xFFFFFFFFu, 32}, {1, 31}, {0x00FFFFFF, 8}, {0x40000000, 1},
              {0xFFF00000u, 12}, {0xFFFFFFFEu, 31}, {0x80000000u, 1}};
  for (const auto& r : rows) EXPECT_EQ(gte_leading_count(r.in), r.out) << std::hex << r.in;
}

TEST(CpuState, Chunk1WritesComputedLzcr) {
  CpuContext cpu;
  cpu_context_init(&cpu);
  for (int i = 0; i < 32; i++) cpu.gpr[i] = 0x100 + i;
  // Data register 31 is derived from register 30 when saving. All ones give a count of 32, so the
  // stored 7 must not reach the chunk.
  cpu.cop2_data[30] = 0xFFFFFFFFu;
  cpu.cop2_data[31] = 7;  // stale LZCR
  uint8_t buf[CPU_CHUNK1_SIZE];
  cpu_chunk1_save(&cpu, buf);
  uint32_t lzcr;
  memcpy(&lzcr, buf + 392, 4);
  EXPECT_EQ(lzcr, 32u);
  CpuContext back;
  cpu_context_init(&back);
  // The length must match exactly: both a shorter and a longer buffer are refused.
  EXPECT_FALSE(cpu_chunk1_load(&back, buf, 520));
  EXPECT_FALSE(cpu_chunk1_load(&back, buf, 528));
  ASSERT_TRUE(cpu_chunk1_load(&back, buf, CPU_CHUNK1_SIZE));
  EXPECT_EQ(back.gpr[31], 0x11Fu);
  EXPECT_EQ(back.cop2_data[31], 32u);
  EXPECT_EQ(back.cop0[COP0_SR], 0x00400000u);
  EXPECT_EQ(back.read32, &bus_read32) << "the slots are not part of the chunk";
  // Every register word comes back, in little-endian order at its place.
  for (int i = 0; i < 32; i++) cpu.cop2_ctrl[i] = 0xC0DE0000u + i;
  cpu.hi = 0x11223344u;
  cpu_chunk1_save(&cpu, buf);
  // The word hi starts at byte 132 with its low byte first, so 0x11223344 puts 0x44 there and 0x11
  // three bytes later.
  EXPECT_EQ(buf[132], 0x44);
  EXPECT_EQ(buf[135], 0x11);
  ASSERT_TRUE(cpu_chunk1_load(&back, buf, CPU_CHUNK1_SIZE));
  // Saving the loaded context again and comparing the bytes covers each saved field without naming
  // it.
  uint8_t again[CPU_CHUNK1_SIZE];
  cpu_chunk1_save(&back, again);
  EXPECT_EQ(memcmp(buf, again, CPU_CHUNK1_SIZE), 0);
  EXPECT_EQ(back.cop2_ctrl[31], 0xC0DE001Fu);
}

// Ready times are stored as the distance from the clock. 1010 at clock 1000 is 10 cycles ahead and
// comes back as 5010 at clock 5000. A time already passed is stored as 0 ahead, so 900 comes back
// as 5000.
TEST(CpuState, Chunk20IsRelativeToTheClock) {
  CpuContext cpu;
  cpu_context_init(&cpu);
  g_sched.counter = 1000;
  cpu.hilo_ready = 1010;
  cpu.gte_ready = 900;  // already passed
  cpu.load_delay[5] = 3;
  cpu.stall_reg = 5;
  cpu.last_load_reg = 4;
  cpu.pending_load_reg = 9;
  cpu.pending_load_latency = 5;
  uint8_t buf[CPU_CHUNK20_SIZE];
  cpu_chunk20_save(&cpu, buf);

  g_sched.counter = 5000;
  CpuContext back;
  cpu_context_init(&back);
  // The mark must rise only after a successful load, so the two refused loads are checked first
  // against a cleared mark.
  cpu_timing_restored = 0;
  EXPECT_FALSE(cpu_chunk20_load(&back, buf, 47));
  EXPECT_FALSE(cpu_chunk20_load(nullptr, buf, 48)) << "only while a CPU context is restored";
  EXPECT_EQ(cpu_timing_restored, 0);
  ASSERT_TRUE(cpu_chunk20_load(&back, buf, 48));
  EXPECT_EQ(back.hilo_ready, 5010u);
  EXPECT_EQ(back.gte_ready, 5000u);
  EXPECT_EQ(back.load_delay[5], 3);
  EXPECT_EQ(back.stall_reg, 5);
  EXPECT_EQ(back.last_load_reg, 4);
  EXPECT_EQ(back.pending_load_reg, 9);
  EXPECT_EQ(back.pending_load_latency, 5u);
  EXPECT_EQ(cpu_timing_restored, 1);

  // The resync after the load consumes the mark and leaves the fields alone.
  sched_resync_after_restore(&back);
  // A mark left standing would make a later restore without this chunk keep old timing as if it
  // had been loaded.
  EXPECT_EQ(cpu_timing_restored, 0);
  EXPECT_EQ(back.hilo_ready, 5010u);
  g_sched.counter = 0;
}

// With no mark set, the resync cannot trust the timing fields. It empties the load state and moves
// both ready times to the current clock, 777, so nothing is left to wait for.
TEST(CpuState, ResyncWithoutChunk20ResetsTiming) {
  CpuContext cpu;
  cpu_context_init(&cpu);
  cpu.load_delay[3] = 2;
  cpu.stall_reg = 3;
  cpu.last_load_reg = 3;
  cpu.pending_load_reg = 4;
  g_sched.counter = 777;
  cpu_timing_restored = 0;
  sched_resync_after_restore(&cpu);
  // There are 33 entries: one for each register and one at index 32, the place that stands for no
  // register.
  for (int i = 0; i < 33; i++) EXPECT_EQ(cpu.load_delay[i], 0);
  EXPECT_EQ(cpu.stall_reg, 0);
  EXPECT_EQ(cpu.last_load_reg, 32);
  EXPECT_EQ(cpu.pending_load_reg, 32);
  EXPECT_EQ(cpu.hilo_ready, 777u);
  EXPECT_EQ(cpu.gte_ready, 777u);
  EXPECT_EQ(g_sched.deadline, 0u);
  EXPECT_EQ(g_sched.last_synced, 777u);
  // The scheduler is shared by the tests in this program, so its clock is put back.
  g_sched.counter = 0;
}

}  // namespace
