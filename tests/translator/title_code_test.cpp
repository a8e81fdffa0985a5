// The build's own test title, translated from its game.toml and linked in:
// the table announces itself, is chosen only for its own title, and runs the
// title to the same end as the interpreter.
#include <gtest/gtest.h>

#include "runtime/core/game_dispatch_title.h"
#include "runtime/core/xlat_abi.h"
#include "tests/translator/xlat_compare.h"

namespace {

TEST(TitleCode, TheLinkedRecordIsTheTitles) {
  const TitleCodeRecord* r = dispatch_game_title_linked();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->game_id, "VLDR-T0001");
  EXPECT_STREQ(r->name, "Translator Test Title");
  EXPECT_EQ(r->text_start, 0x80010000u);
  EXPECT_GT(r->text_end, r->text_start);
  ASSERT_NE(r->table, nullptr);
  EXPECT_GT(r->table->entry_count, 0u);
}

TEST(TitleCode, ChosenByIdWhenBothHaveOneElseByName) {
  const TitleCodeRecord* linked = dispatch_game_title_linked();
  ASSERT_NE(linked, nullptr);
  const TitleCodeRecord no_id = {"", "Translator Test Title", linked->table, 0x80010000u, 0x80011000u};
  const struct {
    const TitleCodeRecord* record;
    const char* id;
    const char* name;
    int want;
  } cases[] = {
      {linked, "VLDR-T0001", "Translator Test Title", 1},
      {linked, "VLDR-T0001", "Another Name", 1},  // the id decides
      {linked, "VLDR-T0002", "Translator Test Title", 0},
      {linked, "", "Translator Test Title", 1},  // no id in the started title's file
      {linked, "", "Another Name", 0},
      {linked, "", "", 0},
      {&no_id, "VLDR-T0001", "Translator Test Title", 1},
      {&no_id, "VLDR-T0001", "Another Name", 0},
      {nullptr, "VLDR-T0001", "Translator Test Title", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dispatch_game_title_matches(c.record, c.id, c.name), c.want) << c.id << " / " << c.name;
}

TEST(TitleCode, RunsTranslatedToTheInterpretersEnd) {
  const TitleCodeRecord* r = dispatch_game_title_linked();
  ASSERT_NE(r, nullptr);
  XcmpProgram p = {"xlat_title", XLAT_TITLE_EXE, r->table};
  XcmpRun t = xcmp_run(p, true);
  XcmpRun i = xcmp_run(p, false);
  ASSERT_TRUE(t.finished) << t.failure;
  ASSERT_TRUE(i.finished) << i.failure;
  EXPECT_EQ(xcmp_compare(t, i, r->table), "");
  EXPECT_LT(t.interpreted_insns * 10, i.interpreted_insns) << "the title runs translated";
}

}  // namespace
