// GTE command executor: hand-checked cases for the quirks and limits the
// fuzzed reference model covers in bulk, plus the division, the unknown
// command stop, timing and the capture hook.
#include <gtest/gtest.h>

#include <cstring>

#include "gte/gte.h"
#include "gte/gte_internal.h"
#include "runtime/bus/sched.h"

namespace {

// Sets up GTE registers, runs single commands and compares the results, FIFOs and FLAG with values
// worked out by hand. The fixture zeroes the context, so a register that a test leaves unset
// contributes nothing, but values do carry over between commands within one test. Operands go in
// through the MTC2/CTC2 paths, and results are mostly read back the same way. The division is also
// tested alone through its own work structure, without a CPU context.
constexpr uint32_t SF = GTE_CMD_SF;
constexpr uint32_t LM = GTE_CMD_LM;

struct GteExec : ::testing::Test {
  CpuContext cpu;
  void SetUp() override { memset(&cpu, 0, sizeof cpu); }
  void wd(uint32_t reg, uint32_t v) { gte_write_data(&cpu, reg, v); }
  void wc(uint32_t reg, uint32_t v) { gte_write_control(&cpu, reg, v); }
  uint32_t rd(uint32_t reg) { return gte_read_data(&cpu, reg); }
  uint32_t flag() { return gte_read_control(&cpu, GTE_FLAG); }
  static uint32_t xy(int x, int y) { return (uint32_t)(uint16_t)x | ((uint32_t)(uint16_t)y << 16); }
  // Identity rotation (1.0 = 0x1000), no translation, projection distance h.
  void identity_projection(uint32_t h) {
    wc(GTE_RT11_12, 0x1000);
    wc(GTE_RT13_21, 0);
    wc(GTE_RT22_23, 0x1000);
    wc(GTE_RT31_32, 0);
    wc(GTE_RT33, 0x1000);
    wc(GTE_H, h);
  }
  void vertex(int n, int x, int y, int z) {
    wd(2 * n, xy(x, y));
    wd(2 * n + 1, (uint32_t)z);
  }
};

// A fresh GteWork for every call means the returned flag holds the outcome of this division alone.
uint32_t divide(uint32_t h, uint32_t sz3, uint32_t* flag = nullptr) {
  GteWork w{};
  uint32_t q = gte_divide(w, h, sz3);
  if (flag) *flag = w.flag;
  return q;
}

TEST(GteDivision, TableMatchesTheFormula) {
  const uint8_t* unr = gte_unr_table();
  for (int i = 0; i < 256; ++i) {
    // Entry 0 gives (1024 + 1) / 2 - 257 = 255, and entry 255 gives (513 + 1) / 2 - 257 = 0.
    int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
    EXPECT_EQ(unr[i], v < 0 ? 0 : v) << i;
  }
  // The start of the table as the hardware publishes it.
  const uint8_t published[32] = {
      0xFF, 0xFD, 0xFB, 0xF9, 0xF7, 0xF5, 0xF3, 0xF1, 0xEF, 0xEE, 0xEC, 0xEA, 0xE8, 0xE6, 0xE4, 0xE3,
      0xE1, 0xDF, 0xDD, 0xDC, 0xDA, 0xD8, 0xD6, 0xD5, 0xD3, 0xD1, 0xD0, 0xCE, 0xCD, 0xCB, 0xC9, 0xC8,
  };
  EXPECT_EQ(memcmp(unr, published, sizeof published), 0);
  EXPECT_EQ(unr[255], 0);
  // The table has an entry past the 256 checked in the loop, and it must be 0 too.
  EXPECT_EQ(unr[256], 0);
}

TEST(GteDivision, OverflowBoundary) {
  struct Case { uint32_t h, sz3; bool overflow; } cases[] = {
      {0, 0, true},       {1, 0, true},         {2, 1, true},      {1, 1, false},
      {200, 100, true},   {199, 100, false},    {0xFFFF, 0x7FFF, true}, {0xFFFF, 0x8000, false},
      {0xFFFF, 0xFFFF, false}, {0, 1, false},
  };
  // Overflow means h >= 2 x sz3, which also covers a zero depth. 200/100 overflows and 199/100
  // does not; 0xFFFF overflows against 0x7FFF (twice that is 0xFFFE) but not against 0x8000.
  for (const Case& c : cases) {
    uint32_t flag = 0;
    uint32_t q = divide(c.h, c.sz3, &flag);
    EXPECT_EQ((flag >> 17) & 1, c.overflow ? 1u : 0u) << c.h << "/" << c.sz3;
    if (c.overflow) {
      EXPECT_EQ(q, 0x1FFFFu);
    }
  }
  EXPECT_EQ(divide(0, 1), 0u);
  EXPECT_EQ(divide(1, 1), 0x10000u);
  EXPECT_EQ(divide(0xFFFF, 0x8000), 0x1FFFEu);
}

TEST(GteDivision, CloseToTheTrueQuotientEverywhere) {
  // The reciprocal method stays within 3 units (of 0x10000) of the exact
  // quotient over the whole non-overflowing range, the worst cases lying
  // just below the overflow boundary.
  const uint32_t hs[] = {1, 2, 3, 100, 0x155, 1000, 0x7FFF, 0x8000, 0xFFFF};
  double worst = 0;
  for (uint32_t sz = 1; sz <= 0xFFFF; ++sz) {
    for (uint32_t h : hs) {
      // Besides the fixed distances, each depth is tried with a quotient of exactly 1 and with 2 x
      // sz - 1, the largest h that does not overflow.
      for (uint32_t hh : {h, sz, 2 * sz - 1}) {
        // Past depth 0x8000 the value 2 x sz - 1 no longer fits 16 bits, and an h at or beyond the
        // boundary would return the saturated quotient instead of an approximation.
        if (hh > 0xFFFF || hh >= 2 * sz) continue;
        double err = (double)divide(hh, sz) - (double)hh * 65536.0 / (double)sz;
        ASSERT_LT(err < 0 ? -err : err, 3.0) << hh << "/" << sz;
        if ((err < 0 ? -err : err) > worst) worst = err < 0 ? -err : err;
      }
    }
  }
  EXPECT_GT(worst, 2.0) << "the approximation is the hardware's, not an exact division";
}

TEST_F(GteExec, RtpsDepthZeroOverflowsTheDivision) {
  identity_projection(200);
  vertex(0, 0, 0, 0);
  gte_execute(&cpu, GTE_CMD_RTPS | SF);
  // Bit 17 is the division overflow and bit 31 the error summary. The screen position is still 0,
  // because the saturated quotient multiplies an x and y of 0.
  EXPECT_EQ(flag(), 0x80020000u);
  EXPECT_EQ(rd(GTE_SZ3), 0u);
  EXPECT_EQ(rd(GTE_SXY2), 0u);
}

TEST_F(GteExec, RtpsWithZeroDistance) {
  identity_projection(0);
  wc(GTE_OFX, 0x00500000);
  wc(GTE_OFY, 0xFFF00000);
  vertex(0, 300, -200, 50);
  gte_execute(&cpu, GTE_CMD_RTPS | SF);
  EXPECT_EQ(flag(), 0u) << "q = 0 and no overflow";
  // With q = 0 the vertex drops out and only the 16.16 screen offsets remain: 0x50 and 0xFFF0,
  // which is -0x10.
  EXPECT_EQ(rd(GTE_SXY2), xy(0x50, -0x10));
}

TEST_F(GteExec, RtpsProjectsAndDepthCues) {
  identity_projection(1000);
  wc(GTE_OFX, 160 << 16);
  wc(GTE_OFY, 120 << 16);
  wc(GTE_DQA, (uint32_t)-100);
  wc(GTE_DQB, 0x00800000);
  vertex(0, 100, -50, 2000);
  gte_execute(&cpu, GTE_CMD_RTPS | SF);
  const uint32_t q = divide(1000, 2000);
  EXPECT_EQ(q, 0x8000u);
  EXPECT_EQ(rd(GTE_MAC1), 100u);
  EXPECT_EQ(rd(GTE_MAC3), 2000u);
  EXPECT_EQ(rd(GTE_IR1), 100u);
  EXPECT_EQ(rd(GTE_IR2), (uint32_t)-50);
  EXPECT_EQ(rd(GTE_SZ3), 2000u);
  EXPECT_EQ(rd(GTE_SXY2), xy(160 + 50, 120 - 25));
  // This is 0x8000 x -100 + 0x800000 = 5111808, and shifting it right by 12 gives IR0 = 1248,
  // inside its 0 to 0x1000 range, so no flag is raised.
  const int64_t mac0 = (int64_t)q * -100 + 0x00800000;
  EXPECT_EQ(rd(GTE_MAC0), (uint32_t)mac0);
  EXPECT_EQ(rd(GTE_IR0), (uint32_t)(mac0 >> 12));
  EXPECT_EQ(flag(), 0u);
}

TEST_F(GteExec, RtpsIr3FlagFollowsTheShiftedSumWhateverSf) {
  identity_projection(0);
  // sf = 0: MAC3 = 0x100000 is limited in IR3, but its sum >> 12 is small,
  // so no flag; the depth FIFO takes sum >> 12.
  vertex(0, 0, 0, 0x100);
  gte_execute(&cpu, GTE_CMD_RTPS);
  EXPECT_EQ(rd(GTE_MAC3), 0x100000u);
  EXPECT_EQ(rd(GTE_IR3), 0x7FFFu);
  EXPECT_EQ(flag(), 0u);
  EXPECT_EQ(rd(GTE_SZ3), 0x100u);

  // sf = 1 with lm: a negative depth limits IR3 to 0 and SZ3 to 0.
  wc(GTE_TRZ, (uint32_t)-0x9000);
  gte_execute(&cpu, GTE_CMD_RTPS | SF | LM);
  EXPECT_EQ(rd(GTE_IR3), 0u);
  EXPECT_EQ(rd(GTE_SZ3), 0u);
  EXPECT_EQ(flag() & ((1u << 22) | (1u << 18) | (1u << 17)), (1u << 22) | (1u << 18) | (1u << 17));
}

TEST_F(GteExec, RtptShiftsBothFifosAndDepthCuesOnce) {
  identity_projection(100);
  wc(GTE_DQB, 0x100000);
  vertex(0, 10, 20, 100);
  vertex(1, 30, 40, 200);
  vertex(2, 50, 60, 400);
  // Three depths are pushed into the four-entry FIFO, so this old SZ3 must end up in SZ0.
  wd(GTE_SZ3, 7);
  gte_execute(&cpu, GTE_CMD_RTPT | SF);
  EXPECT_EQ(rd(GTE_SZ0), 7u);
  EXPECT_EQ(rd(GTE_SZ1), 100u);
  EXPECT_EQ(rd(GTE_SZ2), 200u);
  EXPECT_EQ(rd(GTE_SZ3), 400u);
  // q = 1.0, 0.5, 0.25 for the three depths.
  EXPECT_EQ(rd(GTE_SXY0), xy(10, 20));
  EXPECT_EQ(rd(GTE_SXY1), xy(15, 20));
  // 50 x 0.25 = 12.5 is cut to 12, since the screen coordinate keeps the whole part.
  EXPECT_EQ(rd(GTE_SXY2), xy(12, 15));
  // DQA is 0, so IR0 is DQB >> 12 whatever the depth.
  EXPECT_EQ(rd(GTE_IR0), 0x100u);
}

TEST_F(GteExec, AverageZ) {
  // AVSZ3 must leave SZ0 out; if 1000 were added, the sum would no longer be 0x600.
  wd(GTE_SZ0, 1000);
  wd(GTE_SZ1, 0x100);
  wd(GTE_SZ2, 0x200);
  wd(GTE_SZ3, 0x300);
  wc(GTE_ZSF3, 0x555);
  gte_execute(&cpu, GTE_CMD_AVSZ3);
  EXPECT_EQ(rd(GTE_MAC0), 0x555u * 0x600);
  EXPECT_EQ(rd(GTE_OTZ), (0x555u * 0x600) >> 12);
  EXPECT_EQ(flag(), 0u);

  // A negative factor gives a negative average, which OTZ limits to 0 with bit 18 and the summary
  // bit set.
  wc(GTE_ZSF3, (uint32_t)-1);
  gte_execute(&cpu, GTE_CMD_AVSZ3);
  EXPECT_EQ(rd(GTE_OTZ), 0u);
  EXPECT_EQ(flag(), 0x80040000u);

  // AVSZ4 adds SZ0; a product beyond 32 bits flags MAC0 and limits OTZ.
  wd(GTE_SZ0, 0xFFFF); wd(GTE_SZ1, 0xFFFF); wd(GTE_SZ2, 0xFFFF); wd(GTE_SZ3, 0xFFFF);
  wc(GTE_ZSF4, 0x7FFF);
  gte_execute(&cpu, GTE_CMD_AVSZ4);
  EXPECT_EQ(rd(GTE_MAC0), (uint32_t)(0x7FFFull * 4 * 0xFFFF));
  // The low 32 bits of the product are 0xFFFA0004, negative as a signed value. OTZ = 0xFFFF
  // therefore shows that the limit is applied to the full product and not to the wrapped MAC0.
  EXPECT_EQ(rd(GTE_OTZ), 0xFFFFu);
  EXPECT_EQ(flag(), 0x80050000u);
}

TEST_F(GteExec, SquareOfMinus32768) {
  wd(GTE_IR1, 0x8000);
  wd(GTE_IR2, 3);
  wd(GTE_IR3, 0xFFFF);
  // Without SF the squares are not shifted, so 0x8000 (-32768) gives 0x40000000 and saturates IR1,
  // setting bit 24 and the summary bit.
  gte_execute(&cpu, GTE_CMD_SQR);
  EXPECT_EQ(rd(GTE_MAC1), 0x40000000u);
  EXPECT_EQ(rd(GTE_IR1), 0x7FFFu);
  EXPECT_EQ(rd(GTE_MAC2), 9u);
  EXPECT_EQ(rd(GTE_IR3), 1u);
  EXPECT_EQ(flag(), 0x81000000u);
}

TEST_F(GteExec, DepthCueFirstStageIgnoresLm) {
  // DPCS: R << 16 moved towards a far colour of 0. The first stage leaves
  // IR1 = -0x800 even with lm set; with IR0 = 1.0 the result is then 0.
  wd(GTE_RGBC, 0x80);
  wd(GTE_IR0, 0x1000);
  gte_execute(&cpu, GTE_CMD_DPCS | SF | LM);
  // Had lm cut the intermediate -0x800 to 0, MAC1 would be 0x800000 >> 12 = 0x800 here.
  EXPECT_EQ(rd(GTE_MAC1), 0u);
  EXPECT_EQ(flag(), 0u);

  // NCDS runs the same depth cue after its light and colour stages.
  wc(GTE_RBK, 0x800);  // colour stage result IR1 = 0x800
  wd(GTE_RGBC, 0x10);
  gte_execute(&cpu, GTE_CMD_NCDS | SF | LM);
  // S = R x IR1 << 4 = 0x80000; first stage -0x80; MAC1 = S + 0x1000 x -0x80 = 0.
  EXPECT_EQ(rd(GTE_MAC1), 0u);
  EXPECT_EQ(rd(GTE_IR1), 0u);
}

TEST_F(GteExec, MvmvaFarColourColumnOnlySetsFlags) {
  wc(GTE_RT11_12, xy(0x1000, 0x200));
  wc(GTE_RT13_21, xy(0x100, 0));
  wc(GTE_RFC, 0x10000);
  vertex(0, 0x10, 0x20, 0x30);
  const uint32_t cmd = GTE_CMD_MVMVA | SF | (2u << 13);  // mx RT, v V0, cv FC
  gte_execute(&cpu, cmd);
  // Only the second and third columns reach the result: (0x4000 + 0x3000) >> 12 = 7. The first
  // column, with FC, is 0x10010 after the shift and shows up in FLAG alone.
  EXPECT_EQ(rd(GTE_MAC1), (0x200u * 0x20 + 0x100u * 0x30) >> 12);
  EXPECT_EQ(rd(GTE_IR1), (0x200u * 0x20 + 0x100u * 0x30) >> 12);
  EXPECT_EQ(flag(), 0x81000000u) << "FC x 0x1000 + RT11 x VX overflows IR1";

  // The discarded sum is now 0x10 + 0x10 = 0x20, which fits IR1, so the flag goes away while the
  // result stays 7.
  wc(GTE_RFC, 0x10);
  gte_execute(&cpu, cmd);
  EXPECT_EQ(flag(), 0u);
  EXPECT_EQ(rd(GTE_MAC1), (0x200u * 0x20 + 0x100u * 0x30) >> 12) << "FC never reaches MAC";
}

TEST_F(GteExec, MvmvaOperandSelection) {
  wc(GTE_L11_12, xy(0x1000, 0));
  wc(GTE_L13_21, xy(0, 0));
  wc(GTE_L22_23, xy(0x2000, 0));
  wc(GTE_L31_32, 0);
  wc(GTE_L33, 0x800);
  wc(GTE_RBK, 5);
  wc(GTE_GBK, 6);
  wc(GTE_BBK, 7);
  wd(GTE_IR1, 100);
  wd(GTE_IR2, 200);
  wd(GTE_IR3, 300);
  // Light matrix, IR as the vector, background as the translation. The diagonal is 1.0, 2.0 and
  // 0.5, giving 100 + 5, 400 + 6 and 150 + 7.
  gte_execute(&cpu, GTE_CMD_MVMVA | SF | (1u << 17) | (3u << 15) | (1u << 13));
  EXPECT_EQ(rd(GTE_MAC1), 105u);
  EXPECT_EQ(rd(GTE_MAC2), 406u);
  EXPECT_EQ(rd(GTE_MAC3), 157u);

  // mx = 3: first row (-(R << 4), R << 4, IR0); rows 2 and 3 repeat RT13, RT22.
  wd(GTE_RGBC, 2);
  wd(GTE_IR0, 0x1000);
  wc(GTE_RT13_21, 0x1000);
  wc(GTE_RT22_23, 0x2000);
  vertex(1, 0x1000, 0x3000, 0x10);
  // Selecting 3 for the translation adds nothing, so the background values set above must not
  // appear. The first row gives -32 + 96 + 16 = 80.
  gte_execute(&cpu, GTE_CMD_MVMVA | SF | (3u << 17) | (1u << 15) | (3u << 13));
  EXPECT_EQ(rd(GTE_MAC1), (uint32_t)((-32 * 0x1000 + 32 * 0x3000 + 0x1000 * 0x10) >> 12));
  EXPECT_EQ(rd(GTE_MAC2), (uint32_t)((0x1000 * (0x1000 + 0x3000 + 0x10)) >> 12));
  EXPECT_EQ(rd(GTE_MAC3), (uint32_t)((0x2000 * (0x1000 + 0x3000 + 0x10)) >> 12));
}

TEST_F(GteExec, Mac44BitOverflowFlagsAndWraps) {
  // TR x 0x1000 at the limit plus a positive product crosses 2^43.
  wc(GTE_TRX, 0x7FFFFFFF);
  wc(GTE_TRY, 0x80000000);
  wc(GTE_RT11_12, 0x7FFF);
  wc(GTE_RT22_23, 0x7FFF);
  vertex(0, 0x7FFF, -0x8000, 0);
  gte_execute(&cpu, GTE_CMD_MVMVA | SF);
  // The 2^44 correction becomes 2^32 after the shift by 12, so it cannot be seen in the 32 bits of
  // MAC. The flags below are what prove the overflow: bit 30 for MAC1 above the range, bit 26 for
  // MAC2 below it.
  const int64_t s1 = 0x7FFFFFFFll * 0x1000 + 0x7FFFll * 0x7FFF - (1ll << 44);
  const int64_t s2 = -0x80000000ll * 0x1000 + 0x7FFFll * -0x8000 + (1ll << 44);
  EXPECT_EQ(rd(GTE_MAC1), (uint32_t)(int32_t)(s1 >> 12));
  EXPECT_EQ(rd(GTE_MAC2), (uint32_t)(int32_t)(s2 >> 12));
  const uint32_t f = flag();
  EXPECT_TRUE(f & (1u << 30)) << std::hex << f;
  EXPECT_TRUE(f & (1u << 26)) << std::hex << f;
  EXPECT_TRUE(f & 0x80000000u);
}

TEST_F(GteExec, ColourPushLimits) {
  // GPF with IR0 = 1.0 copies IR into MAC; the push takes MAC >> 4.
  struct Case { int ir; uint32_t colour; bool flagged; } cases[] = {
      {0x1000, 255, true}, {0xFFF, 255, false}, {0, 0, false}, {-16, 0, true}, {0x7F0, 0x7F, false},
  };
  // 0x1000 >> 4 is 256 and is limited to 255 with a flag, while 0xFFF >> 4 is exactly 255 and
  // raises none. -16 >> 4 is -1, limited to 0 with a flag.
  for (const Case& c : cases) {
    wd(GTE_IR0, 0x1000);
    // GPF overwrites the IR registers with its results, so every case loads them again.
    wd(GTE_IR1, (uint32_t)c.ir);
    wd(GTE_IR2, 0);
    wd(GTE_IR3, 0);
    wd(GTE_RGBC, 0xAB000000);
    gte_execute(&cpu, GTE_CMD_GPF | SF);
    EXPECT_EQ(rd(GTE_RGB2), 0xAB000000u | c.colour) << c.ir;
    // Colour saturation does not count towards the summary bit.
    EXPECT_EQ(flag(), c.flagged ? (1u << 21) : 0u) << c.ir;
  }
}

TEST_F(GteExec, ColourFifoAndDpctAdvance) {
  wd(GTE_RGB0, 0x00000010);
  wd(GTE_RGB1, 0x00000020);
  wd(GTE_RGB2, 0x00000030);
  wd(GTE_RGBC, 0x77000000);
  // IR0 = 0: each result equals its source colour, with RGBC's code byte.
  gte_execute(&cpu, GTE_CMD_DPCT | SF);
  EXPECT_EQ(rd(GTE_RGB0), 0x77000010u);
  EXPECT_EQ(rd(GTE_RGB1), 0x77000020u);
  EXPECT_EQ(rd(GTE_RGB2), 0x77000030u);
}

TEST_F(GteExec, NclipAndOuterProduct) {
  wd(GTE_SXY0, xy(0, 0));
  wd(GTE_SXY1, xy(10, 0));
  wd(GTE_SXY2, xy(0, 10));
  gte_execute(&cpu, GTE_CMD_NCLIP);
  // The middle term alone is nonzero: SX1 x (SY2 - SY0) = 10 x 10.
  EXPECT_EQ(rd(GTE_MAC0), 100u);
  wd(GTE_SXY0, xy(-0x8000, 0x7FFF));
  wd(GTE_SXY1, xy(0x7FFF, -0x8000));
  wd(GTE_SXY2, xy(-0x8000, -0x8000));
  gte_execute(&cpu, GTE_CMD_NCLIP);
  const int64_t m = -0x8000ll * (-0x8000 + 0x8000) + 0x7FFFll * (-0x8000 - 0x7FFF) +
                    -0x8000ll * (0x7FFF + 0x8000);
  // The true value is -(65535 x 65535), whose low 32 bits read as the positive 0x1FFFF; only the
  // flag reveals the overflow.
  EXPECT_EQ(rd(GTE_MAC0), (uint32_t)m);
  EXPECT_EQ(flag(), 0x80008000u) << "MAC0 below -2^31";

  wc(GTE_RT11_12, 2);
  wc(GTE_RT22_23, 3);
  wc(GTE_RT33, 5);
  wd(GTE_IR1, 7);
  wd(GTE_IR2, 11);
  wd(GTE_IR3, 13);
  gte_execute(&cpu, GTE_CMD_OP);
  // The diagonal of RT serves as the vector (2, 3, 5). All products need the original IR values:
  // MAC2 uses IR1 = 7 although the command also replaces IR1 with -16.
  EXPECT_EQ(rd(GTE_MAC1), (uint32_t)(13 * 3 - 11 * 5));
  EXPECT_EQ(rd(GTE_MAC2), (uint32_t)(7 * 5 - 13 * 2));
  EXPECT_EQ(rd(GTE_MAC3), (uint32_t)(11 * 2 - 7 * 3));
}

TEST_F(GteExec, WriteBackKeepsUntouchedRegisters) {
  wd(GTE_RES1, 0x12345678);
  wd(GTE_LZCS, 0x00010000);
  wc(GTE_DQB, 0xCAFE);
  wc(GTE_FLAG, 0xFFFFFFFF);
  wd(GTE_IR1, 0x500);
  // A copy by value is needed because gte_execute changes the registers in place.
  GteRegisters before = *gte_regs(&cpu);
  gte_execute(&cpu, GTE_CMD_SQR | SF);
  GteRegisters* r = gte_regs(&cpu);
  EXPECT_EQ(r->data[GTE_RES1], 0x12345678u);
  EXPECT_EQ(r->data[GTE_LZCR], 15u);
  // The first 31 control words are compared; FLAG is the last one and is expected to change.
  EXPECT_EQ(memcmp(before.ctrl, r->ctrl, 31 * 4), 0);
  EXPECT_EQ(r->ctrl[GTE_FLAG], 0u) << "FLAG starts at 0 for every command";
  EXPECT_EQ(r->data[GTE_IRGB], gte_irgb_from_ir(r->data[GTE_IR1], 0, 0));
}

TEST_F(GteExec, UnknownCommandStopsWithTheCommandWord) {
  const uint32_t unknown[] = {0x00, 0x1A, 0x02, 0x3C, 0x0A};
  for (uint32_t n : unknown) {
    EXPECT_FALSE(gte_command_known(n));
    char expect[64];
    // The parentheses are escaped because the expected text is matched as a regular expression
    // against stderr. The death test runs the command in a child process, so the loop survives the
    // exit.
    snprintf(expect, sizeof expect, "FATAL: GTE unknown command 0x%02X \\(word 0x%08X\\)", n, n | SF);
    EXPECT_EXIT(gte_execute(&cpu, n | SF), ::testing::ExitedWithCode(1), expect);
  }
  int known = 0;
  for (uint32_t n = 0; n < 64; ++n) known += gte_command_known(n);
  EXPECT_EQ(known, 22);
}

TEST_F(GteExec, CommandStartsTheTimingAndWaitsForThePrevious) {
  const uint64_t t0 = sched_now();
  // Making the GTE ready at the current time lets the first command start without waiting. Times
  // are relative to t0 because the fixture resets the CPU context but not the scheduler clock.
  cpu.gte_ready = t0;
  gte_command(&cpu, GTE_CMD_RTPT | SF);
  EXPECT_EQ(cpu.gte_ready, t0 + 22);
  gte_command(&cpu, GTE_CMD_NCDT | SF);
  EXPECT_EQ(sched_now(), t0 + 22) << "the second command waited for the first";
  EXPECT_EQ(cpu.gte_ready, t0 + 22 + 43);
}

int s_hook_calls = 0;
// Overwrites TRX in the live registers and returns 1 to report the substitution; putting the old
// value back is left to the executor.
int substitute_translation(CpuContext* cpu, uint32_t cmd) {
  ++s_hook_calls;
  gte_regs(cpu)->ctrl[GTE_TRX] = 0x40;
  return 1;
}

TEST_F(GteExec, CaptureHookSubstitutesAndIsUndone) {
  identity_projection(0x100);
  wc(GTE_TRX, 0x10);
  vertex(0, 0, 0, 0x100);
  s_hook_calls = 0;
  gte_set_capture_hook(substitute_translation);
  gte_execute(&cpu, GTE_CMD_RTPS | SF);
  gte_execute(&cpu, GTE_CMD_NCLIP);
  // The hook is global, so it is removed before the checks and cannot affect later tests.
  gte_set_capture_hook(nullptr);
  EXPECT_EQ(s_hook_calls, 1) << "only RTPS/RTPT consult the hook";
  // The vertex has x = 0, so MAC1 is the translation itself, and NCLIP writes MAC0 and leaves this
  // value alone.
  EXPECT_EQ(rd(GTE_MAC1), 0x40u) << "the substituted translation was used";
  EXPECT_EQ(gte_read_control(&cpu, GTE_TRX), 0x10u) << "the guest's own TR is back";
}

}  // namespace
