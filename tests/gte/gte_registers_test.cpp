// GTE register transfers: extension rules, computed registers, the SXY FIFO
// and FLAG.
#include <gtest/gtest.h>

#include <cstring>

#include "gte/gte.h"

namespace {

// r() reaches the stored registers directly, so a test can tell what is stored from what the read
// function computes. SetUp zeroes the context, and registers a test does not write count as 0.
struct GteRegs : ::testing::Test {
  CpuContext cpu;
  void SetUp() override { memset(&cpu, 0, sizeof cpu); }
  GteRegisters* r() { return gte_regs(&cpu); }
};

TEST_F(GteRegs, LeadingCountOfLzcs) {
  // LZCR counts how many leading bits equal bit 31, ones as well as zeros: 0xC0000000 gives 2,
  // 0x0000FFFF gives 16, and a word of equal bits gives 32.
  struct Case { uint32_t lzcs, lzcr; } cases[] = {
      {0x00000000, 32}, {0xFFFFFFFF, 32}, {0x00000001, 31}, {0x80000000, 1},
      {0x40000000, 1},  {0xC0000000, 2},  {0x0000FFFF, 16}, {0xFFFF0000, 16},
      {0x7FFFFFFF, 1},  {0xFFFFFFFE, 31},
  };
  for (const Case& c : cases) {
    gte_write_data(&cpu, GTE_LZCS, c.lzcs);
    EXPECT_EQ(gte_read_data(&cpu, GTE_LZCR), c.lzcr) << std::hex << c.lzcs;
    EXPECT_EQ(r()->data[GTE_LZCR], c.lzcr) << "stored LZCR follows LZCS";
    EXPECT_EQ(gte_read_data(&cpu, GTE_LZCS), c.lzcs);
  }
}

TEST_F(GteRegs, SxypPushesTheFifo) {
  gte_write_data(&cpu, GTE_SXY0, 0xA);
  gte_write_data(&cpu, GTE_SXY1, 0xB);
  gte_write_data(&cpu, GTE_SXY2, 0xC);
  EXPECT_EQ(gte_read_data(&cpu, GTE_SXYP), 0xCu) << "SXYP reads as SXY2";
  // The write shifts the FIFO down by one: 0xB and 0xC move to SXY0 and SXY1, the old 0xA is lost,
  // and the new word becomes SXY2.
  gte_write_data(&cpu, GTE_SXYP, 0x00200010);
  EXPECT_EQ(gte_read_data(&cpu, GTE_SXY0), 0xBu);
  EXPECT_EQ(gte_read_data(&cpu, GTE_SXY1), 0xCu);
  EXPECT_EQ(gte_read_data(&cpu, GTE_SXY2), 0x00200010u);
  EXPECT_EQ(gte_read_data(&cpu, GTE_SXYP), 0x00200010u);
  // A plain SXY0/SXY1 write does not move the FIFO.
  gte_write_data(&cpu, GTE_SXY0, 0x1);
  EXPECT_EQ(gte_read_data(&cpu, GTE_SXY1), 0xCu);
  EXPECT_EQ(gte_read_data(&cpu, GTE_SXY2), 0x00200010u);
}

TEST_F(GteRegs, IrgbAndOrgb) {
  // Only the low 15 bits count. Each 5-bit part is placed at bit 7 of its IR register, so a full
  // part of 31 becomes 0x0F80.
  gte_write_data(&cpu, GTE_IRGB, 0xFFFF7FFF);
  EXPECT_EQ(gte_read_data(&cpu, GTE_IR1), 0x0F80u);
  EXPECT_EQ(gte_read_data(&cpu, GTE_IR2), 0x0F80u);
  EXPECT_EQ(gte_read_data(&cpu, GTE_IR3), 0x0F80u);
  EXPECT_EQ(gte_read_data(&cpu, GTE_ORGB), 0x7FFFu);
  EXPECT_EQ(gte_read_data(&cpu, GTE_IRGB), 0x7FFFu);

  gte_write_data(&cpu, GTE_IRGB, (3u << 10) | (2u << 5) | 1u);
  EXPECT_EQ(gte_read_data(&cpu, GTE_IR1), 1u << 7);
  EXPECT_EQ(gte_read_data(&cpu, GTE_IR2), 2u << 7);
  EXPECT_EQ(gte_read_data(&cpu, GTE_IR3), 3u << 7);

  // Each 5-bit part from an IR value: 0 at or below 127 (negatives too),
  // IR >> 7 up to 31.
  struct Case { int32_t ir; uint32_t part; } cases[] = {
      {-5, 0}, {-32768, 0}, {0, 0}, {127, 0}, {128, 1}, {3967, 30}, {3968, 31}, {0x7FFF, 31},
  };
  for (const Case& c : cases) {
    gte_write_data(&cpu, GTE_IR1, (uint32_t)c.ir);
    // IR2 is held at 0 so that the middle five bits stay clear and the expected word needs only
    // the outer two parts. 3967 >> 7 is 30; 3968 is the first value to reach 31.
    gte_write_data(&cpu, GTE_IR2, 0);
    gte_write_data(&cpu, GTE_IR3, (uint32_t)c.ir);
    EXPECT_EQ(gte_read_data(&cpu, GTE_ORGB), c.part | (c.part << 10)) << c.ir;
    EXPECT_EQ(r()->data[GTE_IRGB], c.part | (c.part << 10)) << "stored IRGB follows IR";
  }
}

TEST_F(GteRegs, WritesToOrgbAndLzcrGoNowhere) {
  gte_write_data(&cpu, GTE_IR1, 0x200);
  gte_write_data(&cpu, GTE_LZCS, 0x00F00000);
  // The snapshot is taken after LZCS and IR1 have set their dependent registers, so comparing the
  // whole structure shows that the two writes touch nothing. The reads then give 0x200 >> 7 = 4
  // and the 8 leading zeros of 0x00F00000.
  GteRegisters before = *r();
  gte_write_data(&cpu, GTE_ORGB, 0x1234);
  gte_write_data(&cpu, GTE_LZCR, 0x5);
  EXPECT_EQ(memcmp(&before, r(), sizeof before), 0);
  EXPECT_EQ(gte_read_data(&cpu, GTE_ORGB), 4u);
  EXPECT_EQ(gte_read_data(&cpu, GTE_LZCR), 8u);
}

TEST_F(GteRegs, DataExtensionRules) {
  // Three rules are covered: VZ and IR registers sign-extend their low half, OTZ and SZ
  // zero-extend it, and the others keep the full word. Extension happens on the write, so stored
  // and read values agree.
  struct Case { uint32_t reg, written, read; } cases[] = {
      {GTE_VZ0, 0x00018000, 0xFFFF8000}, {GTE_VZ2, 0xFFFF7FFF, 0x00007FFF},
      {GTE_IR0, 0x0000FFFF, 0xFFFFFFFF}, {GTE_IR3, 0x12348000, 0xFFFF8000},
      {GTE_OTZ, 0xFFFF1234, 0x00001234}, {GTE_SZ0, 0xFFFFFFFF, 0x0000FFFF},
      {GTE_SZ3, 0x00018000, 0x00008000}, {GTE_VXY0, 0x80007FFF, 0x80007FFF},
      {GTE_RGBC, 0xDEADBEEF, 0xDEADBEEF}, {GTE_RES1, 0xCAFEF00D, 0xCAFEF00D},
      {GTE_MAC2, 0x80000001, 0x80000001},
  };
  for (const Case& c : cases) {
    gte_write_data(&cpu, c.reg, c.written);
    EXPECT_EQ(gte_read_data(&cpu, c.reg), c.read) << "register " << c.reg;
    EXPECT_EQ(r()->data[c.reg], c.read) << "stored in read form, register " << c.reg;
  }
}

TEST_F(GteRegs, ControlRegisters) {
  gte_write_control(&cpu, GTE_H, 0x0000FFFF);
  // H is sign-extended when read, like the other 16-bit control registers.
  EXPECT_EQ(gte_read_control(&cpu, GTE_H), 0xFFFFFFFFu);
  for (uint32_t i = 0; i < 31; ++i) {
    gte_write_control(&cpu, i, 0x12348765);
    // Bit i of the mask marks control register i as 16-bit and sign-extended: 4, 12, 20, 26, 27,
    // 29 and 30. The loop stops before FLAG, which has its own rule.
    const bool sext = (0x6C101010u >> i) & 1;
    EXPECT_EQ(gte_read_control(&cpu, i), sext ? 0xFFFF8765u : 0x12348765u) << "register " << i;
  }
  // FLAG keeps bits 12-30 and sets the summary for the error bits only.
  struct Case { uint32_t written, stored; } flags[] = {
      {0x00001000, 0x00001000}, {0x00002000, 0x80002000}, {0x00000FFF, 0},
      {0x00780000, 0x00780000}, {0x00080000, 0x00080000}, {0x80000000, 0},
      {0xFFFFFFFF, 0xFFFFF000}, {0x40000000, 0xC0000000},
  };
  for (const Case& c : flags) {
    gte_write_control(&cpu, GTE_FLAG, c.written);
    EXPECT_EQ(gte_read_control(&cpu, GTE_FLAG), c.stored) << std::hex << c.written;
  }
}

TEST_F(GteRegs, IndicesOutOfRange) {
  gte_write_data(&cpu, GTE_VZ0, 0x1234);
  for (uint32_t i = 0; i < 32; ++i) gte_write_control(&cpu, i, 0x5555);
  GteRegisters before = *r();
  gte_write_data(&cpu, 32, 0xFFFFFFFF);
  // Reads and writes treat a large index differently: this write is dropped, although the same
  // index reads back register 1 further down.
  gte_write_data(&cpu, 0x101, 0xFFFFFFFF);
  gte_write_control(&cpu, 32, 0xFFFFFFFF);
  EXPECT_EQ(memcmp(&before, r(), sizeof before), 0);
  EXPECT_EQ(gte_read_data(&cpu, 32), 0u);
  EXPECT_EQ(gte_read_data(&cpu, 255), 0u);
  EXPECT_EQ(gte_read_data(&cpu, 0x101), 0x1234u) << "only the low 8 bits select";
  EXPECT_EQ(gte_read_control(&cpu, 32), 0u);
  // Control reads do not reduce the index: register 4 holds 0x5555, yet 0x104 gives 0.
  EXPECT_EQ(gte_read_control(&cpu, 0x104), 0u);
}

TEST_F(GteRegs, NormalizeRestoresReadForm) {
  // As a native module or a state load might leave it.
  r()->data[GTE_OTZ] = 0xFFFF0010;
  r()->data[GTE_SZ1] = 0x00010020;
  r()->data[GTE_VZ1] = 0x0000FFFF;
  r()->data[GTE_IR2] = 0x00008000;
  r()->data[GTE_SXY2] = 0x00050006;
  r()->data[GTE_SXYP] = 0x12345678;
  r()->data[GTE_IRGB] = 0x1111;
  r()->data[GTE_LZCS] = 0x0000FFFF;
  r()->data[GTE_LZCR] = 0;
  r()->ctrl[GTE_DQA] = 0x0000FFFE;
  r()->ctrl[GTE_DQB] = 0x0000FFFE;
  gte_after_state_load(&cpu);
  EXPECT_EQ(r()->data[GTE_OTZ], 0x10u);
  EXPECT_EQ(r()->data[GTE_SZ1], 0x20u);
  EXPECT_EQ(r()->data[GTE_VZ1], 0xFFFFFFFFu);
  EXPECT_EQ(r()->data[GTE_IR2], 0xFFFF8000u);
  EXPECT_EQ(r()->data[GTE_SXYP], 0x00050006u);
  // IRGB is recomputed from the IR registers: IR2 has become negative and counts as 0, and IR1 and
  // IR3 are 0.
  EXPECT_EQ(r()->data[GTE_IRGB], 0u);
  EXPECT_EQ(r()->data[GTE_ORGB], 0u);
  EXPECT_EQ(r()->data[GTE_LZCR], 16u);
  EXPECT_EQ(r()->ctrl[GTE_DQA], 0xFFFFFFFEu);
  // DQB is a full 32-bit register, so the same pattern that sign-extends in DQA stays unchanged
  // here.
  EXPECT_EQ(r()->ctrl[GTE_DQB], 0x0000FFFEu);
}

TEST(GteDebug, QueriesReportNothing) {
  EXPECT_EQ(gte_ring_total() + gte_latch_total() + gte_intpl_total(), 0u);
  // Prefilled so that the test can see the terminator being written: a dump with nothing to report
  // returns 0 but still leaves a valid empty string.
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(gte_ring_dump_json(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  buf[0] = 'x';
  EXPECT_EQ(gte_frame_stats_json(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(gte_latch_dump_json(nullptr, 0), 0);
}

}  // namespace
