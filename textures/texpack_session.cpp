// The texture session: open, reload, close, the dump switch, diagnostics and
// the hooks through which the GPU reports every change of VRAM.
#include "textures/texpack_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "gpu/gl/gl.h"
#include "platform/log.h"
#include "textures/hdpack_snapshot.h"
#include "textures/hdpack_track.h"
#include "textures/texpack.h"
#include "textures/texpack_dump.h"
#include "textures/texpack_index.h"
#include "textures/texpack_track.h"
#include "textures/texpack_worker.h"

namespace fs = std::filesystem;

// Keeps the one open texture session in s_session and passes VRAM changes and draws on to it.
// Opening builds a complete new session beside the old one, carries the tracking over when the
// root is the same and only then installs it, so a failed open leaves the old session in place. A
// session holds a plain pack and, for an HD asset pack, a replacement context as well, and the
// hooks keep both up to date. VRAM must be bound before uploads, copies or draw notes have any
// effect. A copy takes two calls: texpack_note_vram_copy, then texpack_revalidate_vram once the
// new words are in place.
static const uint64_t kVramWords = 1024 * 512;

static HdTextureSession* s_session = nullptr;
static const uint16_t* s_vram = nullptr;
// Holds back dump recording only; the VRAM hooks go on tracking while it is set.
static int s_suspended = 0;
// Goes up on each successful open and on close, so a holder of an older value can tell that the
// session was replaced.
static uint64_t s_generation = 0;
static bool s_exit_registered = false;

HdTextureSession* texpack_current_session() { return s_session; }
TexturePackSession* texpack_session_pack() { return s_session ? s_session->pack : nullptr; }
const uint16_t* texpack_bound_vram() { return s_vram; }
uint64_t texpack_session_generation() { return s_generation; }

int texpack_replacements_enabled() { return s_session ? s_session->replacements : 0; }
int texpack_dump_enabled() { return s_session ? s_session->dump : 0; }
int texpack_active() { return s_session ? (s_session->replacements ? 1 : s_session->dump) : 0; }

void texpack_count_applied_draw() {
  if (s_session) s_session->applied_draws++;
}
void texpack_count_gl_upload(int evicted) {
  if (!s_session) return;
  if (evicted)
    s_session->gl_evictions++;
  else
    s_session->gl_uploads++;
}

// Accepts a session that is only partly built, which lets the failure paths of
// texpack_session_open use it at whatever stage they stop.
static void destroy_session(HdTextureSession* s) {
  if (!s) return;
  hdpack_free(s->replacement_context);
  s->replacement_context = nullptr;
  texpack_pack_free(s->pack);
  s->pack = nullptr;
  delete s;
}

// The global is switched before the old session is freed, so the accessors cannot hand out a
// session that is being destroyed. next must not be the session already open, or it would be freed
// while installed.
void texpack_session_reset(HdTextureSession* next) {
  HdTextureSession* old = s_session;
  s_session = next;
  destroy_session(old);
}

static void reset_at_exit() { texpack_session_reset(nullptr); }

void texpack_session_close() {
  // The mode and the renderer's cache are reset while the session still exists; freeing it comes
  // last.
  set_hd_texture_mode(0);
  clear_hd_texture_cache();
  texpack_session_reset(nullptr);
  s_generation++;
}

// Clears the renderer's cache and the compositions, then the pack's tracking.
static void drop_all_tracking(HdTextureSession* s) {
  clear_hd_texture_cache();
  s->compositions.clear();
  s->composition_bytes = 0;
  // texpack_track_reset below discards the waiting copies, so a revalidation would have nothing
  // left to do.
  s->recheck = 0;
  upload_track_clear(s->replacement_context);
  texpack_track_reset(s->pack);
}

// Hooks never fail: running out of memory drops all tracking instead.
template <typename F>
static void guarded(HdTextureSession* s, F body) {
  try {
    body();
  } catch (const std::exception&) {
    // The full drop also finalizes dumps and may throw in its turn. The last resort then empties
    // only the tracking lists, because stale entries would describe words that are no longer in
    // VRAM.
    try {
      drop_all_tracking(s);
    } catch (const std::exception&) {
      upload_track_clear(s->replacement_context);
      s->pack->uploads.clear();
      s->pack->pages.clear();
    }
  }
}

// A reopen of the same HD asset pack keeps what was uploaded before it.
static bool carry_hd_tracking(HdTextureSession* old, HdTextureSession* next, char* err, size_t errlen) {
  // With an HD asset pack on one side only, or on neither, there is nothing to carry, and that
  // counts as success.
  if (!old->replacement_context || !next->replacement_context) return true;
  uint8_t* blob = nullptr;
  size_t size = 0;
  if (!TrackingSnapshotWrite(old->replacement_context, &blob, &size)) {
    texpack_copy_error(err, errlen, "Could not save the texture-upload tracking during reload.");
    return false;
  }
  // The snapshot only serves to move the tracking between two contexts in memory; the blob is ours
  // to free whether or not it applies.
  const bool ok = tracking_snapshot_apply(next->replacement_context, blob, size);
  free(blob);
  if (!ok) {
    texpack_copy_error(err, errlen, "Could not restore the texture-upload tracking during reload.");
    return false;
  }
  next->recent_uploads = old->recent_uploads;
  return true;
}

static bool looks_like_hd_asset_pack(const fs::path& root) {
  std::error_code ec;
  if (fs::exists(root / "Hashes.ini", ec) || fs::exists(root.parent_path() / "Hashes.ini", ec)) return true;
  const std::string last = root.filename().string();
  const std::string tail = "-texture-replacements";
  // The length test comes first because the subtraction would wrap for a shorter name.
  // "game-texture-replacements" passes, as does any folder with Hashes.ini in it or in its parent.
  return last.size() >= tail.size() && last.compare(last.size() - tail.size(), tail.size(), tail) == 0;
}

// An empty root closes the session when both switches are off and is an error otherwise. Until
// texpack_session_reset runs, next belongs to this function, so every early return after its
// creation has to destroy it.
bool texpack_session_open(const char* root, int replacements, int dump, char* err, size_t errlen) {
  texpack_copy_error(err, errlen, "");
  if (!root || !*root) {
    if (!replacements && !dump) {
      texpack_session_close();
      return true;
    }
    texpack_copy_error(err, errlen, "Select an external texture-pack directory.");
    return false;
  }
  HdTextureSession* next = nullptr;
  try {
    next = new HdTextureSession();
    next->root = root;
    next->replacements = replacements ? 1 : 0;
    next->dump = dump ? 1 : 0;
    fs::path rp(root);
    // A trailing separator leaves the last path part empty: "packs/foo/" becomes "packs/foo", so
    // that the name tests below see "foo".
    if (!rp.has_filename()) rp = rp.parent_path();
    // A folder that clearly is an HD asset pack must load as one; any other
    // folder is tried quietly and falls back to a plain texture pack.
    if (looks_like_hd_asset_pack(rp)) {
      if (!HdPackLoad(root, &next->replacement_context, err, errlen)) {
        destroy_session(next);
        return false;
      }
    } else {
      char ignored[256];
      if (!HdPackLoad(root, &next->replacement_context, ignored, sizeof ignored)) next->replacement_context = nullptr;
    }
    if (!next->replacement_context) {
      // The root may name the pack folder or its replacements folder. Both "packs/foo" and
      // "packs/foo/replacements" give "packs/foo", where the replacements and dumps folders are
      // created if absent.
      fs::path pack_dir = rp.filename() == "replacements" ? rp.parent_path() : rp;
      std::error_code ec;
      fs::create_directories(pack_dir / "replacements", ec);
      if (!ec) fs::create_directories(pack_dir / "dumps", ec);
      if (ec) {
        texpack_copy_error(err, errlen, ec.message().c_str());
        destroy_session(next);
        return false;
      }
    }
    std::unique_ptr<TexturePackSession> pack;
    // The scan runs for HD asset packs too: the hooks, the dump code and hd_diag use s->pack
    // without a null test.
    if (!TexturePackScan(root, &pack, err, errlen)) {
      destroy_session(next);
      return false;
    }
    next->pack = pack.release();
    if (s_session) {
      clear_hd_texture_cache();
      char ferr[256] = "";
      // The old session's dumps must be finished while its pack still exists. If that fails, the
      // old session stays open with the error text and the new one is thrown away.
      if (texpack_dump_finalize(s_session->pack, ferr, sizeof ferr) < 0) {
        s_session->last_error = ferr;
        texpack_copy_error(err, errlen, ferr);
        destroy_session(next);
        return false;
      }
      // Tracking moves only between sessions with exactly the same root string, and only if the
      // old one had replacements or dumping on. The old pack is copied from, not emptied, so it
      // stays usable if a later step fails.
      if ((s_session->replacements || s_session->dump) && s_session->root == next->root &&
          !texpack_track_carry_over(next->pack, s_session->pack)) {
        texpack_copy_error(err, errlen, "Could not preserve texture-upload tracking during reload.");
        destroy_session(next);
        return false;
      }
      if ((s_session->replacements || s_session->dump) && s_session->root == next->root &&
          !carry_hd_tracking(s_session, next, err, errlen)) {
        destroy_session(next);
        return false;
      }
    }
    // From here on no step reports failure, so the renderer is switched over only when the new
    // session is sure to be installed.
    set_hd_texture_mode(next->replacements ? 1 : next->dump);
    clear_hd_texture_cache();
    if (!s_exit_registered) {
      atexit(reset_at_exit);
      s_exit_registered = true;
    }
    texpack_session_reset(next);
    s_generation++;
  } catch (const std::exception& e) {
    texpack_copy_error(err, errlen, e.what());
    destroy_session(next);
    return false;
  }
  TexpackDumpStats st;
  texpack_dump_stats(s_session->pack, &st);
  // The counts come from the plain pack unless an HD asset pack is loaded, whose own figures then
  // take their place.
  size_t replacement_count = (size_t)st.entries, ambiguous = (size_t)st.ambiguous;
  if (s_session->replacement_context) {
    HdPackStats hs;
    hdpack_get_stats(s_session->replacement_context, &hs);
    replacement_count = (size_t)hs.replacements;
    ambiguous = (size_t)hs.ambiguous;
  }
  // The folder name and the warnings (which quote config.yaml) come from outside.
  printf("veldrun: texture pack '%s': %zu replacements, %zu ambiguous, %zu ignored\n", log_printable(root).c_str(),
         replacement_count, ambiguous, (size_t)st.warnings);
  fflush(stdout);
  if (!st.status_text.empty())
    fprintf(stderr, "veldrun: texture pack: %s\n", log_printable(st.status_text).c_str());
  return true;
}

bool texpack_session_reload(char* err, size_t errlen) {
  if (!s_session) {
    texpack_copy_error(err, errlen, "No texture-pack session is active.");
    return false;
  }
  // A copy is needed because the open frees the session that holds the string, yet still prints
  // the root afterwards.
  const std::string root = s_session->root;
  return texpack_session_open(root.c_str(), s_session->replacements, s_session->dump, err, errlen);
}

// False means only that no session is open. When the final dump fails on switching off, the result
// is still true: dump keeps its value, and dump_failed and last_error carry the failure.
bool hd_set_dump(int on) {
  HdTextureSession* s = s_session;
  if (!s) return false;
  const uint8_t want = on ? 1 : 0;
  if (s->dump == want) return true;
  gl_sync_render_thread("hd_set_dump");
  if (!want) {
    char ferr[256] = "";
    if (texpack_dump_finalize(s->pack, ferr, sizeof ferr) < 0) {
      s->last_error = ferr;
      s->dump_failed = 1;
      return true;
    }
  } else {
    // Without replacements, recording starts from empty tracking; with them, the tracking in use
    // is kept.
    if (!s->replacements) drop_all_tracking(s);
    // Switching dumping on again is the way to retry after a disk error:
    // the latched errors would otherwise refuse every later draw.
    texpack_dump_clear_errors(s->pack);
  }
  set_hd_texture_mode(want || s->replacements);
  s->dump = want;
  s->dump_failed = 0;
  return true;
}

void hd_diag(TexpackDiag* o) {
  *o = TexpackDiag{};
  HdTextureSession* s = s_session;
  if (!s) return;
  gl_sync_render_thread("hd_diag");
  TexpackDumpStats st;
  texpack_dump_stats(s->pack, &st);
  o->root = s->root;
  o->active = s->replacements ? 1 : s->dump;
  o->replacements = s->replacements;
  // Reads as off once a failure has stopped recording, while active above still shows the switch
  // itself.
  o->dump = s->dump && !s->dump_failed;
  o->format = s->replacement_context ? 1 : 2;
  o->draw_queries = s->draw_queries;
  o->matched_draws = s->matched_draws;
  o->ready_draws = s->ready_draws;
  o->applied_draws = s->applied_draws;
  o->dumped_textures = st.jobs_queued;
  o->replacement_count = st.entries;
  if (s->replacement_context) {
    HdPackStats hs;
    hdpack_get_stats(s->replacement_context, &hs);
    o->replacement_count = hs.replacements;
  }
  std::string text = st.status_text;
  if (!s->last_error.empty()) text += "; " + s->last_error;
  if (s->diagnostic_texts.empty() || s->diagnostic_texts.back() != text) s->diagnostic_texts.push_back(text);
  // The record carries its own copy, so older texts need not stay.
  while (s->diagnostic_texts.size() > 1) s->diagnostic_texts.pop_front();
  o->diagnostic = s->diagnostic_texts.back();
  o->pending_dump_sources = s->pack->pending.size();
  o->composition_hits = s->composition_hits;
  o->composition_builds = s->composition_builds;
  o->composition_pixels = s->composition_pixels;
  o->gl_uploads = s->gl_uploads;
  o->gl_evictions = s->gl_evictions;
  o->decoded_images = st.images_loaded;
  o->decode_evictions = st.images_evicted;
  o->decoded_bytes = st.image_bytes;
  // An HD asset pack counts its decoded images apart from the pack worker, so its figures are
  // added to those already set. They are read together under decode_lock.
  if (ReplacementContext* c = s->replacement_context) {
    psx_lock(&c->decode_lock);
    o->decoded_images += c->decoded_images;
    o->decode_evictions += c->decode_evictions;
    o->decoded_bytes += c->decode_bytes;
    psx_unlock(&c->decode_lock);
  }
}

// ---- hooks ----

// The words of a VRAM rectangle, row by row, columns wrapping at 1024 and
// rows at 512.
static void copy_vram_words(int x, int y, int w, int h, std::vector<uint16_t>* out) {
  out->resize((size_t)w * h);
  for (int r = 0; r < h; r++) {
    // Masking each index does the wrapping: x = 1020 with w = 8 reads columns 1020 to 1023 and
    // then 0 to 3 of the same row.
    const uint16_t* row = s_vram + (size_t)((y + r) & 511) * 1024;
    for (int c = 0; c < w; c++) (*out)[(size_t)r * w + c] = row[(x + c) & 1023];
  }
}

void texpack_bind_vram(const uint16_t* vram) { s_vram = vram; }
void texpack_set_suspended(int flag) { s_suspended = flag ? 1 : 0; }

void texpack_on_backend_init(uint16_t* vram) {
  texpack_bind_vram(vram);
  // Tracking made against the earlier VRAM image says nothing about the new one.
  if (s_session) guarded(s_session, [] { drop_all_tracking(s_session); });
}

void texpack_invalidate_vram_rect(int x, int y, int w, int h) {
  HdTextureSession* s = s_session;
  if (w <= 0 || h <= 0 || !s) return;
  guarded(s, [&] {
    // A size beyond VRAM cannot be tracked as a rectangle, so everything is dropped; smaller ones
    // have only their origin masked, and the parts past an edge are left to the callee.
    if (w > 1024 || h > 512) {
      drop_all_tracking(s);
    } else {
      upload_track_invalidate(s->replacement_context, x & 1023, y & 511, w, h);
      texpack_track_invalidate(s->pack, x & 1023, y & 511, w, h);
    }
  });
}

void texpack_note_vram_write(int x, int y, int w, int h) { texpack_invalidate_vram_rect(x, y, w, h); }

void texpack_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h) {
  HdTextureSession* s = s_session;
  if (!s || !s_vram) return;
  // A new copy replaces one that was not revalidated; texpack_track_copy likewise clears the
  // copies it had kept.
  s->recheck = 0;
  guarded(s, [&] {
    if (w < 1 || w > 1024 || h < 1 || h > 512) {
      drop_all_tracking(s);
      return;
    }
    upload_track_invalidate(s->replacement_context, dx & 1023, dy & 511, w, h);
    // A positive result means the pack has already invalidated the destination and kept uploads to
    // capture again later. Otherwise nothing is kept, and the destination is invalidated here.
    if (texpack_track_copy(s->pack, sx & 1023, sy & 511, dx & 1023, dy & 511, w, h, s_vram, kVramWords) > 0)
      s->recheck = 1;
    else
      texpack_track_invalidate(s->pack, dx & 1023, dy & 511, w, h);
  });
}

void texpack_revalidate_vram() {
  HdTextureSession* s = s_session;
  if (!s || !s->recheck) return;
  // Cleared before the work, so one copy is revalidated at most once even if the capture fails.
  s->recheck = 0;
  guarded(s, [&] { texpack_track_after_copy(s->pack, s_vram, kVramWords); });
}

// The new words must already be in the bound VRAM, because both trackers read and hash them from
// there.
void texpack_note_vram_upload(int x, int y, int w, int h) {
  HdTextureSession* s = s_session;
  if (!s || !s_vram || h < 1 || h > 512 || w < 1 || w > 1024) return;
  guarded(s, [&] {
    if (w == 1024 && h == 512) {
      drop_all_tracking(s);
      return;
    }
    uint32_t crc = 0;
    if (s->replacement_context) {
      std::vector<uint16_t> words;
      copy_vram_words(x, y, w, h, &words);
      // Also returns the CRC of the words through crc, which decides below whether the rectangle
      // is worth remembering for a later save state.
      upload_track_add(s->replacement_context, x & 1023, y & 511, w, h, words.data(), words.size(), &crc);
    }
    texpack_track_upload(s->pack, x & 1023, y & 511, w, h, s_vram, kVramWords);
    if (s->replacement_context && hdpack_has_upload_hash(s->replacement_context, crc))
      texpack_remember_upload(s, x & 1023, y & 511, w, h);
  });
}

void texpack_remember_upload(HdTextureSession* s, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const uint64_t packed = (uint64_t)x | (uint64_t)y << 16 | (uint64_t)w << 32 | (uint64_t)h << 48;
  auto& list = s->recent_uploads;
  // A rectangle uploaded again keeps its old place in the list and does not become the newest.
  if (std::find(list.begin(), list.end(), packed) == list.end()) list.push_back(packed);
  auto area = [](uint64_t r) { return ((r >> 32) & 0xFFFF) * (r >> 48); };
  uint64_t total = 0;
  for (uint64_t r : list) total += area(r);
  // The oldest go first. With three rectangles of 512 by 512 words the total is 786,432, so one is
  // dropped and 524,288 remain, which is just within the limit.
  while (list.size() > 1 && (list.size() > 256 || total > kVramWords)) {
    total -= area(list.front());
    list.pop_front();
  }
}

void texpack_after_savestate_vram() {
  HdTextureSession* s = s_session;
  if (!s) return;
  guarded(s, [&] {
    drop_all_tracking(s);
    if (!s->replacement_context || !s_vram) return;
    // The restored VRAM holds what the game uploaded before the save: every
    // remembered upload whose words still name a replacement is tracked again.
    std::vector<uint16_t> words;
    for (uint64_t r : s->recent_uploads) {
      const int x = (int)(r & 0xFFFF), y = (int)((r >> 16) & 0xFFFF), w = (int)((r >> 32) & 0xFFFF),
                h = (int)(r >> 48);
      copy_vram_words(x, y, w, h, &words);
      const uint32_t crc = crc32_words(words.data(), words.size());
      // Rectangles that no longer match are skipped but stay in the list, since another save state
      // may bring their words back.
      if (hdpack_has_upload_hash(s->replacement_context, crc))
        upload_track_add(s->replacement_context, (uint32_t)x, (uint32_t)y, (uint32_t)w, (uint32_t)h, words.data(),
                         words.size(), nullptr);
    }
  });
}

// ---- draw notes ----

bool texpack_make_note(int page, int clut_x, int clut_y, const int b[4], uint32_t window, DrawNote* n) {
  // Bits 7 and 8 of the page word hold the format, and the value 3 is refused. Bounds are
  // inclusive, in the order u low, v low, u high, v high, each from 0 to 255.
  const int format = (page >> 7) & 3;
  if (!s_vram || !b || format == 3) return false;
  if (b[0] < 0 || b[1] < 0 || b[2] > 255 || b[3] > 255 || b[2] < b[0] || b[3] < b[1]) return false;
  const uint32_t mx = window & 31, my = (window >> 5) & 31, ox = (window >> 10) & 31, oy = (window >> 15) & 31;
  auto axis = [](int lo, int hi, uint32_t mask, uint32_t off, uint8_t* out_lo, uint8_t* out_hi) {
    if (!mask) {
      *out_lo = (uint8_t)lo;
      *out_hi = (uint8_t)hi;
      return;
    }
    // The window can fold the range, so mapping just the two ends would be wrong. With mask 1 and
    // offset 0, u from 4 to 11 gives 4 to 7 and then 0 to 3: the result is 0 to 7, where the ends
    // alone would give 4 and 3.
    unsigned a = 255, z = 0;
    for (int u = lo; u <= hi; u++) {
      unsigned w = ((unsigned)u & ~(mask * 8)) | ((off & mask) * 8);
      a = w < a ? w : a;
      z = w > z ? w : z;
    }
    *out_lo = (uint8_t)a;
    *out_hi = (uint8_t)z;
  };
  *n = DrawNote{};
  // The low four bits count columns of 64 words and bit 4 picks the lower half: page word 21 gives
  // x = 320 and y = 256.
  n->page_x = (uint16_t)((page & 15) * 64);
  n->page_y = (page & 16) ? 256 : 0;
  n->format = (uint8_t)format;
  axis(b[0], b[2], mx, ox, &n->u_min, &n->u_max);
  axis(b[1], b[3], my, oy, &n->v_min, &n->v_max);
  n->palette_x = (uint16_t)clut_x;
  n->palette_y = (uint16_t)clut_y;
  n->vram = s_vram;
  n->vram_words = kVramWords;
  return true;
}

void texpack_session_record_dump(HdTextureSession* s, const DrawNote& n, int semi) {
  // dump_failed latches after the first error, so later draws are not tried until dumping is
  // switched again.
  if (!s->dump || s->dump_failed || s_suspended) return;
  char err[256] = "";
  if (texpack_dump_record_draw(s->pack, &n, semi, err, sizeof err) < 0) {
    s->dump_failed = 1;
    s->last_error.assign(err, strnlen(err, 255));
  }
}

void texpack_dump_note_draw(int page, int clut_x, int clut_y, const int rect[4], uint32_t window, int semi) {
  HdTextureSession* s = s_session;
  if (!s || !s->dump || s->dump_failed) return;
  DrawNote n;
  if (!texpack_make_note(page, clut_x, clut_y, rect, window, &n)) return;
  // Counted only once a note could be made; draws with unusable bounds or format are left out.
  s->draw_queries++;
  texpack_session_record_dump(s, n, semi);
}

