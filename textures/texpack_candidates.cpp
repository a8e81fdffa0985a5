// Replacement candidates for a textured draw.
#include "textures/texpack_candidates.h"

#include <algorithm>
#include <new>

#include "platform/hash_xxh3.h"
#include "textures/texpack_dump.h"
#include "textures/texpack_index.h"
#include "textures/texpack_track.h"

// Finds which pack entries cover the texels of one textured draw. Entries keyed by upload are
// reached through the tracked uploads the draw overlaps, and entries keyed by page area through
// hashes of the VRAM under each indexed rectangle. Both paths pass their matches to
// texpack_consider_entry, which checks the palette and clips, and the collected list is then
// folded, sorted and cached. Cached answers and area hashes are matched by VRAM pointer and
// position, not by contents, so they hold only while VRAM, the tracked uploads and the index stay
// unchanged.
static const uint32_t kMaxProbes = 4096;
static const uint32_t kMaxRects = 4096;
// Limit on VRAM bytes hashed in one call; areas found in the hash cache cost nothing.
static const uint64_t kMaxHashedBytes = 4194304;
// Applies before duplicates are folded, which is why it is larger than CANDIDATES_MAX.
static const size_t kMaxRaw = 256;

int texpack_linear_filter(const TexturePackSession* p) { return p ? p->config.replacement_scale_linear_filter : 0; }

bool texpack_palette_hash(const DrawNote* n, unsigned f, unsigned l, uint64_t* out) {
  const unsigned size = n->format == TEXKEY_P4 ? 16 : 256;
  if (l < f || l >= size || n->palette_x > 1023 || n->palette_x % 16 || n->palette_y > 511) return false;
  const uint16_t* row = n->vram + (size_t)n->palette_y * 1024 + n->palette_x;
  // The full range is shortened at the right edge of VRAM: a 256-entry palette at x 800 hashes 224
  // entries, 448 bytes.
  if (f == 0 && l == size - 1) {
    *out = xxh3_64(row, std::min<unsigned>(size, 1024u - n->palette_x) * 2u);
    return true;
  }
  // A partial range is refused instead of shortened: at x 1008 a last index of 20 would reach
  // column 1028.
  if (n->palette_x + l > 1023) return false;
  // The entries the key names (first..last), as the dump capture hashes them.
  *out = xxh3_64(row + f, (l - f + 1) * 2u);
  return true;
}

void texpack_consider_entry(TexturePackSession* p, const DrawNote* n, uint32_t entry, int32_t ox, int32_t oy,
                            const uint32_t a[4], std::vector<ReplacementCandidate>* list, bool* over) {
  // Tested before the entry is examined, so with 256 candidates listed the next entry trips the
  // budget even if it would not have matched.
  if (list->size() >= kMaxRaw) {
    *over = true;
    return;
  }
  const ReplacementEntry& e = p->entries[entry];
  const TextureKey& k = e.key;
  if (k.format != TEXKEY_C16) {
    uint64_t h;
    if (!texpack_palette_hash(n, k.palette_first, k.palette_last, &h) || h != k.palette_hash) return;
  }
  const int m = texkey_texels_per_word(n->format);
  const int32_t px = n->page_x, py = n->page_y;
  // Intersects three ranges in page texels: the VRAM area, the key's rectangle and the draw's
  // inclusive bounds, hence the + 1. With a 4-bit page at x 64, an area at x 80 of width 16 gives
  // 64..128, a key at 64 of width 32 ends at 96, and u 70..100 leaves 70..96, a width of 26.
  const int32_t x0 = std::max({((int32_t)a[0] - px) * m, ox, (int32_t)n->u_min});
  const int32_t x1 = std::min({((int32_t)(a[0] + a[2]) - px) * m, ox + (int32_t)k.width, (int32_t)n->u_max + 1});
  const int32_t y0 = std::max({(int32_t)a[1] - py, oy, (int32_t)n->v_min});
  const int32_t y1 = std::min({(int32_t)(a[1] + a[3]) - py, oy + (int32_t)k.height, (int32_t)n->v_max + 1});
  if (x1 <= x0 || y1 <= y0) return;
  ReplacementCandidate c{};
  c.key = k;
  // Stored one higher than the index, the numbering texpack_request_image takes; subtract one to
  // index p->entries.
  c.entry = (uint64_t)entry + 1;
  // Borrowed from the entry's path, so the candidate must not outlive p->entries.
  c.name = e.path.c_str();
  c.origin_x = ox, c.origin_y = oy;
  c.key_width = k.width, c.key_height = k.height;
  c.clipped_x = x0, c.clipped_y = y0;
  c.clipped_width = (uint16_t)(x1 - x0), c.clipped_height = (uint16_t)(y1 - y0);
  list->push_back(c);
}

// The transparency flag and the entry number are left out on purpose of the comparison, so the
// opaque and semi-transparent variants of one texture count as the same candidate.
static bool same_candidate(const ReplacementCandidate& a, const ReplacementCandidate& b) {
  return a.key.kind == b.key.kind && a.key.format == b.key.format && a.key.texture_hash == b.key.texture_hash &&
         a.key.palette_hash == b.key.palette_hash && a.key.palette_first == b.key.palette_first &&
         a.key.palette_last == b.key.palette_last && a.origin_x == b.origin_x && a.origin_y == b.origin_y &&
         a.key_width == b.key_width && a.key_height == b.key_height && a.clipped_x == b.clipped_x &&
         a.clipped_y == b.clipped_y && a.clipped_width == b.clipped_width && a.clipped_height == b.clipped_height;
}

// Page keys come first, then larger keys, then lower entry numbers; the clipped position settles
// pieces of the same entry.
static bool candidate_before(const ReplacementCandidate& p, const ReplacementCandidate& q) {
  if (p.key.kind != q.key.kind) return p.key.kind == TEXKEY_KIND_PAGE;
  const uint32_t ap = (uint32_t)p.key_width * p.key_height, aq = (uint32_t)q.key_width * q.key_height;
  if (ap != aq) return ap > aq;
  if (p.entry != q.entry) return p.entry < q.entry;
  if (p.clipped_y != q.clipped_y) return p.clipped_y < q.clipped_y;
  return p.clipped_x < q.clipped_x;
}

static int copy_out(const std::vector<ReplacementCandidate>& c, int result, ReplacementCandidate* out, size_t cap,
                    size_t* count) {
  *count = 0;
  // No partial list is handed out: too small a buffer gives -1 and a count of 0.
  if (c.size() > cap) return -1;
  std::copy(c.begin(), c.end(), out);
  *count = c.size();
  return result;
}

int texpack_find_candidates(TexturePackSession* p, const DrawNote* n, int semi, ReplacementCandidate* out,
                            size_t cap, size_t* count) {
  if (!count) return -1;
  *count = 0;
  if (!p || !n || (!out && cap)) return -1;
  uint32_t d[4];
  // Besides refusing bad notes, this bounds the format to 0..2 before it indexes the per-format
  // tables below.
  if (!drawnote_texel_rect(n, d)) return 0;
  const uint8_t st = semi ? 1 : 0;
  // Failures and empty answers are cached too, so a draw that exceeded the budget does not repeat
  // the search.
  for (const CandidateCacheEntry& e : p->candidate_cache)
    if (e.semi == st && e.vram == n->vram && e.page_x == n->page_x && e.page_y == n->page_y &&
        e.format == n->format && e.palette_x == n->palette_x && e.palette_y == n->palette_y && e.u_min == n->u_min &&
        e.u_max == n->u_max && e.v_min == n->v_min && e.v_max == n->v_max)
      return copy_out(e.candidates, e.result, out, cap, count);
  try {
    const int m = texkey_texels_per_word(n->format);
    std::vector<ReplacementCandidate> list;
    bool over = false;
    uint32_t probes = 0, rects = 0;
    uint64_t hashed = 0;
    for (size_t i = 0; i < p->uploads.size() && !over; i++) {
      const TrackedUpload& t = p->uploads[i];
      if (!texpack_rects_overlap(t.x, t.y, t.w, t.h, d[0], d[1], d[2], d[3])) continue;
      const Source& s = *t.source;
      t.source->sampled = 1;
      auto it = p->upload_index[n->format].find(s.hash);
      if (it == p->upload_index[n->format].end()) continue;
      for (uint32_t entry : it->second) {
        if (++probes > kMaxProbes) {
          over = true;
          break;
        }
        const TextureKey& k = p->entries[entry].key;
        if (k.source_width != s.w || k.source_height != s.h) continue;
        // Key positions are in texels and VRAM is in halfwords: a 4-bit key at x 32 of width 64
        // starts 8 halfwords into the source and spans 16.
        if (!texpack_rects_overlap(s.x + k.x / m, s.y + k.y, k.width / m, k.height, d[0], d[1], d[2], d[3])) continue;
        const uint32_t area[4] = {t.x, t.y, t.w, t.h};
        // The origin comes from the whole source while the clip area is the tracked rectangle. A
        // 4-bit source at x 70 on a page at x 64 puts a key with x 0 at texel 24.
        texpack_consider_entry(p, n, entry, (int32_t)k.x + m * ((int32_t)s.x - n->page_x),
                               (int32_t)k.y + (int32_t)s.y - n->page_y, area, &list, &over);
        if (over) break;
      }
    }
    if (!over) {
      for (const auto& [rect, by_hash] : p->page_index[n->format]) {
        // The map key packs x, y, width and height into 16 bits each, x and width in texels
        // relative to the page.
        const uint32_t rx = (uint32_t)(rect >> 48), ry = (uint32_t)(rect >> 32) & 0xFFFF,
                       rw = (uint32_t)(rect >> 16) & 0xFFFF, rh = (uint32_t)rect & 0xFFFF;
        const uint32_t area[4] = {n->page_x + rx / m, n->page_y + ry, rw / m, rh};
        if (!texpack_rects_overlap(area[0], area[1], area[2], area[3], d[0], d[1], d[2], d[3])) continue;
        if (++rects > kMaxRects) {
          over = true;
          break;
        }
        uint64_t hash = 0;
        bool found = false;
        for (const RectHashEntry& h : p->rect_hash_cache)
          if (h.vram == n->vram && h.x == area[0] && h.y == area[1] && h.w == area[2] && h.h == area[3]) {
            hash = h.hash;
            found = true;
            break;
          }
        if (!found) {
          // Charged before hashing: a 64 by 256 area costs 32768 bytes, so 128 of them fit and the
          // next one trips the limit.
          hashed += (uint64_t)area[2] * area[3] * 2;
          if (hashed > kMaxHashedBytes) {
            over = true;
            break;
          }
          hash = TextureHashVramRect(n->vram, n->vram_words, (uint16_t)area[0], (uint16_t)area[1], (uint16_t)area[2],
                                     (uint16_t)area[3]);
          // A limit of zero turns this cache off; otherwise the oldest hash makes room.
          if (p->config.max_hash_cache_entries) {
            if (p->rect_hash_cache.size() >= p->config.max_hash_cache_entries) p->rect_hash_cache.pop_front();
            p->rect_hash_cache.push_back(RectHashEntry{area[0], area[1], area[2], area[3], hash, n->vram});
          }
        }
        auto it = by_hash.find(hash);
        if (it == by_hash.end()) continue;
        for (uint32_t entry : it->second) {
          if (++probes > kMaxProbes) {
            over = true;
            break;
          }
          texpack_consider_entry(p, n, entry, (int32_t)rx, (int32_t)ry, area, &list, &over);
          if (over) break;
        }
        if (over) break;
      }
    }
    int result;
    std::vector<ReplacementCandidate> kept;
    // An exceeded budget discards the whole list, since a partial one could miss the better match.
    if (over) {
      if (!p->budget_warned) {
        texpack_add_warning(p, "page candidate geometry/hash budget exceeded");
        p->budget_warned = 1;
      }
      result = -1;
    } else {
      for (const ReplacementCandidate& c : list) {
        auto same = std::find_if(kept.begin(), kept.end(), [&](const ReplacementCandidate& k) { return same_candidate(k, c); });
        if (same == kept.end())
          kept.push_back(c);
        else if (c.key.semi_transparent == st && same->key.semi_transparent != st)
          *same = c;
      }
      bool ambiguous = false;
      // Checked after folding, so an ambiguous variant that lost its place does not spoil the
      // result.
      for (const ReplacementCandidate& c : kept) ambiguous |= p->entries[c.entry - 1].ambiguous != 0;
      if (kept.size() > CANDIDATES_MAX) result = -1, kept.clear();
      else if (kept.empty()) result = 0;
      else if (ambiguous) result = 2, kept.clear();
      else result = 1;
      std::sort(kept.begin(), kept.end(), candidate_before);
    }
    CandidateCacheEntry e{n->page_x, n->page_y, n->format, n->u_min, n->u_max, n->v_min, n->v_max,
                          n->palette_x, n->palette_y, n->vram, n->vram_words, st, result, kept};
    if (p->candidate_cache.size() >= CANDIDATE_CACHE_MAX) p->candidate_cache.pop_front();
    p->candidate_cache.push_back(std::move(e));
    return copy_out(kept, result, out, cap, count);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}
