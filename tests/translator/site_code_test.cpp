// A title whose site tables sit in a loop, translated and linked in: the
// translated run asks the site-patch slot where the interpreter's patches
// change the result, with the loop's registers held in locals around the
// call, and gives the plain result while site patches are off.
#include <gtest/gtest.h>

#include "runtime/bus/machine_edge.h"
#include "runtime/core/game_dispatch_title.h"
#include "runtime/core/xlat_abi.h"
#include "tests/translator/xlat_compare.h"

namespace {

constexpr uint32_t kLoadSite = 0x80010014u, kCompareSite = 0x80010018u;

struct SlotCalls {
  int clamp, compare, load;
};
SlotCalls s_calls;

// The slot as a title's tables would answer it: the clamp reads and lowers
// a0 in the context (the body's local copy must go out before and come back
// after), the compare and the load change their results.
uint32_t stand_in_slot(CpuContext* cpu, int op, uint32_t pc, uint32_t, uint32_t a, uint32_t b, uint32_t plain) {
  if (pc != kLoadSite && pc != kCompareSite) return plain;
  switch (op) {
    case SITE_PATCH_DRAW_DISTANCE:
      s_calls.clamp++;
      if ((int32_t)cpu->gpr[4] > 1500) cpu->gpr[4] = 1500;
      return 0;
    case SITE_PATCH_SLTI: s_calls.compare++; return (int32_t)a < (int32_t)b - 600;
    case SITE_PATCH_LOAD_WORD: s_calls.load++; return plain + 7;
    default: return plain;
  }
}

int s_patches_on = 0;
void setup(CpuContext*) {
  machine_hooks.interp_site_patch = stand_in_slot;
  site_patches_on = s_patches_on;
}

TEST(SiteCode, TranslatedSitesAnswerAsInterpretedOnesWithAndWithoutPatches) {
  const TitleCodeRecord* r = dispatch_game_title_linked();
  ASSERT_NE(r, nullptr);
  XcmpProgram p = {"xlat_sites", XLAT_SITES_EXE, r->table};
  const auto saved = machine_hooks.interp_site_patch;
  // a0 runs 1000, 1300, 1600.. (clamped to 1500 before each compare while
  // patches are on); a1 sums the compares and the loaded words.
  const struct {
    int on;
    uint32_t a0, a1;
    int calls;
  } cases[] = {
      {1, 1800, 2 + 8 * 12, 8},
      {0, 1000 + 8 * 300, 4 + 8 * 5, 0},
  };
  for (const auto& c : cases) {
    s_patches_on = c.on;
    s_calls = {};
    XcmpRun t = xcmp_run(p, true, 2000000, setup);
    SlotCalls translated = s_calls;
    XcmpRun i = xcmp_run(p, false, 2000000, setup);
    site_patches_on = 0;
    ASSERT_TRUE(t.finished) << t.failure;
    ASSERT_TRUE(i.finished) << i.failure;
    EXPECT_EQ(xcmp_compare(t, i, r->table), "") << "patches on: " << c.on;
    EXPECT_EQ(t.last.gpr[4], c.a0) << "patches on: " << c.on;
    EXPECT_EQ(t.last.gpr[5], c.a1) << "patches on: " << c.on;
    EXPECT_EQ(translated.clamp, c.calls);
    EXPECT_EQ(translated.compare, c.calls);
    EXPECT_EQ(translated.load, c.calls);
    EXPECT_LT(t.interpreted_insns * 10, i.interpreted_insns) << "the loop runs translated";
  }
  machine_hooks.interp_site_patch = saved;
}

}  // namespace
