// The table of image- and title-specific guest addresses: a row applies only to
// the identity it is keyed by.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "runtime/config/bios_catalog.h"
#include "runtime/config/guest_sites.h"

namespace {

static_assert(guest_sites_bios(BIOS_CRC_SCPH1001)->crc32 == BIOS_CRC_SCPH1001, "the lookup runs at compile time");

TEST(GuestSites, BiosRowsOnlyForTheirImage) {
  const BiosGuestSites* s = guest_sites_bios(BIOS_CRC_SCPH1001);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->image_id, "SCPH1001");
  EXPECT_TRUE(guest_pc_listed(s->zero_store_pcs, 0xBFC04E90u));
  EXPECT_TRUE(guest_pc_listed(s->copied_zero_store_pcs, 0x80056EB4u));
  EXPECT_FALSE(guest_pc_listed(s->zero_store_pcs, 0x80056EB4u)) << "a copied PC needs its code intact";
  EXPECT_EQ(s->gpu_copy_store_pc, 0x80050B1Cu);
  // The other accepted images and unknown ones: no sites at all.
  for (uint32_t crc : {kBiosProfiles[1].crc32, kBiosProfiles[2].crc32, kBiosProfiles[3].crc32, 0u, 0x12345678u})
    EXPECT_EQ(guest_sites_bios(crc), nullptr) << std::hex << crc;
}

// Every row names an accepted image by its catalogue id and CRC-32, and its
// PC lists hold no PC twice.
TEST(GuestSites, BiosRowsMatchTheCatalogue) {
  for (const BiosGuestSites& row : kBiosGuestSites) {
    const BiosProfile* p = bios_catalog_find(row.crc32, kBiosImageSize);
    ASSERT_NE(p, nullptr) << row.image_id;
    EXPECT_STREQ(p->id, row.image_id);
    for (const GuestPcList* list : {&row.zero_store_pcs, &row.copied_zero_store_pcs}) {
      std::set<uint32_t> seen(list->pcs, list->pcs + list->count);
      EXPECT_EQ(seen.size(), list->count) << row.image_id;
    }
    // The GPU copy loop's ROM word is the shell copy of its RAM word.
    EXPECT_EQ((row.gpu_copy_store_pc & 0x1FFFFFu) - row.shell_rom_distance, row.gpu_copy_rom_pc & 0x7FFFFu);
  }
}

TEST(GuestSites, TitleRowsByGameId) {
  const TitleGuestSites rows[] = {
      {.game_id = "SLUS-00001", .frame_hook_hold_pcs = {1, {0x80020000u}}, .watched_word = 0x80030000u},
      {.game_id = nullptr, .frame_hook_hold_pcs = {1, {0x80040000u}}, .watched_word = 0x80050000u},
  };
  struct Case {
    const char* id;
    const TitleGuestSites* want;
  } cases[] = {
      {"SLUS-00001", &rows[0]}, {"SLUS-00002", &rows[1]}, {"SLUS-0000", &rows[1]},
      {"", &rows[1]},           {nullptr, &rows[1]},
  };
  for (const Case& c : cases) EXPECT_EQ(guest_sites_find_title(rows, 2, c.id), c.want) << (c.id ? c.id : "(null)");
  // Without an id-less row a title without its own row gets nothing.
  const TitleGuestSites* none = guest_sites_find_title(rows, 1, "SLUS-00002");
  EXPECT_EQ(none, &kNoTitleGuestSites);
  EXPECT_EQ(none->frame_hook_hold_pcs.count, 0u);
  EXPECT_FALSE(guest_pc_listed(none->frame_hook_hold_pcs, 0));
  EXPECT_EQ(none->watched_word | none->overlay_peek | none->callback_table, 0u);
}

// The built-in title row has no id: every title gets it, selected or not.
TEST(GuestSites, SelectedTitleRow) {
  const TitleGuestSites* before = guest_sites_title();
  EXPECT_TRUE(guest_pc_listed(before->frame_hook_hold_pcs, 0x8006CD54u));
  EXPECT_TRUE(guest_pc_listed(before->frame_hook_hold_pcs, 0x800768C8u));
  EXPECT_EQ(before->watched_word, 0x80079D44u);
  EXPECT_EQ(before->overlay_peek, 0x80165000u);
  EXPECT_EQ(before->callback_mask, before->callback_table + 4 * before->callback_count);
  guest_sites_select_title("VLDR-00001");
  EXPECT_EQ(guest_sites_title(), before);
  guest_sites_select_title(nullptr);
  EXPECT_EQ(guest_sites_title(), before);
}

}  // namespace
