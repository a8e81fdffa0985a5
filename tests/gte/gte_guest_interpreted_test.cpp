// The GTE guest program run by the block interpreter through the host
// dispatcher: every register dump and transfer read must equal what the
// executor computes when it replays the program directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/bus/memory.h"
#include "runtime/core/cpu_context.h"
#include "tests/gte/gte_guest_replay.h"
#include "tests/support/guest_code.h"

namespace {

#ifdef GTE_PROGRAM_EXE
// Loads a PS-X EXE's text at its address; returns the entry PC (0: unreadable).
uint32_t load_exe(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  std::vector<uint8_t> buf;
  uint8_t tmp[4096];
  size_t n;
  while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) buf.insert(buf.end(), tmp, tmp + n);
  fclose(f);
  if (buf.size() < 0x800) return 0;
  auto rd = [&](size_t o) {
    return buf[o] | buf[o + 1] << 8 | buf[o + 2] << 16 | (uint32_t)buf[o + 3] << 24;
  };
  const uint32_t pc = rd(0x10), addr = rd(0x18), size = rd(0x1C);
  if (buf.size() < 0x800 + (size_t)size) return 0;
  memcpy(g_mem.ram + (addr & 0x1FFFFF), buf.data() + 0x800, size);
  return pc;
}
#endif

TEST(GteGuestProgram, InterpretedMatchesTheExecutor) {
#ifndef GTE_PROGRAM_EXE
  GTEST_SKIP() << "guest programs are not built";
#else
  static CpuContext cpu;
  guest_machine_reset(&cpu);
  const uint32_t entry = load_exe(GTE_PROGRAM_EXE);
  ASSERT_NE(entry, 0u);
  cpu.gpr[REG_RA] = 0;
  ASSERT_GT(guest_run(&cpu, entry, 10000000), 0);
  EXPECT_EQ(cpu.pc, 0u) << "the program returned to its caller";
  const uint32_t* area = reinterpret_cast<const uint32_t*>(g_mem.ram + 0x100000);
  const std::string diff = gte_program_compare(area);
  EXPECT_TRUE(diff.empty()) << diff;
#endif
}

TEST(GteGuestProgram, InputsReachEveryFlagBit) {
  // A program that never saturates anything would prove little.
  EXPECT_EQ(gte_program_flags_seen(), 0xFFFFF000u);
  EXPECT_GT(gte_program_expected_words(), 100000u);
}

}  // namespace
