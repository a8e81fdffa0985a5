/*
 * Checks the layer between a mounted image and its callers, which can add sectors, patch them or
 * replace the table of contents according to a mod plan. The tests steer it through the global
 * plan object, which the layer consults at the time of each call, so a test may change it after
 * mounting. Because the plan outlives a test, it is reset on both sides of each one. The disc_toc_
 * functions can report a replacement table while the plain ones keep describing the image.
 */
#include "cdrom/disc_interface.h"

#include <gtest/gtest.h>

#include "cdrom/disc_image.h"
#include "tests/cdrom/fixtures/disc_fixture.h"
#include "tests/cdrom/fixtures/test_mod_plan.h"

using namespace fixture;

namespace {

struct DiscInterface : ::testing::Test {
  TestDisc disc;
  DiscImage* d = nullptr;
  // If the mount fails, the ASSERT skips the test body, but TearDown still runs and hands the null
  // pointer to disc_unmount, which must accept it.
  void SetUp() override {
    plan = TestModPlan{};
    d = disc_mount(disc.cue.c_str());
    ASSERT_NE(d, nullptr);
  }
  void TearDown() override {
    disc_unmount(d);
    plan = TestModPlan{};
  }
};

TEST_F(DiscInterface, WithoutAModPlanItIsThePlainImage) {
  DiscImage img;
  disc_image_init(&img);
  ASSERT_TRUE(disc_image_open(&img, disc.cue.c_str()));
  Bytes a(2352), b(2352);
  // The LBAs take in data (0 and 16), the pregap of track 2 (301), silence that no file holds
  // (350) and the last sector of the disc (456).
  for (uint32_t l : {0u, 16u, 301u, 350u, 456u}) {
    ASSERT_EQ(disc_read_raw(d, l, a.data(), a.size()), 1);
    ASSERT_TRUE(disc_image_read_raw(&img, l, b.data()));
    EXPECT_EQ(a, b) << l;
  }
  EXPECT_EQ(disc_toc_leadout(d), disc_image_leadout(&img));
  EXPECT_EQ(disc_toc_track_count(d), 3u);
  EXPECT_EQ(disc_toc_track_start(d, 3), 427u);
  EXPECT_EQ(disc_toc_track_pregap(d, 3), 352u);
  EXPECT_EQ(disc_toc_track_is_audio(d, 2), 1);
  EXPECT_EQ(disc_toc_track_is_audio(d, 1), 0);
  EXPECT_EQ(disc_toc_track_start(d, 9), 0u);
  EXPECT_EQ(disc_toc_read_raw(d, 427, a.data(), a.size()), 1);
  EXPECT_EQ(a, audio_sector(1000));
  disc_image_destroy(&img);
  EXPECT_EQ(disc_mount((disc.dir / "missing.cue").c_str()), nullptr);
}

// The sizes are one byte short of a raw and of a user sector. The untouched 0x55 fill and the
// patch count of 0 show that the refusal comes before anything is written or patched; the
// full-size read then raises the count to 1.
TEST_F(DiscInterface, ShortBuffersAreRefusedBeforeReading) {
  Bytes buf(2352, 0x55);
  EXPECT_EQ(disc_read_raw(d, 0, buf.data(), 2351), 0);
  EXPECT_EQ(disc_toc_read_raw(d, 0, buf.data(), 2351), 0);
  EXPECT_EQ(disc_read_user(d, 0, buf.data(), 2047), 0);
  EXPECT_EQ(disc_read_user(d, 0, nullptr, 2048), 0);
  EXPECT_EQ(plan.patch_calls, 0);
  EXPECT_EQ(buf, Bytes(2352, 0x55));
  EXPECT_EQ(disc_read_user(d, 0, buf.data(), 2048), 1);
  EXPECT_EQ(plan.patch_calls, 1);
}

TEST_F(DiscInterface, AppendedSectorsFormOneMoreDataTrack) {
  const uint32_t S = TestDisc::kLeadout;
  plan.appended_first = S;
  // Each appended sector is filled with a single value, so the expected user data does not depend
  // on where it sits inside the 2336 bytes.
  for (int i = 0; i < 3; i++) plan.appended.push_back(std::vector<uint8_t>(2336, (uint8_t)(0x30 + i)));
  EXPECT_EQ(disc_track_count(d), 4u);
  EXPECT_EQ(disc_toc_track_count(d), 4u);
  EXPECT_EQ(disc_toc_track_start(d, 4), S);
  // Pregap and start are equal, so the added track has no gap before it. Its three sectors are S
  // to S + 2, and S + 3 is the new lead-out.
  EXPECT_EQ(disc_track_pregap(d, 4), S);
  EXPECT_EQ(disc_leadout(d), S + 3);
  EXPECT_EQ(disc_toc_leadout(d), S + 3);
  Bytes user(2048);
  ASSERT_EQ(disc_read_user(d, S, user.data(), user.size()), 1);
  EXPECT_EQ(user, Bytes(2048, 0x30));
  ASSERT_EQ(disc_read_user(d, S + 2, user.data(), user.size()), 1);
  EXPECT_EQ(user, Bytes(2048, 0x32));
  EXPECT_EQ(disc_read_user(d, S + 3, user.data(), user.size()), 0);
  // Patches apply to image sectors and appended ones alike.
  plan.patch_lba = 16;
  ASSERT_EQ(disc_read_user(d, 16, user.data(), user.size()), 1);
  EXPECT_EQ(user[0], 0xEE);
}

// Two regions give three tracks: data track 1 at 0, then audio from 150 to 249 and from 250 to
// 399. Reading LBA 150, where the first region begins, returns image sector 427.
TEST_F(DiscInterface, ReplacementTableOfContentsWins) {
  plan.region_starts = {150, 250};
  plan.region_end = 400;
  plan.region_source_delta = 427;  // the regions replay track 3 of the image
  EXPECT_EQ(disc_toc_track_count(d), 3u);
  EXPECT_EQ(disc_toc_track_is_audio(d, 1), 0);
  EXPECT_EQ(disc_toc_track_is_audio(d, 2), 1);
  EXPECT_EQ(disc_toc_track_is_audio(d, 3), 1);
  // Track 4 is past the end of the replacement table and must not be reported as audio.
  EXPECT_EQ(disc_toc_track_is_audio(d, 4), 0);
  EXPECT_EQ(disc_toc_track_start(d, 1), 0u);
  EXPECT_EQ(disc_toc_track_start(d, 3), 250u);
  EXPECT_EQ(disc_toc_track_pregap(d, 2), 150u);
  EXPECT_EQ(disc_toc_leadout(d), 400u);
  Bytes raw(2352);
  ASSERT_EQ(disc_toc_read_raw(d, 150, raw.data(), raw.size()), 1);
  EXPECT_EQ(raw, audio_sector(1000));
  EXPECT_EQ(disc_toc_read_raw(d, 100, raw.data(), raw.size()), 0);  // in no region
  // The plain functions still describe the stock image.
  EXPECT_EQ(disc_track_count(d), 3u);
  EXPECT_EQ(disc_leadout(d), TestDisc::kLeadout);
}

// This test has no fixture, so it resets the plan itself at both ends. An empty drive reports one
// track and a lead-out of 0.
TEST(DiscInterfaceEmptyDrive, AnswersWithoutAnImage) {
  plan = TestModPlan{};
  Bytes buf(2352);
  EXPECT_EQ(disc_track_count(nullptr), 1u);
  EXPECT_EQ(disc_toc_track_count(nullptr), 1u);
  EXPECT_EQ(disc_leadout(nullptr), 0u);
  EXPECT_EQ(disc_toc_leadout(nullptr), 0u);
  EXPECT_EQ(disc_toc_track_start(nullptr, 1), 0u);
  EXPECT_EQ(disc_read_raw(nullptr, 0, buf.data(), buf.size()), 0);
  disc_unmount(nullptr);
  // A replacement table answers even with an empty drive; reads still fail.
  plan.region_starts = {150};
  plan.region_end = 300;
  // One region start makes two tracks, because data track 1 is always counted in front of the
  // regions.
  EXPECT_EQ(disc_toc_track_count(nullptr), 2u);
  EXPECT_EQ(disc_toc_track_start(nullptr, 2), 150u);
  EXPECT_EQ(disc_toc_track_is_audio(nullptr, 2), 1);
  EXPECT_EQ(disc_toc_leadout(nullptr), 300u);
  EXPECT_EQ(disc_toc_read_raw(nullptr, 150, buf.data(), buf.size()), 0);
  plan = TestModPlan{};
}

}  // namespace
