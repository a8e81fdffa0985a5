// Texture dump capture.
#include "textures/texpack_dump.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/hash_xxh3.h"
#include "textures/texpack_index.h"
#include "textures/texpack_track.h"
#include "textures/texpack_worker.h"

// Records which texels and palettes textured draws sample and turns those records into PNG jobs.
// texpack_dump_record_draw maps a draw to a captured page or to the tracked uploads under it, and
// texpack_source_note_use merges the use into a record on that source. Records become jobs in
// texpack_source_dump, which checkpoints, finalizing and a full record budget call. Jobs pass to
// the writer through a queue guarded by p->lock and bounded in count and bytes, so a slow writer
// makes the caller wait.
static const uint64_t kVramWords = 1024 * 512;
// Counted over the whole pack through records_total, not per source.
static const uint64_t kMaxRecords = 8192;
static const uint64_t kQueueBytes = 33554432;
static const size_t kQueueJobs = 8;

// Converts texel bounds to VRAM halfwords, rounding outwards to whole halfwords. For a 4-bit page
// at x 64, u 5..10 gives x 65 and width 2.
bool drawnote_texel_rect(const DrawNote* n, uint32_t out[4]) {
  if (!n || !n->vram || n->vram_words < kVramWords || n->format > 2) return false;
  if (n->u_max < n->u_min || n->v_max < n->v_min) return false;
  if (n->page_x % 64 || n->page_x >= 1024 || (n->page_y != 0 && n->page_y != 256)) return false;
  const int shift = n->format == TEXKEY_P4 ? 2 : n->format == TEXKEY_P8 ? 1 : 0;
  // The whole 256-texel page must fit in VRAM, whatever part is drawn: a 16-bit page can start no
  // further right than x 768, an 8-bit one no further than 896.
  if (n->page_x + (256u >> shift) > 1024) return false;
  const uint32_t x = n->page_x + (n->u_min >> shift), y = n->page_y + n->v_min;
  const uint32_t w = (uint32_t)(n->u_max >> shift) - (n->u_min >> shift) + 1, h = (uint32_t)n->v_max - n->v_min + 1;
  if (n->page_x + (n->u_max >> shift) >= 1024 || y + h > 512) return false;
  out[0] = x, out[1] = y, out[2] = w, out[3] = h;
  return true;
}

bool texpack_source_note_use(TexturePackSession* p, Source* s, const uint32_t rect[4], const DrawNote* n, int semi) {
  s->sampled = 1;
  // Records are relative to the source, so the caller must pass a rectangle that lies inside it.
  const uint32_t rx = rect[0] - s->x, ry = rect[1] - s->y, rw = rect[2], rh = rect[3];
  TextureUse use{};
  use.format = n->format;
  if (n->format != TEXKEY_C16) {
    if (n->palette_x >= 1024 || n->palette_x % 16 || n->palette_y >= 512) return false;
    // A palette reaching past the right edge of VRAM is cut short; the unread tail stays zero from
    // the initializer, which lets the comparison below cover the whole array.
    use.palette_count = (uint16_t)std::min<uint32_t>(n->format == TEXKEY_P4 ? 16 : 256, 1024u - n->palette_x);
    memcpy(use.palette, n->vram + (size_t)n->palette_y * 1024 + n->palette_x, use.palette_count * 2u);
    use.palette_hash = xxh3_64(use.palette, use.palette_count * 2u);
    use.palette_x = (int16_t)n->palette_x;
    use.palette_y = (int16_t)n->palette_y;
  }
  for (TextureUse& r : s->records) {
    bool match = r.format == use.format;
    // The palette's position counts as well as its colours, so equal palettes at two places make
    // two records.
    if (match && use.format != TEXKEY_C16)
      match = r.palette_hash == use.palette_hash && !memcmp(r.palette, use.palette, sizeof use.palette) &&
              r.palette_x == use.palette_x && r.palette_y == use.palette_y;
    if (!match) continue;
    uint32_t nx = rx, ny = ry, nw = rw, nh = rh;
    // The record grows to the box around both uses, gaps included: columns 0..8 joined with 20..24
    // become 0..24.
    if (r.w && r.h) {
      nx = std::min(r.x, rx);
      ny = std::min(r.y, ry);
      nw = std::max(r.x + r.w, rx + rw) - nx;
      nh = std::max(r.y + r.h, ry + rh) - ny;
    }
    bool grew = nx != r.x || ny != r.y || nw != r.w || nh != r.h;
    // A use that lies inside the record and adds no transparency leaves the source clean, so
    // checkpoints skip it.
    bool changed = grew || (semi && !r.semi_transparent);
    r.x = nx, r.y = ny, r.w = nw, r.h = nh;
    r.semi_transparent |= semi ? 1 : 0;
    s->dirty |= changed;
    return changed;
  }
  // Makes room by dumping pending sources in order and dropping their records. The source being
  // noted can be among them, so this must stay outside the loop over its records, and the caller
  // must hold a reference to it.
  if (p->records_total >= kMaxRecords) {
    for (size_t i = 0; i < p->pending.size() && p->records_total >= kMaxRecords; i++) {
      Source* o = p->pending[i].get();
      if (o->owner != p || o->records.empty()) continue;
      if (!texpack_source_dump(p, o, false)) return false;
    }
    if (p->records_total >= kMaxRecords) {
      p->dump_error = "palette record budget exhausted";
      return false;
    }
  }
  use.x = rx, use.y = ry, use.w = rw, use.h = rh;
  use.page_x = n->page_x;
  use.page_y = n->page_y;
  use.semi_transparent = semi ? 1 : 0;
  s->records.push_back(use);
  p->records_total++;
  s->dirty = 1;
  return true;
}

void texpack_colour_rgba(uint16_t c, bool force_alpha, bool semi, uint8_t o[4]) {
  // Scales 5 bits to 8 with rounding: 16 gives 4095 / 31 = 132, and 31 gives 255.
  o[0] = (uint8_t)(((c & 31) * 255 + 15) / 31);
  o[1] = (uint8_t)((((c >> 5) & 31) * 255 + 15) / 31);
  o[2] = (uint8_t)((((c >> 10) & 31) * 255 + 15) / 31);
  // Forced alpha wins over the rest. Otherwise colour 0 is fully transparent, and bit 15 gives 143
  // only when the use is semi-transparent.
  o[3] = force_alpha ? 255 : c == 0 ? 0 : (c & 0x8000) && semi ? 143 : 255;
}

// One record into one queued job; false when the writer reports an error.
static bool dump_record(TexturePackSession* p, const Source* s, const TextureUse& r) {
  const TexpackConfig& cfg = p->config;
  const int per = texkey_texels_per_word(r.format), shift = r.format == TEXKEY_P4 ? 2 : r.format == TEXKEY_P8 ? 1 : 0;
  uint32_t ax = r.x, ay = r.y, aw = r.w, ah = r.h;
  if (s->kind == TEXKEY_KIND_PAGE && cfg.dump_full_texture_pages) ax = 0, ay = 0, aw = s->w, ah = s->h;
  // A record the settings exclude counts as success, so it does not keep the source dirty.
  if (r.format == TEXKEY_C16 && !cfg.dump_c16_textures) return true;
  // The width is compared in texels: 16 halfwords of a 4-bit texture count as 64.
  if ((aw << shift) < cfg.dump_texture_width_threshold || ah < cfg.dump_texture_height_threshold) return true;
  TextureKey k{};
  k.semi_transparent = cfg.dump_texture_force_alpha ? 0 : r.semi_transparent;
  if (s->kind == TEXKEY_KIND_UPLOAD) {
    // An upload is named by the hash of the whole source, with the used part given by the key's
    // rectangle; a page is named by the hash of the dumped area alone. The candidate search looks
    // both up the same way.
    k.texture_hash = s->hash;
  } else {
    std::vector<uint16_t> area((size_t)aw * ah);
    for (uint32_t row = 0; row < ah; row++)
      memcpy(&area[(size_t)row * aw], &s->pixels[(size_t)(ay + row) * s->w + ax], (size_t)aw * 2);
    k.texture_hash = TextureHashWords(area.data(), area.size());
  }
  if (r.format != TEXKEY_C16) {
    const unsigned mask = r.format == TEXKEY_P4 ? 15 : 255, bits = r.format == TEXKEY_P4 ? 4 : 8;
    unsigned first = 0, last = mask;
    uint64_t phash = r.palette_hash;
    if (cfg.reduce_palette_range) {
      // Starts with an inverted range so that the first index sets both ends. The 4-bit halfword
      // 0x5213 holds 3, 1, 2 and 5, giving the range 1..5.
      first = mask, last = 0;
      for (uint32_t row = 0; row < ah; row++)
        for (uint32_t col = 0; col < aw; col++) {
          uint16_t hw = s->pixels[(size_t)(ay + row) * s->w + ax + col];
          for (int i = 0; i < per; i++) {
            unsigned idx = (hw >> (i * bits)) & mask;
            first = std::min(first, idx);
            last = std::max(last, idx);
          }
        }
      // Indexes can point past a palette cut at the edge of VRAM: with 224 entries read, index 250
      // is lowered to 223 so the hash stays inside them.
      first = std::min<unsigned>(first, r.palette_count - 1u);
      last = std::min<unsigned>(last, r.palette_count - 1u);
      // The hash covers the entries the key names (first..last), so textures
      // that differ only in those entries get different keys.
      phash = xxh3_64(r.palette + first, (last - first + 1) * 2u);
    }
    k.palette_hash = phash;
    k.palette_first = (uint8_t)first;
    k.palette_last = (uint8_t)last;
  }
  k.source_width = (uint16_t)s->w;
  k.source_height = (uint16_t)s->h;
  k.x = (uint16_t)(ax << shift);
  k.y = (uint16_t)ay;
  k.width = (uint16_t)(aw << shift);
  k.height = (uint16_t)ah;
  k.kind = s->kind;
  k.format = r.format;
  char name[192];
  // Keys made from a tracked Source always fit the rules; nothing to write otherwise.
  if (!TextureKeyFormatName(&k, name, sizeof name)) return true;
  // Skips names already dumped before the costly conversion; checkpoints rely on this when they
  // pass over records they kept.
  if (dump_history_contains(*p->history, name)) return true;
  auto img = std::make_shared<Image>();
  img->width = aw << shift;
  img->height = ah;
  img->pixels.resize((size_t)img->width * img->height * 4);
  const bool force = cfg.dump_texture_force_alpha, semi = k.semi_transparent;
  uint8_t* out = img->pixels.data();
  for (uint32_t ty = 0; ty < img->height; ty++)
    for (uint32_t tx = 0; tx < img->width; tx++, out += 4) {
      // Texels are packed from the low bits up: in a 4-bit texture, column 6 is in halfword 1 at
      // bit 8.
      uint16_t hw = s->pixels[(size_t)(ay + ty) * s->w + ax + (tx >> shift)];
      uint16_t c = hw;
      if (r.format == TEXKEY_P4) c = r.palette[(hw >> ((tx & 3) * 4)) & 15];
      if (r.format == TEXKEY_P8) c = r.palette[(hw >> ((tx & 1) * 8)) & 255];
      texpack_colour_rgba(c, force, semi, out);
    }
  const uint64_t bytes = img->pixels.size();
  psx_lock(&p->lock);
  if (!texpack_worker_start(p)) {
    psx_unlock(&p->lock);
    throw std::runtime_error("thread constructor failed");
  }
  // Blocks the caller until the job fits both limits. A writer error also ends the wait, as the
  // queue might not drain after it.
  while (p->writer_error.empty() && !(p->dump_queue.size() < kQueueJobs && p->queued_bytes + bytes <= kQueueBytes))
    psx_cond_wait(&p->cond, &p->lock);
  if (!p->writer_error.empty()) {
    p->dump_error = p->writer_error;
    psx_unlock(&p->lock);
    return false;
  }
  // Added only after the wait has succeeded, so an image refused because of a writer error can be
  // tried again.
  dump_history_add(p->history.get(), name);
  p->queued_bytes += bytes;
  p->dump_queue.push_back(DumpJob{(std::filesystem::path(p->dump_dir) / (std::string(name) + ".png")).string(), img});
  p->jobs_queued_total++;
  psx_unlock(&p->lock);
  psx_cond_wake_all(&p->cond);
  return true;
}

bool texpack_source_dump(TexturePackSession* p, Source* s, bool keep) {
  if (s->owner != p) return true;
  bool ok = true;
  // Retirement runs inside the VRAM hooks, which must never fail: a failure
  // here becomes the pack's dump error like any other.
  try {
    // One failed record does not stop the others. The source then stays dirty with its records,
    // and a retry skips the names already in the history.
    for (const TextureUse& r : s->records)
      if (!dump_record(p, s, r)) ok = false;
  } catch (const std::bad_alloc&) {
    p->dump_error = "texture dump allocation failed";
    return false;
  } catch (const std::exception& e) {
    p->dump_error = e.what();
    return false;
  }
  if (!ok) return false;
  s->dirty = 0;
  if (!keep) {
    // The minimum keeps the unsigned total from wrapping below zero.
    p->records_total -= std::min<uint64_t>(p->records_total, s->records.size());
    s->records.clear();
  }
  return true;
}

int texpack_dump_checkpoint(TexturePackSession* p, char* err, size_t errlen) {
  try {
    bool ok = true;
    for (size_t i = 0; i < p->pending.size(); i++) {
      std::shared_ptr<Source> s = p->pending[i];
      // Keeps the records so that later draws can still extend them; a record that grows gets a
      // new key and so another image.
      if (s->dirty && !texpack_source_dump(p, s.get(), true)) ok = false;
    }
    if (ok) return 1;
    texpack_copy_error(err, errlen, p->dump_error.c_str());
  } catch (const std::bad_alloc&) {
    texpack_copy_error(err, errlen, "texture dump checkpoint allocation failed");
  } catch (const std::exception& e) {
    texpack_copy_error(err, errlen, e.what());
  }
  return -1;
}

int texpack_dump_finalize(TexturePackSession* p, char* err, size_t errlen) {
  if (!p) return -1;
  bool ok = true;
  try {
    // Unlike a checkpoint, this visits clean sources too and drops their records.
    for (size_t i = 0; i < p->pending.size(); i++) {
      std::shared_ptr<Source> s = p->pending[i];
      if (!texpack_source_dump(p, s.get(), false)) ok = false;
    }
  } catch (const std::bad_alloc&) {
    texpack_copy_error(err, errlen, "texture dump finalization allocation failed");
    return -1;
  } catch (const std::exception& e) {
    texpack_copy_error(err, errlen, e.what());
    return -1;
  }
  psx_lock(&p->lock);
  while (p->worker_started && (!p->dump_queue.empty() || p->writer_busy)) psx_cond_wait(&p->cond, &p->lock);
  // Read after the wait, so an error from the last job is still reported.
  std::string werr = p->writer_error;
  psx_unlock(&p->lock);
  if (!werr.empty()) {
    texpack_copy_error(err, errlen, werr.c_str());
    return -1;
  }
  if (!ok) {
    texpack_copy_error(err, errlen, p->dump_error.c_str());
    return -1;
  }
  return 1;
}

void texpack_dump_clear_errors(TexturePackSession* p) {
  p->dump_error.clear();
  psx_lock(&p->lock);
  // This text is shared with the worker, so it changes only under the lock.
  p->writer_error.clear();
  psx_unlock(&p->lock);
}

int texpack_dump_record_draw(TexturePackSession* p, const DrawNote* n, int semi, char* err, size_t errlen) {
  if (!p || !n) return -1;
  uint32_t r[4];
  if (!drawnote_texel_rect(n, r)) return 0;
  psx_lock(&p->lock);
  std::string werr = p->writer_error;
  psx_unlock(&p->lock);
  if (!werr.empty()) {
    texpack_copy_error(err, errlen, werr.c_str());
    return -1;
  }
  try {
    // Marks the uploads as sampled before the 16-bit check can return, so they count as used even
    // when nothing is recorded.
    for (TrackedUpload& t : p->uploads)
      if (texpack_rects_overlap(t.x, t.y, t.w, t.h, r[0], r[1], r[2], r[3])) t.source->sampled = 1;
    int result = 0;
    if (n->format == TEXKEY_C16 && !p->config.dump_c16_textures) return 0;
    bool recorded = false;
    if (p->config.dump_texture_pages) {
      TrackedPage* page = nullptr;
      // A paletted page is tracked once for each format and palette position; a 16-bit page
      // ignores the palette.
      for (TrackedPage& tp : p->pages)
        if (tp.source->x == n->page_x && tp.source->y == n->page_y && tp.format == n->format &&
            (n->format == TEXKEY_C16 || (tp.palette_x == n->palette_x && tp.palette_y == n->palette_y))) {
          page = &tp;
          break;
        }
      if (!page) {
        // A page spans 64, 128 or 256 halfwords for 4-bit, 8-bit and 16-bit texels.
        const uint32_t pr[4] = {n->page_x, n->page_y, 256u >> (n->format == TEXKEY_P4 ? 2 : n->format == TEXKEY_P8 ? 1 : 0),
                                256};
        std::shared_ptr<Source> s = texpack_source_capture(p, pr, n->vram, TEXKEY_KIND_PAGE);
        if (s) {
          p->pages.push_back({s, n->format, n->palette_x, n->palette_y});
          page = &p->pages.back();
        }
      }
      if (page) result = texpack_source_note_use(p, page->source.get(), r, n, semi) ? 1 : 0;
      // Page dumping replaces the upload path, so one draw is not recorded both ways.
      recorded = true;
    }
    if (!recorded) {
      for (size_t i = 0; i < p->uploads.size(); i++) {
        TrackedUpload& t = p->uploads[i];
        if (!texpack_rects_overlap(t.x, t.y, t.w, t.h, r[0], r[1], r[2], r[3])) continue;
        // Clips the draw to this upload, since a record must lie inside its source.
        const uint32_t x0 = std::max(t.x, r[0]), y0 = std::max(t.y, r[1]);
        const uint32_t is[4] = {x0, y0, std::min(t.x + t.w, r[0] + r[2]) - x0, std::min(t.y + t.h, r[1] + r[3]) - y0};
        std::shared_ptr<Source> keep = t.source;  // a record-budget dump may not drop it
        if (texpack_source_note_use(p, keep.get(), is, n, semi)) result = 1;
      }
    }
    // The error persists, including one left by an earlier dump, so draws keep failing until it is
    // cleared.
    if (!p->dump_error.empty()) {
      texpack_copy_error(err, errlen, p->dump_error.c_str());
      return -1;
    }
    p->draw_counter++;
    // The clock is read only on every 256th draw, and checkpoints are at least one second apart,
    // measured from the end of the previous one.
    if ((p->draw_counter & 255) == 0 && (int64_t)platform_clock_ns() >= p->next_checkpoint) {
      if (texpack_dump_checkpoint(p, err, errlen) < 0) return -1;
      p->next_checkpoint = (int64_t)platform_clock_ns() + 1000000000;
    }
    return result;
  } catch (const std::bad_alloc&) {
    texpack_copy_error(err, errlen, "texture dump allocation failed");
  } catch (const std::exception& e) {
    texpack_copy_error(err, errlen, e.what());
  }
  return -1;
}

void texpack_dump_stats(TexturePackSession* p, TexpackDumpStats* o) {
  *o = TexpackDumpStats{};
  o->root = p->root;
  p->status_text = p->warnings;
  if (!p->dump_error.empty()) p->status_text += "; " + p->dump_error;
  // The image counters change under this lock while images load, so they are copied together.
  psx_lock(&p->lock);
  if (!p->writer_error.empty()) p->status_text += "; " + p->writer_error;
  o->images_loaded = p->images_loaded;
  o->images_evicted = p->images_evicted;
  o->image_bytes = p->image_bytes;
  psx_unlock(&p->lock);
  o->status_text = p->status_text;
  o->entries = p->entries.size();
  o->ambiguous = p->ambiguous_count;
  o->warnings = p->warning_count;
  o->jobs_queued = p->jobs_queued_total;
  o->sources_bytes = p->sources_bytes;
  for (const auto& s : p->pending)
    if (s->owner == p && s->dirty && !s->records.empty()) {
      o->dirty_sources++;
      o->dirty_records += s->records.size();
    }
}
