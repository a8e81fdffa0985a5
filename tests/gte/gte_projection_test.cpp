// Projection additions: field-of-view scale, widescreen squash with exempt
// call sites, far statistics, dome widening and probe, the extra view
// transform and the exact-division projection.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "gte/gte.h"
#include "gte/gte_internal.h"
#include "gte/gte_projection.h"

namespace {

constexpr uint32_t SF = GTE_CMD_SF;

// Takes the quotient from the executor's own divider, so the expectations below test what is done
// around the division and not its rounding. The scratch GteWork is thrown away.
uint32_t divide(uint32_t h, uint32_t sz3) {
  GteWork w{};
  return gte_divide(w, h, sz3);
}

// The projection settings are global and not part of the CpuContext, so they are reset both before
// and after each test; otherwise one test's squash or dome would leak into the next.
struct GteProj : ::testing::Test {
  CpuContext cpu;
  void SetUp() override {
    memset(&cpu, 0, sizeof cpu);
    reset_settings();
  }
  void TearDown() override { reset_settings(); }
  static void reset_settings() {
    gte_set_fov_scale(1, 1);
    gte_set_aspect_squash(4, 3);
    gte_set_unsquash_funcs(nullptr, 0);
    gte_set_far_check(0);
    gte_set_far_threshold(900);
    // Reading the statistics starts a new count, as FarCheckExemptsAndCounts shows, so this call
    // is made for that effect alone.
    gte_far_threshold_stats(nullptr, nullptr, nullptr, nullptr);
    gte_set_dome(0, 0, 0);
    gte_set_dome_probe(0, 4000);
    GteViewTransform none{};
    gte_restore_view_transform(&none);
  }
  void wd(uint32_t reg, uint32_t v) { gte_write_data(&cpu, reg, v); }
  void wc(uint32_t reg, uint32_t v) { gte_write_control(&cpu, reg, v); }
  uint32_t rd(uint32_t reg) { return gte_read_data(&cpu, reg); }
  // The casts through uint16_t keep a negative x out of the y half: xy(-143, 0) is 0x0000FF71.
  static uint32_t xy(int x, int y) { return (uint32_t)(uint16_t)x | ((uint32_t)(uint16_t)y << 16); }
  // Identity rotation, so IR1 = VX, IR2 = VY and SZ3 = VZ (sf set).
  void project(int x, int y, int z, uint32_t h, int32_t ofx = 0) {
    // 0x1000 is 1.0 in the matrix format. The other matrix elements, the translation and OFY are
    // never written here and rely on SetUp having zeroed the context.
    wc(GTE_RT11_12, 0x1000);
    wc(GTE_RT22_23, 0x1000);
    wc(GTE_RT33, 0x1000);
    wc(GTE_H, h);
    // Written on each call, so an offset given to one projection does not survive into the next.
    // It is 16.16, added before the final shift to pixels.
    wc(GTE_OFX, (uint32_t)ofx);
    wd(GTE_VXY0, xy(x, y));
    wd(GTE_VZ0, (uint32_t)z);
    gte_execute(&cpu, GTE_CMD_RTPS | SF);
  }
  // RTPS pushes its result into the SXY FIFO, so the newest vertex is found in SXY2; the cast
  // restores the sign of the 16-bit half.
  int sx() { return (int16_t)(rd(GTE_SXY2) & 0xFFFF); }
  int sy() { return (int16_t)(rd(GTE_SXY2) >> 16); }
};

TEST_F(GteProj, FovScaleOfH) {
  EXPECT_EQ(gte_scaled_h(200), 200u) << "off by default";
  gte_set_fov_scale(1000, 1500);
  // 200 x 1000 / 1500 = 133.3, cut to 133.
  EXPECT_EQ(gte_scaled_h(200), 133u);
  EXPECT_EQ(gte_scaled_h(1), 1u) << "0.67 is raised to 1";
  // The lower bound of 1 protects only a non-zero H; zero stays zero.
  EXPECT_EQ(gte_scaled_h(0), 0u);
  gte_set_fov_scale(3, 1);
  // 0x8000 x 3 = 0x18000 does not fit 16 bits and is clamped.
  EXPECT_EQ(gte_scaled_h(0x8000), 0xFFFFu);
  gte_set_fov_scale(0, 5);
  EXPECT_EQ(gte_scaled_h(200), 200u) << "non-positive means off";
  gte_set_fov_scale(5, -1);
  EXPECT_EQ(gte_scaled_h(200), 200u);

  // The division uses the scaled distance.
  gte_set_fov_scale(1000, 2000);
  // The scale halves H from 0x200 to 0x100, so the vertex must land where an unscaled H of 0x100
  // would put it, at about half its X.
  project(0x100, 0, 0x200, 0x200);
  EXPECT_EQ(sx(), (int)((0x100ll * divide(0x100, 0x200)) >> 16));
}

TEST_F(GteProj, ReadFovScaleFromSettings) {
  // A null message means that nothing may be printed. The accepted range excludes 0 and includes
  // 8, and each refused value falls back to 1.0 with one line on stderr.
  struct Case { const char* toml; double value; const char* message; } cases[] = {
      {"", 1.0, nullptr},
      {"[audio]\nx = 1\n", 1.0, nullptr},
      {"[video]\nother = 2\n", 1.0, nullptr},
      {"[video]\nfov_scale = 1.5\n", 1.5, nullptr},
      {"[video]\nfov_scale = 8\n", 8.0, nullptr},
      {"[video]\nfov_scale = 0\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = -1\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = 9\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = \"wide\"\n", 1.0, "must be a number"},
      {"[video]\nfov_scale = true\n", 1.0, "must be a number"},
      {"video = 3\n", 1.0, "fov_scale ignored ("},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.toml);
    toml::value doc = toml::parse(in, "settings.toml");
    ::testing::internal::CaptureStderr();
    double v = gte_read_fov_scale(&doc);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(v, c.value) << c.toml;
    if (c.message) {
      EXPECT_NE(err.find("veldrun: [video] fov_scale ignored ("), std::string::npos) << err;
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_NE(err.find("); using 1.0 (faithful)\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "") << c.toml;
    }
  }
  EXPECT_DOUBLE_EQ(gte_read_fov_scale(nullptr), 1.0);
}

TEST_F(GteProj, AspectSquashRatio) {
  // 4:3 divided by 16:9 is 36/48, or 3/4 when reduced; the setter returns the 4 of that ratio.
  EXPECT_EQ(gte_set_aspect_squash(16, 9), 4);
  const uint32_t q = divide(0x100, 0x100);
  project(0x200, 0x40, 0x100, 0x100);
  // The factor is applied to the 16.16 product before the shift. H equals SZ3, so the quotient is
  // about 1.0 and X goes from 512 to 384.
  EXPECT_EQ(sx(), (int)(((int64_t)q * 0x200 * 3 / 4) >> 16));
  EXPECT_EQ(sy(), (int)(((int64_t)q * 0x40) >> 16)) << "Y is never squashed";

  EXPECT_EQ(gte_set_aspect_squash(4, 3), 1) << "4:3 is off";
  project(0x200, 0x40, 0x100, 0x100);
  EXPECT_EQ(sx(), (int)(((int64_t)q * 0x200) >> 16));

  // Squash is switched on first, so the next call proves that a zero width turns it off and does
  // not merely keep the old state.
  gte_set_aspect_squash(16, 9);
  EXPECT_EQ(gte_set_aspect_squash(0, 9), 0) << "off, and reports width > 0";
  project(0x200, 0x40, 0x100, 0x100);
  EXPECT_EQ(sx(), (int)(((int64_t)q * 0x200) >> 16));
  EXPECT_EQ(gte_set_aspect_squash(5, 0), 1);
}

TEST_F(GteProj, SquashTruncatesTowardsZero) {
  // q = 7 and IR1 = -143 give X0 = -1001; 3/4 of it truncates to -750, which
  // the screen offset below turns into exactly 1.0 (floor would give 0).
  ASSERT_EQ(divide(1, 9362), 7u);
  gte_set_aspect_squash(16, 9);
  project(-143, 0, 9362, 1, 0x10000 + 750);
  EXPECT_EQ(sx(), 1);
  gte_set_aspect_squash(4, 3);
  // Without squash the sum is -1001 + 65536 + 750 = 65285, just below one pixel, so the same
  // vertex gives 0.
  project(-143, 0, 9362, 1, 0x10000 + 750);
  EXPECT_EQ(sx(), 0);
}

// The return address in RA identifies the call site. It is compared by physical address, so one
// list entry covers the cached and uncached views, whichever form the list itself uses.
TEST_F(GteProj, UnsquashCallSitesAreExempt) {
  gte_set_aspect_squash(16, 9);
  const uint32_t sites[] = {0x80012340, 0x00045670};
  gte_set_unsquash_funcs(sites, 2);
  const uint32_t q = divide(0x100, 0x100);
  const int full = (int)(((int64_t)q * 0x200) >> 16);
  const int squashed = (int)(((int64_t)q * 0x200 * 3 / 4) >> 16);

  cpu.gpr[REG_RA] = 0xA0012340;  // same physical address as the listed one
  project(0x200, 0, 0x100, 0x100);
  EXPECT_EQ(sx(), full);
  cpu.gpr[REG_RA] = 0x80045670;
  project(0x200, 0, 0x100, 0x100);
  EXPECT_EQ(sx(), full);
  // Four bytes past a listed site is already a different site: the match is exact, not a range.
  cpu.gpr[REG_RA] = 0x80045674;
  project(0x200, 0, 0x100, 0x100);
  EXPECT_EQ(sx(), squashed);

  gte_set_unsquash_funcs(sites, 0);
  cpu.gpr[REG_RA] = 0x80012340;
  project(0x200, 0, 0x100, 0x100);
  EXPECT_EQ(sx(), squashed) << "count 0 clears the list";

  // At most 32 sites are kept.
  uint32_t many[40];
  // The entries run from 0x1000 in steps of 4: many[31] = 0x107C is the last one kept and many[32]
  // = 0x1080 the first one dropped.
  for (int i = 0; i < 40; ++i) many[i] = 0x1000 + 4 * i;
  gte_set_unsquash_funcs(many, 40);
  cpu.gpr[REG_RA] = many[31];
  project(0x200, 0, 0x100, 0x100);
  EXPECT_EQ(sx(), full);
  cpu.gpr[REG_RA] = many[32];
  project(0x200, 0, 0x100, 0x100);
  EXPECT_EQ(sx(), squashed);
}

TEST_F(GteProj, FarCheckExemptsAndCounts) {
  gte_set_aspect_squash(16, 9);
  gte_set_far_check(1);
  gte_set_far_threshold(1000);
  EXPECT_EQ(gte_far_threshold(), 1000);
  // The threshold itself counts as far: 1000 escapes the squash and 999 does not.
  project(0x200, 0, 1000, 0x200);
  EXPECT_EQ(sx(), (int)(((int64_t)divide(0x200, 1000) * 0x200) >> 16)) << "far: not squashed";
  project(0x200, 0, 999, 0x200);
  EXPECT_EQ(sx(), (int)(((int64_t)divide(0x200, 999) * 0x200 * 3 / 4) >> 16));
  project(0x200, 0, 3000, 0x200);

  int32_t lo, hi;
  uint32_t n, far;
  // Three projections were sampled, with SZ3 of 1000, 999 and 3000; two of them reach the
  // threshold. The read also clears, which the second call checks.
  gte_far_threshold_stats(&lo, &hi, &n, &far);
  EXPECT_EQ(lo, 999);
  EXPECT_EQ(hi, 3000);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(far, 2u);
  gte_far_threshold_stats(&lo, &hi, &n, &far);
  EXPECT_EQ(lo, 0) << "no samples since the reset";
  EXPECT_EQ(hi, 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(far, 0u);
}

TEST_F(GteProj, DomeWidensDistantVertices) {
  // The far check stays off in this test: the dome uses the far threshold, 900 from the reset, on
  // its own.
  gte_set_dome(1, 4, 3);
  project(0x200, 0, 1000, 0x200);
  const int plain = (int)(((int64_t)divide(0x200, 1000) * 0x200) >> 16);
  EXPECT_EQ(sx(), plain) << "4:3 is not wider than 4:3";

  // 16:9 over 4:3 is 48/36, so an SX of about 262 becomes 349.
  gte_set_dome(1, 16, 9);  // 48/36
  project(0x200, 0, 1000, 0x200);
  EXPECT_EQ(sx(), (int)(((int64_t)divide(0x200, 1000) * 0x200 * 48 / 36) >> 16));
  project(0x200, 0, 899, 0x200);
  EXPECT_EQ(sx(), (int)(((int64_t)divide(0x200, 899) * 0x200) >> 16)) << "nearer than the threshold";

  // A squashed vertex is not widened as well.
  gte_set_aspect_squash(16, 9);
  // Were both factors applied, 3/4 and 4/3 would cancel and give the plain position; only the
  // squash may show.
  project(0x200, 0, 1000, 0x200);
  EXPECT_EQ(sx(), (int)(((int64_t)divide(0x200, 1000) * 0x200 * 3 / 4) >> 16));
  gte_set_dome(0, 16, 9);
}

TEST_F(GteProj, DomeProbeFilesSamplesByCallSite) {
  // The second argument is the smallest SZ3 worth recording, so the 999 sample is left out of the
  // count of 2.
  gte_set_dome_probe(1, 1000);
  cpu.gpr[REG_RA] = 0x80010000;
  project(0x10, 0, 1500, 0x100);
  project(0x10, 0, 1200, 0x100);
  project(0x10, 0, 999, 0x100);  // below the probe minimum
  cpu.gpr[REG_RA] = 0x80020000;
  project(0x10, 0, 4000, 0x100);
  uint32_t sites[4], counts[4], largest[4];
  ASSERT_EQ(gte_dome_probe_funcs(sites, counts, largest, 4), 2);
  EXPECT_EQ(sites[0], 0x00010000u);
  EXPECT_EQ(counts[0], 2u);
  // The nearer 1200 came after 1500, so this is a true maximum and not the latest sample.
  EXPECT_EQ(largest[0], 1500u);
  EXPECT_EQ(sites[1], 0x00020000u);
  EXPECT_EQ(counts[1], 1u);
  EXPECT_EQ(gte_dome_probe_funcs(sites, counts, largest, 1), 1) << "capacity respected";

  // A full table drops new sites but keeps counting known ones.
  for (uint32_t i = 0; i < 60; ++i) {
    cpu.gpr[REG_RA] = 0x100000 + 4 * i;
    project(0x10, 0, 1500, 0x100);
  }
  uint32_t all[64];
  // Two sites are already filed and the table holds 48, so 46 of the 60 new ones fit and the other
  // 14 are dropped.
  EXPECT_EQ(gte_dome_probe_funcs(all, nullptr, nullptr, 64), 48);

  gte_set_dome_probe(1, 0);
  EXPECT_EQ(gte_dome_probe_funcs(sites, counts, largest, 4), 0) << "turning on clears";
  gte_set_dome_probe(0, 0);
  project(0x10, 0, 5000, 0x100);
  EXPECT_EQ(gte_dome_probe_funcs(sites, counts, largest, 4), 0) << "off records nothing";
}

TEST_F(GteProj, ViewTransform) {
  // Enabled with the identity matrix: not active, but the translation alone
  // still moves every vertex.
  GteViewTransform v{};
  v.enabled = 1;
  v.matrix[0][0] = v.matrix[1][1] = v.matrix[2][2] = 4096;
  v.translation[0] = 0x20;
  v.translation[2] = 0x100;
  gte_restore_view_transform(&v);
  // The translation is added to the guest's result: X 0x10 + 0x20 = 0x30, Y stays 0x30, Z 0x100 +
  // 0x100 = 0x200.
  project(0x10, 0x30, 0x100, 0x100);
  EXPECT_EQ(rd(GTE_MAC1), 0x30u);
  EXPECT_EQ(rd(GTE_MAC2), 0x30u);
  EXPECT_EQ(rd(GTE_MAC3), 0x200u);

  GteViewTranslation t;
  gte_save_view_translation(&t);
  EXPECT_EQ(t.x, 0x20);
  EXPECT_EQ(t.z, 0x100);
  t = {0, 0, 0};
  // Replaces the translation only, so X returns to the guest's own 0x10.
  gte_restore_view_translation(&t);
  project(0x10, 0x30, 0x100, 0x100);
  EXPECT_EQ(rd(GTE_MAC1), 0x10u);

  // A rotation swapping X and Y is applied after the guest's own transform.
  GteViewTransform r{};
  r.enabled = 1;
  r.matrix[0][1] = 4096;
  r.matrix[1][0] = 4096;
  r.matrix[2][2] = 4096;
  r.translation[2] = 0x10;
  gte_restore_view_transform(&r);
  // Row 0 picks Y and row 1 picks X, so 0x10 and 0x30 change places; Z gains the translation of
  // 0x10.
  project(0x10, 0x30, 0x100, 0x100);
  EXPECT_EQ(rd(GTE_MAC1), 0x30u);
  EXPECT_EQ(rd(GTE_MAC2), 0x10u);
  EXPECT_EQ(rd(GTE_MAC3), 0x110u);
  GteViewTransform back;
  gte_save_view_transform(&back);
  EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);

  // Disabled: the guest's projection is untouched.
  GteViewTransform none{};
  gte_restore_view_transform(&none);
  project(0x10, 0x30, 0x100, 0x100);
  EXPECT_EQ(rd(GTE_MAC1), 0x10u);
  EXPECT_EQ(rd(GTE_MAC3), 0x100u);
}

TEST_F(GteProj, ExactProjection) {
  GteViewTransform v{};
  v.exact_projection = 1;
  v.scale_x = 0x100 << 16;  // H = 0x100 in 16.16
  v.scale_y = 0x100 << 16;
  v.offset_x = 5 << 16;
  gte_restore_view_transform(&v);
  // 0x55 x 0x100 / 0x300 = 28.33: the exact path keeps the fraction until
  // the final shift and ignores the squash.
  gte_set_aspect_squash(16, 9);
  project(0x55, -0x55, 0x300, 0x100, 10 << 16);
  const int64_t x = (int64_t)0x55 * (0x100 << 16) / 0x300 + (5 << 16) + (10 << 16);
  // The shift rounds downwards: Y is -28.33 and becomes -29, while X is 28.33 + 5 + 10 = 43.33 and
  // becomes 43.
  const int64_t y = (int64_t)-0x55 * (0x100 << 16) / 0x300;
  EXPECT_EQ(sx(), (int)(x >> 16));
  EXPECT_EQ(sy(), (int)(y >> 16));

  // With a reference H the quotient follows the current H.
  v.h_reference = 0x80;
  gte_restore_view_transform(&v);
  project(0x55, 0, 0x300, 0x100);
  EXPECT_EQ(sx(), (int)((((int64_t)0x55 * (0x100 << 16) / 0x300) * 0x100 / 0x80 + (5 << 16)) >> 16));

  // SZ3 = 0 falls back to the hardware path (with its division overflow).
  project(0x1, 0, 0, 0x100);
  // The overflowing quotient is held at 0x1FFFF, just under 2.0, which gives 1. The view's offset
  // of 5 is absent, which shows that the exact path was not taken.
  EXPECT_EQ(sx(), (int)((0x1FFFFll * 1) >> 16));
}

}  // namespace
