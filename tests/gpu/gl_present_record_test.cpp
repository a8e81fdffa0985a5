// The queued present record: header layout, which overlay images it
// carries and where their pixels start, and records too short to trust.
// Also the late-frame counters the render thread keeps beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_present_record.h"

namespace {

uint32_t at(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(GlPresentRecord, WithoutOverlaysOnlyTheHeader) {
  GlOverlayImage none[GL_PRESENT_IMAGES] = {};
  // An image without pixels or with an empty side is not carried either.
  uint32_t px = 0;
  none[1] = {&px, 0, 4};
  none[3] = {nullptr, 4, 4};
  ASSERT_EQ(gl_present_record_bytes(none), 80u);
  std::vector<uint8_t> rec(80, 0xEE);
  int32_t args[7] = {16, 8, 320, 240, 5, -1, 0x01E00280};
  gl_present_record_pack(rec.data(), 0, none, 0.25f, args, 7);
  EXPECT_EQ(at(rec, 0), 0u);
  EXPECT_EQ(at(rec, 4), 0u);
  float slide;
  memcpy(&slide, rec.data() + 40, 4);
  EXPECT_EQ(slide, 0.25f);
  EXPECT_EQ(at(rec, 44), 16u);
  EXPECT_EQ((int32_t)at(rec, 64), -1);
  EXPECT_EQ(at(rec, 72), 0u) << "unused argument slots are zero";
  EXPECT_EQ(at(rec, 76), 7u);
  GlQueuedPresent q;
  ASSERT_EQ(gl_present_record_parse(rec.data(), rec.size(), &q), 1);
  EXPECT_EQ(q.count, 7);
  EXPECT_EQ(q.args[6], 0x01E00280);
  EXPECT_EQ(q.image_flags, 0u);
}

TEST(GlPresentRecord, ImagesZeroAndTwoFollowTheHeaderInOrder) {
  std::vector<uint32_t> osd(3 * 2, 0x11111111u), bottom(4 * 1, 0x22222222u);
  GlOverlayImage img[GL_PRESENT_IMAGES] = {{osd.data(), 3, 2}, {}, {bottom.data(), 4, 1}, {}};
  size_t n = gl_present_record_bytes(img);
  ASSERT_EQ(n, 80u + 6 * 4 + 4 * 4);
  std::vector<uint8_t> rec(n);
  int32_t args[1] = {9};
  gl_present_record_pack(rec.data(), 1, img, 1.0f, args, 1);
  EXPECT_EQ(at(rec, 4), 0b0101u);
  EXPECT_EQ(at(rec, 8), 3u);
  EXPECT_EQ(at(rec, 24), 2u);
  EXPECT_EQ(at(rec, 16), 4u);
  EXPECT_EQ(at(rec, 32), 1u);
  GlQueuedPresent q;
  ASSERT_EQ(gl_present_record_parse(rec.data(), n, &q), 1);
  EXPECT_EQ(q.overlay, 1u);
  ASSERT_NE(q.image[0].pixels, nullptr);
  ASSERT_NE(q.image[2].pixels, nullptr);
  EXPECT_EQ((const uint8_t*)q.image[0].pixels, rec.data() + 80);
  EXPECT_EQ((const uint8_t*)q.image[2].pixels, rec.data() + 80 + 24) << "image 2 right after image 0";
  EXPECT_EQ(q.image[2].pixels[3], 0x22222222u);
  EXPECT_EQ(q.image[1].pixels, nullptr);

  // Cut anywhere inside the images or the header: refused.
  for (size_t cut : {n - 1, (size_t)80 + 23, (size_t)79, (size_t)0})
    EXPECT_EQ(gl_present_record_parse(rec.data(), cut, &q), 0) << cut;
}

TEST(GlPresentRecord, ArgumentCountIsCutToEight) {
  GlOverlayImage none[GL_PRESENT_IMAGES] = {};
  std::vector<uint8_t> rec(80);
  int32_t args[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  gl_present_record_pack(rec.data(), 0, none, 0, args, 10);
  GlQueuedPresent q;
  ASSERT_EQ(gl_present_record_parse(rec.data(), rec.size(), &q), 1);
  EXPECT_EQ(q.count, 8);
  EXPECT_EQ(q.args[7], 8);
}

}  // namespace
