// Upload tracking, dump capture and the dump writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/hash_xxh3.h"
#include "tests/textures/texture_test_support.h"
#include "textures/texpack_dump.h"
#include "textures/texpack_index.h"
#include "textures/texpack_track.h"
#include "textures/texpack_worker.h"
#include "textures/texture_image.h"

namespace fs = std::filesystem;

namespace {

typedef std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t> Piece;  // x, y, w, h, splits

// Owns a patterned VRAM, a pack with default settings and a scratch folder for its dumps. Tests
// change pack.config before the first upload, since the limits are applied as uploads and writes
// arrive.
struct Fixture {
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
  TexturePackSession pack;
  std::string dir;
  Fixture() {
    texpack_session_defaults(&pack);
    dir = tex_temp_dir("track");
    pack.root = dir;
    pack.dump_dir = dir + "/dumps";
    for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 40503u >> 3);
  }
  int upload(int x, int y, int w, int h) { return texpack_track_upload(&pack, x, y, w, h, vram.data(), vram.size()); }
  // Lets tests compare tracked rectangles without regard to list order. Equal pieces would merge
  // in the set, so counts are checked on uploads itself.
  std::set<Piece> pieces() const {
    std::set<Piece> out;
    for (const TrackedUpload& t : pack.uploads) out.insert(Piece{t.x, t.y, t.w, t.h, t.splits});
    return out;
  }
  // Page and palette positions are in VRAM words, the u and v bounds in texels and inclusive. The
  // palette defaults to (0, 480), the row where the P4 test stores its colours.
  DrawNote note(int page_x, int page_y, int format, int u0, int u1, int v0, int v1, int px = 0, int py = 480) {
    DrawNote n{};
    n.page_x = (uint16_t)page_x, n.page_y = (uint16_t)page_y, n.format = (uint8_t)format;
    n.u_min = (uint8_t)u0, n.u_max = (uint8_t)u1, n.v_min = (uint8_t)v0, n.v_max = (uint8_t)v1;
    n.palette_x = (uint16_t)px, n.palette_y = (uint16_t)py;
    n.vram = vram.data();
    n.vram_words = vram.size();
    return n;
  }
};

TEST(Tracking, WrappingFillCutsFourPieces) {
  Fixture f;
  f.pack.config.max_vram_write_splits = 1;
  f.upload(1016, 506, 8, 6);
  f.upload(0, 506, 8, 6);
  f.upload(1016, 0, 8, 6);
  f.upload(0, 0, 8, 6);
  // 8 x 4 from (1020, 510) wraps on both axes and writes columns 1020 to 1023 and 0 to 3 of rows
  // 510, 511, 0 and 1. Each corner upload loses 4 x 2 words: the one at (1016, 506) keeps rows 506
  // to 509 whole, and columns 1016 to 1019 of the last two.
  texpack_track_invalidate(&f.pack, 1020, 510, 8, 4);
  const std::set<Piece> want = {
      {1016, 506, 8, 4, 1}, {1016, 510, 4, 2, 1},  // bottom-right corner: kept above and left
      {0, 506, 8, 4, 1},    {4, 510, 4, 2, 1},     // bottom-left: above and right
      {1016, 2, 8, 4, 1},   {1016, 0, 4, 2, 1},    // top-right: below and left
      {0, 2, 8, 4, 1},      {4, 0, 4, 2, 1},       // top-left: below and right
  };
  EXPECT_EQ(f.pieces(), want);
}

TEST(Tracking, SplitLimitOneKeepsFourPiecesThenDropsATouchedOne) {
  Fixture f;
  f.pack.config.max_vram_write_splits = 1;
  ASSERT_EQ(f.upload(0, 0, 64, 64), 1);
  Source* src = f.pack.uploads[0].source.get();
  // The hole at (16, 16) leaves full-width bands above and below, 64 x 16 and 64 x 40, and the 16
  // x 8 and 40 x 8 remainders beside it. Each piece counts one split and shares the Source.
  texpack_track_invalidate(&f.pack, 16, 16, 8, 8);
  const std::set<Piece> want = {{0, 0, 64, 16, 1}, {0, 24, 64, 40, 1}, {0, 16, 16, 8, 1}, {24, 16, 40, 8, 1}};
  EXPECT_EQ(f.pieces(), want);
  for (const TrackedUpload& t : f.pack.uploads) EXPECT_EQ(t.source.get(), src);
  // The touched 64 x 16 piece has used its one split, so it is dropped whole rather than cut
  // again.
  texpack_track_invalidate(&f.pack, 0, 0, 1, 1);
  EXPECT_EQ(f.pack.uploads.size(), 3u);
  // With the default limit any write ends the tracking and retires the Source.
  Fixture g;
  g.upload(0, 0, 64, 64);
  texpack_track_invalidate(&g.pack, 63, 63, 1, 1);
  EXPECT_TRUE(g.pack.uploads.empty());
  EXPECT_TRUE(g.pack.pending.empty());
  EXPECT_EQ(g.pack.sources_bytes, 0u);
}

TEST(Tracking, UploadLimitsAndHash) {
  Fixture f;
  EXPECT_EQ(f.upload(1000, 0, 30, 4), 0);  // wraps: invalidates only
  EXPECT_EQ(f.upload(0, 0, 0, 4), 0);
  ASSERT_EQ(f.upload(10, 20, 30, 4), 1);
  std::vector<uint16_t> words;
  // The hash runs over the rows packed together, 30 words each, without the rest of the 1024-word
  // line.
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 30; c++) words.push_back(f.vram[(size_t)(20 + r) * 1024 + 10 + c]);
  EXPECT_EQ(f.pack.uploads[0].source->hash, xxh3_64(words.data(), words.size() * 2));
  EXPECT_EQ(f.pack.sources_bytes, 30u * 4 * 2);
}

TEST(Tracking, CoalescesSideBySideUnlessSampled) {
  Fixture f;
  f.pack.config.max_vram_write_coalesce_width = 64;
  f.upload(0, 0, 32, 8);
  // 32 + 32 words just reach the width limit of 64, so both uploads become one with a single
  // Source 64 words wide.
  f.upload(32, 0, 32, 8);
  ASSERT_EQ(f.pack.uploads.size(), 1u);
  EXPECT_EQ(f.pieces(), (std::set<Piece>{{0, 0, 64, 8, 0}}));
  EXPECT_EQ(f.pack.pending.size(), 1u);
  EXPECT_EQ(f.pack.uploads[0].source->w, 64u);
  Fixture g;
  g.pack.config.max_vram_write_coalesce_width = 64;
  g.upload(0, 0, 32, 8);
  DrawNote n = g.note(0, 0, TEXKEY_C16, 0, 3, 0, 3);
  // Either non-negative result will do; the call is there to mark the Source as sampled, after
  // which the neighbouring upload must not be merged into it.
  EXPECT_GE(texpack_dump_record_draw(&g.pack, &n, 0, nullptr, 0), 0);
  g.upload(32, 0, 32, 8);
  EXPECT_EQ(g.pack.uploads.size(), 2u);
}

TEST(Tracking, ZeroBudgetRefusesEveryUpload) {
  Fixture f;
  f.pack.config.source_budget = 0;
  EXPECT_EQ(f.upload(0, 0, 16, 16), 0);
  EXPECT_EQ(f.pack.dump_error, "upload snapshot exceeds bounded authoring budget");
  EXPECT_TRUE(f.pack.uploads.empty());
}

TEST(Tracking, BudgetEvictsOldestAndKeepsTrackingWhenDumpsFail) {
  Fixture f;
  // Room for exactly three uploads of 8192 bytes each, so the fourth must evict the one at x 0.
  f.pack.config.source_budget = 3 * 64 * 64 * 2;
  for (int i = 0; i < 3; i++) f.upload(i * 64, 0, 64, 64);
  f.pack.writer_error = "cannot write texture dump PNG";  // the writer is broken
  ASSERT_EQ(f.upload(192, 0, 64, 64), 1);                // the oldest makes room all the same
  EXPECT_EQ(f.pack.uploads.size(), 3u);
  EXPECT_EQ(f.pack.uploads.front().x, 64u);
  EXPECT_EQ(f.pack.sources_bytes, 3u * 64 * 64 * 2);
}

// A full list of tracked uploads loses only what a write touches.
TEST(Tracking, FullListKeepsUntouchedUploads) {
  Fixture f;
  // 8192 uploads of one word fill rows 0 to 7, so a write at (5, 0) touches one of them; the last,
  // in row 7, shows that the tail survived.
  for (int i = 0; i < 8192; i++) ASSERT_EQ(f.upload(i % 1024, i / 1024, 1, 1), 1);
  ASSERT_EQ(f.pack.uploads.size(), 8192u);
  texpack_track_invalidate(&f.pack, 5, 0, 1, 1);
  EXPECT_EQ(f.pack.uploads.size(), 8191u);
  EXPECT_EQ(f.pack.uploads.back().y, 7u);
  EXPECT_EQ(f.pack.pending.size(), 8191u);
}

TEST(Tracking, ConvertedCopyRecapturesTheWholeUpload) {
  Fixture f;
  f.pack.config.convert_copies_to_writes = 1;
  f.upload(0, 0, 64, 64);
  const uint64_t old_hash = f.pack.uploads[0].source->hash;
  // Source (512, 0), destination (24, 24). The tracker is told before the words move, the loop
  // then does the copy, and texpack_track_after_copy reads the result; run before the loop it
  // would hash the old words.
  ASSERT_EQ(texpack_track_copy(&f.pack, 512, 0, 24, 24, 16, 16, f.vram.data(), f.vram.size()), 1);
  for (int r = 0; r < 16; r++)
    std::copy_n(&f.vram[(size_t)r * 1024 + 512], 16, &f.vram[(size_t)(24 + r) * 1024 + 24]);
  ASSERT_EQ(texpack_track_after_copy(&f.pack, f.vram.data(), f.vram.size()), 1);
  EXPECT_EQ(f.pieces(), (std::set<Piece>{{0, 0, 64, 64, 0}}));
  EXPECT_NE(f.pack.uploads[0].source->hash, old_hash);
  EXPECT_EQ(f.pack.uploads[0].source->hash, TextureHashVramRect(f.vram.data(), f.vram.size(), 0, 0, 64, 64));
}

// A P4 texture that uses indices 3..5 only: the key names P3-5, the palette
// hash covers those three entries, and the pixels are the palette colours.
TEST(DumpCapture, ReducedPaletteRangeNameAndPixels) {
  Fixture f;
  const uint16_t pal[16] = {0, 1, 2, 0x0000, 0x801F, 0x7C00, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; i++) f.vram[480 * 1024 + i] = pal[i];
  // Each word holds four indices, lowest nibble first, so 4 words make the 16 texels of the draw.
  for (int r = 0; r < 16; r++)
    for (int c = 0; c < 4; c++) f.vram[(size_t)r * 1024 + c] = (uint16_t)(0x3453 + (r & 1) * 0x1);  // 3,5,4,3 / 4,5,4,3
  f.upload(0, 0, 4, 16);
  DrawNote n = f.note(0, 0, TEXKEY_P4, 0, 15, 0, 15);
  ASSERT_EQ(texpack_dump_record_draw(&f.pack, &n, 1, nullptr, 0), 1);
  // Finalising writes the pending capture out, so it has to come before the folder is listed.
  ASSERT_EQ(texpack_dump_finalize(&f.pack, nullptr, 0), 1);
  auto files = tex_list(f.dir + "/dumps");
  ASSERT_EQ(files.size(), 1u);
  TextureKey k;
  ASSERT_TRUE(TextureKeyParseName(files[0].c_str(), &k));
  EXPECT_EQ(files[0].substr(files[0].size() - 9), "-P3-5.png");
  EXPECT_EQ(k.semi_transparent, 1);
  EXPECT_EQ(k.palette_hash, xxh3_64(pal + 3, 6));
  TextureImageData img;
  std::string why;
  auto bytes = tex_read_file(f.dir + "/dumps/" + files[0]);
  ASSERT_TRUE(texture_image_decode(bytes.data(), bytes.size(), 1 << 20, &img, &why)) << why;
  ASSERT_EQ(img.width, 16u);
  // Texel 0 is index 3 (colour 0: transparent), texel 1 index 5 (blue, opaque),
  // texel 2 index 4 (red with bit 15 on a semi-transparent key: alpha 143).
  const uint8_t* p = img.pixels.data();
  EXPECT_EQ(std::vector<uint8_t>(p, p + 12), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 143}));
}

TEST(DumpCapture, ThresholdsRefusedNotesAndHistory) {
  Fixture f;
  f.upload(0, 0, 256, 16);
  DrawNote narrow = f.note(0, 0, TEXKEY_C16, 0, 14, 0, 15);  // 15 texels wide
  f.pack.config.dump_c16_textures = 1;
  // Recording accepts the narrow draw with 1; size is judged later, and at 15 texels no job is
  // queued when the dump is finalised. The next test gets a file from a draw of 16 x 16.
  EXPECT_EQ(texpack_dump_record_draw(&f.pack, &narrow, 0, nullptr, 0), 1);
  for (DrawNote bad : {f.note(0, 128, TEXKEY_C16, 0, 15, 0, 15), f.note(1000, 0, TEXKEY_C16, 0, 15, 0, 15),
                       f.note(0, 0, TEXKEY_C16, 5, 4, 0, 15)})
    EXPECT_EQ(texpack_dump_record_draw(&f.pack, &bad, 0, nullptr, 0), 0);
  ASSERT_EQ(texpack_dump_finalize(&f.pack, nullptr, 0), 1);
  EXPECT_TRUE(tex_list(f.dir + "/dumps").empty());
  EXPECT_EQ(f.pack.jobs_queued_total, 0u);

  DumpHistory h;
  // The history holds 8192 names, so the 8193rd, n8192, pushes out the oldest, n0.
  for (int i = 0; i < 8193; i++) dump_history_add(&h, "n" + std::to_string(i));
  EXPECT_FALSE(dump_history_contains(h, "n0"));
  EXPECT_TRUE(dump_history_contains(h, "n1"));
  EXPECT_EQ(h.order.size(), 8192u);
}

TEST(DumpCapture, SameTextureTwiceWritesOnceAndWidthGrowsTheName) {
  Fixture f;
  f.pack.config.dump_c16_textures = 1;
  f.upload(0, 0, 64, 32);
  DrawNote a = f.note(0, 0, TEXKEY_C16, 0, 15, 0, 15);
  EXPECT_EQ(texpack_dump_record_draw(&f.pack, &a, 0, nullptr, 0), 1);
  EXPECT_EQ(texpack_dump_record_draw(&f.pack, &a, 0, nullptr, 0), 0);
  // The checkpoint writes the 16 x 16 capture but keeps the upload tracked, so the wider draw is
  // recorded on the same Source and yields a second name, 32 x 16.
  ASSERT_EQ(texpack_dump_checkpoint(&f.pack, nullptr, 0), 1);
  DrawNote b = f.note(0, 0, TEXKEY_C16, 0, 31, 0, 15);
  EXPECT_EQ(texpack_dump_record_draw(&f.pack, &b, 0, nullptr, 0), 1);
  ASSERT_EQ(texpack_dump_finalize(&f.pack, nullptr, 0), 1);
  EXPECT_EQ(tex_list(f.dir + "/dumps"),
            (std::vector<std::string>{TextureKeyName(TextureKey{f.pack.uploads[0].source->hash, 0, 64, 32, 0, 0, 16, 16,
                                                                0, TEXKEY_C16, 0, 0, 0}) + ".png",
                                      TextureKeyName(TextureKey{f.pack.uploads[0].source->hash, 0, 64, 32, 0, 0, 32, 16,
                                                                0, TEXKEY_C16, 0, 0, 0}) + ".png"}));
}

TEST(DumpWriter, StoredBlocksAreCutBySize) {
  Image img;
  img.width = img.height = 128;
  // Each row gets a filter byte in front: 128 * (512 + 1) = 65664 bytes. A stored block holds at
  // most 65535, which leaves 129 for the second.
  img.pixels.assign(128 * 128 * 4, 7);
  std::vector<uint8_t> png;
  ASSERT_TRUE(texpack_png_encode(img, &png));
  // 8 signature bytes, 25 for the IHDR chunk (13 of data, 12 of framing) and 8 for the IDAT length
  // and type put the stream at 41.
  const size_t z = 8 + 25 + 8;  // zlib stream inside IDAT
  EXPECT_EQ(png[z], 0x78);
  EXPECT_EQ(png[z + 2], 0);  // first block, not last
  EXPECT_EQ(png[z + 3] | png[z + 4] << 8, 65535);
  EXPECT_EQ((png[z + 5] | png[z + 6] << 8), 0);  // NLEN
  // Skips the 2-byte zlib header, the 5-byte block header and the first block's data; the byte
  // found there is 1 because this block is the last.
  const size_t second = z + 2 + 5 + 65535;
  EXPECT_EQ(png[second], 1);
  EXPECT_EQ(png[second + 1] | png[second + 2] << 8, 129);
  Image one;
  one.width = one.height = 1;
  one.pixels = {1, 2, 3, 4};
  ASSERT_TRUE(texpack_png_encode(one, &png));
  EXPECT_EQ(png[z + 2], 1);
  EXPECT_EQ(png[z + 3], 5);
  TextureImageData back;
  ASSERT_TRUE(texture_image_decode(png.data(), png.size(), 64, &back, nullptr));
  EXPECT_EQ(back.pixels, one.pixels);
}

TEST(DumpWriter, ExistingTargetIsLeftAloneAndNoTempRemains) {
  std::string dir = tex_temp_dir("writer");
  DumpJob job{dir + "/dumps/x.png", std::make_shared<Image>()};
  job.image->width = job.image->height = 2;
  job.image->pixels.assign(16, 9);
  tex_write_text(job.path, "mine");
  std::string err;
  // A target that already exists counts as written: the job succeeds and the four bytes stay.
  EXPECT_TRUE(texpack_write_dump_job(job, &err));
  EXPECT_EQ(tex_read_file(job.path), std::vector<uint8_t>({'m', 'i', 'n', 'e'}));
  DumpJob fresh{dir + "/dumps/y.png", job.image};
  EXPECT_TRUE(texpack_write_dump_job(fresh, &err));
  EXPECT_EQ(tex_list(dir + "/dumps"), (std::vector<std::string>{"x.png", "y.png"}));
  // A file where the dump folder should be: the folder cannot be made.
  tex_write_text(dir + "/blocked", "");
  DumpJob blocked{dir + "/blocked/z.png", job.image};
  EXPECT_FALSE(texpack_write_dump_job(blocked, &err));
  // rfind from position 0 tests the prefix only; the text after it is left open.
  EXPECT_EQ(err.rfind("cannot create texture dump directory: ", 0), 0u) << err;
}

TEST(DumpWriter, TeardownWritesEveryQueuedJob) {
  std::string dir = tex_temp_dir("teardown");
  auto* p = new TexturePackSession();
  texpack_session_defaults(p);
  auto img = std::make_shared<Image>();
  img->width = img->height = 4;
  img->pixels.assign(64, 200);
  // Holding the lock while the queue is filled and the worker starts keeps the worker from taking
  // a job until all five are queued.
  psx_lock(&p->lock);
  for (int i = 0; i < 5; i++) p->dump_queue.push_back(DumpJob{dir + "/d" + std::to_string(i) + ".png", img});
  p->image_requests.push_back(1);  // dropped, never loaded
  ASSERT_TRUE(texpack_worker_start(p));
  psx_unlock(&p->lock);
  // Deleting the session must drain the queue before it returns, as the folder is listed right
  // after.
  delete p;
  EXPECT_EQ(tex_list(dir), (std::vector<std::string>{"d0.png", "d1.png", "d2.png", "d3.png", "d4.png"}));
}

}  // namespace
