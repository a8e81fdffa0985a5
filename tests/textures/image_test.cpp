// Replacement image validation and decoding, and the pack's image cache.
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/textures/texture_test_support.h"
#include "textures/texpack_images.h"
#include "textures/texpack_index.h"
#include "textures/texture_image.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

const uint64_t kBudget = 64ull << 20;

// A 1x1 PNG whose header claims another size (stb reads the header only).
std::vector<uint8_t> png_header(uint32_t w, uint32_t h) {
  std::vector<uint8_t> png = tex_png_filled(1, 1, 0xFF0000FF);
  for (int i = 0; i < 4; i++) {
    png[16 + i] = (uint8_t)(w >> (24 - 8 * i));
    png[20 + i] = (uint8_t)(h >> (24 - 8 * i));
  }
  return png;
}

std::vector<uint8_t> jpeg_of(int w, int h) {
  std::vector<uint8_t> rgb((size_t)w * h * 3, 128), out;
  stbi_write_jpg_to_func([](void* ctx, void* data, int size) {
    auto* v = (std::vector<uint8_t>*)ctx;
    v->insert(v->end(), (uint8_t*)data, (uint8_t*)data + size);
  }, &out, w, h, 3, rgb.data(), 90);
  return out;
}

std::vector<uint8_t> webp_of(int w, int h) {
  std::vector<uint8_t> rgba((size_t)w * h * 4, 200);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  std::vector<uint8_t> v(out, out + n);
  WebPFree(out);
  return v;
}

std::string why(const std::vector<uint8_t>& b, uint64_t budget = kBudget) {
  TextureImageData d;
  std::string reason;
  bool ok = texture_image_decode(b.data(), b.size(), budget, &d, &reason);
  if (ok) {
    EXPECT_EQ(d.pixels.size(), (size_t)d.width * d.height * 4);
    return "ok";
  }
  EXPECT_TRUE(d.pixels.empty());
  EXPECT_EQ(d.width, 0u);
  return reason;
}

TEST(TextureImage, RefusalTexts) {
  std::vector<uint8_t> truncated = tex_png_filled(8, 8, 0x11223344);
  truncated.resize(truncated.size() - 30);
  std::vector<uint8_t> animated = {'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X',
                                   10, 0, 0, 0, 0x02, 0, 0, 0, 3, 0, 0, 3, 0, 0,
                                   'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  animated[4] = (uint8_t)(animated.size() - 8);
  std::vector<uint8_t> flipped_webp = webp_of(4, 4);
  flipped_webp[flipped_webp.size() - 3] ^= 0xFF;
  const struct {
    std::vector<uint8_t> bytes;
    uint64_t budget;
    const char* reason;
  } cases[] = {
      {{}, kBudget, "texture image is empty"},
      {{0xFF}, kBudget, "texture image must be PNG, JPEG, or WebP"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'p', 'n', 'g'}, kBudget, "texture image must be PNG, JPEG, or WebP"},
      {{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0}, kBudget, "malformed PNG texture image header"},
      {{0xFF, 0xD8, 0xFF}, kBudget, "malformed JPEG texture image header"},
      {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, kBudget, "malformed WebP texture image header"},
      {animated, kBudget, "animated WebP texture images are unsupported"},
      {png_header(8193, 1), kBudget, "texture image dimensions exceed 8192 pixels per side"},
      {png_header(4096, 4096), 67108863, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
      {png_header(8192, 8192), ~0ull, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
      {truncated, kBudget, "malformed PNG/JPEG texture image payload"},
      {tex_png_filled(8, 8, 0x11223344), kBudget, "ok"},
      {jpeg_of(9, 7), kBudget, "ok"},
      {webp_of(5, 3), kBudget, "ok"},
      {webp_of(5, 3), 59, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(why(c.bytes, c.budget), c.reason);
  TextureImageInfo info;
  std::string reason;
  std::vector<uint8_t> big = png_header(4096, 4096);
  EXPECT_TRUE(texture_image_validate(big.data(), big.size(), 67108864, &info, &reason));
  EXPECT_EQ(info.width, 4096u);
  std::vector<uint8_t> huge(67108865, 0);
  EXPECT_FALSE(texture_image_validate(huge.data(), huge.size(), kBudget, &info, &reason));
  EXPECT_EQ(reason, "texture image exceeds 64 MiB encoded limit");
  std::string webp_reason = why(flipped_webp);
  EXPECT_TRUE(webp_reason == "malformed WebP texture image payload" || webp_reason == "ok") << webp_reason;
}

TEST(TextureImage, DecodedPixelsAndStillWebP) {
  std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto png = tex_png(3, 1, px);
  TextureImageData d;
  ASSERT_TRUE(texture_image_decode(png.data(), png.size(), kBudget, &d, nullptr));
  EXPECT_EQ(d.pixels, px);
  auto webp = webp_of(2, 2);
  ASSERT_TRUE(texture_image_decode(webp.data(), webp.size(), kBudget, &d, nullptr));
  EXPECT_EQ(d.width, 2u);
  EXPECT_EQ(d.pixels[0], 200);
}

// Truncations and bit flips of each format never crash and never hand out
// pixels with a reason.
TEST(TextureImage, DamagedInputsNeverCrash) {
  const std::vector<uint8_t> seeds[] = {tex_png_filled(6, 5, 0x80402010), jpeg_of(6, 5), webp_of(6, 5)};
  for (const auto& seed : seeds) {
    for (size_t cut = 0; cut < seed.size(); cut += 1 + cut / 8) {
      std::vector<uint8_t> b(seed.begin(), seed.begin() + (ptrdiff_t)cut);
      why(b);
    }
    for (size_t i = 0; i < seed.size(); i += 1 + i / 16)
      for (int bit = 0; bit < 8; bit += 3) {
        std::vector<uint8_t> b = seed;
        b[i] ^= (uint8_t)(1 << bit);
        why(b);
      }
  }
}

// ---- image cache ----

struct CachePack {
  TexturePackSession pack;
  std::string dir = tex_temp_dir("cache");
  CachePack() { texpack_session_defaults(&pack); }
  void add(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir + "/" + name;
    tex_write_file(path, bytes);
    pack.entries.push_back(ReplacementEntry{TextureKey{}, path, 0});
  }
  int wait_ready(uint64_t n) {
    for (int i = 0; i < 2000; i++) {
      int r = texpack_request_image(&pack, n);
      if (r) return r;
      platform_sleep_ms(1);
    }
    return 0;
  }
};

TEST(ImageCache, RequestsAnswerZeroUntilDecodedThenOne) {
  CachePack c;
  c.add("a.png", tex_png_filled(4, 4, 0x10203040));
  c.add("broken.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  PackImageView v;
  EXPECT_EQ(texpack_acquire_image(&c.pack, 1, &v), 0);
  EXPECT_EQ(texpack_request_image(&c.pack, 1), 0);
  EXPECT_EQ(c.wait_ready(1), 1);
  ASSERT_EQ(texpack_acquire_image(&c.pack, 1, &v), 1);
  EXPECT_EQ(v.width, 4u);
  EXPECT_EQ(v.pitch, 16);
  EXPECT_EQ(v.pixels[0], 0x10);
  EXPECT_EQ(c.wait_ready(2), -1);  // refused without harm, and not retried
  texpack_release_image(&v);
  EXPECT_EQ(texpack_acquire_image(&c.pack, 2, &v), -1);
  EXPECT_EQ(texpack_request_image(&c.pack, 0), -1);
  EXPECT_EQ(texpack_request_image(&c.pack, 3), -1);
  // The held view keeps its pixels after the budget change evicts the entry.
  PackImageView held;
  ASSERT_EQ(texpack_acquire_image(&c.pack, 1, &held), 1);
  texpack_set_image_budget(&c.pack, 0);
  EXPECT_EQ(c.pack.images_evicted, 1u);
  EXPECT_EQ(held.pixels[3], 0x40);
  texpack_release_image(&held);
  EXPECT_EQ(held.pixels, nullptr);
  EXPECT_EQ(texpack_request_image(&c.pack, 1), -1);  // budget 0: loading is off
}

TEST(ImageCache, QueueLimitAndAmbiguousEntries) {
  CachePack c;
  for (int i = 0; i < 34; i++) c.add("i" + std::to_string(i) + ".png", tex_png_filled(1, 1, 0));
  c.pack.entries[33].ambiguous = 1;
  c.pack.worker_started = 1;  // nothing takes requests: they stay queued
  for (uint64_t n = 1; n <= 32; n++) EXPECT_EQ(texpack_request_image(&c.pack, n), 0);
  EXPECT_EQ(texpack_request_image(&c.pack, 33), 0);
  EXPECT_EQ(c.pack.image_requests.size(), 32u);
  EXPECT_EQ(c.pack.image_cache.count(33), 0u);
  EXPECT_EQ(texpack_request_image(&c.pack, 34), -1);
  c.pack.worker_started = 0;
}

}  // namespace
