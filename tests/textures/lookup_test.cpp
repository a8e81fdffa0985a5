// Replacement candidates of a draw and the lookup that hands images (or
// compositions) to the renderer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hash_xxh3.h"
#include "tests/textures/texture_test_support.h"
#include "textures/texpack.h"
#include "textures/texpack_candidates.h"
#include "textures/texpack_index.h"
#include "textures/texpack_lookup.h"
#include "textures/texpack_track.h"

namespace {

// Holds a patterned 1024 x 512 VRAM and a pack that tracks one upload, 64 x 64 words at (64, 0).
// The keys, draws and invalidations of the candidate tests are built around that rectangle, so
// moving it breaks their numbers.
struct CandFixture {
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
  TexturePackSession pack;
  CandFixture() {
    texpack_session_defaults(&pack);
    for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 48271u >> 5);
    texpack_track_upload(&pack, 64, 0, 64, 64, vram.data(), vram.size());
  }
  // Names the whole tracked upload by the hash its Source already carries. It reads uploads[0], so
  // call it while the upload is still tracked, before a write cuts it away.
  TextureKey upload_key(uint8_t st = 0) {
    TextureKey k{};
    k.texture_hash = pack.uploads[0].source->hash;
    k.source_width = 64, k.source_height = 64, k.width = 64, k.height = 64, k.format = TEXKEY_C16;
    k.semi_transparent = st;
    return k;
  }
  TextureKey page_key() {
    TextureKey k{};
    k.kind = TEXKEY_KIND_PAGE, k.format = TEXKEY_C16, k.source_width = 256, k.source_height = 256;
    k.width = 16, k.height = 16;
    k.texture_hash = TextureHashVramRect(vram.data(), vram.size(), 64, 0, 16, 16);
    return k;
  }
  // The bounds are inclusive, so u 0 to 15 spans 16 texels; with 16-bit texels on the page at
  // column 64 these are VRAM columns 64 to 79. The note borrows the fixture's VRAM and must not
  // outlive it.
  DrawNote note(int u0, int u1, int v0 = 0, int v1 = 15) {
    DrawNote n{};
    n.page_x = 64, n.format = TEXKEY_C16;
    n.u_min = (uint8_t)u0, n.u_max = (uint8_t)u1, n.v_min = (uint8_t)v0, n.v_max = (uint8_t)v1;
    n.vram = vram.data();
    n.vram_words = vram.size();
    return n;
  }
  int find(const DrawNote& n, int semi, std::vector<ReplacementCandidate>* out) {
    ReplacementCandidate c[64];
    size_t count = 99;
    int r = texpack_find_candidates(&pack, &n, semi, c, 64, &count);
    out->assign(c, c + count);
    return r;
  }
};

TEST(Candidates, PageBeforeUploadAndAmbiguousRefusesAll) {
  CandFixture f;
  texpack_index_add(&f.pack, f.upload_key(), "u.png", nullptr, 0);
  texpack_index_add(&f.pack, f.page_key(), "p.png", nullptr, 0);
  std::vector<ReplacementCandidate> c;
  ASSERT_EQ(f.find(f.note(0, 15), 0, &c), 1);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].key.kind, TEXKEY_KIND_PAGE);  // smaller, but a page
  // Entries are numbered from 1 in the order they were added, so this is the upload's file. Its
  // key is 64 texels wide, and the draw of 16 texels clips it to 16.
  EXPECT_EQ(c[1].entry, 1u);
  EXPECT_EQ(c[1].clipped_width, 16);
  EXPECT_TRUE(f.pack.uploads[0].source->sampled);
  // A duplicate file marks the upload entry ambiguous: nothing is returned.
  texpack_index_add(&f.pack, f.upload_key(), "u2.png", nullptr, 0);
  // The same draw was just answered and cached; without clearing, the second find could return the
  // old two candidates.
  f.pack.candidate_cache.clear();
  EXPECT_EQ(f.find(f.note(0, 15), 0, &c), 2);
  EXPECT_TRUE(c.empty());
}

TEST(Candidates, SemiTransparentTwinMatchingTheDrawWins) {
  CandFixture f;
  texpack_index_add(&f.pack, f.upload_key(0), "opaque.png", nullptr, 0);
  texpack_index_add(&f.pack, f.upload_key(1), "st.png", nullptr, 0);
  std::vector<ReplacementCandidate> c;
  ASSERT_EQ(f.find(f.note(0, 31), 1, &c), 1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_STREQ(c[0].name, "st.png");
  // Same shape, other blend flag, and no clearing in between: the cached answer for the first draw
  // must not serve this one.
  ASSERT_EQ(f.find(f.note(0, 31), 0, &c), 1);
  EXPECT_STREQ(c[0].name, "opaque.png");
}

TEST(Candidates, ShapeCacheEvictsOldestAndWritesDropIt) {
  CandFixture f;
  texpack_index_add(&f.pack, f.upload_key(), "u.png", nullptr, 0);
  std::vector<ReplacementCandidate> c;
  // Makes 257 different shapes: v 0 to 255 give rows v to 255, and v 256 gives rows 0 to 254. The
  // last one pushes out the first, rows 0 to 255, so the front then starts at row 1.
  for (int v = 0; v < 257; v++) f.find(f.note(0, 15, v & 255, 255 - (v >> 8)), 0, &c);
  ASSERT_EQ(f.pack.candidate_cache.size(), 256u);
  EXPECT_EQ(f.pack.candidate_cache.front().v_min, 1);
  texpack_track_invalidate(&f.pack, 500, 300, 1, 1);  // outside the page: cache kept
  EXPECT_EQ(f.pack.candidate_cache.size(), 256u);
  // With 16-bit texels the page covers columns 64 to 319 and the upload only 64 to 127, so a write
  // at column 300 drops the cached answers yet leaves the upload to be found again.
  texpack_track_invalidate(&f.pack, 300, 10, 1, 1);  // inside the page area, beside the upload
  EXPECT_TRUE(f.pack.candidate_cache.empty());
  EXPECT_EQ(f.find(f.note(0, 15), 0, &c), 1);
  texpack_track_invalidate(&f.pack, 100, 10, 1, 1);  // into the upload: cut away
  EXPECT_EQ(f.find(f.note(0, 15), 0, &c), 0);
}

TEST(Candidates, PaletteHashesCoverTheNamedEntries) {
  CandFixture f;
  DrawNote n = f.note(0, 15);
  n.format = TEXKEY_P8;
  n.palette_x = 896;
  n.palette_y = 7;
  uint64_t h = 0;
  // Starting at column 896, 256 entries would end past the row's 1024 columns. The full range is
  // trimmed to the 128 that fit, hashed as 256 bytes; a partial range such as 0 to 200 is refused
  // instead.
  ASSERT_TRUE(texpack_palette_hash(&n, 0, 255, &h));  // full range: 128 entries to the edge
  EXPECT_EQ(h, xxh3_64(&f.vram[7 * 1024 + 896], 256));
  ASSERT_TRUE(texpack_palette_hash(&n, 3, 5, &h));
  EXPECT_EQ(h, xxh3_64(&f.vram[7 * 1024 + 896 + 3], 6));
  EXPECT_FALSE(texpack_palette_hash(&n, 0, 200, &h));  // runs past column 1023
  n.palette_x = 900;
  EXPECT_FALSE(texpack_palette_hash(&n, 0, 255, &h));
}

// ---- the lookup on an open session ----

struct LookupSession {
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
  std::string dir = tex_temp_dir("lookup");
  LookupSession() {
    for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(0x8000 | (i * 2654435761u >> 13));
    texpack_on_backend_init(vram.data());
  }
  ~LookupSession() {
    texpack_session_close();
    texpack_bind_vram(nullptr);
  }
  // Builds the file name for the 64 x 64 words at column x, row 0. The hash comes from the current
  // VRAM, so the contents must not change between naming the file and noting the upload.
  std::string key_name(int x) {
    TextureKey k{};
    k.texture_hash = TextureHashVramRect(vram.data(), vram.size(), (uint16_t)x, 0, 64, 64);
    k.source_width = 64, k.source_height = 64, k.width = 64, k.height = 64, k.format = TEXKEY_C16;
    return TextureKeyName(k);
  }
  // Images load in the background, so the first calls may return 0; this retries up to 3000 times
  // with a 1 ms pause. u 0 lands on VRAM column 64. After a 1 the caller releases the result.
  int lookup(int u0, int u1, TexpackDrawResult* r) {
    const int bounds[4] = {u0, 0, u1, 63};
    for (int i = 0; i < 3000; i++) {
      if (texpack_lookup_draw(1 | (2 << 7), 0, 0, bounds, 0, 0, r, 0)) return 1;
      platform_sleep_ms(1);
    }
    return 0;
  }
};

TEST(Lookup, DirectImageScaledCompositionAndBrokenImages) {
  LookupSession s;
  const std::string rep = s.dir + "/replacements/";
  tex_write_file(rep + s.key_name(64) + ".png", tex_png_filled(192, 192, 0xFF000080));  // 3x: scaled, not refused
  tex_write_file(rep + s.key_name(128) + ".png", tex_png_filled(64, 64, 0x0000FFFF));
  std::vector<uint8_t> truncated = tex_png_filled(64, 64, 0x00FF00FF);
  truncated.resize(truncated.size() / 2);
  tex_write_file(rep + s.key_name(192) + ".png", truncated);
  char err[256];
  ASSERT_TRUE(texpack_session_open(s.dir.c_str(), 1, 0, err, sizeof err)) << err;
  for (int x : {64, 128, 192}) texpack_note_vram_upload(x, 0, 64, 64);

  TexpackDrawResult r;
  ASSERT_EQ(s.lookup(0, 63, &r), 1);
  EXPECT_EQ(r.kind, 2u);
  EXPECT_EQ(r.width, 192u);
  EXPECT_EQ(r.texel_width, 64u);
  EXPECT_EQ(r.identity, 1u);
  EXPECT_EQ(r.pixels[0], 0xFF);
  texpack_release_draw(&r);
  EXPECT_EQ(r.state, nullptr);

  // Two uploads side by side, both images loaded: one composition at the
  // larger scale.
  ASSERT_EQ(s.lookup(64, 127, &r), 1);
  EXPECT_EQ(r.origin_u, 64);
  texpack_release_draw(&r);
  ASSERT_EQ(s.lookup(0, 127, &r), 1);
  EXPECT_EQ(r.kind, 4u);
  // 128 x 64 texels at the larger of the two scales, 3 and 1, make 384 x 192 pixels; the blue
  // image is enlarged to match.
  EXPECT_EQ(r.width, 384u);
  EXPECT_EQ(r.height, 192u);
  // The top bit keeps a composition's identity apart from that of a single image, which was 1
  // above.
  EXPECT_NE(r.identity & (1ull << 63), 0u);
  EXPECT_EQ(r.pixels[0], 0xFF);                 // left: the red replacement
  EXPECT_EQ(r.pixels[(383) * 4 + 2], 0xFF);     // right: the blue one
  EXPECT_EQ(r.pixels[(383) * 4 + 0], 0x00);
  texpack_release_draw(&r);

  // The broken image is refused: the draw keeps its own texels.
  const int bounds[4] = {128, 0, 191, 63};
  // One refusal would prove little, as an image that is still loading also gives 0; repeating it
  // for 200 rounds gives the decoder time to fail.
  for (int i = 0; i < 200; i++) {
    EXPECT_EQ(texpack_lookup_draw(1 | (2 << 7), 0, 0, bounds, 0, 0, &r, 0), 0);
    platform_sleep_ms(1);
  }
  TexpackDiag d;
  hd_diag(&d);
  EXPECT_EQ(d.replacement_count, 3u);
  EXPECT_EQ(d.decoded_images, 2u);
  EXPECT_EQ(d.composition_builds, 1u);
  EXPECT_GE(d.ready_draws, 2u);
}

}  // namespace

namespace {

// One candidate over a direct-colour window of `texels` x 1 at the page's
// origin, its key `key_width` texels wide.
struct OneCandidate {
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0x7FFF);
  HdTextureSession session;
  ReplacementCandidate cand{};
  DrawNote note{};
  std::vector<uint64_t> key = {1, 2, 3, 4, 0};
  uint16_t palette[256] = {};
  OneCandidate(int texels, int key_width, bool semi) {
    note.format = TEXKEY_C16, note.u_max = (uint8_t)(texels - 1);
    note.vram = vram.data(), note.vram_words = vram.size();
    cand.entry = 1, cand.key.semi_transparent = semi ? 1 : 0;
    cand.key_width = (uint16_t)key_width, cand.key_height = 1;
    cand.clipped_width = (uint16_t)key_width, cand.clipped_height = 1;
  }
  std::shared_ptr<Composition> build(const std::vector<uint8_t>& rgba, uint32_t w) {
    PackImageView view{rgba.data(), w, 1, (int32_t)(w * 4), nullptr};
    return texpack_composition_build(&session, note, &cand, &view, 1, key, palette);
  }
};

TEST(Composition, AlphaOfSemiTransparentAndOpaqueKeys) {
  // The rows sit on both sides of each cut. Semi-transparent keys turn alpha 243 into 255 and 242
  // into 128, with black treated apart; opaque keys clear the pixel, colour included, at 127 and
  // make it fully opaque from 128.
  struct Case {
    bool semi;
    uint8_t in[4];
    uint8_t out[4];
  } cases[] = {
      {true, {10, 20, 30, 200}, {10, 20, 30, 128}},
      {true, {10, 20, 30, 242}, {10, 20, 30, 128}},
      {true, {10, 20, 30, 243}, {10, 20, 30, 255}},
      {true, {0, 0, 0, 255}, {0, 0, 0, 0}},  // opaque black is see-through
      {true, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {true, {0, 0, 0, 100}, {0, 0, 0, 128}},
      {false, {10, 20, 30, 127}, {0, 0, 0, 0}},
      {false, {10, 20, 30, 128}, {10, 20, 30, 255}},
      {false, {0, 0, 0, 255}, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    OneCandidate one(1, 1, c.semi);
    auto comp = one.build(std::vector<uint8_t>(c.in, c.in + 4), 1);
    ASSERT_TRUE(comp);
    ASSERT_EQ(comp->pixels.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(comp->pixels.begin(), comp->pixels.end()), std::vector<uint8_t>(c.out, c.out + 4))
        << "semi " << c.semi << " alpha " << (int)c.in[3];
  }
}

TEST(Composition, WiderThan8192PixelsIsRefused) {
  for (uint32_t w : {8192u, 8193u}) {
    // One texel covered by w pixels gives a composition w wide: 8192 is the last width accepted,
    // and a refused build must leave nothing in the session's compositions.
    OneCandidate one(1, 1, false);
    std::vector<uint8_t> rgba((size_t)w * 4, 255);
    auto comp = one.build(rgba, w);
    EXPECT_EQ(comp != nullptr, w == 8192) << w;
    EXPECT_EQ(one.session.compositions.size(), w == 8192 ? 1u : 0u) << w;
  }
}

}  // namespace
