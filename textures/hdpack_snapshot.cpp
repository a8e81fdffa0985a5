// HDT1 tracking snapshots.
#include "textures/hdpack_snapshot.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <unordered_set>

#include "platform/byte_stream.h"
#include "textures/hdpack_track.h"

namespace {

// Turns the tracked uploads of a context into one flat blob and back. Writing checks ranges and
// totals before it allocates, then emits a header and, for each upload, a record followed by its
// pieces. Reading parses into local storage and hands the result over only after the last check.
// Validation is a read without outputs. Applying is a read, then clear, swap and reindex in that
// order, because the grid cells and the index are not in the blob.
const uint32_t kMagic = 0x31544448;  // "HDT1"
const uint32_t kVersion = 1;

// The piece must lie inside the 1024 x 512 area, and its source part inside the upload. In an
// upload 64 wide, u = 48 with width 16 passes (64 <= 64) and width 17 fails.
bool piece_fits(const HdUploadPiece& p, uint32_t up_w, uint32_t up_h) {
  return p.x <= 1023 && p.y <= 511 && p.width >= 1 && p.x + p.width <= 1024 && p.height >= 1 &&
         p.y + p.height <= 512 && p.u < up_w && p.u + p.width <= up_w && p.v < up_h && p.v + p.height <= up_h;
}

// True when two pieces overlap. A sweep down the lines keeps the pieces that
// span the current line in a map by left edge; they never overlap each other,
// so only the neighbours of a new piece need a look (n log n on a hostile
// file instead of every pair).
bool any_overlap(const std::vector<HdUploadPiece>& pieces) {
  struct Event {
    uint32_t y;
    int insert;
    size_t index;
  };
  std::vector<Event> events;
  events.reserve(pieces.size() * 2);
  for (size_t i = 0; i < pieces.size(); i++) {
    events.push_back({pieces[i].y, 1, i});
    events.push_back({pieces[i].y + pieces[i].height, 0, i});
  }
  // Removals before insertions on one line: rows are half-open.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.y != b.y ? a.y < b.y : a.insert < b.insert;
  });
  std::map<uint32_t, uint32_t> active;  // left edge -> right edge (exclusive)
  for (const Event& e : events) {
    const HdUploadPiece& p = pieces[e.index];
    if (!e.insert) {
      // The left edge is enough to identify a piece, since two active pieces with the same one
      // would already have returned true.
      active.erase(p.x);
      continue;
    }
    auto next = active.lower_bound(p.x);
    // With [0, 64) and [128, 192) active, a piece at 64 of width 64 passes both tests: 128 < 128
    // and 64 > 64 are false. Width 65 would hit the right neighbour.
    if (next != active.end() && next->first < p.x + p.width) return true;
    if (next != active.begin() && std::prev(next)->second > p.x) return true;
    active.emplace(p.x, p.x + p.width);
  }
  return false;
}

}  // namespace

bool TrackingSnapshotWrite(const ReplacementContext* ctx, uint8_t** out_blob, size_t* out_size) {
  if (out_blob) *out_blob = nullptr;
  if (out_size) *out_size = 0;
  if (!out_blob || !out_size) return false;
  const uint64_t next_id = ctx ? ctx->next_upload_id : 1;
  size_t piece_total = 0;
  if (ctx) {
    if (next_id == 0 || ctx->uploads.size() > HD_TRACK_MAX_UPLOADS) return false;
    for (const HdTrackedUpload& up : ctx->uploads) {
      // Ids must stay below the counter because the reader refuses a blob where they do not.
      if (up.id == 0 || up.id >= next_id || up.width < 1 || up.width > 1024 || up.height < 1 || up.height > 512 ||
          up.pieces.empty() || piece_total + up.pieces.size() > HD_TRACK_MAX_PIECES)
        return false;
      piece_total += up.pieces.size();
      for (const HdUploadPiece& p : up.pieces)
        if (!piece_fits(p, up.width, up.height)) return false;
    }
  }
  const size_t uploads = ctx ? ctx->uploads.size() : 0;
  // A record takes 8 + 4 + 2 + 2 + 4 = 20 bytes and a piece six 16-bit fields, so one upload with
  // one piece gives 24 + 20 + 12 = 56.
  const size_t size = HDT1_HEADER_BYTES + 20 * uploads + 12 * piece_total;
  if (size > HDT1_MAX_BYTES) return false;
  uint8_t* blob = (uint8_t*)malloc(size);
  if (!blob) return false;
  ByteWriter w{blob};
  w.u32(kMagic);
  w.u32(kVersion);
  w.u64(next_id);
  w.u32((uint32_t)uploads);
  w.u32(0);
  if (ctx)
    for (const HdTrackedUpload& up : ctx->uploads) {
      w.u64(up.id);
      w.u32(up.upload_crc);
      w.u16(up.width);
      w.u16(up.height);
      w.u32((uint32_t)up.pieces.size());
      for (const HdUploadPiece& p : up.pieces) {
        w.u16((uint16_t)p.x);
        w.u16((uint16_t)p.y);
        w.u16((uint16_t)p.width);
        w.u16((uint16_t)p.height);
        w.u16((uint16_t)p.u);
        w.u16((uint16_t)p.v);
      }
    }
  *out_blob = blob;
  *out_size = size;
  return true;
}

bool TrackingSnapshotRead(const uint8_t* blob, size_t size, uint64_t* out_next_id,
                          std::vector<HdTrackedUpload>* out_uploads) {
  if (!blob || size < HDT1_HEADER_BYTES || size > HDT1_MAX_BYTES) return false;
  ByteReader r{blob, (uint32_t)size};
  if (r.u32() != kMagic || r.u32() != kVersion) return false;
  const uint64_t next_id = r.u64();
  const uint32_t count = r.u32();
  // The reserved word is consumed inside this condition, so the reader stands at the first record
  // afterwards.
  if (next_id == 0 || r.u32() != 0 || count > HD_TRACK_MAX_UPLOADS) return false;
  // Every upload needs at least 32 bytes: a count that the size cannot hold
  // fails before anything is reserved for it.
  if ((uint64_t)count * 32 > size - HDT1_HEADER_BYTES) return false;
  std::vector<HdTrackedUpload> uploads;
  uploads.reserve(count);
  std::unordered_set<uint64_t> ids;
  uint64_t largest = 0;
  size_t piece_total = 0;
  for (uint32_t i = 0; i < count; i++) {
    HdTrackedUpload up;
    up.id = r.u64();
    up.upload_crc = r.u32();
    up.width = r.u16();
    up.height = r.u16();
    const uint32_t pieces = r.u32();
    // piece_total never passes the maximum, so the subtraction cannot wrap. The last test ties the
    // count to the bytes left before the resize allocates for it.
    if (!r.ok || up.id == 0 || up.width < 1 || up.width > 1024 || up.height < 1 || up.height > 512 || pieces == 0 ||
        pieces > HD_TRACK_MAX_PIECES - piece_total || (uint64_t)pieces * 12 > size - r.n)
      return false;
    piece_total += pieces;
    up.pieces.resize(pieces);
    for (HdUploadPiece& p : up.pieces) {
      p.x = r.u16();
      p.y = r.u16();
      p.width = r.u16();
      p.height = r.u16();
      p.u = r.u16();
      p.v = r.u16();
      if (!r.ok || !piece_fits(p, up.width, up.height)) return false;
    }
    // This runs after piece_fits has passed every piece: the sweep needs heights of at least 1, so
    // that each insertion sorts before its removal.
    if (any_overlap(up.pieces)) return false;
    // upload_index maps an id to a single position, so a repeated id is refused.
    if (!ids.insert(up.id).second) return false;
    largest = std::max(largest, up.id);
    for (int k = 0; k < 4; k++) up.bounds[k] = 0;
    uint32_t x0 = 1024, y0 = 512, x1 = 0, y1 = 0;
    for (const HdUploadPiece& p : up.pieces) {
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x + p.width), y1 = std::max(y1, p.y + p.height);
    }
    up.bounds[0] = x0, up.bounds[1] = y0, up.bounds[2] = x1 - x0, up.bounds[3] = y1 - y0;
    uploads.push_back(std::move(up));
  }
  // Trailing bytes are refused, and the counter must lie above every id so that the next upload
  // gets a fresh one.
  if (r.n != size || largest >= next_id) return false;
  if (out_next_id) *out_next_id = next_id;
  if (out_uploads) out_uploads->swap(uploads);
  return true;
}

bool tracking_snapshot_validate(const uint8_t* blob, size_t size) {
  return TrackingSnapshotRead(blob, size, nullptr, nullptr);
}

bool tracking_snapshot_apply(ReplacementContext* ctx, const uint8_t* blob, size_t size) {
  uint64_t next_id = 0;
  std::vector<HdTrackedUpload> uploads;
  if (!TrackingSnapshotRead(blob, size, &next_id, ctx ? &uploads : nullptr)) return false;
  if (!ctx) return true;
  upload_track_clear(ctx);
  ctx->uploads.swap(uploads);
  ctx->next_upload_id = next_id;
  // Queries go through the cells, so the swapped-in uploads cannot be found until this has run.
  upload_track_reindex(ctx);
  return true;
}
