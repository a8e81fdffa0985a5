// HD asset packs: upload tracking by CRC-32 and the match of textured draws.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "textures/hdpack.h"
#include "textures/hdpack_track.h"

namespace {

typedef std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t> P;  // x, y, w, h, u, v

std::vector<P> as_tuples(const std::vector<HdUploadPiece>& v) {
  std::vector<P> out;
  for (const HdUploadPiece& p : v) out.emplace_back(p.x, p.y, p.width, p.height, p.u, p.v);
  return out;
}

struct Track {
  ReplacementContext ctx;
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);

  // Fills a VRAM rectangle with a pattern seeded by tag and uploads it.
  uint32_t upload(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t tag) {
    std::vector<uint16_t> words(w * h);
    for (uint32_t j = 0; j < h; j++)
      for (uint32_t i = 0; i < w; i++) {
        uint16_t v = (uint16_t)(tag * 131 + j * 7 + i);
        words[j * w + i] = v;
        vram[((y + j) & 511) * 1024 + ((x + i) & 1023)] = v;
      }
    uint32_t crc = 0;
    EXPECT_TRUE(upload_track_add(&ctx, x, y, w, h, words.data(), words.size(), &crc));
    return crc;
  }
  void name(uint32_t upload_crc, uint32_t palette_crc, const char* path, bool ambiguous = false) {
    ctx.replacements[hdpack_key(upload_crc, palette_crc)] =
        HdReplacementEntry{upload_crc, palette_crc, path, "", (uint8_t)(ambiguous ? 1 : 0)};
    ctx.upload_hashes.insert(upload_crc);
  }
  DrawNote note(int format, uint16_t page_x, uint16_t page_y, uint8_t u0, uint8_t u1, uint8_t v0, uint8_t v1) {
    DrawNote n{};
    n.format = (uint8_t)format;
    n.page_x = page_x;
    n.page_y = page_y;
    n.u_min = u0;
    n.u_max = u1;
    n.v_min = v0;
    n.v_max = v1;
    n.vram = vram.data();
    n.vram_words = vram.size();
    return n;
  }
};

TEST(HdTrack, WordCrcAndRectangleSplitting) {
  const uint16_t digits[] = {0x3231, 0x3433, 0x3635, 0x3837};  // "12345678"
  EXPECT_EQ(crc32_words(digits, 4), 0x9AE0DAAFu);
  EXPECT_EQ(crc32_words(nullptr, 4), 0u);

  EXPECT_EQ(as_tuples(vram_rect_split(1000, 500, 48, 20)),
            (std::vector<P>{{1000, 500, 24, 12, 0, 0}, {0, 500, 24, 12, 24, 0}, {1000, 0, 24, 8, 0, 12},
                            {0, 0, 24, 8, 24, 12}}));
  EXPECT_EQ(as_tuples(vram_rect_split(1024 + 5, 512 + 6, 10, 10)), (std::vector<P>{{5, 6, 10, 10, 0, 0}}));
  EXPECT_EQ(as_tuples(vram_rect_split(0, 0, 1024, 512)), (std::vector<P>{{0, 0, 1024, 512, 0, 0}}));
  for (auto wh : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 0}, {1025, 1}, {1, 513}})
    EXPECT_TRUE(vram_rect_split(0, 0, wh.first, wh.second).empty()) << wh.first << "x" << wh.second;

  // A hole in the middle leaves above, below, left, right, each knowing its
  // place in the upload.
  HdUploadPiece whole{100, 100, 64, 64, 0, 0}, hole{127, 127, 10, 10, 0, 0};
  EXPECT_EQ(as_tuples(rect_subtract(whole, hole)),
            (std::vector<P>{{100, 100, 64, 27, 0, 0},
                            {100, 137, 64, 27, 0, 37},
                            {100, 127, 27, 10, 0, 27},
                            {137, 127, 27, 10, 37, 27}}));
  // Touching edges do not overlap; a covering cut leaves nothing.
  HdUploadPiece beside{164, 100, 5, 5, 0, 0}, all{90, 90, 100, 100, 0, 0};
  EXPECT_EQ(as_tuples(rect_subtract(whole, beside)), as_tuples({whole}));
  EXPECT_TRUE(rect_subtract(whole, all).empty());
}

TEST(HdTrack, BadUploadsChangeNothing) {
  Track t;
  t.upload(0, 0, 8, 8, 1);
  std::vector<uint16_t> words(16 * 16);
  struct Case {
    uint32_t w, h;
    const uint16_t* words;
    size_t count;
  } cases[] = {
      {0, 4, words.data(), words.size()},
      {4, 513, words.data(), words.size()},
      {1025, 1, words.data(), words.size()},
      {4, 4, nullptr, 16},
      {16, 16, words.data(), 255},
  };
  for (const Case& c : cases) {
    uint32_t crc = 99;
    EXPECT_FALSE(upload_track_add(&t.ctx, 0, 0, c.w, c.h, c.words, c.count, &crc)) << c.w << "x" << c.h;
    EXPECT_EQ(crc, 0u);
  }
  EXPECT_FALSE(upload_track_add(nullptr, 0, 0, 4, 4, words.data(), words.size(), nullptr));
  ASSERT_EQ(upload_track_count(&t.ctx), 1u);
  EXPECT_EQ(t.ctx.next_upload_id, 2u);
  EXPECT_EQ(t.ctx.uploads[0].pieces.size(), 1u);
  EXPECT_EQ(upload_track_count(nullptr), 0u);
}

TEST(HdTrack, WritesCutUploadsAndReuploadsReplaceThem) {
  Track t;
  uint32_t crc = t.upload(100, 100, 64, 64, 1);
  ASSERT_EQ(t.ctx.uploads.size(), 1u);
  EXPECT_EQ(t.ctx.uploads[0].upload_crc, crc);
  EXPECT_EQ(t.ctx.uploads[0].id, 1u);

  // A write elsewhere returns early; one in the middle leaves four pieces.
  upload_track_invalidate(&t.ctx, 500, 300, 10, 10);
  EXPECT_EQ(t.ctx.uploads[0].pieces.size(), 1u);
  upload_track_invalidate(&t.ctx, 127, 127, 10, 10);
  ASSERT_EQ(t.ctx.uploads.size(), 1u);
  EXPECT_EQ(t.ctx.uploads[0].pieces.size(), 4u);
  EXPECT_EQ(upload_track_query(&t.ctx, {{130, 130, 1, 1, 0, 0}}), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(upload_track_query(&t.ctx, {{600, 400, 8, 8, 0, 0}}).empty());

  // An upload of the same rectangle removes the old one and gets a new id.
  t.upload(100, 100, 64, 64, 2);
  ASSERT_EQ(t.ctx.uploads.size(), 1u);
  EXPECT_EQ(t.ctx.uploads[0].id, 2u);
  EXPECT_EQ(t.ctx.uploads[0].pieces.size(), 1u);
  EXPECT_EQ(upload_track_query(&t.ctx, {{100, 100, 64, 64, 0, 0}}), (std::vector<uint64_t>{2}));

  // A write that wraps the VRAM edges reaches an upload at the top left, and
  // removing an older upload keeps the order of the others.
  t.upload(0, 0, 16, 16, 3);
  t.upload(200, 300, 16, 16, 4);
  upload_track_invalidate(&t.ctx, 1020, 510, 40, 40);
  ASSERT_EQ(t.ctx.uploads.size(), 2u);
  EXPECT_EQ(t.ctx.uploads[0].id, 2u);
  EXPECT_EQ(t.ctx.uploads[1].id, 4u);
  EXPECT_EQ(upload_track_query(&t.ctx, {{0, 0, 1024, 512, 0, 0}}), (std::vector<uint64_t>{2, 4}));

  upload_track_clear(&t.ctx);
  EXPECT_EQ(upload_track_count(&t.ctx), 0u);
  EXPECT_TRUE(upload_track_query(&t.ctx, {{0, 0, 1024, 512, 0, 0}}).empty());
  t.upload(0, 0, 4, 4, 5);
  EXPECT_EQ(t.ctx.uploads[0].id, 5u);  // ids are never reused
}

TEST(HdTrack, DrawMatchesAnIntactCoveringUpload) {
  Track t;
  // 15-bit texture: one word per texel. Page x 64, upload at (100, 50).
  uint32_t crc = t.upload(100, 50, 32, 32, 7);
  t.name(crc, 0, "/pack/a.png");
  DrawNote n = t.note(2, 64, 0, 40, 60, 60, 70);
  HdMatch m;
  ASSERT_EQ(hdpack_match_draw(&t.ctx, &n, &m), 1);
  EXPECT_EQ(m.upload_crc, crc);
  EXPECT_EQ(m.palette_crc, 0u);
  EXPECT_STREQ(m.path, "/pack/a.png");
  EXPECT_EQ(m.upload_id, 1u);
  EXPECT_EQ(m.upload_width, 32);
  EXPECT_EQ(m.upload_height, 32);
  EXPECT_EQ(m.origin_u, 4);
  EXPECT_EQ(m.origin_v, 10);

  // The window leaves the upload by one texel: no match.
  DrawNote wide = t.note(2, 64, 0, 40, 68, 60, 70);
  EXPECT_EQ(hdpack_match_draw(&t.ctx, &wide, &m), 0);
  // A fill on one sampled texel breaks it; one beside the window does not.
  upload_track_invalidate(&t.ctx, 128, 78, 2, 2);
  EXPECT_EQ(hdpack_match_draw(&t.ctx, &n, &m), 1);
  upload_track_invalidate(&t.ctx, 110, 65, 1, 1);
  EXPECT_EQ(hdpack_match_draw(&t.ctx, &n, &m), 0);
  EXPECT_EQ(m.path, nullptr);

  // A fresh upload with the same words matches again; an ambiguous key does not.
  t.upload(100, 50, 32, 32, 7);
  EXPECT_EQ(hdpack_match_draw(&t.ctx, &n, &m), 1);
  EXPECT_EQ(m.upload_id, 2u);
  t.name(crc, 0, "/pack/a.png", true);
  EXPECT_EQ(hdpack_match_draw(&t.ctx, &n, &m), 2);

  // Invalid input.
  DrawNote bad = n;
  bad.format = 3;
  EXPECT_EQ(hdpack_match_draw(&t.ctx, &bad, &m), -1);
  bad = n;
  bad.vram_words = 1024 * 512 - 1;
  EXPECT_EQ(hdpack_match_draw(&t.ctx, &bad, &m), -1);
  EXPECT_EQ(hdpack_match_draw(nullptr, &n, &m), -1);
  EXPECT_EQ(hdpack_match_draw(&t.ctx, nullptr, &m), -1);
}

TEST(HdTrack, WrappedWindowFindsItsOriginInTheRightPiece) {
  Track t;
  // An upload crossing the right VRAM edge; the draw's window starts on the
  // wrapped piece.
  uint32_t crc = t.upload(1000, 100, 48, 16, 3);
  t.name(crc, 0, "/pack/w.png");
  DrawNote n = t.note(2, 0, 0, 2, 10, 104, 110);
  HdMatch m;
  ASSERT_EQ(hdpack_match_draw(&t.ctx, &n, &m), 1);
  EXPECT_EQ(m.origin_u, 26);
  EXPECT_EQ(m.origin_v, 4);
  // A u window that wraps at 255 samples words 250..255 and 0..3 of page 3 (x 192..).
  uint32_t crc2 = t.upload(192, 300, 256, 8, 4);
  t.name(crc2, 0, "/pack/p.png");
  DrawNote wrap = t.note(2, 192, 256, 250, 3, 44, 46);
  ASSERT_EQ(hdpack_match_draw(&t.ctx, &wrap, &m), 1);
  EXPECT_EQ(m.origin_u, 250);
  EXPECT_EQ(m.origin_v, 0);
  upload_track_invalidate(&t.ctx, 193, 301, 1, 1);  // word 1 of line 45
  EXPECT_EQ(hdpack_match_draw(&t.ctx, &wrap, &m), 0);
}

TEST(HdTrack, PalettedDrawsKeyOnThePaletteCrc) {
  Track t;
  // 4-bit draw on page 1 (x 64) samples words 64..127.
  uint32_t crc = t.upload(64, 0, 64, 64, 9);
  for (int i = 0; i < 16; i++) t.vram[200 * 1024 + ((1020 + i) & 1023)] = (uint16_t)(0x1000 + i);
  uint16_t pal[16];
  for (int i = 0; i < 16; i++) pal[i] = (uint16_t)(0x1000 + i);
  uint32_t pal_crc = crc32_words(pal, 16);
  EXPECT_EQ(hdpack_palette_crc(t.vram.data(), t.vram.size(), 1020, 200, 0), pal_crc);
  EXPECT_EQ(hdpack_palette_crc(t.vram.data(), t.vram.size(), 1020, 200 + 512, 0), pal_crc);
  EXPECT_EQ(hdpack_palette_crc(t.vram.data(), t.vram.size(), 1020, 200, 2), 0u);
  EXPECT_EQ(hdpack_palette_crc(t.vram.data(), 100, 1020, 200, 0), 0u);
  EXPECT_EQ(hdpack_palette_crc(t.vram.data(), t.vram.size(), 0, 0, 1),
            crc32_words(t.vram.data(), 256));

  // 4-bit draw on page 1 (x 64, y 0) with its palette at (1020, 200).
  auto paletted = [&](uint8_t u0, uint8_t v0) {
    DrawNote n = t.note(0, 64, 0, u0, 255, v0, 63);
    n.palette_x = 1020;
    n.palette_y = 200;
    return n;
  };
  HdMatch m;
  // No replacement for this palette yet.
  t.name(crc, 0x1234, "/pack/other.png");
  DrawNote whole = paletted(0, 0);
  EXPECT_EQ(hdpack_match_draw(&t.ctx, &whole, &m), 0);
  t.name(crc, pal_crc, "/pack/p.png");
  ASSERT_EQ(hdpack_match_draw(&t.ctx, &whole, &m), 1);
  EXPECT_EQ(m.palette_crc, pal_crc);
  EXPECT_STREQ(m.path, "/pack/p.png");
  // u 9 is word 2 of the page: origin counts words, not texels.
  DrawNote inner = paletted(9, 5);
  ASSERT_EQ(hdpack_match_draw(&t.ctx, &inner, &m), 1);
  EXPECT_EQ(m.origin_u, 2);
  EXPECT_EQ(m.origin_v, 5);

  // A narrower upload at the same place no longer covers words 64..127.
  t.upload(64, 0, 63, 64, 9);
  EXPECT_EQ(hdpack_match_draw(&t.ctx, &whole, &m), 0);
}

}  // namespace
