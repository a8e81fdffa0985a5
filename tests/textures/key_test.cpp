// Texture keys: validity, file names both ways, and the texture hashes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/hash_xxh3.h"
#include "textures/texture_key.h"

namespace {

// Checks that a texture key survives being written as a file name and read back, that near-miss
// names are refused, and that the hashes of video memory reject bad ranges. This helper builds the
// keys with fixed hashes, so the tests vary only the layout fields. The palette hash is 0 for C16
// because those names have no place for one, and a key with another value could not come back
// equal. Refusals have fixed forms: parsing returns false and leaves the output key alone, and
// hashing returns 0.
TextureKey key(uint8_t kind, uint8_t format, uint16_t sw, uint16_t sh, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
               uint8_t first = 0, uint8_t last = 0, uint8_t st = 0) {
  TextureKey k{};
  k.texture_hash = 0x0123456789ABCDEFull;
  k.palette_hash = format == TEXKEY_C16 ? 0 : 0xFEDCBA9876543210ull;
  k.source_width = sw, k.source_height = sh, k.x = x, k.y = y, k.width = w, k.height = h;
  k.kind = kind, k.format = format, k.semi_transparent = st, k.palette_first = first, k.palette_last = last;
  return k;
}

TEST(TextureKey, FormatParseRoundTripWithAndWithoutExtension) {
  // Source widths are in 16-bit words and the rest in texels, four to a word for P4 and two for
  // P8. Several keys touch the limits: 16 words give 64 texels and 4 + 60 = 64, 100 words give 200
  // and 2 + 198 = 200, and 255 + 1 = 256 ends exactly at the page edge.
  const TextureKey keys[] = {
      key(0, TEXKEY_P4, 16, 64, 4, 2, 60, 62, 3, 5), key(1, TEXKEY_P4, 64, 256, 0, 0, 256, 256, 0, 15, 1),
      key(0, TEXKEY_P8, 100, 30, 2, 0, 198, 30, 0, 255), key(1, TEXKEY_P8, 128, 256, 10, 5, 20, 7, 10, 10),
      key(0, TEXKEY_C16, 1024, 512, 0, 0, 1024, 512), key(1, TEXKEY_C16, 256, 256, 255, 255, 1, 1, 0, 0, 1),
  };
  for (const TextureKey& k : keys) {
    std::string name = TextureKeyName(k);
    ASSERT_FALSE(name.empty());
    // The extension may be missing and its letter case does not matter.
    for (const char* ext : {"", ".png", ".PNG", ".Jpeg", ".webp", ".jpg"}) {
      TextureKey back{};
      ASSERT_TRUE(TextureKeyParseName((name + ext).c_str(), &back)) << name << ext;
      EXPECT_TRUE(back == k) << name << ext;
    }
  }
  EXPECT_EQ(TextureKeyName(keys[1]),
            "texpage-STP4-0123456789ABCDEF-FEDCBA9876543210-64x256-0-0-256x256-P0-15");
  EXPECT_EQ(TextureKeyName(keys[4]), "texupload-C16-0123456789ABCDEF-1024x512-0-0-1024x512");
}

TEST(TextureKey, ParseRefusals) {
  const std::string good = "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-16x64-4-2-60x62-P3-5";
  TextureKey k{};
  ASSERT_TRUE(TextureKeyParseName(good.c_str(), &k));
  const TextureKey before = k;
  // Most rows break one rule and keep the others. With x = 2 the rectangle still fits, 2 + 60
  // being under 64, so only the alignment to whole words is wrong. In the P10-9 row 4 + 28 = 32
  // fits 16 words of P8, which leaves the reversed palette range. The 64-word P8 page has a
  // matching width of 128, so its page size alone is refused.
  const char* bad[] = {
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-16x64-4-2-60x62-P3-5.gif",
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-16x64-4-2-60x62-P3-5.png.txt",
      "texupload-ST-0123456789ABCDEF-FEDCBA9876543210-16x64-4-2-60x62-P3-5",
      "texupload-P4-0123456789ABCDE-FEDCBA9876543210-16x64-4-2-60x62-P3-5",    // 15 digits
      "texupload-P4-0123456789ABCDEF0-FEDCBA9876543210-16x64-4-2-60x62-P3-5",  // 17 digits
      "texupload-P4-0123456789ABCDEG-FEDCBA9876543210-16x64-4-2-60x62-P3-5",
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-16X64-4-2-60x62-P3-5",   // capital X
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-0x64-4-2-60x62-P3-5",
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-16x64-2-2-60x62-P3-5",   // P4 x = 2
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-16x64-4-2-60x62-P3-16",  // P4 last 16
      "texupload-P8-0123456789ABCDEF-FEDCBA9876543210-16x64-4-2-28x62-P10-9",
      "texpage-P8-0123456789ABCDEF-FEDCBA9876543210-64x256-0-0-128x256-P0-255",  // P8 page 64 wide
      "texpage-C16-0123456789ABCDEF-256x255-0-0-16x16",                          // page 255 rows
      "texupload-C16-0123456789ABCDEF-FEDCBA9876543210-16x64-0-0-16x16-P0-0",    // C16 with a palette
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-16x64-+4-2-60x62-P3-5",
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-16x64-4-2-60x62-3-5",
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-16x64-4-2-60x62-P3-5-",
      "texture-P4-0123456789ABCDEF-FEDCBA9876543210-16x64-4-2-60x62-P3-5",
      "dir/texupload-C16-0123456789ABCDEF-16x16-0-0-16x16",
      "",
  };
  for (const char* b : bad) {
    EXPECT_FALSE(TextureKeyParseName(b, &k)) << b;
    // A failed parse must not leave a half-filled key behind.
    EXPECT_TRUE(k == before) << b;
  }
  // Lower-case hexadecimal and leading zeros are accepted.
  EXPECT_TRUE(TextureKeyParseName("texupload-C16-0123456789abcdef-0016x016-00-0-16x16", &k));
}

TEST(TextureKey, NameLengthLimitAndShortBuffer) {
  // 192 bytes are parsed (the checks after the length then decide); 193 fail first.
  std::string stem = "texupload-C16-0123456789ABCDEF-16x16-0-0-16x16";
  std::string name192 = stem + ".png";
  // The stem is 46 bytes and the extension 4, so 142 zeros go in front of the final 16. The height
  // is still 16 and the name stays valid.
  name192.insert(stem.size() - 2, std::string(192 - name192.size(), '0'));  // leading zeros in the height
  ASSERT_EQ(name192.size(), 192u);
  TextureKey k{};
  EXPECT_TRUE(TextureKeyParseName(name192.c_str(), &k));
  std::string name193 = name192;
  // One more zero changes no value, so only the length can be the reason for the refusal.
  name193.insert(stem.size() - 2, "0");
  EXPECT_FALSE(TextureKeyParseName(name193.c_str(), &k));

  TextureKey c = key(0, TEXKEY_C16, 16, 16, 0, 0, 16, 16);
  std::string full = TextureKeyName(c);
  // The name needs room for its terminating zero as well: 46 characters do not fit in 46 bytes but
  // do in 47.
  std::vector<char> buf(full.size());
  EXPECT_FALSE(TextureKeyFormatName(&c, buf.data(), buf.size()));  // one byte short
  buf.resize(full.size() + 1);
  EXPECT_TRUE(TextureKeyFormatName(&c, buf.data(), buf.size()));
  EXPECT_EQ(full, buf.data());
}

TEST(TextureKey, ExtensionCheckUsesFinalComponent) {
  EXPECT_TRUE(ReplacementImageExtensionOk("a/b.c/x.JPG"));
  // The dot belongs to a folder here, and the file itself has no extension.
  EXPECT_FALSE(ReplacementImageExtensionOk("a/b.png/x"));
  EXPECT_FALSE(ReplacementImageExtensionOk("x.png.bak"));
  EXPECT_FALSE(ReplacementImageExtensionOk(nullptr));
}

TEST(TextureHash, VramRectAndWordsLimits) {
  std::vector<uint16_t> vram(1024 * 512);
  // Scattered values, so reading a wrong row or column would change the hash.
  for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 2654435761u >> 7);
  // Row by row, laid end to end.
  std::vector<uint16_t> rect;
  // The expected bytes are gathered by hand from columns 1019 to 1023, the last five of a
  // 1024-word row. The rectangle touches the right edge without crossing it.
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 5; c++) rect.push_back(vram[(size_t)(10 + r) * 1024 + 1019 + c]);
  EXPECT_EQ(TextureHashVramRect(vram.data(), vram.size(), 1019, 10, 5, 3), xxh3_64(rect.data(), rect.size() * 2));
  EXPECT_NE(TextureHashVramRect(vram.data(), vram.size(), 1019, 10, 5, 3), 0u);
  EXPECT_EQ(TextureHashVramRect(vram.data(), vram.size(), 1020, 10, 5, 3), 0u);  // x + w = 1025
  // Rows 510 to 512 are asked for, but the last row is 511.
  EXPECT_EQ(TextureHashVramRect(vram.data(), vram.size(), 0, 510, 4, 3), 0u);
  // The 4x4 rectangle lies well inside the buffer, yet the hash is refused: the buffer has to hold
  // the full 1024 * 512 words whatever part is read.
  EXPECT_EQ(TextureHashVramRect(vram.data(), vram.size() - 1, 0, 0, 4, 4), 0u);
  EXPECT_EQ(TextureHashVramRect(vram.data(), vram.size(), 0, 0, 0, 4), 0u);
  EXPECT_EQ(TextureHashWords(vram.data(), 524288), xxh3_64(vram.data(), 1 << 20));
  // The limit is 524288 words, or 1 MiB. The vector has no more than that, so the count must be
  // refused before anything is read.
  EXPECT_EQ(TextureHashWords(vram.data(), 524289), 0u);
  EXPECT_EQ(TextureHashWords(nullptr, 1), 0u);
}

}  // namespace
