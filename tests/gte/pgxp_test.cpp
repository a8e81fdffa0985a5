// Precision geometry: the shadow map and switches, the CPU and GTE hooks, the
// vertex caches with their lookups, the settings resolution and NCLIP.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "enhance/widescreen.h"
#include "gpu/gpu.h"
#include "gte/gte.h"
#include "gte/pgxp.h"
#include "gte/pgxp_internal.h"
#include "runtime/bus/memory.h"
#include "runtime/core/cpu_context.h"

namespace {

// Instruction words.
uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  // The mask keeps the sign bits of a negative immediate out of the register fields.
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// The opcode field stays 0, the MIPS SPECIAL group, where funct selects the operation.
uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// The kind sits in the rs field; 4, used below, is MTC2.
uint32_t cop2(uint32_t kind, uint32_t rt, uint32_t rd) { return (0x12u << 26) | (kind << 21) | (rt << 16) | (rd << 11); }

// The shadow state and its switches are global, so SetUp brings them to a known state: tracking
// on, everything optional off except the position fallback, and no shadow left current from an
// earlier test.
class Pgxp : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    g_mem.ram_mask = RAM_SIZE_2MB - 1;
    while (pgxp_hold_count() > 0) pgxp_release();
    pgxp_set_enabled(1);
    pgxp_set_cpu_mode(0);
    pgxp_set_tolerance(-1.0f);
    pgxp_set_position_fallback(1);
    pgxp_set_preserve_projection(0);
    pgxp_set_culling(0);
    // Must come after the holds are released, since an invalidation under a hold is only deferred.
    pgxp_invalidate_all();
    ASSERT_TRUE(pgxp_tracking_active());
  }
  void TearDown() override {
    gte_set_geometry_correction(0);
    pgxp_set_cpu_mode(0);
  }
  // A precise shadow in a register: x and y in 16.16.
  void give_reg(uint32_t r, uint32_t value, int32_t x, int32_t y, uint16_t flags = 3, uint16_t z = 0) {
    PgxpValue& v = g_pgxp.gpr[r];
    // The reset comes first because it ties the shadow to the value and the current generation but
    // clears the flags; the position and flags are then filled in on top.
    pgxp_reset(v, value);
    v.x = x;
    v.y = y;
    v.z = z;
    v.flags = flags;
  }
};

TEST_F(Pgxp, AddressMapFollowsTheRamMaskAndScratchpad) {
  g_mem.ram_mask = RAM_SIZE_2MB - 1;
  // A 2 MB mask folds 0x200000 back to 0, so the mirror shares a cell; with 8 MB the two addresses
  // are distinct.
  EXPECT_EQ(pgxp_lookup_address(0x80000000), pgxp_lookup_address(0x80200000));
  g_mem.ram_mask = RAM_SIZE_8MB - 1;
  EXPECT_NE(pgxp_lookup_address(0x00000000), pgxp_lookup_address(0x00200000));
  g_mem.ram_mask = RAM_SIZE_2MB - 1;
  // Offset 0x3FC is word 255, the last of the 1 KB scratchpad; 0x400 is one byte past its end.
  EXPECT_EQ(pgxp_lookup_address(0x1F8003FC), &g_pgxp.scratch[255]);
  EXPECT_EQ(pgxp_lookup_address(0x1F800400), nullptr);
  EXPECT_EQ(pgxp_lookup_address(0x1F801810), nullptr);  // IO has no shadow
}

TEST_F(Pgxp, HoldDefersInvalidationUntilTheMatchingRelease) {
  // Holds nest. Both invalidations below merge into a single generation step, taken when the last
  // hold goes; release returns 1 for that one only and does not count below zero.
  const uint32_t gen = pgxp_generation();
  pgxp_hold();
  pgxp_hold();
  EXPECT_FALSE(pgxp_tracking_active());
  pgxp_invalidate_all();
  pgxp_invalidate_all();
  EXPECT_EQ(pgxp_generation(), gen);
  EXPECT_EQ(pgxp_release(), 0);  // still held once
  EXPECT_EQ(pgxp_generation(), gen);
  EXPECT_EQ(pgxp_release(), 1);
  EXPECT_EQ(pgxp_generation(), gen + 1);
  EXPECT_EQ(pgxp_release(), 0) << "release at depth 0";
  EXPECT_EQ(pgxp_generation(), gen + 1);
  EXPECT_EQ(pgxp_hold_count(), 0);
}

TEST_F(Pgxp, ValueChangeInTheHighHalfKeepsX) {
  PgxpValue* cell = pgxp_lookup_address(0x80001000);
  pgxp_reset(*cell, 0x00200010);
  cell->x = 0x108000;
  cell->y = 0x200000;
  cell->z = 7;
  cell->flags = PGXP_X_VALID | PGXP_Y_VALID | PGXP_Z_VALID | PGXP_H_VALID;
  // Memory now holds 0x00300010 while the shadow was made for 0x00200010. The low halves agree, so
  // the precise x of 16.5 still applies; the high half differs, so y and the remaining flags are
  // dropped.
  pgxp_hook_load(&cpu, itype(0x23, 0, 5, 0), 0x80001000, 0x00300010);  // LW r5
  const PgxpValue& r5 = g_pgxp.gpr[5];
  EXPECT_TRUE(pgxp_current(r5));
  EXPECT_EQ(r5.flags, PGXP_X_VALID);
  EXPECT_EQ(r5.x, 0x108000);
  // The shadow is tied to the loaded word, not to the old one, which is what makes it current.
  EXPECT_EQ(r5.value, 0x00300010u);
}

TEST_F(Pgxp, LoadsAndStores) {
  PgxpValue* cell = pgxp_lookup_address(0x80002000);
  pgxp_reset(*cell, 0x00200010);
  // 16.5 in 16.16, half a pixel beyond the integer 0x10 in the low half.
  cell->x = 0x108000;
  cell->y = 0x200000;
  cell->flags = 3;
  // LB always resets, even from a fully precise word.
  pgxp_hook_load(&cpu, itype(0x20, 0, 6, 0), 0x80002000, 0x10);
  EXPECT_EQ(g_pgxp.gpr[6].flags, 0);
  EXPECT_TRUE(pgxp_current(g_pgxp.gpr[6]));
  // LH of the low half carries the precise x.
  pgxp_hook_load(&cpu, itype(0x21, 0, 7, 0), 0x80002000, 0x10);
  EXPECT_EQ(g_pgxp.gpr[7].flags, 3);
  EXPECT_EQ(g_pgxp.gpr[7].x, 0x108000);
  // SW from r0 resets the cell to 0.
  pgxp_hook_store(&cpu, itype(0x2B, 0, 0, 0), 0x80002000, 0);
  EXPECT_TRUE(pgxp_current(*cell));
  EXPECT_EQ(cell->flags, 0);
  EXPECT_EQ(cell->value, 0u);
  // SW of a precise register copies its shadow; SWL of a part invalidates.
  give_reg(8, 0x00400020, 0x204000, 0x400000);
  pgxp_hook_store(&cpu, itype(0x2B, 0, 8, 0), 0x80002000, 0x00400020);
  EXPECT_EQ(cell->x, 0x204000);
  EXPECT_EQ(cell->flags, 3);
  // 0x80002001 lies inside the word at 0x80002000, so the partial store hits the same cell.
  pgxp_hook_store(&cpu, itype(0x2A, 0, 8, 0), 0x80002001, 0x00400020);
  EXPECT_FALSE(pgxp_current(*cell));
}

TEST_F(Pgxp, AluMovesAndCpuMode) {
  give_reg(4, 0x00100020, 0x208000, 0x100000);
  // ADDIU +0 copies, ADDIU +4 resets without CPU mode.
  pgxp_hook_alu(&cpu, itype(0x09, 4, 5, 0), 0x00100020, 0x00100020, 0);
  EXPECT_EQ(g_pgxp.gpr[5].x, 0x208000);
  EXPECT_EQ(g_pgxp.gpr[5].flags, 3);
  pgxp_hook_alu(&cpu, itype(0x09, 4, 6, 4), 0x00100024, 0x00100020, 4);
  EXPECT_EQ(g_pgxp.gpr[6].flags, 0);
  pgxp_set_cpu_mode(1);
  pgxp_hook_alu(&cpu, itype(0x09, 4, 6, 4), 0x00100024, 0x00100020, 4);
  // The immediate is added in 16.16: 32.5 + 4 = 36.5, or 0x248000.
  EXPECT_EQ(g_pgxp.gpr[6].x, 0x248000);
  EXPECT_EQ(g_pgxp.gpr[6].flags, 3);

  // SRA 16 moves the precise y into x only in CPU mode (callers pass rs, rt).
  give_reg(9, 0x00300000, 0, 0x308000, PGXP_X_VALID | PGXP_Y_VALID);
  pgxp_set_cpu_mode(0);
  pgxp_hook_alu(&cpu, rtype(0, 9, 10, 16, 0x03), 0x30, 0, 0x00300000);
  EXPECT_EQ(g_pgxp.gpr[10].flags, 0);
  pgxp_set_cpu_mode(1);
  pgxp_hook_alu(&cpu, rtype(0, 9, 10, 16, 0x03), 0x30, 0, 0x00300000);
  // The shift moves the high half down, so the precise y of 48.5 becomes the x of a register whose
  // integer value is 0x30 = 48.
  EXPECT_EQ(g_pgxp.gpr[10].x, 0x308000);
  EXPECT_EQ(g_pgxp.gpr[10].flags & PGXP_X_VALID, PGXP_X_VALID);
}

TEST_F(Pgxp, DivuOfANegativeOperandMakesNoReal) {
  pgxp_set_cpu_mode(1);
  give_reg(4, 0xFFFFFFF0, 0, 0);
  // A real is a triple of the precise number, the integer it stands for and the generation; it is
  // current only while the latter two still match.
  g_pgxp.real_gpr[4] = {-16.25, 0xFFFFFFF0, pgxp_generation()};
  g_pgxp.real_gpr[5] = {2.0, 2, pgxp_generation()};
  // Unsigned, 0xFFFFFFF0 / 2 is 0x7FFFFFF8, but the real operand is -16.25 and would give -8.125.
  // The two no longer describe the same number, so LO must not receive a real.
  pgxp_hook_muldiv(&cpu, rtype(4, 5, 0, 0, 0x1B), 0, 0x7FFFFFF8, 0xFFFFFFF0, 2);
  EXPECT_FALSE(pgxp_real_current(g_pgxp.real_gpr[kPgxpLo], 0x7FFFFFF8));
  // The signed divide of the same reals makes one.
  pgxp_hook_muldiv(&cpu, rtype(4, 5, 0, 0, 0x1A), 0, 0xFFFFFFF8, 0xFFFFFFF0, 2);
  ASSERT_TRUE(pgxp_real_current(g_pgxp.real_gpr[kPgxpLo], 0xFFFFFFF8));
  EXPECT_DOUBLE_EQ(g_pgxp.real_gpr[kPgxpLo].real, -8.125);
}

TEST_F(Pgxp, MvmvaCarriesRealsThroughTheMatrixInCpuMode) {
  GteRegisters* r = gte_regs(&cpu);
  r->ctrl[GTE_RT11_12] = 0x1000;
  r->ctrl[GTE_RT22_23] = 0x1000;
  r->ctrl[GTE_RT33] = 0x1000;
  r->data[GTE_IR1] = 1;
  // The integer register holds 1 while its real holds 1.5, so a real result can be told from one
  // rebuilt out of the integer.
  g_pgxp.real_data[GTE_IR1] = {1.5, 1, pgxp_generation()};
  const uint32_t cmd = GTE_CMD_MVMVA | GTE_CMD_SF | (3u << 15) | (3u << 13);  // RT x IR, no translation
  gte_execute(&cpu, cmd);
  EXPECT_FALSE(pgxp_real_current(g_pgxp.real_data[GTE_MAC1], 1)) << "no reals without CPU mode";
  pgxp_set_cpu_mode(1);
  // The first command wrote IR1 as well, so the real is supplied again before the second run.
  g_pgxp.real_data[GTE_IR1] = {1.5, 1, pgxp_generation()};
  gte_execute(&cpu, cmd);
  // Checked first because the real counts only together with the integer result it accompanies.
  ASSERT_EQ(r->data[GTE_MAC1], 1u);
  ASSERT_TRUE(pgxp_real_current(g_pgxp.real_data[GTE_MAC1], 1));
  EXPECT_DOUBLE_EQ(g_pgxp.real_data[GTE_MAC1].real, 1.5);
  EXPECT_TRUE(pgxp_real_current(g_pgxp.real_data[GTE_IR1], 1));
  // One precise operand makes every matching row real.
  EXPECT_TRUE(pgxp_real_current(g_pgxp.real_data[GTE_MAC2], 0));
  // Row 2 uses IR2, which is 0, so its real is exactly 0.0 and still counts as known.
  EXPECT_DOUBLE_EQ(g_pgxp.real_data[GTE_MAC2].real, 0.0);
}

TEST_F(Pgxp, MtcToSxypAfterThreeProjectionsAdvancesTheFifoOnce) {
  // Leaves x values of 10, 11 and 12 in SXY0 to SXY2.
  for (int i = 0; i < 3; ++i) pgxp_push_screen_vertex((10 + i) << 16, 20 << 16, 100, (uint32_t)(20 << 16 | (10 + i)));
  const int32_t sxy1_x = g_pgxp.gte_data[GTE_SXY1].x, sxy2_x = g_pgxp.gte_data[GTE_SXY2].x;
  give_reg(3, 0x00500050, 0x508000, 0x500000);
  cpu.gpr[3] = 0x00500050;
  // The write and the hook both see this one move, in this order. Only one of them may shift the
  // FIFO: after a single step SXY0 holds 11, after two it would hold 12.
  gte_write_data(&cpu, GTE_SXYP, 0x00500050);  // tells the shadow FIFO
  pgxp_hook_cop2_move(&cpu, cop2(4, 3, GTE_SXYP), 0x00500050);
  EXPECT_EQ(g_pgxp.gte_data[GTE_SXY0].x, sxy1_x);
  EXPECT_EQ(g_pgxp.gte_data[GTE_SXY1].x, sxy2_x);
  EXPECT_EQ(g_pgxp.gte_data[GTE_SXY2].x, 0x508000);
  EXPECT_EQ(memcmp(&g_pgxp.gte_data[GTE_SXY2], &g_pgxp.gte_data[GTE_SXYP], sizeof(PgxpValue)), 0);
}

// Preserved projection: the screen-vertex shadow is the exact quotient of
// the unshifted sums, not IR1 x H / SZ3 with IR1 already truncated.
TEST_F(Pgxp, PreservedProjectionDividesTheUnshiftedSums) {
  // Mixed, non-round elements leave a remainder in the low 12 bits of the sums, the part that the
  // shift to IR1 discards.
  const int16_t rt[3][3] = {{3000, 1200, -500}, {-900, 3100, 700}, {400, -800, 3900}};
  const int16_t v[3] = {77, -41, 13};
  auto project = [&](int32_t trx, int32_t trz) {
    gte_write_control(&cpu, GTE_RT11_12, (uint16_t)rt[0][0] | (uint32_t)(uint16_t)rt[0][1] << 16);
    gte_write_control(&cpu, GTE_RT13_21, (uint16_t)rt[0][2] | (uint32_t)(uint16_t)rt[1][0] << 16);
    gte_write_control(&cpu, GTE_RT22_23, (uint16_t)rt[1][1] | (uint32_t)(uint16_t)rt[1][2] << 16);
    gte_write_control(&cpu, GTE_RT31_32, (uint16_t)rt[2][0] | (uint32_t)(uint16_t)rt[2][1] << 16);
    gte_write_control(&cpu, GTE_RT33, (uint16_t)rt[2][2]);
    gte_write_control(&cpu, GTE_TRX, (uint32_t)trx);
    gte_write_control(&cpu, GTE_TRY, (uint32_t)-3);
    gte_write_control(&cpu, GTE_TRZ, (uint32_t)trz);
    gte_write_control(&cpu, GTE_OFX, 160u << 16);
    gte_write_control(&cpu, GTE_OFY, 120u << 16);
    gte_write_control(&cpu, GTE_H, 240);
    gte_write_data(&cpu, GTE_VXY0, (uint16_t)v[0] | (uint32_t)(uint16_t)v[1] << 16);
    gte_write_data(&cpu, GTE_VZ0, (uint32_t)(uint16_t)v[2]);
    gte_execute(&cpu, GTE_CMD_RTPS | GTE_CMD_SF);
  };
  auto exact = [&](int row, int32_t tr) {
    // The translation is scaled by 4096 to match the 4.12 products, and the sum is deliberately
    // left unshifted.
    const int64_t sum = (int64_t)tr * 4096 + rt[row][0] * v[0] + rt[row][1] * v[1] + rt[row][2] * v[2];
    return sum;
  };
  enum Outcome { kPreserved, kRejected, kNoCandidate };
  // With trx 3000 the vertex lands near x = 1324, beyond the limit of 1023, so a candidate is made
  // and rejected. 40000 exceeds the 32767 that IR1 can hold, and trz 50 gives an SZ3 of 77, less
  // than half of H = 240, so the division overflows; neither of these makes a candidate.
  struct Case {
    const char* what;
    int32_t trx, trz;
    Outcome outcome;
  } cases[] = {
      {"ordinary vertex", 5, 600, kPreserved},
      {"clamped at the right edge", 3000, 600, kRejected},
      {"IR1 saturated", 40000, 600, kNoCandidate},
      {"too near for the division", 5, 50, kNoCandidate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the switch the shadow is the hardware's own quotient.
    pgxp_set_preserve_projection(0);
    project(c.trx, c.trz);
    // Copied before the second run overwrites SXY2; the cases that fall back must reproduce
    // exactly this position.
    const int32_t hw_x = g_pgxp.gte_data[GTE_SXY2].x, hw_y = g_pgxp.gte_data[GTE_SXY2].y;
    pgxp_set_preserve_projection(1);
    uint64_t before[kPgxpCounterCount], after[kPgxpCounterCount];
    // The counters are cumulative, so only the difference around one projection means anything.
    pgxp_stats_copy(before);
    project(c.trx, c.trz);
    pgxp_stats_copy(after);
    const PgxpValue& s = g_pgxp.gte_data[GTE_SXY2];
    const uint64_t produced = after[PGXP_C_PPP_PRODUCED] - before[PGXP_C_PPP_PRODUCED];
    const uint64_t rejected = after[PGXP_C_PPP_WINDOW_FALLBACK] - before[PGXP_C_PPP_WINDOW_FALLBACK];
    if (c.outcome == kPreserved) {
      // Both sums carry the same factor of 4096, so it cancels in the quotient. For the ordinary
      // vertex 195780 x 240 / 2571900 + 160 is about 178.27, while the truncated 47 x 240 / 627 +
      // 160 gives about 177.99.
      const double scale = 240.0 * 65536.0 / (double)exact(2, c.trz);
      const int32_t ex = (int32_t)std::floor((double)exact(0, c.trx) * scale + 160.0 * 65536.0);
      const int32_t ey = (int32_t)std::floor((double)exact(1, -3) * scale + 120.0 * 65536.0);
      EXPECT_EQ(s.x, ex);
      EXPECT_EQ(s.y, ey);
      EXPECT_NE(hw_x, ex) << "the case must show IR1's truncation";
      EXPECT_EQ(produced, 1u);
      EXPECT_EQ(rejected, 0u);
    } else {
      EXPECT_EQ(s.x, hw_x);
      EXPECT_EQ(s.y, hw_y);
      EXPECT_EQ(produced, 0u);
      EXPECT_EQ(rejected, c.outcome == kRejected ? 1u : 0u);
    }
  }
  pgxp_set_preserve_projection(0);
}

TEST_F(Pgxp, GeometryCorrectionAloneDecidesTracking) {
  // Texture correction can ask for tracking too, so it is turned off to leave geometry correction
  // as the only reason.
  gpu_set_texture_correction(0);
  pgxp_set_enabled(0);
  gte_set_geometry_correction(1);
  EXPECT_TRUE(pgxp_tracking_active());
  gte_set_geometry_correction(0);
  EXPECT_FALSE(pgxp_enabled()) << "nothing else needs tracking";
}

TEST_F(Pgxp, VertexCacheAmbiguityWindowAndWrap) {
  gte_set_geometry_correction(1);
  ASSERT_TRUE(gte_geometry_correction_enabled());
  int32_t x = 0, y = 0;
  // Two precise positions on one pixel: an ambiguous miss until invalidated.
  gte_vertex_cache_write(100, 50, 0x648000, 0x320000);
  gte_vertex_cache_write(100, 50, 0x64C000, 0x320000);
  const uint32_t w = (50u << 16) | 100;
  EXPECT_EQ(gte_vertex_cache_lookup(w, &x, &y), 0);
  uint64_t lookups, hits, unrecorded, ambiguous;
  gte_geometry_correction_stats(&lookups, &hits, &unrecorded, &ambiguous);
  EXPECT_EQ(ambiguous, 1u);
  // An ambiguous cell does not recover by itself; after the invalidation the same single write
  // gives a hit.
  gte_invalidate_vertex_cache();
  gte_vertex_cache_write(100, 50, 0x648000, 0x320000);
  EXPECT_EQ(gte_vertex_cache_lookup(w, &x, &y), 1);
  EXPECT_EQ(x, 0x648000);
  // SX 1023 answers from the cache when a cell was filled there (the
  // transform itself never writes it, so fill the cell by hand).
  EXPECT_EQ(gte_vertex_cache_lookup((10u << 16) | 1023, &x, &y), 0);
  gte_geometry_correction_stats(&lookups, &hits, &unrecorded, &ambiguous);
  EXPECT_EQ(unrecorded, 1u) << "SX 1023 is looked up, not refused as out of range";

  // x field 0x0800 used by the GPU as -2048 moves the precise x by -4096.
  PgxpValue* cell = pgxp_lookup_address(0x80003000);
  pgxp_reset(*cell, 0x00100800);
  cell->x = 2048 << 16;
  cell->y = 16 << 16;
  cell->flags = 3;
  int32_t px, py;
  uint32_t pz;
  // The low half 0x0800 is 2048 as stored, but the caller passes -2048, the same 12 bits read as
  // signed. The precise x has to follow that wrap, or it would lie 4096 pixels from the vertex
  // being drawn.
  EXPECT_EQ(pgxp_lookup_vertex(0x80003000, 0x00100800, -2048, 16, &px, &py, &pz), 2);
  EXPECT_EQ(px, -2048 << 16);
  // Without an address and without fallback: native.
  pgxp_set_position_fallback(0);
  EXPECT_EQ(pgxp_lookup_vertex(0xFFFFFFFF, w, 100, 50, &px, &py, &pz), 0);
  // The vertex cache still holds 100.5 for this word, so a plain 100 shows that the fallback
  // really was not consulted.
  EXPECT_EQ(px, 100 << 16);
}

// The frame source is a plain function pointer without a context argument, so the counter lives at
// file scope.
uint32_t s_frame = 0;
uint32_t test_frame() { return s_frame; }

TEST_F(Pgxp, ScreenVertexEntriesLiveFourFrames) {
  gte_screen_vertex_set_frame_source(test_frame);
  gte_screen_vertex_cache_enable(1);
  ASSERT_TRUE(gte_screen_vertex_cache_active());
  GteRegisters* r = gte_regs(&cpu);
  r->ctrl[GTE_RT11_12] = 0x1000;
  r->ctrl[GTE_RT22_23] = 0x1000;
  r->ctrl[GTE_RT33] = 0x1000;
  // With an identity matrix and no translation, the view position equals the vertex: 0x10, 0x20,
  // 0x30.
  r->data[GTE_VXY0] = 0x00200010;
  r->data[GTE_VZ0] = 0x30;
  s_frame = 10;
  gte_record_screen_vertex(&cpu, 0x00050005, 0x80010000, 0);
  GteScreenVertex out[2];
  // Recorded in frame 10, the entry is still found at an age of 4 and is gone at 5.
  s_frame = 14;
  ASSERT_EQ(gte_lookup_screen_vertex(0x00050005, out), 1);
  EXPECT_EQ(out[0].view_x, 0x10);
  EXPECT_EQ(out[0].view_z, 0x30);
  s_frame = 15;
  EXPECT_EQ(gte_lookup_screen_vertex(0x00050005, out), 0);
  // SetUp does not reset this cache or its frame source, so the test has to undo both itself.
  gte_screen_vertex_cache_enable(0);
  gte_screen_vertex_set_frame_source(nullptr);
}

TEST_F(Pgxp, AllocationFailureLeavesTrackingOff) {
  // Only the first enable allocates; run it in a fresh state by freeing.
  PgxpValue* saved = g_pgxp.mem;
  g_pgxp.mem = nullptr;
  pgxp_set_enabled(0);
  pgxp_fail_next_allocation(1);
  EXPECT_EQ(pgxp_set_enabled(1), 0);
  EXPECT_FALSE(pgxp_enabled());
  EXPECT_FALSE(pgxp_tracking_active());
  g_pgxp.mem = saved;
  EXPECT_EQ(pgxp_set_enabled(1), 1);
}

// ---- Settings ----

class PgxpSettings : public ::testing::Test {
 protected:
  // A variable from the developer's shell or a request left by another test would otherwise decide
  // the outcome.
  void SetUp() override {
    for (const char* n : {"PSX_GEOMETRY_CORRECTION", "PSX_PERSPECTIVE_TEXTURING", "PSX_PGXP_CPU_MODE", "PSX_PGXP_CULLING"})
      unsetenv(n);
    pgxp_clear_mod_request();
  }
  void TearDown() override {
    // The variables and the request are cleared first, so applying a default input returns the
    // global switches to their defaults and not to this test's values.
    SetUp();
    PgxpSettingsResult r;
    pgxp_apply_settings(&r, PgxpSettingsInput{}, nullptr);
  }
};

TEST_F(PgxpSettings, EnvironmentBeatsTheModAndForcesCullingOff) {
  pgxp_request_from_mod(1, 1, 1);
  setenv("PSX_GEOMETRY_CORRECTION", "0", 1);
  setenv("PSX_PGXP_CULLING", "1", 1);
  PgxpSettingsResult r;
  pgxp_apply_settings(&r, PgxpSettingsInput{}, nullptr);
  EXPECT_EQ(r.geometry, 0);
  // Culling stays off although its own variable asks for it, here with geometry correction
  // switched off.
  EXPECT_EQ(r.culling, 0);
  EXPECT_EQ(r.perspective, 1) << "the mod still asks for perspective";
  EXPECT_EQ(r.cpu_mode, 1);
}

TEST_F(PgxpSettings, EmptyCpuModeIsOffAndNoToleranceKeyDisablesTheTest) {
  setenv("PSX_PGXP_CPU_MODE", "", 1);
  PgxpSettingsInput in;
  in.cpu_mode_setting = 1;
  // The value alone has no effect: until tolerance_given is set, the tolerance in force is -1, and
  // only the second apply brings in 0.25.
  in.tolerance_setting = 0.25;
  PgxpSettingsResult r;
  pgxp_apply_settings(&r, in, nullptr);
  EXPECT_EQ(r.cpu_mode, 0);
  EXPECT_EQ(pgxp_tolerance(), -1.0f);
  in.tolerance_given = 1;
  pgxp_apply_settings(&r, in, nullptr);
  EXPECT_EQ(pgxp_tolerance(), 0.25f);
}

TEST_F(PgxpSettings, LockedWithoutRequestIsOffUnlessTheEnvironmentSaysOn) {
  PgxpSettingsInput in;
  // All three are asked for in the settings, so the zeros below can only come from the lock.
  in.geometry_correction = in.perspective_texturing = in.cpu_mode_setting = 1;
  in.precision_locked = 1;
  PgxpSettingsResult r;
  pgxp_apply_settings(&r, in, nullptr);
  EXPECT_EQ(r.geometry + r.perspective + r.cpu_mode, 0);
  // The environment gets past the lock for its own switch only; geometry remains off.
  setenv("PSX_PERSPECTIVE_TEXTURING", "yes", 1);
  pgxp_apply_settings(&r, in, nullptr);
  EXPECT_EQ(r.perspective, 1);
  EXPECT_EQ(r.geometry, 0);
}

TEST_F(PgxpSettings, TheRequestIsUsedOnce) {
  pgxp_request_from_mod(1, 0, 1);
  PgxpSettingsResult r;
  PgxpSettingsReport rep{};
  // Applying consumes the mod's request, so the second apply, with the same input, falls back to
  // the defaults.
  pgxp_apply_settings(&r, PgxpSettingsInput{}, &rep);
  EXPECT_EQ(r.geometry, 1);
  EXPECT_EQ(r.culling, 1);
  EXPECT_EQ(rep.requested, 1);
  EXPECT_TRUE(gte_geometry_correction_enabled());
  EXPECT_TRUE(pgxp_enabled()) << "the GPU's decision turns tracking on";
  pgxp_apply_settings(&r, PgxpSettingsInput{}, &rep);
  EXPECT_EQ(r.geometry, 0);
  EXPECT_EQ(rep.requested, 0);
}

// ---- NCLIP ----

class PgxpNclip : public Pgxp {
 protected:
  GteRegisters* r() { return gte_regs(&cpu); }
  // Takes the integer and the precise position separately, so a test can make them disagree. The
  // shadow is reset with the very word stored in the register, because it is current only while
  // the two match.
  void shadow(int n, int sx, int sy, int32_t px, int32_t py) {
    const uint32_t word = (uint32_t)(uint16_t)sx | ((uint32_t)(uint16_t)sy << 16);
    r()->data[GTE_SXY0 + n] = word;
    PgxpValue& v = g_pgxp.gte_data[GTE_SXY0 + n];
    pgxp_reset(v, word);
    v.x = px;
    v.y = py;
    v.flags = 3;
  }
};

TEST_F(PgxpNclip, ClampedVertexGivesAUsableExactSign) {
  // Precise NCLIP applies while the picture is widened (a forced margin here).
  widescreen_set_precise_nclip(1);
  widescreen_set_margin_override(8);
  r()->ctrl[GTE_H] = 200;
  for (int n = 1; n <= 3; ++n) r()->data[GTE_SZ0 + n] = 500;
  // Native (clamped) positions wind one way; the precise ones the other.
  shadow(0, 1000, 100, 1000 << 16, 100 << 16);
  // The register holds the clamped 1023 while the precise x is 1300, beyond the screen limit; this
  // vertex is what makes the exact sign usable.
  shadow(1, 1023, 120, 1300 << 16, 120 << 16);
  shadow(2, 1010, 200, 1010 << 16, 200 << 16);
  gte_execute(&cpu, GTE_CMD_NCLIP);
  const int32_t mac0 = (int32_t)r()->data[GTE_MAC0];
  int sign = 0;
  // The caller passes the MAC0 it read, so the precise sign is asked for together with the result
  // of that command.
  ASSERT_EQ(gte_precise_nclip_last(mac0, &sign), 1);
  // The exact area is 20 x -10 + 100 x 300 = 29800, so the sign must be 1.
  const int64_t w = (int64_t)(120 - 100) * (1000 - 1010) + (int64_t)(200 - 100) * (1300 - 1000);
  EXPECT_EQ(sign, w > 0 ? 1 : -1);
  // A triangle inside the screen: valid but not usable.
  shadow(1, 1020, 120, 1020 << 16, 120 << 16);
  gte_execute(&cpu, GTE_CMD_NCLIP);
  EXPECT_EQ(gte_precise_nclip_last((int32_t)r()->data[GTE_MAC0], &sign), 0);
  // These switches belong to the widescreen code and are not covered by SetUp, so they are put
  // back here.
  widescreen_set_precise_nclip(0);
  widescreen_set_margin_override(-1);
}

TEST_F(PgxpNclip, CullingCorrectsOnlyWhenOnAndKeepsMagnitude) {
  gte_set_geometry_correction(1);
  // Integer positions give MAC0 0; the precise ones a tiny positive area.
  shadow(0, 10, 10, (10 << 16), (10 << 16));
  // 0x100 is 1/256 of a pixel. The two edges span only 1/65536 of a square pixel, far too little
  // for the integer result.
  shadow(1, 10, 10, (10 << 16) + 0x100, (10 << 16));
  shadow(2, 10, 10, (10 << 16), (10 << 16) + 0x100);
  gte_execute(&cpu, GTE_CMD_NCLIP);
  EXPECT_EQ((int32_t)r()->data[GTE_MAC0], 0) << "culling off: MAC0 unchanged";
  pgxp_set_culling(1);
  // The switch acts while the command runs, so NCLIP has to be executed again; the MAC0 already
  // stored does not change.
  gte_execute(&cpu, GTE_CMD_NCLIP);
  const int32_t mac0 = (int32_t)r()->data[GTE_MAC0];
  EXPECT_NE(mac0, 0);
  // Only the sign is corrected: the integer magnitude was 0, so the smallest non-zero value, 1,
  // carries it.
  EXPECT_EQ(mac0 > 0 ? mac0 : -mac0, 1);
}

}  // namespace
