// Site tables of [widescreen.cull] and the patched results at those sites.
#include <gtest/gtest.h>

#include "enhance/enhance.h"
#include "enhance/gpu_wide_geometry.h"
#include "enhance/site_patches.h"

namespace {

// Checks the tables that name game instructions to be patched for a wider picture, and the results
// given at those sites. Sites are matched by address with the segment bits removed, and the record
// tables also compare the instruction word. The results then follow the current margin, which the
// tests force with an override to compare 0 with 53 pixels. The tables are global, so TearDown
// empties them and expects site_patches_on to fall back to 0; a test that fills a further table
// has to clear it there too.
class WidescreenSites : public ::testing::Test {
 protected:
  void TearDown() override {
    widescreen_set_margin_override(-1);
    widescreen_set_aspect(4, 3, 0, 0, 0);
    widescreen_set_bias_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    widescreen_set_bias_lower_sites(nullptr, 0);
    widescreen_set_masked_reject_sites(nullptr, nullptr, nullptr, 0);
    widescreen_set_cull_keep_sites(nullptr, nullptr, nullptr, 0);
    widescreen_set_cull_scale_sites(nullptr, nullptr, nullptr, nullptr, 0);
    widescreen_set_cull_angle_sites(nullptr, nullptr, 0);
    widescreen_set_signed_x_bounds(nullptr, nullptr, 0);
    widescreen_set_screen_imms(nullptr, 0, nullptr, 0);
    EXPECT_EQ(site_patches_on, 0);
  }
};

TEST_F(WidescreenSites, TablesMaskSortDeduplicateAndCap) {
  uint32_t table[kWidescreenSiteCap];
  const uint32_t aliases[] = {0x80010000u, 0x00010000u, 0xA0010004u};
  // The first two aliases both mask to 0x00010000 and the third to 0x00010004, which leaves two
  // entries. A null list or a negative count gives an empty table.
  EXPECT_EQ(widescreen_load_site_table(table, aliases, 3, "bias_sites"), 2);
  EXPECT_EQ(widescreen_load_site_table(table, nullptr, 5, "bias_sites"), 0);
  EXPECT_EQ(widescreen_load_site_table(table, aliases, -1, "bias_sites"), 0);

  // 300 descending sites: the first 256 given are kept, not the 256 lowest.
  uint32_t many[300];
  for (int i = 0; i < 300; i++) many[i] = 0x80100000u - 4u * (uint32_t)i;
  testing::internal::CaptureStderr();
  widescreen_set_bias_sites(nullptr, 0, many, 300, nullptr, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[widescreen] slti_sites: 300 sites exceed the interpreter cap of 256; sites past the cap stay vanilla "
            "in interpreted code\n");
  // many[0] is the highest address. Sorting before cutting to 256 would have dropped it and kept
  // many[256].
  EXPECT_TRUE(widescreen_is_slti_site(many[0]));
  EXPECT_TRUE(widescreen_is_slti_site(many[255] & 0x1FFFFFFFu));
  EXPECT_FALSE(widescreen_is_slti_site(many[256]));
  EXPECT_EQ(site_patches_on, 1);

  // bias_lower_sites: no message, descending lists are still found.
  const uint32_t lower[] = {0x80030000u, 0x80020000u, 0x80020000u, 0x80010000u};
  // The list runs downwards and holds 0x80020000 twice, yet a lookup must find each address.
  testing::internal::CaptureStderr();
  widescreen_set_bias_lower_sites(lower, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (uint32_t a : lower) EXPECT_TRUE(widescreen_is_bias_lower_site(a));
  EXPECT_FALSE(widescreen_is_bias_lower_site(0x80010004u));
}

TEST_F(WidescreenSites, PatchFormulasWithAndWithoutMargin) {
  struct Case {
    int margin;
    const char* what;
    // 64 bits hold both the signed and the unsigned 32-bit results unchanged, so one comparison
    // serves all the cases.
    int64_t got, want;
  };
  for (int m : {0, 53}) {
    widescreen_set_margin_override(m);
    const bool on = m > 0;
    // With a margin of 53 the screen reaches from -53 to 373. So -20 no longer counts as off the
    // left side while -60 does, and 340 passes a compare with 320. The 16-bit range tests read
    // 0xFFE2 as -30. A negative signed bound moves out by one margin, -10 to -63, while the LUI
    // bound grows by both, 320 + 2 * 53 = 426.
    Case cases[] = {
        {m, "bltz -20", widescreen_apply_bltz((uint32_t)-20), on ? 0 : 1},
        {m, "bltz -60", widescreen_apply_bltz((uint32_t)-60), 1},
        {m, "bgez -20", widescreen_apply_bgez((uint32_t)-20), on ? 1 : 0},
        {m, "slti 340<320", widescreen_apply_slti(340, 320), on ? 1 : 0},
        {m, "slti_lower -20<0", widescreen_apply_slti_lower((uint32_t)-20, 0), on ? 0 : 1},
        // Low 16 bits even without a margin.
        {m, "vxrange 0x10005<10", widescreen_apply_vxrange(0x10005u, 10), 1},
        {m, "vxrange -30", widescreen_apply_vxrange((uint32_t)-30, 320), on ? 1 : 0},
        {m, "auto range -30", widescreen_apply_range(0xFFE2u, 320), on ? 1 : 0},
        {m, "auto range 0x10005", widescreen_apply_range(0x10005u, 10), 1},
        {m, "xclip", widescreen_apply_xclip_load(100), on ? 0x7FFFFFFF : 100},
        {m, "clip edge 0", (int32_t)widescreen_apply_clip_edge_x(0, 320), on ? -53 : 0},
        {m, "clip edge w", widescreen_apply_clip_edge_x(320, 320), on ? 373 : 320},
        {m, "clip edge other", widescreen_apply_clip_edge_x(100, 320), 100},
        {m, "signed x -10", widescreen_apply_signed_x_bound(-10), on ? -63 : -10},
        {m, "signed x 0", widescreen_apply_signed_x_bound(0), 0},
        {m, "lui 320<<16", widescreen_apply_signed_x_lui(320u << 16), on ? (int64_t)426 << 16 : 320 << 16},
        {m, "masked 0x100/0xFF", widescreen_masked_reject_test(0x100, 0xFF), on ? 0 : 1},
        {m, "keep result", widescreen_cull_keep_result(0, 1), on ? 1 : 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what << " with margin " << c.margin;
  }
}

TEST_F(WidescreenSites, DepthAndPlaneFollowTheAspect) {
  widescreen_set_aspect(16, 9, 0, 0, 1);
  widescreen_set_margin_override(0);
  // The margin switches the patch and the aspect supplies the factor. At 16:9 that factor is 4/3,
  // but with margin 0 the depth comes back unchanged.
  EXPECT_EQ(widescreen_apply_depth(1000), 1000);
  widescreen_set_margin_override(53);
  EXPECT_EQ(widescreen_apply_depth(1000), 1333);
  EXPECT_EQ(widescreen_apply_depth(-1000), -1333);
  EXPECT_EQ(widescreen_apply_depth(3), 4) << "4.0";
  // The plane's x is scaled by the inverse factor, 1000 * 3 / 4 = 750.
  EXPECT_EQ(widescreen_apply_plane_nx(1000), 750u);
  EXPECT_EQ((int32_t)widescreen_apply_plane_nx((uint32_t)-2), -2) << "-1.5 rounds away from zero";
}

TEST_F(WidescreenSites, RecordTablesMatchAddressAndWord) {
  const uint32_t addr[] = {0x80012000u}, word[] = {0x14400003u}, mask[] = {0xFFu};
  widescreen_set_masked_reject_sites(addr, word, mask, 1);
  widescreen_set_margin_override(53);
  EXPECT_EQ(widescreen_apply_masked_reject(0x00012000u, 0x14400003u, 0x100, 1), 0);
  // No entry matches the other word, so the 1 passed in comes back.
  EXPECT_EQ(widescreen_apply_masked_reject(0x00012000u, 0x14400004u, 0x100, 1), 1) << "other word";
  widescreen_set_margin_override(0);
  // The last argument is 0, yet the answer is 1: at a matching site the mask test decides, as in
  // the 0x100/0xFF case above.
  EXPECT_EQ(widescreen_apply_masked_reject(0x00012000u, 0x14400003u, 0x100, 0), 1);

  // Cull scale on rs with half extent 100: 120 grows to 183, not below 150.
  const uint32_t slt = 0x0085102Au, operand[] = {0}, half[] = {100};
  const uint32_t saddr[] = {0x80012100u}, sword[] = {slt};
  widescreen_set_cull_scale_sites(saddr, sword, operand, half, 1);
  // 9 is neither outcome of the compare, so an unwritten result would be noticed.
  uint32_t out = 9;
  widescreen_set_margin_override(53);
  ASSERT_EQ(widescreen_find_cull_scale(0x80012100u, slt, 120, 150, &out), 1);
  EXPECT_EQ(out, 0u);
  widescreen_set_margin_override(0);
  ASSERT_EQ(widescreen_find_cull_scale(0x80012100u, slt, 120, 150, &out), 1);
  EXPECT_EQ(out, 1u);
  // The return value says whether the site was found; the outcome of the compare is in out.
  EXPECT_EQ(widescreen_find_cull_scale(0x80012104u, slt, 120, 150, &out), 0);

  // Cull angle: 512 widens to 604 at margin 53, counts identity at 0.
  const uint32_t addiu = 0x24050200u, aaddr[] = {0x80012200u}, aword[] = {addiu};
  widescreen_set_cull_angle_sites(aaddr, aword, 1);
  widescreen_set_margin_override(53);
  ASSERT_EQ(widescreen_apply_cull_angle(0x80012200u, addiu, &out), 1);
  EXPECT_EQ(out, 604u);
  widescreen_set_margin_override(0);
  ASSERT_EQ(widescreen_apply_cull_angle(0x80012200u, addiu, &out), 1);
  EXPECT_EQ(out, 512u);
  uint64_t calls = 0, identity = 0;
  uint32_t vmax = 0, wmax = 0;
  // Both calls above are counted, and the one at margin 0 is the identity. vmax is the largest
  // angle going in and wmax the largest coming out.
  widescreen_terrain_angle_stats(&calls, &identity, &vmax, &wmax);
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(identity, 1u);
  EXPECT_EQ(vmax, 512u);
  EXPECT_EQ(wmax, 604u);

  // Cull keep: handled whenever the entry exists.
  const uint32_t kword[] = {0x28420140u}, kres[] = {1};
  // The address is the one already used for the cull angle. The tables are separate, so one
  // address may stand in both.
  widescreen_set_cull_keep_sites(aaddr, kword, kres, 1);
  ASSERT_EQ(widescreen_apply_cull_keep(0x80012200u, 0x28420140u, 0, &out), 1);
  EXPECT_EQ(out, 0u);
  // One pixel of margin is already enough for the stored result to replace the game's.
  widescreen_set_margin_override(1);
  ASSERT_EQ(widescreen_apply_cull_keep(0x80012200u, 0x28420140u, 0, &out), 1);
  EXPECT_EQ(out, 1u);
}

TEST_F(WidescreenSites, WidenViewAngle) {
  EXPECT_EQ(gpu_widen_view_angle(512, 0), 512);
  // The widening works on the tangent. With 4096 units to a turn, 512 is 45 degrees; a tangent of
  // 213 / 160 gives about 53.1 degrees, which is 604.
  EXPECT_EQ(gpu_widen_view_angle(512, 53), 604);
  EXPECT_EQ(gpu_widen_view_angle(0, 53), 0);
  // The result is held at 1023, one unit short of a quarter turn, and a negative angle ends there
  // as well.
  EXPECT_EQ(gpu_widen_view_angle(2000, 53), 1023);
  EXPECT_EQ(gpu_widen_view_angle(-5, 53), 1023);
}

TEST_F(WidescreenSites, ScreenCompareDetection) {
  const int32_t w[] = {320}, h[] = {240};
  widescreen_set_screen_imms(w, 1, h, 1);
  const uint32_t slti_w = 0x28820140u, slti_h = 0x288200F0u, bltz = 0x04800004u;
  const uint32_t both[] = {slti_h, 0, slti_w};
  const uint32_t only_w[] = {slti_w, slti_w};
  // A hit needs a width and a height compare in the same code, in either order, and other words
  // may lie between them. Two width compares are not enough.
  EXPECT_EQ(widescreen_find_screen_compares(both, 3), 1);
  EXPECT_EQ(widescreen_find_screen_compares(only_w, 2), 0);
  EXPECT_TRUE(widescreen_is_screen_w_imm(320));
  EXPECT_FALSE(widescreen_is_screen_w_imm(240));
  const uint32_t direct[] = {bltz, slti_w};
  // The last argument is the index of the branch to judge. Here the compare follows directly and
  // tests the same register as the BLTZ.
  EXPECT_EQ(widescreen_is_screen_w_branch(direct, 2, 0), 1);
  // ADDU into the BLTZ register, a SUBU with the same upper half, then the compare.
  const uint32_t addu = 0x00A42021u, subu = 0x00A42023u;
  const uint32_t pattern[] = {addu, bltz, 0, subu, 0, slti_w};
  EXPECT_EQ(widescreen_is_screen_w_branch(pattern, 6, 1), 1);
  // One more empty word moves the compare from four to five words after the BLTZ, which is beyond
  // the search.
  const uint32_t too_far[] = {addu, bltz, 0, subu, 0, 0, slti_w};
  EXPECT_EQ(widescreen_is_screen_w_branch(too_far, 7, 1), 0);
  EXPECT_EQ(widescreen_is_screen_w_branch(direct, 2, 1), 0) << "not a BLTZ";
}

TEST(WidescreenSitesDeath, TooManyMaskedRejectSitesEndTheProgram) {
  static uint32_t a[257], w[257], m[257];
  // One entry over the limit of 256 ends the program, where the bias tables warn and keep the
  // first 256. The call runs in a child process, so no table needs clearing in this one.
  EXPECT_EXIT(widescreen_set_masked_reject_sites(a, w, m, 257), ::testing::ExitedWithCode(1),
              "veldrun: invalid masked reject site count 257");
}

}  // namespace
