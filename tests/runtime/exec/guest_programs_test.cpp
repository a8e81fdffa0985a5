// A compiled guest program (guest/tests/interp) run by the interpreter
// through the host dispatcher: every result slot must hold what the R3000A
// computes.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "guest/tests/interp/interp_ops.h"
#include "runtime/bus/memory.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "tests/support/guest_code.h"

namespace {

#ifdef VELDRUN_INTERP_OPS_EXE
// Loads a PS-X EXE's text at its address; returns the entry PC.
uint32_t load_exe(const char* path) {
  // Returns 0, which the test rejects as an entry PC, when the file cannot be opened or is too
  // short for its text.
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  std::vector<uint8_t> buf;
  uint8_t tmp[4096];
  size_t n;
  while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) buf.insert(buf.end(), tmp, tmp + n);
  fclose(f);
  // Little-endian read. The top byte is widened to uint32_t before its shift so that a value of
  // 0x80 or more does not shift into an int's sign bit.
  auto rd = [&](size_t o) { return buf[o] | buf[o + 1] << 8 | buf[o + 2] << 16 | (uint32_t)buf[o + 3] << 24; };
  uint32_t pc = rd(0x10), addr = rd(0x18), size = rd(0x1C);
  if (buf.size() < 0x800 + size) return 0;
  // The text follows the 0x800-byte header. The mask turns a segment address into an offset in the
  // 2 MB RAM: 0x80010000 becomes 0x10000.
  memcpy(g_mem.ram + (addr & 0x1FFFFF), buf.data() + 0x800, size);
  return pc;
}
#endif

// Each step multiplies by 3, so the order of the picks counts as well as their values: 3, then
// 3*3+17 = 26, then 26*3+101 = 179.
uint32_t switch_sum() {
  const uint32_t pick[10] = {3, 17, 101, 7, 1000, 55, 9, 1, 1, 1};
  uint32_t s = 0;
  for (uint32_t v : pick) s = s * 3 + v;
  return s;
}

TEST(GuestPrograms, InterpOpsMatchTheR3000) {
#ifndef VELDRUN_INTERP_OPS_EXE
  GTEST_SKIP() << "guest programs are not built";
#else
  CpuContext cpu{};
  guest_machine_reset(&cpu);
  uint32_t entry = load_exe(VELDRUN_INTERP_OPS_EXE);
  ASSERT_NE(entry, 0u);
  // The program's final return then lands on PC 0, which is checked after the run.
  cpu.gpr[REG_RA] = 0;
  // The counter is compared as a difference, so earlier runs in the same process do not matter.
  uint64_t insns = insns_run;
  ASSERT_GT(guest_run(&cpu, entry, 100000), 0);
  EXPECT_EQ(cpu.pc, 0u);
  EXPECT_EQ(cpu.gpr[REG_V0], 610u);
  EXPECT_GT(insns_run - insns, 1000u);

  auto slot = [](int i) { return guest_peek32(INTERP_OPS_RESULT_ADDR + 4u * (uint32_t)i); };
  // One operand is widened first because the product, -121931812224, does not fit in 32 bits.
  const int64_t p = (int64_t)-123456 * 987654;
  const uint64_t up = (uint64_t)0xFFFFFFF0u * 0x12345u;
  const int32_t sv = -1000;
  // The three terms are 0xFFFFFFF8, 0x01FFFFF8 and 0xC0000000, giving 0x3E000000. Mixing up the
  // arithmetic and logical shift changes the result.
  const uint32_t shifts = (uint32_t)(sv >> 7) ^ ((uint32_t)sv >> 7) ^ ((uint32_t)sv << 27);
  // Division never traps on the R3000A. By zero, LO becomes 1 for a negative dividend and
  // 0xFFFFFFFF otherwise, and HI keeps the dividend.
  struct Want {
    int slot;
    uint32_t value;
  } want[] = {
      {OPS_DIV_NEG_BY_ZERO_LO, 1},
      {OPS_DIV_NEG_BY_ZERO_HI, (uint32_t)-5},
      {OPS_DIV_POS_BY_ZERO_LO, 0xFFFFFFFFu},
      {OPS_DIVU_BY_ZERO_LO, 0xFFFFFFFFu},
      {OPS_DIVU_BY_ZERO_HI, 0x1234u},
      {OPS_DIV_MIN_BY_M1_LO, 0x80000000u},
      {OPS_DIV_MIN_BY_M1_HI, 0},
      {OPS_DIV_SIGNED_LO, (uint32_t)-3},
      {OPS_DIV_SIGNED_HI, (uint32_t)-1},
      {OPS_MULT_HI, (uint32_t)((uint64_t)p >> 32)},
      {OPS_MULT_LO, (uint32_t)p},
      {OPS_MULTU_HI, (uint32_t)(up >> 32)},
      {OPS_MULTU_LO, (uint32_t)up},
      {OPS_UNALIGNED_LOAD, 0x44332211u},
      {OPS_UNALIGNED_STORE, 0xAAA2A1A0u},
      {OPS_UNALIGNED_STORE2, 0xA7DDCCBBu},
      {OPS_ADDU_WRAP, 0x80000000u},
      {OPS_FIB, 610},
      {OPS_SWITCH_SUM, switch_sum()},
      {OPS_SHIFTS, shifts},
      {OPS_SIGNED_BYTES, 250},
  };
  for (const Want& w : want) EXPECT_EQ(slot(w.slot), w.value) << "slot " << w.slot;
#endif
}

}  // namespace
