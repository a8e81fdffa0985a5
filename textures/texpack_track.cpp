// Upload tracking of the texture pack.
#include "textures/texpack_track.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "textures/texpack_dump.h"

// Records which uploaded rectangles still stand in VRAM, each tied to a Source that holds a copy
// of its words and their hash. A new upload first invalidates its rectangle, which cuts or drops
// older tracking and cached look-ups, and then captures a Source. pending lists the captured
// Sources and sources_bytes counts their size; a Source that nothing tracks any more is dumped and
// leaves pending in texpack_retire_sources. A copy inside VRAM takes two steps, texpack_track_copy
// and texpack_track_after_copy, because the changed words can be hashed only once they are in
// place.
static const uint64_t kVramWords = 1024 * 512;

bool texpack_rects_overlap(uint32_t ax, uint32_t ay, uint32_t aw, uint32_t ah, uint32_t bx, uint32_t by,
                           uint32_t bw, uint32_t bh) {
  // The far edges are exclusive, so rectangles that merely touch do not overlap: x = 0 with width
  // 64 and x = 64 are apart. Nothing wraps here; callers split at the VRAM edges first.
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

void texpack_clear_candidate_cache(TexturePackSession* p) { p->candidate_cache.clear(); }

// Forgets a Source everywhere: its tracked uploads and pages, its bytes and
// records, its place in pending.
static void release_source(TexturePackSession* p, const std::shared_ptr<Source>& keep) {
  // keep must be a reference held outside uploads, pages and pending, since the erases below could
  // otherwise free the Source while it is still being read.
  Source* s = keep.get();
  p->uploads.erase(std::remove_if(p->uploads.begin(), p->uploads.end(),
                                  [s](const TrackedUpload& t) { return t.source.get() == s; }),
                   p->uploads.end());
  p->pages.erase(std::remove_if(p->pages.begin(), p->pages.end(),
                                [s](const TrackedPage& t) { return t.source.get() == s; }),
                 p->pages.end());
  // The subtraction is clamped because the counters are unsigned; going below zero would look like
  // a full budget and make every capture evict.
  p->sources_bytes -= std::min<uint64_t>(p->sources_bytes, (uint64_t)s->w * s->h * 2);
  p->records_total -= std::min<uint64_t>(p->records_total, s->records.size());
  s->records.clear();
  auto it = std::find(p->pending.begin(), p->pending.end(), keep);
  if (it != p->pending.end()) p->pending.erase(it);
  texpack_clear_candidate_cache(p);
}

// Copies a rectangle out of VRAM, hashes it and adds it to pending. The rectangle must lie wholly
// inside VRAM, since rows are copied without wrapping. Returns null when the rectangle alone
// exceeds the budget or no room can be made.
std::shared_ptr<Source> texpack_source_capture(TexturePackSession* p, const uint32_t r[4], const uint16_t* vram,
                                               uint8_t kind) {
  const uint64_t needed = (uint64_t)r[2] * r[3] * 2;
  if (needed > p->config.source_budget) {
    p->dump_error = "upload snapshot exceeds bounded authoring budget";
    return nullptr;
  }
  // Room is made by giving up the oldest Sources, even ones still tracked; release_source removes
  // their uploads as well, which is how the limit on uploads is met. A 256 by 256 rectangle needs
  // 131,072 bytes.
  while (p->sources_bytes + needed > p->config.source_budget || p->pending.size() >= TRACK_MAX_SOURCES ||
         p->uploads.size() >= TRACK_MAX_UPLOADS) {
    if (p->pending.empty()) return nullptr;
    std::shared_ptr<Source> oldest = p->pending.front();
    // A failed dump still makes room: refusing the capture instead would stop
    // all tracking (and texupload replacement) once dumping fails. The dump
    // error is latched and reported either way.
    texpack_source_dump(p, oldest.get(), false);
    release_source(p, oldest);
  }
  auto s = std::make_shared<Source>();
  s->x = r[0];
  s->y = r[1];
  s->w = r[2];
  s->h = r[3];
  s->pixels.resize((size_t)r[2] * r[3]);
  for (uint32_t row = 0; row < r[3]; row++)
    memcpy(&s->pixels[(size_t)row * r[2]], vram + (size_t)(r[1] + row) * 1024 + r[0], (size_t)r[2] * 2);
  // The hash covers the packed rows, so it depends on the words and their order and not on where
  // in VRAM they lie.
  s->hash = TextureHashWords(s->pixels.data(), s->pixels.size());
  s->owner = p;
  s->kind = kind;
  p->sources_bytes += needed;
  p->pending.push_back(s);
  return s;
}

void texpack_retire_sources(TexturePackSession* p) {
  for (size_t i = 0; i < p->pending.size();) {
    std::shared_ptr<Source> s = p->pending[i];
    if (s.use_count() > 2) {  // pending and this copy: anything more is a tracked reference
      i++;
      continue;
    }
    // A Source that cannot be dumped stays in pending with its bytes counted, and the next call
    // tries it again. Only the first error text is kept.
    if (texpack_source_dump(p, s.get(), false)) {
      p->sources_bytes -= std::min<uint64_t>(p->sources_bytes, (uint64_t)s->w * s->h * 2);
      p->pending.erase(p->pending.begin() + (ptrdiff_t)i);
    } else {
      if (p->dump_error.empty()) p->dump_error = "texture dump could not be finalized";
      i++;
    }
  }
}

static void drop_caches_touching(TexturePackSession* p, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  auto& rc = p->rect_hash_cache;
  rc.erase(std::remove_if(rc.begin(), rc.end(),
                          [&](const RectHashEntry& e) { return texpack_rects_overlap(e.x, e.y, e.w, e.h, x, y, w, h); }),
           rc.end());
  auto& cc = p->candidate_cache;
  cc.erase(std::remove_if(cc.begin(), cc.end(),
                          [&](const CandidateCacheEntry& e) {
                            // A page is 256 texels wide, but its width in VRAM words depends on
                            // the format: four texels share a word in P4 and two in P8, which
                            // gives 64 and 128 words.
                            uint32_t pw = e.format == TEXKEY_P4 ? 64 : e.format == TEXKEY_P8 ? 128 : 256;
                            if (texpack_rects_overlap(e.page_x, e.page_y, pw, 256, x, y, w, h)) return true;
                            if (e.format == TEXKEY_C16) return false;
                            // The palette is one row of 16 or 256 words, cut off at the right edge
                            // of VRAM: a P8 palette at x = 1008 counts as 16 words. A change there
                            // makes the cached result stale even when the page itself is
                            // untouched.
                            uint32_t n = std::min<uint32_t>(1024 - std::min<uint32_t>(e.palette_x, 1024),
                                                            e.format == TEXKEY_P4 ? 16 : 256);
                            return texpack_rects_overlap(e.palette_x, e.palette_y, n, 1, x, y, w, h);
                          }),
           cc.end());
}

// Removes a rectangle from the tracked uploads and keeps what is left around it as pieces. The
// pieces share the Source of the whole upload, so its hash still stands for the full rectangle.
static void cut_uploads(TexturePackSession* p, uint32_t px, uint32_t py, uint32_t pw, uint32_t ph) {
  bool touched = false;
  for (const TrackedUpload& t : p->uploads) touched |= texpack_rects_overlap(t.x, t.y, t.w, t.h, px, py, pw, ph);
  if (!touched) return;  // most draws and fills touch nothing tracked
  std::vector<TrackedUpload> next;
  next.reserve(p->uploads.size() + 4);
  const size_t total = p->uploads.size();
  for (size_t i = 0; i < total; i++) {
    TrackedUpload& t = p->uploads[i];
    if (!texpack_rects_overlap(t.x, t.y, t.w, t.h, px, py, pw, ph)) {
      next.push_back(std::move(t));  // an untouched upload never grows the list: always kept
      continue;
    }
    const bool inside = t.x >= px && t.y >= py && t.x + t.w <= px + pw && t.y + t.h <= py + ph;
    // Room for the up to four pieces while still keeping every later upload.
    const bool room = next.size() + (total - i - 1) + 4 <= TRACK_MAX_UPLOADS;
    // An upload is dropped whole when it lies inside the cut, has been split as often as the
    // config allows, or its pieces might not fit in the list.
    if (t.splits >= p->config.max_vram_write_splits || inside || !room) continue;
    const uint32_t ox0 = std::max(t.x, px), ox1 = std::min(t.x + t.w, px + pw);
    const uint32_t oy0 = std::max(t.y, py), oy1 = std::min(t.y + t.h, py + ph);
    const uint32_t s = t.splits + 1;
    // Full-width strips above and below come first, then the sides between them. Cutting 16 by 16
    // at (16, 16) from 64 by 64 at (0, 0) leaves 64 by 16 above, 64 by 32 below, 16 by 16 on the
    // left and 32 by 16 on the right.
    if (t.y < py) next.push_back({t.source, t.x, t.y, t.w, oy0 - t.y, s});
    if (t.y + t.h > oy1) next.push_back({t.source, t.x, oy1, t.w, t.y + t.h - oy1, s});
    if (oy1 > oy0) {
      if (t.x < px) next.push_back({t.source, t.x, oy0, ox0 - t.x, oy1 - oy0, s});
      if (t.x + t.w > ox1) next.push_back({t.source, ox1, oy0, t.x + t.w - ox1, oy1 - oy0, s});
    }
  }
  p->uploads.swap(next);
}

static void cut_piece(TexturePackSession* p, uint32_t px, uint32_t py, uint32_t pw, uint32_t ph) {
  cut_uploads(p, px, py, pw, ph);
  // Pages are not split: one goes as soon as its words are touched, or a palette that one of its
  // recorded uses relied on.
  p->pages.erase(std::remove_if(p->pages.begin(), p->pages.end(),
                                [&](const TrackedPage& tp) {
                                  const Source& s = *tp.source;
                                  if (texpack_rects_overlap(s.x, s.y, s.w, s.h, px, py, pw, ph)) return true;
                                  for (const TextureUse& u : s.records) {
                                    if (u.format == TEXKEY_C16) continue;
                                    if ((uint32_t)u.palette_x < px + pw && px < (uint32_t)u.palette_x + u.palette_count &&
                                        py <= (uint32_t)u.palette_y && (uint32_t)u.palette_y < py + ph)
                                      return true;
                                  }
                                  return false;
                                }),
                 p->pages.end());
  drop_caches_touching(p, px, py, pw, ph);
}

void texpack_track_invalidate(TexturePackSession* p, int x, int y, int w, int h) {
  // A negative size turns into a large number here, -1 into 65,535, and so ends in the full reset
  // below.
  uint32_t uw = (uint16_t)w, uh = (uint16_t)h;
  if (!uw || !uh) return;
  if (uw > 1024 || uh > 512) {
    texpack_track_reset(p);
    return;
  }
  p->tracking_generation++;
  uint32_t ux = (uint32_t)x & 1023, uy = (uint32_t)y & 511;
  uint32_t w0 = std::min(uw, 1024 - ux), h0 = std::min(uh, 512 - uy);
  try {
    // A rectangle past an edge wraps around and is cut in up to four pieces. With x = 1000 and w =
    // 100, the first is 24 words wide and the second starts at column 0 with 76; pieces without
    // area are skipped.
    const uint32_t pieces[4][4] = {{ux, uy, w0, h0}, {0, uy, uw - w0, h0}, {ux, 0, w0, uh - h0}, {0, 0, uw - w0, uh - h0}};
    for (const auto& pc : pieces)
      if (pc[2] && pc[3]) cut_piece(p, pc[0], pc[1], pc[2], pc[3]);
  } catch (const std::bad_alloc&) {
    // cut_uploads may already have moved entries out of the list when memory ran out, leaving them
    // without a Source, so the lists cannot be kept.
    p->uploads.clear();
    p->pages.clear();
    p->copies.clear();
    p->candidate_cache.clear();
  }
  texpack_retire_sources(p);
}

int texpack_track_upload(TexturePackSession* p, int x, int y, int w, int h, const uint16_t* vram,
                         uint64_t vram_words) {
  // Runs before the checks, so even an upload that is refused below takes its old tracking away.
  texpack_track_invalidate(p, x, y, w, h);
  if (!vram || vram_words < kVramWords || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 || y + h > 512)
    return 0;
  const uint32_t ux = (uint32_t)x, uy = (uint32_t)y, uw = (uint32_t)w, uh = (uint32_t)h;
  if (!p->uploads.empty()) {
    const TrackedUpload& last = p->uploads.back();
    const Source& s = *last.source;
    // Joins an upload to the one before it when it continues that rectangle to the right or
    // downwards, so a picture sent in strips gets one hash. Strips of 16 by 256 at x = 0 and x =
    // 16 become one Source of 32 by 256. Once the earlier Source was sampled or cut, it is left
    // alone.
    const bool side = s.y == uy && s.h == uh && uw <= p->config.max_vram_write_coalesce_width && ux == s.x + s.w;
    const bool below = s.x == ux && s.w == uw && uh <= p->config.max_vram_write_coalesce_height && uy == s.y + s.h;
    if (last.splits == 0 && !s.sampled && (side || below)) {
      uint32_t m[4];
      if (!s.w || !s.h) {
        m[0] = s.x, m[1] = s.y, m[2] = s.w, m[3] = s.h;
      } else {
        m[0] = std::min(s.x, ux);
        m[1] = std::min(s.y, uy);
        m[2] = std::max(s.x + s.w, ux + uw) - m[0];
        m[3] = std::max(s.y + s.h, uy + uh) - m[1];
      }
      // s and last refer to this entry and are not to be used after it is gone; m was worked out
      // beforehand. Retiring the old Source first gives its bytes back before the larger capture
      // asks for them.
      p->uploads.pop_back();
      texpack_retire_sources(p);
      std::shared_ptr<Source> merged = texpack_source_capture(p, m, vram, 0);
      if (!merged) return 0;
      p->uploads.push_back({merged, m[0], m[1], m[2], m[3], 0});
      texpack_clear_candidate_cache(p);
      return 1;
    }
  }
  const uint32_t r[4] = {ux, uy, uw, uh};
  std::shared_ptr<Source> s = texpack_source_capture(p, r, vram, 0);
  if (!s) return 0;
  p->uploads.push_back({s, ux, uy, uw, uh, 0});
  texpack_clear_candidate_cache(p);
  return 1;
}

// Returns 1 when the destination has been invalidated and texpack_track_after_copy should follow.
// On 0 nothing is pending, and the caller has to invalidate the destination itself.
int texpack_track_copy(TexturePackSession* p, int sx, int sy, int dx, int dy, int w, int h,
                       const uint16_t* vram, uint64_t vram_words) {
  p->copies.clear();
  p->copy_pending = 0;
  if (w <= 0 || h <= 0 || sx < 0 || sy < 0 || dx < 0 || dy < 0 || sx + w > 1024 || sy + h > 512 ||
      dx + w > 1024 || dy + h > 512) {
    texpack_track_invalidate(p, dx, dy, w, h);
    return 0;
  }
  if (p->config.convert_copies_to_writes) {
    try {
      const uint32_t ux = (uint32_t)dx, uy = (uint32_t)dy, uw = (uint32_t)w, uh = (uint32_t)h;
      auto contains = [&](const TrackedUpload& t) {
        return t.x <= ux && t.y <= uy && ux + uw <= t.x + t.w && uy + uh <= t.y + t.h;
      };
      for (const TrackedUpload& t : p->uploads) {
        if (!texpack_rects_overlap(t.x, t.y, t.w, t.h, ux, uy, uw, uh)) continue;
        // The Source is dumped with its old words before the copy changes the area. If that fails,
        // the upload list is still untouched.
        if (!texpack_source_dump(p, t.source.get(), false)) return 0;
        if (contains(t))
          p->copies.push_back({{t.source->x, t.source->y, t.source->w, t.source->h}, {t.x, t.y, t.w, t.h}, t.splits});
      }
      // Uploads that enclose the destination are taken out before the invalidation, which would
      // cut them into pieces. They come back whole after the copy with a new hash; those that
      // overlap only in part are cut as usual.
      p->uploads.erase(std::remove_if(p->uploads.begin(), p->uploads.end(), contains), p->uploads.end());
    } catch (const std::bad_alloc&) {
      p->copies.clear();
      return 0;
    }
    texpack_track_invalidate(p, dx, dy, w, h);
    p->copy_pending = 1;
    return 1;
  }
  return 0;
}

int texpack_track_after_copy(TexturePackSession* p, const uint16_t* vram, uint64_t vram_words) {
  if (!p->copy_pending) return 0;
  p->copy_pending = 0;
  if (!vram || vram_words < kVramWords) {
    p->copies.clear();
    return 0;
  }
  std::vector<CopyCarry> copies;
  // Taking the list over empties p->copies, so an early return leaves no old entries behind.
  copies.swap(p->copies);
  for (const CopyCarry& c : copies) {
    // The whole rectangle of the old Source is captured again, while the upload keeps its own
    // smaller rectangle and split count if it was a piece.
    std::shared_ptr<Source> s = texpack_source_capture(p, c.src, vram, 0);
    if (!s) return 0;
    p->uploads.push_back({s, c.rect[0], c.rect[1], c.rect[2], c.rect[3], c.splits});
  }
  texpack_clear_candidate_cache(p);
  p->tracking_generation++;
  return 1;
}

void texpack_track_reset(TexturePackSession* p) {
  const bool finalized = texpack_dump_finalize(p, nullptr, 0) > 0;
  p->uploads.clear();
  p->pages.clear();
  p->copies.clear();
  p->copy_pending = 0;
  // pending and its counters are cleared only after a successful finalize; otherwise the undumped
  // Sources stay there for another try.
  if (finalized) {
    p->pending.clear();
    p->sources_bytes = 0;
    p->records_total = 0;
  }
  p->rect_hash_cache.clear();
  p->candidate_cache.clear();
  p->tracking_generation++;
}

// Copies the tracking of o into n and leaves o's lists as they were. Everything is built in local
// lists and swapped in at the end, so running out of memory or exceeding the new source budget
// leaves n's tracking unchanged.
bool texpack_track_carry_over(TexturePackSession* n, TexturePackSession* o) {
  if (!n || !o || n == o) return true;
  try {
    std::unordered_map<const Source*, std::shared_ptr<Source>> map;
    std::deque<std::shared_ptr<Source>> pending;
    uint64_t bytes = 0, records = 0;
    const bool same_root = n->root == o->root;
    auto copy_of = [&](const std::shared_ptr<Source>& s) {
      // Uploads cut from one Source must go on sharing one copy; the map sees to that, and its
      // bytes and records are counted once.
      auto it = map.find(s.get());
      if (it != map.end()) return it->second;
      auto c = std::make_shared<Source>(*s);
      c->owner = n;
      if (!same_root && !c->records.empty()) c->dirty = 1;
      map.emplace(s.get(), c);
      pending.push_back(c);
      bytes += (uint64_t)c->w * c->h * 2;
      records += c->records.size();
      return c;
    };
    std::vector<TrackedUpload> uploads;
    std::vector<TrackedPage> pages;
    for (const TrackedUpload& t : o->uploads) uploads.push_back({copy_of(t.source), t.x, t.y, t.w, t.h, t.splits});
    for (const TrackedPage& t : o->pages) pages.push_back({copy_of(t.source), t.format, t.palette_x, t.palette_y});
    if (bytes > n->config.source_budget) return false;
    if (texpack_dump_finalize(n, nullptr, 0) < 0) return false;
    n->uploads.swap(uploads);
    n->pages.swap(pages);
    n->pending.swap(pending);
    n->sources_bytes = bytes;
    n->records_total = records;
    // Sharing the history lets the new pack know which names were already dumped or queued under
    // this root.
    if (same_root) n->history = o->history;
    n->copies.clear();
    n->copy_pending = 0;
    n->rect_hash_cache.clear();
    n->candidate_cache.clear();
    n->tracking_generation++;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
