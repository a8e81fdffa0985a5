// The GL-free part of the renderer's pass side: the write guard's list (the
// 64th rectangle becomes the whole VRAM, backups undo writes last first), the
// image order and pick of a pass slot, slot choice, the stereo stage and the
// dump switches.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/gl/gl_pass.h"

TEST(PassGuard, ClipTable) {
  // The rectangle is x, y, width, height, so the pass spans x 100 to 163 and y 100 to 131.
  const int pass[4] = {100, 100, 64, 32};
  struct Case {
    // want is the guard's answer: 0 means nothing to back up, 1 means back up the clipped
    // rectangle first, 2 means refused. The expected rectangle is compared only for a non-zero
    // answer. For example, 1020,500 10x20 keeps 1024 - 1020 = 4 columns and 512 - 500 = 12 rows.
    int x, y, w, h, allowed, want, ox, oy, ow, oh;
  } cases[] = {
      {110, 110, 8, 8, 1, 0, 110, 110, 8, 8},     // inside the pass
      {-10, 0, 5, 5, 1, 0, 0, 0, -5, 5},          // clipped away
      {1020, 500, 10, 20, 1, 1, 1020, 500, 4, 12},  // clipped to the VRAM, backed up
      {-4, -4, 8, 8, 1, 1, 0, 0, 4, 4},
      {0, 0, 16, 16, 0, 2, 0, 0, 16, 16},         // no backups allowed: refused
  };
  for (const Case& c : cases) {
    // The call clips through these pointers, so it works on copies of the table row.
    int x = c.x, y = c.y, w = c.w, h = c.h;
    EXPECT_EQ(render_pass_clip_rect(pass, 1024, 512, c.allowed, nullptr, &x, &y, &w, &h), c.want) << c.x;
    if (c.want) {
      EXPECT_EQ(x, c.ox);
      EXPECT_EQ(y, c.oy);
      EXPECT_EQ(w, c.ow);
      EXPECT_EQ(h, c.oh);
    }
  }
}

TEST(PassGuard, SixtyFourthRectangleCoversTheWholeVramAndRestoreUndoesEverything) {
  std::vector<uint16_t> vram(1024 * 512);
  // Neighbouring words differ, so a backup put back at the wrong place shows in the final
  // comparison.
  for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 2654435761u >> 7);
  const std::vector<uint16_t> before = vram;
  const int pass[4] = {0, 0, 320, 240};
  PassGuardList list{};
  // These 8 x 8 squares lie 16 apart from 400,250, clear of each other and of the pass, so each
  // one takes an entry of its own.
  for (int i = 0; i < 63; i++) {
    int x = 400 + (i % 8) * 16, y = 250 + (i / 8) * 16, w = 8, h = 8;
    ASSERT_EQ(render_pass_clip_rect(pass, 1024, 512, 1, &list, &x, &y, &w, &h), 1);
    // The backup has to come before the overwrite below, since it saves the words as they stand.
    ASSERT_GE(render_pass_backup_rect(&list, vram.data(), 1024, x, y, w, h), 0);
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++) vram[(size_t)(y + r) * 1024 + x + c] = 0x7FFF;
  }
  // A rectangle inside an earlier one needs no new entry.
  int x = 402, y = 252, w = 2, h = 2;
  EXPECT_EQ(render_pass_clip_rect(pass, 1024, 512, 1, &list, &x, &y, &w, &h), 0);
  x = 900, y = 10, w = 4, h = 4;
  // With 63 entries held, this 4 x 4 request comes back widened to all of VRAM, and its backup
  // takes index 63.
  ASSERT_EQ(render_pass_clip_rect(pass, 1024, 512, 1, &list, &x, &y, &w, &h), 1);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 512);
  ASSERT_EQ(render_pass_backup_rect(&list, vram.data(), 1024, x, y, w, h), 63);
  // Entry 63 was saved after the squares were painted, so it holds 0x7FFF there. Only restoring it
  // first and the small entries after it brings back the original words.
  for (auto& p : vram) p ^= 0x1234;
  x = 700, y = 400, w = 30, h = 30;
  EXPECT_EQ(render_pass_clip_rect(pass, 1024, 512, 1, &list, &x, &y, &w, &h), 0);  // covered by the last entry
  render_pass_restore_backups(&list, vram.data(), 1024);
  EXPECT_EQ(list.count, 0);
  EXPECT_TRUE(vram == before);
  EXPECT_EQ(render_pass_backup_rect(&list, vram.data(), 1024, 0, 0, 0, 4), -1);
  render_pass_release_buffers(&list);
}

TEST(PassSlot, ImagesStayInAlphaOrderAfterImageZero) {
  // count starts at 1 because image 0, at alpha 0, already holds the first place.
  uint32_t alphas[PASS_SLOT_IMAGES] = {0}, order[PASS_SLOT_IMAGES] = {0}, count = 1;
  // The result is the position taken: 20000 pushes 40000 from place 1 to 2, then 30000 lands at 2.
  // order carries each image's texture number along.
  EXPECT_EQ(pass_image_insert(alphas, order, &count, 40000, 1), 1);
  EXPECT_EQ(pass_image_insert(alphas, order, &count, 20000, 2), 1);
  EXPECT_EQ(pass_image_insert(alphas, order, &count, 30000, 3), 2);
  ASSERT_EQ(count, 4u);
  const uint32_t want_alpha[4] = {0, 20000, 30000, 40000}, want_tex[4] = {0, 2, 3, 1};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(alphas[i], want_alpha[i]);
    EXPECT_EQ(order[i], want_tex[i]);
  }
  while (count < PASS_SLOT_IMAGES) pass_image_insert(alphas, order, &count, 50000, 9);
  EXPECT_EQ(pass_image_insert(alphas, order, &count, 60000, 9), -1);
}

TEST(PassSlot, PickBlendsBetweenNeighboursOrHolds) {
  // Alphas are in 65536ths of the interval, so 32768 is 0.5. At x 0.25 the pick is halfway between
  // both images, weight 0.5, while hold keeps the earlier one. Past the last image that one stays,
  // and x 0.001 snaps to image 0 rather than blending by 0.002.
  const uint32_t alphas[2] = {0, 32768};
  struct Case {
    double x;
    int hold;
    int ok;
    uint32_t lo, hi;
    double weight;
  } cases[] = {
      {0.25, 0, 1, 0, 1, 0.5}, {0.25, 1, 1, 0, 0, 0.0}, {0.0, 0, 1, 0, 0, 0.0},
      {0.6, 0, 1, 1, 1, 0.0},  {0.5001, 0, 1, 1, 1, 0.0}, {0.001, 0, 1, 0, 0, 0.0},
      {4.5, 0, 0, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    // Values no case expects, so an output left unwritten fails the checks.
    uint32_t lo = 99, hi = 99;
    double w = -1;
    ASSERT_EQ(pass_image_pick(alphas, 2, c.x, c.hold, &lo, &hi, &w), c.ok) << c.x;
    if (!c.ok) continue;
    EXPECT_EQ(lo, c.lo) << c.x;
    EXPECT_EQ(hi, c.hi) << c.x;
    EXPECT_NEAR(w, c.weight, 1e-9) << c.x;
  }
  uint32_t lo, hi;
  double w;
  EXPECT_EQ(pass_image_pick(alphas, 0, 0.1, 0, &lo, &hi, &w), 0);
}

TEST(PassSlot, FreeSlotAndMatching) {
  // The lowest serial is the oldest slot.
  const uint64_t serials[3] = {7, 3, 9};
  EXPECT_EQ(pass_slot_pick_free(0, 0b000, serials, 3), 1);
  EXPECT_EQ(pass_slot_pick_free(1, 0b001, serials, 3), 2);
  EXPECT_EQ(pass_slot_pick_free(0, 0b111, serials, 3), 1);  // all valid: the oldest other
  EXPECT_EQ(pass_slot_pick_free(0, 0, serials, 0), -1);
  // Slot 1 has the lowest serial but its bit is clear, so 7 wins over 9.
  EXPECT_EQ(pass_slot_pick_oldest(0b101, serials, 3), 0);
  EXPECT_EQ(pass_slot_pick_oldest(0, serials, 3), -1);
  // Opened with the flip shown: matches once the display moved to the other buffer.
  EXPECT_TRUE(pass_slot_matches(1, 0, 0, 0, 320, 240, 0, 240, 0, 320, 240));
  EXPECT_FALSE(pass_slot_matches(1, 0, 0, 0, 320, 240, 0, 0, 0, 320, 240));
  EXPECT_TRUE(pass_slot_matches(0, 0, 0, 0, 320, 240, 0, 0, 0, 320, 240));
  EXPECT_FALSE(pass_slot_matches(0, 0, 0, 0, 320, 240, 0, 0, 0, 640, 240));
}

TEST(StereoStage, PublishNeedsTwoEqualEyesAndDumpsAreCapped) {
  stereo_reset();
  const int32_t view[2][3] = {{-4, 0, 0}, {4, 0, 0}};
  stereo_stage_reset();
  stereo_stage_mark(0, 64, 32, 0, 0);
  EXPECT_FALSE(stereo_publish(1, 10, view));
  stereo_stage_mark(1, 32, 32, 0, 0);
  EXPECT_FALSE(stereo_publish(1, 10, view));  // sizes differ
  // Marking an eye again replaces its earlier size, which makes the two equal.
  stereo_stage_mark(1, 64, 32, 0, 0);
  EXPECT_EQ(stereo_dump_arm("/tmp/pairs", 250), 100);
  EXPECT_TRUE(stereo_publish(2, 10, view));
  StereoDiag d;
  stereo_diag(&d);
  EXPECT_EQ(d.published, 1u);
  EXPECT_EQ(d.pair_id, 2u);
  // Publishing uses up both staged eyes, so the next pair has to mark them again.
  EXPECT_EQ(d.staged_mask, 0u);
  StereoCaptureRecord recs[4];
  ASSERT_EQ(stereo_capture_records(recs, 4), 1u);
  EXPECT_EQ(recs[0].view_offset[1][0], 4);
  EXPECT_EQ(stereo_dump_arm("", 5), 0);
  EXPECT_EQ(stereo_dump_arm("/tmp/pairs", 0), 0);
  EXPECT_EQ(pass_dump_arm("/tmp/passes", 3), 3);
  EXPECT_EQ(pass_dump_arm("/tmp/passes", 0), 0);
  // A pair stays fresh up to and including 24 periods: an age of 24000 passes and 24001 fails. A
  // present time before the publish time, 99 against 100, is not fresh either.
  EXPECT_TRUE(stereo_pair_fresh(100, 100 + 24 * 1000, 1000));
  EXPECT_FALSE(stereo_pair_fresh(100, 101 + 24 * 1000, 1000));
  EXPECT_FALSE(stereo_pair_fresh(100, 99, 1000));
  EXPECT_FALSE(stereo_set_presentation(2));
  EXPECT_TRUE(stereo_set_presentation(1));
  // The stereo state outlives the test, so it is cleared here as well as at the start.
  stereo_reset();
  stereo_diag(&d);
  EXPECT_EQ(d.published, 0u);
  EXPECT_EQ(d.mode, 0u);
}
