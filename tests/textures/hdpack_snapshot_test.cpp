// HD upload tracking snapshots (HDT1): the exact bytes, the reader's
// refusals, apply, and the bound on tracking that keeps snapshots writable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/byte_stream.h"
#include "textures/hdpack.h"
#include "textures/hdpack_snapshot.h"
#include "textures/hdpack_track.h"

namespace {

// Mirrors one 12-byte piece record of the blob. x and y are the place in VRAM, u and v the offset
// inside the upload. The two differ once an upload wraps: one at x 1000 that is 48 wide continues
// at x 0 with u 24.
struct PieceRec {
  uint16_t x, y, w, h, u, v;
};
// Mirrors the 20-byte upload record, whose last field, the piece count, is taken from the pieces
// vector when written.
struct UploadRec {
  uint64_t id;
  uint32_t crc;
  uint16_t w, h;
  std::vector<PieceRec> pieces;
};

// Builds a blob by hand instead of through TrackingSnapshotWrite and checks nothing, so a test can
// express uploads that break the reader's rules. The buffer is sized up front because ByteWriter
// gets a bare pointer: 24 header bytes, 20 per upload, 12 per piece. A change to the record layout
// must change this sum too.
std::vector<uint8_t> blob(uint64_t next_id, const std::vector<UploadRec>& uploads) {
  std::vector<uint8_t> out(24 + 20 * uploads.size() + [&] {
    size_t n = 0;
    for (const UploadRec& u : uploads) n += u.pieces.size();
    return 12 * n;
  }());
  ByteWriter w{out.data()};
  w.u32(0x31544448);
  w.u32(1);
  w.u64(next_id);
  w.u32((uint32_t)uploads.size());
  w.u32(0);
  for (const UploadRec& u : uploads) {
    w.u64(u.id);
    w.u32(u.crc);
    w.u16(u.w);
    w.u16(u.h);
    w.u32((uint32_t)u.pieces.size());
    for (const PieceRec& p : u.pieces) {
      w.u16(p.x), w.u16(p.y), w.u16(p.w), w.u16(p.h), w.u16(p.u), w.u16(p.v);
    }
  }
  return out;
}

// Every word holds the seed, so different seeds give same-sized uploads different content. A
// failed ASSERT leaves only this helper, not the calling test.
void add(ReplacementContext* ctx, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t seed) {
  std::vector<uint16_t> words((size_t)w * h, seed);
  ASSERT_TRUE(upload_track_add(ctx, x, y, w, h, words.data(), words.size(), nullptr));
}

TEST(HdSnapshot, EmptyContextIsTheTwentyFourByteHeader) {
  const uint8_t want[24] = {0x48, 0x44, 0x54, 0x31, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ReplacementContext ctx;
  // A null context must write the same bytes as an empty one, including next id 1 at offset 8.
  for (const ReplacementContext* c : {(const ReplacementContext*)&ctx, (const ReplacementContext*)nullptr}) {
    uint8_t* b = nullptr;
    size_t n = 0;
    ASSERT_TRUE(TrackingSnapshotWrite(c, &b, &n));
    ASSERT_EQ(n, 24u);
    EXPECT_EQ(memcmp(b, want, 24), 0);
    free(b);
  }
  EXPECT_TRUE(tracking_snapshot_validate(want, 24));
  // The length has to match the counts exactly, so one trailing byte is refused.
  std::vector<uint8_t> longer(want, want + 24);
  longer.push_back(0);
  EXPECT_FALSE(tracking_snapshot_validate(longer.data(), longer.size()));
  EXPECT_FALSE(TrackingSnapshotWrite(&ctx, nullptr, nullptr));
}

TEST(HdSnapshot, ReaderRefusesBrokenRules) {
  const PieceRec whole = {0, 0, 16, 16, 0, 0};
  // Most rows come near a limit or pair with a sound neighbour: x 1000 plus width 24 ends exactly
  // at 1024, while 25 runs past the edge. The piece past the upload has u 1 plus width 16, which
  // is 17 in an upload 16 wide.
  struct Case {
    const char* what;
    uint64_t next_id;
    std::vector<UploadRec> uploads;
    bool ok;
  } cases[] = {
      {"one sound upload", 5, {{4, 0xAA, 16, 16, {whole}}}, true},
      {"next id equal to the largest id", 4, {{4, 0xAA, 16, 16, {whole}}}, false},
      {"next id 0", 0, {}, false},
      {"id 0", 5, {{0, 0xAA, 16, 16, {whole}}}, false},
      {"no pieces", 5, {{4, 0xAA, 16, 16, {}}}, false},
      {"width 0", 5, {{4, 0xAA, 0, 16, {whole}}}, false},
      {"height 513", 5, {{4, 0xAA, 16, 513, {whole}}}, false},
      {"x 1000 width 25", 5, {{4, 0xAA, 32, 16, {{1000, 0, 25, 16, 0, 0}}}}, false},
      {"x 1000 width 24", 5, {{4, 0xAA, 32, 16, {{1000, 0, 24, 16, 0, 0}}}}, true},
      {"piece past the upload", 5, {{4, 0xAA, 16, 16, {{0, 0, 16, 16, 1, 0}}}}, false},
      {"overlapping pieces of one upload", 5, {{4, 0xAA, 32, 32, {{0, 0, 16, 16, 0, 0}, {8, 8, 16, 16, 8, 8}}}}, false},
      {"touching pieces", 5, {{4, 0xAA, 32, 32, {{0, 0, 16, 16, 0, 0}, {16, 0, 16, 16, 16, 0}, {0, 16, 32, 16, 0, 16}}}},
       true},
      {"pieces of different uploads overlap", 9, {{4, 0xAA, 16, 16, {whole}}, {8, 0xBB, 16, 16, {whole}}}, true},
      {"two uploads share an id", 9, {{4, 0xAA, 16, 16, {whole}}, {4, 0xBB, 16, 16, {whole}}}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = blob(c.next_id, c.uploads);
    EXPECT_EQ(tracking_snapshot_validate(b.data(), b.size()), c.ok) << c.what;
  }
  // Header fields of the empty blob.
  std::vector<uint8_t> empty = blob(1, {});
  // Offsets 0, 4 and 20 are the magic, the version and the final header word, which must be zero.
  for (size_t at : {0u, 4u, 20u}) {
    std::vector<uint8_t> bad = empty;
    bad[at] ^= 1;
    EXPECT_FALSE(tracking_snapshot_validate(bad.data(), bad.size())) << at;
  }
  std::vector<uint8_t> many = blob(1, {});
  many[16] = 0x01, many[17] = 0x20;  // 8193 uploads
  EXPECT_FALSE(tracking_snapshot_validate(many.data(), many.size()));
  EXPECT_FALSE(tracking_snapshot_validate(nullptr, 24));
}

TEST(HdSnapshot, TruncatedAndFlippedBlobsLeaveTrackingAlone) {
  ReplacementContext src;
  add(&src, 0, 0, 64, 64, 1);
  add(&src, 1000, 500, 48, 20, 2);
  upload_track_invalidate(&src, 20, 20, 10, 10);  // four pieces left of the first
  uint8_t* b = nullptr;
  size_t n = 0;
  ASSERT_TRUE(TrackingSnapshotWrite(&src, &b, &n));
  std::vector<uint8_t> good(b, b + n);
  free(b);

  // The target already tracks an unrelated upload, so a refused blob that cleared or partly filled
  // the context would show.
  ReplacementContext dst;
  add(&dst, 512, 256, 8, 8, 9);
  const uint64_t id_before = dst.uploads[0].id, next_before = dst.next_upload_id;
  auto unchanged = [&] {
    return dst.uploads.size() == 1 && dst.uploads[0].id == id_before && dst.next_upload_id == next_before;
  };
  for (size_t len = 0; len < good.size(); len++) {
    EXPECT_FALSE(tracking_snapshot_apply(&dst, good.data(), len)) << len;
    ASSERT_TRUE(unchanged()) << len;
  }
  // A blob carries no checksum: a flip that keeps every rule is applied, any
  // other leaves the tracking as it was.
  for (size_t bit = 0; bit < good.size() * 8; bit += 3) {
    // A step of 3 shares no factor with 8, so the flips reach every byte and, over the run, every
    // bit position. Each flip gets a fresh probe because an accepted blob replaces its tracking.
    std::vector<uint8_t> bad = good;
    bad[bit / 8] ^= (uint8_t)(1u << (bit % 8));
    ReplacementContext probe;
    add(&probe, 512, 256, 8, 8, 9);
    const uint64_t probe_next = probe.next_upload_id;
    if (!tracking_snapshot_apply(&probe, bad.data(), bad.size())) {
      ASSERT_EQ(probe.uploads.size(), 1u) << bit;
      ASSERT_EQ(probe.next_upload_id, probe_next) << bit;
    }
  }
}

TEST(HdSnapshot, ApplyRestoresUploadsIdsAndTheNextId) {
  ReplacementContext src;
  add(&src, 0, 0, 64, 64, 1);
  add(&src, 1000, 500, 48, 20, 2);
  upload_track_invalidate(&src, 20, 20, 10, 10);
  uint8_t* b = nullptr;
  size_t n = 0;
  ASSERT_TRUE(TrackingSnapshotWrite(&src, &b, &n));
  // The wrapped upload cut a corner off the first, the fill its middle.
  ASSERT_EQ(src.uploads[0].pieces.size(), 5u);
  EXPECT_EQ(n, 24u + 20 * 2 + 12 * (5 + 4));

  ReplacementContext dst;
  // Each add covers the same rectangle and replaces the one before, leaving a single upload with
  // id 5 and next id 6. Applying must discard it and also lower the next id to the saved 3.
  for (int i = 0; i < 5; i++) add(&dst, 300, 300, 4, 4, (uint16_t)i);
  ASSERT_TRUE(tracking_snapshot_apply(&dst, b, n));
  // Without a context there is nothing to fill, yet a sound blob still reports success.
  EXPECT_TRUE(tracking_snapshot_apply(nullptr, b, n));
  free(b);
  ASSERT_EQ(dst.uploads.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(dst.uploads[i].id, src.uploads[i].id);
    EXPECT_EQ(dst.uploads[i].upload_crc, src.uploads[i].upload_crc);
    EXPECT_EQ(dst.uploads[i].pieces.size(), src.uploads[i].pieces.size());
    // Bounds are not stored in the blob, so this checks that apply works them out again from the
    // records.
    for (int k = 0; k < 4; k++) EXPECT_EQ(dst.uploads[i].bounds[k], src.uploads[i].bounds[k]);
  }
  EXPECT_EQ(dst.next_upload_id, src.next_upload_id);
  // The index was rebuilt: a write finds the restored upload, and the next
  // upload takes the saved next id.
  EXPECT_EQ(upload_track_query(&dst, {{1010, 505, 1, 1, 0, 0}}), std::vector<uint64_t>{src.uploads[1].id});
  add(&dst, 700, 0, 4, 4, 3);
  EXPECT_EQ(dst.uploads.back().id, src.next_upload_id);
}

TEST(HdSnapshot, TrackingDropsTheOldestPastTheSnapshotLimits) {
  ReplacementContext ctx;
  // One-word uploads side by side: 8192 fit, the next one pushes the oldest out.
  std::vector<uint16_t> word(1, 7);
  // Upload i gets id i + 1, so ids run to 8197 and the five oldest, 1 to 5, are dropped.
  for (uint32_t i = 0; i < HD_TRACK_MAX_UPLOADS + 5; i++)
    ASSERT_TRUE(upload_track_add(&ctx, i % 1024, i / 1024, 1, 1, word.data(), 1, nullptr));
  EXPECT_EQ(upload_track_count(&ctx), HD_TRACK_MAX_UPLOADS);
  EXPECT_EQ(ctx.uploads.front().id, 6u);
  // Upload 6 covers only the word at x 5, so the query answers with nearby candidates, not just
  // exact overlaps.
  EXPECT_EQ(upload_track_query(&ctx, {{0, 0, 1, 1, 0, 0}}).front(), 6u) << "dropped uploads leave the index";
  uint8_t* b = nullptr;
  size_t n = 0;
  EXPECT_TRUE(TrackingSnapshotWrite(&ctx, &b, &n));
  free(b);

  // Pieces: an old upload of 262,140 one-word pieces (built by hand) and a
  // new one; cutting holes into the new one passes the piece limit and the
  // old upload goes.
  ReplacementContext big;
  // Id 1 is assigned by hand below, so the counter has to be moved past it.
  big.next_upload_id = 2;
  HdTrackedUpload old{1, 0, 1024, 256, {0, 0, 1024, 256}, {}, {}};
  for (uint32_t i = 0; i < 262140; i++) old.pieces.push_back({i % 1024, i / 1024, 1, 1, i % 1024, i / 1024});
  big.uploads.push_back(std::move(old));
  // Pushing into uploads directly bypasses the index, so it is rebuilt before tracking calls rely
  // on it.
  upload_track_reindex(&big);
  // Row 300 lies below the old upload's rows 0 to 255, so adding this one cuts nothing from it.
  add(&big, 0, 300, 64, 64, 5);
  upload_track_invalidate(&big, 30, 330, 1, 1);  // 4 pieces: 262,144 in all
  EXPECT_EQ(upload_track_count(&big), 2u);
  // This hole falls in the strip above the first one and turns that piece into four, giving the
  // new upload 7 pieces and 262,147 in all.
  upload_track_invalidate(&big, 10, 310, 1, 1);  // past the limit
  ASSERT_EQ(upload_track_count(&big), 1u);
  EXPECT_EQ(big.uploads[0].id, 2u);
  EXPECT_TRUE(TrackingSnapshotWrite(&big, &b, &n));
  free(b);

  // A context that holds more than the limit (built by hand) cannot be written.
  ReplacementContext over;
  // The next id stays above the largest id and uploads may overlap each other, so the count of
  // 8193 is the only rule broken.
  over.next_upload_id = HD_TRACK_MAX_UPLOADS + 2;
  for (uint64_t id = 1; id <= HD_TRACK_MAX_UPLOADS + 1; id++)
    over.uploads.push_back(HdTrackedUpload{id, 0, 1, 1, {0, 0, 1, 1}, {{0, 0, 1, 1, 0, 0}}, {}});
  EXPECT_FALSE(TrackingSnapshotWrite(&over, &b, &n));
  // b still held the freed pointer from the write before, so null here shows that a failed write
  // resets it.
  EXPECT_EQ(b, nullptr);
}

}  // namespace
