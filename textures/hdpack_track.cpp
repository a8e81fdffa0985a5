// Upload tracking: each CPU-to-VRAM upload is kept as the pieces of it that
// nothing has overwritten, listed in a grid of 32 x 32-word cells so that a
// write or a draw only looks at the uploads near it.
#include "textures/hdpack_track.h"

#include <algorithm>
#include <bit>

#include "runtime/config/hash.h"

namespace {

// Keeps, for each upload, the parts still intact in video memory, and finds the upload a draw
// samples from. The context holds the uploads, grid cells listing upload ids, an index from id to
// position, and one box around everything tracked. Adding an upload first cuts away what lies
// under it, then appends, trims to the limits and rebuilds the lookup data. Matching takes
// candidates from the grid, looks up their CRC together with the palette CRC, and demands full
// coverage. Positions shift whenever uploads are erased, so a rebuild must follow before the next
// lookup.
constexpr uint32_t kVramWidth = 1024;
constexpr uint32_t kVramHeight = 512;
constexpr uint64_t kVramWords = (uint64_t)kVramWidth * kVramHeight;

bool bounds_empty(const uint32_t b[4]) { return b[2] == 0 || b[3] == 0; }

// Boxes are x, y, width, height. An empty box is skipped or replaced, since merging its zero
// corner would stretch the result to the origin. Merging {64, 0, 64, 16} with {256, 32, 32, 32}
// gives {64, 0, 224, 64}.
void grow_bounds(uint32_t dst[4], const uint32_t add[4]) {
  if (bounds_empty(add)) return;
  if (bounds_empty(dst)) {
    for (int i = 0; i < 4; i++) dst[i] = add[i];
    return;
  }
  uint32_t x0 = std::min(dst[0], add[0]), y0 = std::min(dst[1], add[1]);
  uint32_t x1 = std::max(dst[0] + dst[2], add[0] + add[2]), y1 = std::max(dst[1] + dst[3], add[1] + add[3]);
  dst[0] = x0;
  dst[1] = y0;
  dst[2] = x1 - x0;
  dst[3] = y1 - y0;
}

void pieces_bounds(const std::vector<HdUploadPiece>& pieces, uint32_t out[4]) {
  for (int i = 0; i < 4; i++) out[i] = 0;
  for (const HdUploadPiece& p : pieces) {
    uint32_t b[4] = {p.x, p.y, p.width, p.height};
    grow_bounds(out, b);
  }
}

bool overlaps(uint32_t ax, uint32_t ay, uint32_t aw, uint32_t ah, uint32_t bx, uint32_t by, uint32_t bw,
              uint32_t bh) {
  // Edges are half-open: a rectangle ending at column 64 does not overlap one that starts there.
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

bool piece_overlaps(const HdUploadPiece& a, const HdUploadPiece& b) {
  return overlaps(a.x, a.y, a.width, a.height, b.x, b.y, b.width, b.height);
}

// Calls fn(cell) for every cell a non-empty rectangle covers.
template <typename Fn>
void for_cells(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Fn fn) {
  if (w == 0 || h == 0) return;
  // The last covered word decides the last cell, so x = 32 with w = 32 stays in column 1 (63 >>
  // 5). The clamps keep cell numbers at or below 511.
  uint32_t c0 = x >> 5, c1 = std::min((x + w - 1) >> 5, 31u);
  uint32_t r0 = y >> 5, r1 = std::min((y + h - 1) >> 5, 15u);
  for (uint32_t r = r0; r <= r1; r++)
    for (uint32_t c = c0; c <= c1; c++) fn((uint16_t)(r * 32 + c));
}

// Needs current bounds and an empty cell list, or ids would be listed twice. Cells come from the
// bounds, not the pieces, so an upload may be listed in cells where it has nothing left.
void track_index(ReplacementContext* ctx, size_t pos) {
  HdTrackedUpload& up = ctx->uploads[pos];
  for_cells(up.bounds[0], up.bounds[1], up.bounds[2], up.bounds[3], [&](uint16_t cell) {
    ctx->cells[cell].push_back(up.id);
    up.cells.push_back(cell);
  });
  ctx->upload_index[up.id] = pos;
}

void track_unindex(ReplacementContext* ctx, HdTrackedUpload& up) {
  // The remembered cells are used, not the bounds, so this also works after the pieces have
  // changed.
  for (uint16_t cell : up.cells) {
    std::vector<uint64_t>& ids = ctx->cells[cell];
    ids.erase(std::remove(ids.begin(), ids.end(), up.id), ids.end());
  }
  up.cells.clear();
  ctx->upload_index.erase(up.id);
}

// The index holds positions in uploads, so any change of its size rebuilds it.
void track_reindex(ReplacementContext* ctx) {
  for (auto& ids : ctx->cells) ids.clear();
  ctx->upload_index.clear();
  // A partial cut does not shrink this box; it is made tight again here. A box that is too large
  // only costs a needless query.
  for (int i = 0; i < 4; i++) ctx->tracked_bounds[i] = 0;
  for (size_t i = 0; i < ctx->uploads.size(); i++) {
    ctx->uploads[i].cells.clear();
    track_index(ctx, i);
    grow_bounds(ctx->tracked_bounds, ctx->uploads[i].bounds);
  }
}

// True when the pieces leave nothing of rect uncovered.
bool pieces_cover(const std::vector<HdUploadPiece>& pieces, const HdUploadPiece& rect) {
  // Starts with the whole rectangle and cuts each piece out of it. For 64 columns and pieces on
  // 0-31 and 32-63, what is left goes from 64 columns to 32 to none.
  std::vector<HdUploadPiece> left{rect}, next;
  for (const HdUploadPiece& p : pieces) {
    next.clear();
    for (const HdUploadPiece& r : left) {
      std::vector<HdUploadPiece> rest = rect_subtract(r, p);
      next.insert(next.end(), rest.begin(), rest.end());
    }
    left.swap(next);
    if (left.empty()) return true;
  }
  return left.empty();
}

// Past the snapshot limits the oldest uploads go, so tracking never grows
// without bound and a residency snapshot can always be written. True when
// anything was dropped.
bool drop_oldest_past_limits(ReplacementContext* ctx) {
  size_t pieces = 0;
  for (const HdTrackedUpload& up : ctx->uploads) pieces += up.pieces.size();
  size_t drop = 0;
  while (drop < ctx->uploads.size() &&
         (ctx->uploads.size() - drop > HD_TRACK_MAX_UPLOADS || pieces > HD_TRACK_MAX_PIECES))
    pieces -= ctx->uploads[drop++].pieces.size();
  if (!drop) return false;
  // Every remaining position moves down by drop, so the index is stale until the caller rebuilds
  // it.
  ctx->uploads.erase(ctx->uploads.begin(), ctx->uploads.begin() + (ptrdiff_t)drop);
  return true;
}

}  // namespace

uint32_t crc32_words(const uint16_t* words, size_t count) {
  if (!words) return 0;
  static_assert(std::endian::native == std::endian::little, "words are hashed low byte first");
  return crc32(words, count * sizeof(uint16_t));
}

std::vector<HdUploadPiece> vram_rect_split(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  std::vector<HdUploadPiece> out;
  if (w < 1 || w > kVramWidth || h < 1 || h > kVramHeight) return out;
  // The start wraps into range, and u, v keep each piece's offset in the unsplit rectangle. x =
  // 1000, y = 0, w = 64, h = 16 gives {1000, 0, 24, 16, 0, 0} and {0, 0, 40, 16, 24, 0}.
  uint32_t xs = x & 0x3FF, ys = y & 0x1FF;
  uint32_t w1 = std::min(kVramWidth - xs, w), h1 = std::min(kVramHeight - ys, h);
  out.push_back({xs, ys, w1, h1, 0, 0});
  if (w1 < w) out.push_back({0, ys, w - w1, h1, w1, 0});
  if (h1 < h) out.push_back({xs, 0, w1, h - h1, 0, h1});
  if (w1 < w && h1 < h) out.push_back({0, 0, w - w1, h - h1, w1, h1});
  return out;
}

std::vector<HdUploadPiece> rect_subtract(const HdUploadPiece& p, const HdUploadPiece& r) {
  if (!piece_overlaps(p, r)) return {p};
  uint32_t px1 = p.x + p.width, py1 = p.y + p.height;
  uint32_t ix0 = std::max(p.x, r.x), ix1 = std::min(px1, r.x + r.width);
  uint32_t iy0 = std::max(p.y, r.y), iy1 = std::min(py1, r.y + r.height);
  std::vector<HdUploadPiece> out;
  // The strips above and below take the full width, those at the sides only the rows between, so
  // the results never overlap. u and v advance with x and y, which keeps each part tied to its
  // source words. A 64 x 64 piece at 0, 0 minus 16 x 16 at 16, 16 leaves strips of 64 x 16, 64 x
  // 32, 16 x 16 and 32 x 16. A piece that is fully covered leaves nothing.
  if (iy0 > p.y) out.push_back({p.x, p.y, p.width, iy0 - p.y, p.u, p.v});
  if (py1 > iy1) out.push_back({p.x, iy1, p.width, py1 - iy1, p.u, p.v + (iy1 - p.y)});
  if (ix0 > p.x) out.push_back({p.x, iy0, ix0 - p.x, iy1 - iy0, p.u, p.v + (iy0 - p.y)});
  if (px1 > ix1) out.push_back({ix1, iy0, px1 - ix1, iy1 - iy0, p.u + (ix1 - p.x), p.v + (iy0 - p.y)});
  return out;
}

bool upload_track_add(ReplacementContext* ctx, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                      const uint16_t* words, size_t word_count, uint32_t* out_crc) {
  if (out_crc) *out_crc = 0;
  if (!ctx || !words || w < 1 || w > kVramWidth || h < 1 || h > kVramHeight || word_count < (size_t)w * h)
    return false;
  // Only the first w * h words are hashed; further words in the array are ignored.
  uint32_t crc = crc32_words(words, (size_t)w * h);
  // The new upload overwrites whatever was tracked under it.
  upload_track_invalidate(ctx, x, y, w, h);
  HdTrackedUpload up;
  up.id = ctx->next_upload_id++;
  up.upload_crc = crc;
  up.width = (uint16_t)w;
  up.height = (uint16_t)h;
  up.pieces = vram_rect_split(x, y, w, h);
  pieces_bounds(up.pieces, up.bounds);
  grow_bounds(ctx->tracked_bounds, up.bounds);
  ctx->uploads.push_back(std::move(up));
  // Trimming comes before the rebuild because it shifts positions. The rebuild also enters the new
  // upload into the grid for the first time.
  drop_oldest_past_limits(ctx);
  track_reindex(ctx);
  if (out_crc) *out_crc = crc;
  return true;
}

void upload_track_invalidate(ReplacementContext* ctx, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  if (!ctx || bounds_empty(ctx->tracked_bounds)) return;
  w = (uint16_t)w;
  if (w < 1 || w > kVramWidth || h < 1 || h > kVramHeight) return;
  const uint32_t* tb = ctx->tracked_bounds;
  // The shortcut holds only for a rectangle that crosses no edge. One at x = 1000 with w = 64 also
  // touches columns 0 to 39, which this single test would miss.
  if (x + w <= kVramWidth && y + h <= kVramHeight && !overlaps(x, y, w, h, tb[0], tb[1], tb[2], tb[3])) return;

  std::vector<HdUploadPiece> cuts = vram_rect_split(x, y, w, h);
  // The ids are a copy, so the loop may edit the cell lists while it walks them.
  std::vector<uint64_t> ids = upload_track_query(ctx, cuts);
  for (uint64_t id : ids) {
    auto at = ctx->upload_index.find(id);
    if (at == ctx->upload_index.end()) continue;
    HdTrackedUpload& up = ctx->uploads[at->second];
    for (const HdUploadPiece& cut : cuts) {
      if (bounds_empty(up.bounds) ||
          !overlaps(cut.x, cut.y, cut.width, cut.height, up.bounds[0], up.bounds[1], up.bounds[2], up.bounds[3]))
        continue;
      std::vector<HdUploadPiece> kept;
      for (const HdUploadPiece& p : up.pieces) {
        if (piece_overlaps(p, cut)) {
          std::vector<HdUploadPiece> rest = rect_subtract(p, cut);
          kept.insert(kept.end(), rest.begin(), rest.end());
        } else {
          kept.push_back(p);
        }
      }
      up.pieces.swap(kept);
      // Saved first because track_unindex erases the index entry that at points to.
      size_t pos = at->second;
      track_unindex(ctx, up);
      if (!up.pieces.empty()) {
        pieces_bounds(up.pieces, up.bounds);
        track_index(ctx, pos);
      } else {
        // The emptied upload stays in the vector until the loop is done, so the positions of the
        // others remain valid.
        for (int i = 0; i < 4; i++) up.bounds[i] = 0;
      }
      at = ctx->upload_index.find(id);
      if (at == ctx->upload_index.end()) break;  // nothing left of it
    }
  }
  size_t before = ctx->uploads.size();
  ctx->uploads.erase(std::remove_if(ctx->uploads.begin(), ctx->uploads.end(),
                                    [](const HdTrackedUpload& u) { return u.pieces.empty(); }),
                     ctx->uploads.end());
  // Cutting can turn one piece into four, so the piece limit may be passed here too.
  const bool dropped = drop_oldest_past_limits(ctx);
  // If no position moved, the unindex and index steps above have already kept the grid current.
  if (dropped || ctx->uploads.size() != before) track_reindex(ctx);
}

void upload_track_clear(ReplacementContext* ctx) {
  if (!ctx) return;
  // next_upload_id is left alone, so later uploads do not reuse the ids of cleared ones.
  ctx->uploads.clear();
  for (auto& ids : ctx->cells) ids.clear();
  ctx->upload_index.clear();
  for (int i = 0; i < 4; i++) ctx->tracked_bounds[i] = 0;
}

std::vector<uint64_t> upload_track_query(const ReplacementContext* ctx, const std::vector<HdUploadPiece>& rects) {
  std::vector<uint64_t> ids;
  if (!ctx) return ids;
  // Sharing a cell does not mean overlapping, so callers must still test the pieces. An upload is
  // collected once per shared cell, hence the sort and unique below.
  for (const HdUploadPiece& r : rects)
    for_cells(r.x, r.y, r.width, r.height,
              [&](uint16_t cell) { ids.insert(ids.end(), ctx->cells[cell].begin(), ctx->cells[cell].end()); });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void upload_track_reindex(ReplacementContext* ctx) {
  if (ctx) track_reindex(ctx);
}

size_t upload_track_count(const ReplacementContext* ctx) { return ctx ? ctx->uploads.size() : 0; }

uint32_t hdpack_palette_crc(const uint16_t* vram, uint64_t vram_words, uint32_t palette_x, uint32_t palette_y,
                            int format) {
  // Other formats give 0, which hdpack_match_draw then uses as the palette part of the key for
  // format 2.
  if (format < 0 || format > 1 || !vram || vram_words < kVramWords) return 0;
  uint32_t count = format == 0 ? 16 : 256;
  const uint16_t* line = vram + (size_t)(palette_y & 0x1FF) * kVramWidth;
  // A palette running past column 1023 continues at column 0 of its line.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < count; i++) {
    // With palette_x = 1020 and 16 entries this reads columns 1020 to 1023, then 0 to 11. As the
    // words may not be contiguous, they are hashed one at a time, low byte first as in
    // crc32_words.
    uint16_t wv = line[(palette_x + i) & 0x3FF];
    uint8_t b[2] = {(uint8_t)wv, (uint8_t)(wv >> 8)};
    crc = crc32_update(crc, b, 2);
  }
  return ~crc;
}

int hdpack_match_draw(const ReplacementContext* ctx, const DrawNote* note, HdMatch* out) {
  if (out) *out = HdMatch{};
  if (!ctx || !note || note->format > 2 || !note->vram || note->vram_words < kVramWords) return -1;
  // Shift from texels to words: format 0 has four texels in a word, format 1 two and format 2 one.
  // The range check above keeps it from going below zero.
  const uint32_t s = 2u - note->format;

  // The sampled words; a window whose max is below its min wraps at 255.
  uint32_t ur[2][2], vr[2][2];
  int nu = 0, nv = 0;
  // A window from 240 to 15 becomes 240-255 and 0-15. With both axes wrapped there are four
  // windows to sample.
  if (note->u_max < note->u_min) {
    ur[nu][0] = note->u_min, ur[nu++][1] = 255;
    ur[nu][0] = 0, ur[nu++][1] = note->u_max;
  } else {
    ur[nu][0] = note->u_min, ur[nu++][1] = note->u_max;
  }
  if (note->v_max < note->v_min) {
    vr[nv][0] = note->v_min, vr[nv++][1] = 255;
    vr[nv][0] = 0, vr[nv++][1] = note->v_max;
  } else {
    vr[nv][0] = note->v_min, vr[nv++][1] = note->v_max;
  }
  std::vector<HdUploadPiece> samples;
  for (int j = 0; j < nv; j++) {
    for (int i = 0; i < nu; i++) {
      uint32_t us = ur[i][0], ue = ur[i][1], vs = vr[j][0], ve = vr[j][1];
      // Both ends are shifted before the subtraction: texels 3 to 4 in format 0 touch words 0 and
      // 1, so the width is 2.
      std::vector<HdUploadPiece> part = vram_rect_split((us >> s) + note->page_x, vs + note->page_y,
                                                        (ue >> s) - (us >> s) + 1, ve - vs + 1);
      for (HdUploadPiece& p : part) p.u = p.v = 0;
      samples.insert(samples.end(), part.begin(), part.end());
    }
  }
  if (samples.empty()) return -1;

  uint32_t palette_crc = hdpack_palette_crc(note->vram, note->vram_words, note->palette_x, note->palette_y,
                                            note->format);
  const HdReplacementEntry* entry = nullptr;
  const HdTrackedUpload* upload = nullptr;
  for (uint64_t id : upload_track_query(ctx, samples)) {
    auto at = ctx->upload_index.find(id);
    if (at == ctx->upload_index.end() || ctx->replacements.empty()) continue;
    const HdTrackedUpload& up = ctx->uploads[at->second];
    auto rep = ctx->replacements.find(hdpack_key(up.upload_crc, palette_crc));
    if (rep == ctx->replacements.end()) continue;
    if (up.pieces.empty()) continue;
    bool covered = true;
    // One upload must cover all samples by itself; a draw spread over two uploads matches neither.
    for (const HdUploadPiece& r : samples) {
      if (!pieces_cover(up.pieces, r)) {
        covered = false;
        break;
      }
    }
    if (!covered) continue;
    // Going on after the first hit is what reveals a second one. out is still in its reset state
    // on this return.
    if (rep->second.ambiguous || entry) return 2;
    entry = &rep->second;
    upload = &up;
  }
  if (!entry) return 0;
  if (out) {
    out->upload_crc = entry->upload_crc;
    out->palette_crc = entry->palette_crc;
    // These point into the replacement entry, so they are valid only while that entry stays
    // unchanged in the context.
    out->path = entry->path.c_str();
    out->name = entry->name.c_str();
    out->upload_id = upload->id;
    out->upload_width = upload->width;
    out->upload_height = upload->height;
    // The word of the first texel is among the covered samples, so some piece contains it. For the
    // wrapped piece {0, 0, 40, 16, 24, 0}, sx = 8 gives origin_u = 8 - 0 + 24 = 32, counted in
    // words, not texels.
    uint32_t sx = ((note->u_min >> s) + note->page_x) & 0x3FF;
    uint32_t ty = ((uint32_t)note->v_min + note->page_y) & 0x1FF;
    for (const HdUploadPiece& p : upload->pieces) {
      if (sx >= p.x && sx < p.x + p.width && ty >= p.y && ty < p.y + p.height) {
        out->origin_u = (uint16_t)(sx - p.x + p.u);
        out->origin_v = (uint16_t)(ty - p.y + p.v);
        break;
      }
    }
  }
  return 1;
}

