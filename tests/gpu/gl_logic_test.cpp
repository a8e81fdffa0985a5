// The OpenGL back end's decisions that need no context: scale choice under
// the texture limit and the memory budget, the budget and limit switches,
// the pending-upload list, the tables, and settings stored before start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpu/gl/gl.h"
#include "gpu/gpu_backend.h"

namespace {

TEST(GlScale, CeilingBudgetTextureLimitAndHighResolutionWindow) {
  struct Case {
    const char* what;
    int request, max_dim;
    uint64_t budget;
    const char* hires;
    int vram, display, reasons, hires_window;
  } cases[] = {
      {"request 40 is 32 by the ceiling", 40, 0, 0, "0", 32, 32, GL_CLAMP_CEILING, 0},
      {"64 MiB budget: full VRAM 4x, window 7x", 8, 16384, 64, nullptr, 1, 7, 1, 1},
      {"64 MiB budget, window forbidden", 8, 16384, 64, "0", 4, 4, GL_CLAMP_BUDGET, 0},
      {"texture limit 4096: full VRAM 4x, window 8x", 8, 4096, 0, nullptr, 1, 8, 0, 1},
      {"texture limit 4096, window forbidden", 8, 4096, 0, "0", 4, 4, GL_CLAMP_TEXTURE, 0},
      {"forced window even when it equals the full scale", 4, 16384, 0, "1", 1, 4, 0, 1},
      {"request 1 stays 1", 1, 4096, 64, nullptr, 1, 1, 0, 0},
      {"request 0 is 1", 0, 0, 0, nullptr, 1, 1, 0, 0},
      {"nothing at 2x fits: 1x", 4, 1500, 0, "0", 1, 1, GL_CLAMP_TEXTURE, 0},
  };
  for (const Case& c : cases) {
    GlScaleChoice s = gl_choose_scale(c.request, c.max_dim, c.budget, c.hires);
    EXPECT_EQ(s.vram_scale, c.vram) << c.what;
    EXPECT_EQ(s.display_scale, c.display) << c.what;
    // With a window, the reasons follow the display scale: 7x for a request of 8 reports one, 8x
    // for 8 reports none, although full VRAM would have stopped at 4x.
    EXPECT_EQ(s.clamp_reasons, c.reasons) << c.what;
    EXPECT_EQ(s.hires_window, c.hires_window) << c.what;
  }
  GlScaleChoice budget = gl_choose_scale(8, 16384, 64, nullptr);
  // The scale that full VRAM could have had is still reported when the window wins and
  // `vram_scale` is 1.
  EXPECT_EQ(budget.full_vram_scale, 4);
  char text[64];
  gl_clamp_reason_text(GL_CLAMP_CEILING, text, sizeof text);
  // Each reason is followed by a space, so joined reasons need no separator logic and the text
  // ends in a blank.
  EXPECT_STREQ(text, "ceiling ");
  gl_clamp_reason_text(GL_CLAMP_TEXTURE | GL_CLAMP_BUDGET, text, sizeof text);
  EXPECT_STREQ(text, "texture limit memory budget ");
}

TEST(GlScale, BudgetAndLimitSwitches) {
  EXPECT_EQ(gl_parse_vram_budget(nullptr), 2048u);
  EXPECT_EQ(gl_parse_vram_budget(""), 2048u);
  // One stray character discards the whole value, so the result is the default and not 12.
  EXPECT_EQ(gl_parse_vram_budget("12abc"), 2048u);
  EXPECT_EQ(gl_parse_vram_budget("-5"), 2048u);
  EXPECT_EQ(gl_parse_vram_budget("0"), 0u);
  EXPECT_EQ(gl_parse_vram_budget("64"), 64u);
  // Seven nines are still below 16,777,216, so an eighth digit is read; the value is then past the
  // bound and the other digits are ignored.
  EXPECT_EQ(gl_parse_vram_budget("99999999999999999999"), 99999999u);  // reading stops past 16 Mi
  EXPECT_EQ(gl_apply_max_dim(8192, "4096"), 4096);
  EXPECT_EQ(gl_apply_max_dim(8192, "16384"), 8192);  // only lowers
  // A limit of 0 means none is known, so there is nothing to lower and the switch's value is
  // taken.
  EXPECT_EQ(gl_apply_max_dim(0, "4096"), 4096);
  EXPECT_EQ(gl_apply_max_dim(8192, "junk"), 8192);
  EXPECT_EQ(gl_apply_max_dim(8192, nullptr), 8192);
}

TEST(GlUploads, PendingRectanglesMergeClampAndCollapse) {
  gl_pending_uploads_clear();
  int r[4];
  // Corners are inclusive: the last column is 1023 and the last row 511.
  gl_mark_upload_rect(0, 0, 2000, 600);
  ASSERT_EQ(gl_pending_upload_count(), 1);
  gl_pending_upload_get(0, r);
  EXPECT_EQ(r[2], 1023);
  EXPECT_EQ(r[3], 511);
  gl_pending_uploads_clear();
  gl_mark_upload_rect(10, 5, 20, 5);
  gl_mark_upload_rect(21, 5, 30, 5);  // touching: one entry
  ASSERT_EQ(gl_pending_upload_count(), 1);
  gl_pending_upload_get(0, r);
  EXPECT_EQ(r[0], 10);
  EXPECT_EQ(r[2], 30);
  gl_mark_upload_rect(12, 5, 14, 5);  // inside: nothing added
  EXPECT_EQ(gl_pending_upload_count(), 1);
  gl_mark_upload_rect(32, 5, 40, 5);  // a gap of one column: a second entry
  EXPECT_EQ(gl_pending_upload_count(), 2);
  // With inclusive corners a single column has x1 equal to x0, so x1 = x0 - 1 is the empty case.
  gl_mark_upload_rect(5, 5, 4, 5);  // empty
  EXPECT_EQ(gl_pending_upload_count(), 2);
  // Without a running back end, 16 disjoint entries and a 17th collapse to
  // their bounding box.
  gl_pending_uploads_clear();
  // The steps of 20 and 10 leave gaps between the 6 x 6 squares, so none merge early. The last
  // square, i = 16, ends at 325, 165, which gives the box its far corner.
  for (int i = 0; i < 17; i++) gl_mark_upload_rect(i * 20, i * 10, i * 20 + 5, i * 10 + 5);
  ASSERT_EQ(gl_pending_upload_count(), 1);
  gl_pending_upload_get(0, r);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 325);
  EXPECT_EQ(r[3], 165);
  // A wrapping rectangle splits at the VRAM edges.
  gl_pending_uploads_clear();
  // This call takes a width and height: columns 1000..1023 and 0..75, rows 500..511 and 0..7,
  // hence four pieces.
  gl_mark_upload_rect_wrapped(1000, 500, 100, 20);
  EXPECT_EQ(gl_pending_upload_count(), 4);
  gl_pending_uploads_clear();
}

TEST(GlTables, DirectLeavesTheTexturePackSlotsEmptyThreadedFillsAll) {
  EXPECT_STREQ(gl_direct_ops.name, "opengl");
  EXPECT_STREQ(gl_threaded_ops.name, "opengl");
  // The slots are walked as an array starting at `init`, which relies on the table holding only
  // adjacent pointers from there on. A slot added or moved means adjusting 43 and 41 below; the
  // two optional slots must stay behind the first 41.
  void* const* direct = (void* const*)&gl_direct_ops.init;
  void* const* threaded = (void* const*)&gl_threaded_ops.init;
  for (int i = 0; i < 43; i++) {
    EXPECT_NE(threaded[i], nullptr) << "threaded slot " << i;
    if (i < 41) {
      EXPECT_NE(direct[i], nullptr) << "direct slot " << i;
    }
  }
  EXPECT_EQ(gl_direct_ops.vram_event, nullptr);
  EXPECT_EQ(gl_direct_ops.hd_upload, nullptr);
  EXPECT_EQ(gl_select_ops(), &gl_direct_ops);  // no render thread
  EXPECT_EQ(vk_get_ops(), nullptr);
  EXPECT_EQ(gl_backend_ready(), 0);  // no context
}

TEST(GlTables, SetScaleClampsTheRequest) {
  struct Case {
    int in, out;
  } cases[] = {{0, 1}, {-5, 1}, {40, 32}, {3, 3}};
  for (const Case& c : cases) {
    gl_set_scale(c.in);
    EXPECT_EQ(gl_get_scale(), c.out) << c.in;
  }
  // The stored scale outlives this test, so it is put back to 1.
  gl_set_scale(1);
}

TEST(GlSettings, StoredValuesAreClampedWithoutAContext) {
  // The return value is not the mode: 5 returns 1 while the mode reads 0.
  EXPECT_EQ(post_aa(5), 1);
  EXPECT_EQ(post_aa_mode(), 0);
  post_aa(2);
  EXPECT_EQ(post_aa_mode(), 2);
  EXPECT_EQ(set_ws_ablate(4), 0);
  EXPECT_EQ(set_ws_ablate(3), 3);
  dithering(3);
  EXPECT_EQ(get_dithering(), 0);
  dithering(2);
  EXPECT_EQ(get_dithering(), 2);
  set_fmv_filter(2);
  // An unknown filter is ignored, not clamped; storing 2 first is what makes that visible.
  set_fmv_filter(7);
  EXPECT_EQ(get_fmv_filter(), 2);
  float strength = 0;
  EXPECT_EQ(set_scanlines(1, 1.5f), 1);
  get_scanlines(&strength);
  EXPECT_FLOAT_EQ(strength, 1.0f);
  texture_lod(1, 0);
  EXPECT_EQ(get_anisotropy(), 1);
  texture_lod(1, 64);
  EXPECT_EQ(get_anisotropy(), 16);
  EXPECT_EQ(get_texture_lod(), 1);
  EXPECT_EQ(set_wide_fast(5), 1);
  // The setter answers 1 here, while the getter gives the stored mode, 2.
  EXPECT_EQ(set_pgxp_seam(7), 1);
  EXPECT_EQ(get_pgxp_seam(), 2);
  EXPECT_EQ(set_pgxp_seam(0), 0);
  EXPECT_EQ(set_pgxp_depth(1), 1);
  // The seam was set to 0 just above, so depth alone is enough to turn this on.
  EXPECT_EQ(gl_pgxp_rendering_on(), 1);
  EXPECT_EQ(set_pgxp_depth(0), 0);
  EXPECT_EQ(present_rect_dirty(0, 0, 16, 16), 0);  // no back end
  // -2 stands apart from SDL's own intervals, where -1 already means adaptive sync.
  EXPECT_EQ(get_swap_interval(), -2);
}

}  // namespace
