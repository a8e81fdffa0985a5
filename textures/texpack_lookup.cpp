// Replacement lookup on textured draws: a single covering pack image is
// handed out directly, several are composed over the draw's own texels.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "gpu/gl/gl.h"
#include "textures/hdpack_decode.h"
#include "textures/hdpack_track.h"
#include "textures/texpack.h"
#include "textures/texpack_candidates.h"
#include "textures/texpack_images.h"
#include "textures/texpack_lookup.h"
#include "textures/texpack_session.h"

// Finds replacement pixels for a textured draw and reports them with their size and the texel
// rectangle they stand for. texpack_lookup_draw turns the draw into a note, records it for dumping
// and then asks either the HD asset pack or the texture pack. In the texture pack, one image
// covering the draw is lent as it is; otherwise the candidates are painted over the draw's own
// texels and the result is cached in the session. The state object keeps the lent pixels alive, so
// each successful result has to go back through texpack_release_draw.
struct TexpackDrawState {
  HdImageView hd;
  PackImageView view;
  std::shared_ptr<Composition> composition;
};

// Limits a single composition as well as their sum: one of 4096 by 4096 pixels uses all of it.
static const uint64_t kMaxCompositionBytes = 64ull << 20;
static const size_t kMaxCompositions = 256;
static std::atomic<uint64_t> s_composition_ids{0};

void texpack_free_draw_state(TexpackDrawState* st) {
  if (!st) return;
  hdpack_release_image(&st->hd);
  texpack_release_image(&st->view);
  // Also drops the reference to a composition, which may be the last one if the cache has already
  // evicted it.
  delete st;
}

void texpack_release_draw(TexpackDrawResult* r) {
  if (!r) return;
  texpack_free_draw_state(r->state);
  // Clearing the state pointer makes a second release of the same result do nothing.
  memset(r, 0, sizeof *r);
}

// Log2 of the texels in one 16-bit VRAM word: 4, 2 or 1. In format 0, u 13 lies in word 3 as texel
// 1.
static int shift_of(int format) { return format == 0 ? 2 : format == 1 ? 1 : 0; }

bool texpack_composition_key(const DrawNote& n, const TexturePackSession* pack, const ReplacementCandidate* c,
                             size_t count, std::vector<uint64_t>* key, uint16_t palette[256]) {
  const int s = shift_of(n.format);
  key->clear();
  // The first five words have fixed places; texpack_composition_build reads the filter flag back
  // from index 4, so keep their order.
  key->push_back((uint64_t)n.format << 32 | n.page_x | (uint64_t)n.page_y << 16);
  key->push_back((uint64_t)n.u_min | (uint64_t)n.v_min << 8 | (uint64_t)n.u_max << 16 | (uint64_t)n.v_max << 24);
  const unsigned x0 = n.page_x + (n.u_min >> s), x1 = n.page_x + (n.u_max >> s);
  // A window that runs past the 1024 by 512 words of VRAM is refused, not wrapped.
  if (x1 > 1023 || n.page_y + n.v_max > 511) return false;
  // Hashing the texels themselves gives the draw a new key when the game changes that memory.
  key->push_back(TextureHashVramRect(n.vram, n.vram_words, (uint16_t)x0, (uint16_t)(n.page_y + n.v_min),
                                     (uint16_t)(x1 - x0 + 1), (uint16_t)(n.v_max - n.v_min + 1)));
  const unsigned entries = n.format == 0 ? 16 : n.format == 1 ? 256 : 0;
  memset(palette, 0, 256 * sizeof(uint16_t));
  // The palette wraps within its row: palette_x 1020 with i 5 reads column 1. Formats without a
  // palette leave the array zero.
  for (unsigned i = 0; i < entries; i++)
    palette[i] = n.vram[(size_t)(n.palette_y & 511) * 1024 + ((n.palette_x + i) & 1023)];
  key->push_back(entries ? TextureHashWords(palette, entries) : 0);
  key->push_back(texpack_linear_filter(pack) ? 1 : 0);
  // Ten words per candidate, in paint order, because a later candidate covers an earlier one.
  for (size_t i = 0; i < count; i++) {
    const ReplacementCandidate& k = c[i];
    const uint64_t words[10] = {k.entry, (uint32_t)k.origin_x, (uint32_t)k.origin_y, k.key_width, k.key_height,
                                (uint32_t)k.clipped_x, (uint32_t)k.clipped_y, k.clipped_width, k.clipped_height,
                                k.key.semi_transparent};
    key->insert(key->end(), words, words + 10);
  }
  return true;
}

std::shared_ptr<Composition> texpack_composition_find(HdTextureSession* s, const std::vector<uint64_t>& key,
                                                      uint64_t mask) {
  for (const auto& c : s->compositions)
    if (c->mask == mask && c->key == key) {
      s->composition_hits++;
      // A running counter, not a time; eviction picks the lowest value.
      c->last_use = ++s->use_clock;
      return c;
    }
  return nullptr;
}

// Output alpha and the class of a replacement pixel; false: transparent.
static bool overlay_alpha(const uint8_t* px, bool semi, uint8_t* alpha) {
  // For semi-transparent keys all zeros is transparent, and so is black with alpha above 242.
  // Black with alpha 100 gives 128, and (10, 0, 0, 250) gives 255. Other keys just split at alpha
  // 128.
  if (semi) {
    if (!px[0] && !px[1] && !px[2] && !px[3]) return false;
    if (px[3] > 242) {
      if (!px[0] && !px[1] && !px[2]) return false;
      *alpha = 255;
    } else {
      *alpha = 128;
    }
    return true;
  }
  if (px[3] < 128) return false;
  *alpha = 255;
  return true;
}

static bool same_class(const uint8_t* px, bool semi, uint8_t cls) {
  if (!semi) return px[3] >= 128;
  if (!px[0] && !px[1] && !px[2] && !px[3]) return false;
  // Must use the same limits as overlay_alpha. Class 0, black with high alpha, matches nothing,
  // since the callers pass 128 or 255 here.
  uint8_t c = px[3] < 243 ? 128 : ((!px[0] && !px[1] && !px[2]) ? 0 : 255);
  return c == cls;
}

std::shared_ptr<Composition> texpack_composition_build(HdTextureSession* s, const DrawNote& n,
                                                       const ReplacementCandidate* cand, const PackImageView* views,
                                                       size_t count, const std::vector<uint64_t>& key,
                                                       const uint16_t palette[256]) {
  const int sh = shift_of(n.format);
  if (n.page_x + (n.u_max >> sh) > 1023 || n.page_y + n.v_max > 511) return nullptr;
  uint64_t mask = 0;
  // The scale starts at 1, so small images never shrink the draw's own texels. A 512 pixel wide
  // image for a 128 texel key raises it to 4.
  double sx = 1.0, sy = 1.0;
  for (size_t i = 0; i < count; i++) {
    if (!views[i].pixels) continue;
    mask |= 1ull << i;
    sx = std::max(sx, (double)views[i].width / cand[i].key_width);
    sy = std::max(sy, (double)views[i].height / cand[i].key_height);
  }
  // The caller searched with the full mask; this finds a partial composition left by an earlier
  // draw.
  if (auto hit = texpack_composition_find(s, key, mask)) return hit;
  const uint32_t tw = n.u_max - n.u_min + 1u, th = n.v_max - n.v_min + 1u;
  const double fw = std::ceil(sx * tw), fh = std::ceil(sy * th);
  // Compared as doubles, before the casts, so an extreme ratio cannot overflow the integers.
  if (fw > 8192 || fh > 8192) return nullptr;
  const uint32_t width = (uint32_t)fw, height = (uint32_t)fh;
  const uint64_t bytes = (uint64_t)width * height * 4;
  if (bytes > kMaxCompositionBytes) return nullptr;
  // A single composition already fits the byte limit, so emptying the list is always enough.
  while (!s->compositions.empty() &&
         (s->compositions.size() >= kMaxCompositions || s->composition_bytes + bytes > kMaxCompositionBytes)) {
    auto oldest = std::min_element(s->compositions.begin(), s->compositions.end(),
                                   [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
    s->composition_bytes -= std::min<uint64_t>(s->composition_bytes, (*oldest)->pixels.size());
    // Drops only the cache's reference; a draw still holding the composition keeps its pixels.
    s->compositions.erase(oldest);
  }
  auto c = std::make_shared<Composition>();
  c->key = key;
  c->width = width;
  c->height = height;
  c->mask = mask;
  c->pixels.assign((size_t)bytes, 0);
  s->composition_builds++;
  s->composition_pixels += (uint64_t)width * height;
  // Base layer: the draw's own texels.
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++) {
      // Samples at pixel centres in whole numbers: with tw 4 and width 8, x 3 gives 28 / 16 = 1
      // and x 7 gives 60 / 16 = 3, so u stays inside the window.
      const uint32_t u = n.u_min + (uint32_t)(((2ull * x + 1) * tw) / (2ull * width));
      const uint32_t v = n.v_min + (uint32_t)(((2ull * y + 1) * th) / (2ull * height));
      const uint16_t w = n.vram[(size_t)(n.page_y + v) * 1024 + n.page_x + (u >> sh)];
      uint16_t col = w;
      // The lowest bits hold the leftmost texel: word 0x4321 with u & 3 equal to 1 gives index 2.
      if (n.format == 0) col = palette[(w >> ((u & 3) * 4)) & 15];
      if (n.format == 1) col = palette[(w >> ((u & 1) * 8)) & 255];
      uint8_t* o = &c->pixels[((size_t)y * width + x) * 4];
      // Widens 5 bits to 8 with rounding: 31 becomes 255 and 16 becomes 132.
      o[0] = (uint8_t)(((col & 31) * 255 + 15) / 31);
      o[1] = (uint8_t)((((col >> 5) & 31) * 255 + 15) / 31);
      o[2] = (uint8_t)((((col >> 10) & 31) * 255 + 15) / 31);
      // Same alpha code as overlay_alpha: 0 transparent, 128 for the top bit, 255 opaque.
      o[3] = col == 0 ? 0 : (col & 0x8000) ? 128 : 255;
    }
  const bool linear = c->key.size() > 4 && c->key[4];
  for (size_t i = 0; i < count; i++) {
    const PackImageView& img = views[i];
    if (!img.pixels) continue;
    const ReplacementCandidate& k = cand[i];
    const bool semi = k.key.semi_transparent != 0;
    auto clampi = [](double v, int64_t lo, int64_t hi) { return (int64_t)std::min<double>(std::max<double>(v, lo), hi); };
    // The target rectangle is rounded outwards and clamped to the output; the test on U and V
    // below then cuts it exactly.
    const int64_t x0 = clampi(std::floor((double)(k.clipped_x - n.u_min) * width / tw), 0, width);
    const int64_t x1 = clampi(std::ceil((double)(k.clipped_x + k.clipped_width - n.u_min) * width / tw), 0, width);
    const int64_t y0 = clampi(std::floor((double)(k.clipped_y - n.v_min) * height / th), 0, height);
    const int64_t y1 = clampi(std::ceil((double)(k.clipped_y + k.clipped_height - n.v_min) * height / th), 0, height);
    auto pixel = [&](int64_t px, int64_t py) {
      px = std::min<int64_t>(std::max<int64_t>(px, 0), img.width - 1);
      py = std::min<int64_t>(std::max<int64_t>(py, 0), img.height - 1);
      return img.pixels + (size_t)py * img.pitch + (size_t)px * 4;
    };
    for (int64_t y = y0; y < y1; y++)
      for (int64_t x = x0; x < x1; x++) {
        const double U = n.u_min + (x + 0.5) * tw / width, V = n.v_min + (y + 0.5) * th / height;
        // The right and bottom edges are excluded, so two touching rectangles never claim the same
        // pixel.
        if (U < k.clipped_x || U >= k.clipped_x + k.clipped_width || V < k.clipped_y ||
            V >= k.clipped_y + k.clipped_height)
          continue;
        // Measured from the key's origin, not the clipped edge, so a clipped candidate shows the
        // right part of its image. Image width 256, key width 64, origin 8 and U 24.5 give X 66.
        const double X = img.width * (U - k.origin_x) / k.key_width, Y = img.height * (V - k.origin_y) / k.key_height;
        const uint8_t* near = pixel((int64_t)std::floor(X), (int64_t)std::floor(Y));
        uint8_t* o = &c->pixels[((size_t)y * width + (size_t)x) * 4];
        uint8_t alpha;
        if (!overlay_alpha(near, semi, &alpha)) {
          // A transparent replacement pixel erases what lies below instead of letting the draw's
          // texel show through.
          o[0] = o[1] = o[2] = o[3] = 0;
          continue;
        }
        // The nearest pixel sets the alpha for good, and its colour stands if no neighbour has any
        // weight.
        o[0] = near[0], o[1] = near[1], o[2] = near[2], o[3] = alpha;
        if (!linear) continue;
        // Pixel centres lie at half positions: X 66 becomes 65.5, an even mix of columns 65 and
        // 66.
        const double fx = X - 0.5, fy = Y - 0.5;
        const int64_t ix = (int64_t)std::floor(fx), iy = (int64_t)std::floor(fy);
        const double ax = fx - ix, ay = fy - iy;
        double sum[3] = {0, 0, 0}, weight = 0;
        for (int j = 0; j < 4; j++) {
          const uint8_t* q = pixel(ix + (j & 1), iy + (j >> 1));
          const double w = ((j & 1) ? ax : 1 - ax) * ((j >> 1) ? ay : 1 - ay);
          // Neighbours of another class are left out so that their colour does not bleed in.
          // Dividing by the remaining weight, say 0.75, keeps the brightness.
          if (w <= 0 || !same_class(q, semi, alpha)) continue;
          for (int ch = 0; ch < 3; ch++) sum[ch] += q[ch] * w;
          weight += w;
        }
        if (weight > 0)
          for (int ch = 0; ch < 3; ch++) o[ch] = (uint8_t)std::min(255.0, std::max(0.0, sum[ch] / weight + 0.5));
      }
  }
  // The top bit keeps these ids apart from the small entry numbers that lookup_pack also reports
  // as identity.
  c->id = (++s_composition_ids) | (1ull << 63);
  c->last_use = ++s->use_clock;
  s->compositions.push_back(c);
  s->composition_bytes += bytes;
  return c;
}

// The HD asset pack branch: the one intact upload (with the palette in use)
// that names a replacement, once its image has been decoded.
static int lookup_hd(HdTextureSession* s, const DrawNote& n, TexpackDrawResult* out, TexpackDrawState* st) {
  ReplacementContext* c = s->replacement_context;
  HdMatch m;
  if (hdpack_match_draw(c, &n, &m) != 1) return 0;
  s->matched_draws++;
  if (hdpack_request_image(c, m.upload_crc, m.palette_crc) != 1) return 0;
  if (hdpack_acquire_image(c, m.upload_crc, m.palette_crc, &st->hd) != 1) return 0;
  const uint32_t t = 4u >> n.format;  // texels per word
  out->pixels = st->hd.pixels;
  out->width = (uint32_t)st->hd.width, out->height = (uint32_t)st->hd.height, out->stride = (uint32_t)st->hd.pitch;
  out->texel_width = t * m.upload_width, out->texel_height = m.upload_height;
  // Rounds u_min down to a word, then steps back to the upload's start: in format 0, u_min 13 and
  // origin 2 give 12 - 8 = 4.
  out->origin_u = (int32_t)(n.u_min / t * t) - (int32_t)(t * m.origin_u);
  out->origin_v = (int32_t)n.v_min - (int32_t)m.origin_v;
  out->identity = hdpack_key(m.upload_crc, m.palette_crc);
  out->kind = 1;
  return 1;
}

// The texture-pack branch of the lookup: 1 with the result filled.
static int lookup_pack(HdTextureSession* s, const DrawNote& n, int semi, TexpackDrawResult* out,
                       TexpackDrawState* st, int gl_mode) {
  ReplacementCandidate cand[CANDIDATES_MAX];
  size_t count = 0;
  if (texpack_find_candidates(s->pack, &n, semi, cand, CANDIDATES_MAX, &count) != 1 || !count) return 0;
  s->matched_draws++;
  const ReplacementCandidate& c0 = cand[0];
  // u_max and v_max are inclusive, so a candidate 64 wide at 0 covers up to u_max 63.
  if (count == 1 && n.u_min >= c0.clipped_x && n.v_min >= c0.clipped_y && n.u_max < c0.clipped_x + c0.clipped_width &&
      n.v_max < c0.clipped_y + c0.clipped_height) {
    uint32_t w = 0, h = 0;
    // On a hit in the GL cache no image is requested and pixels stays null; the caller has to use
    // the identity.
    if (gl_mode && gl_hd_texture_cache_find(c0.entry, texpack_session_generation(), &w, &h)) {
      out->width = w, out->height = h, out->stride = 4 * w;
    } else {
      if (texpack_request_image(s->pack, c0.entry) != 1) return 0;
      if (texpack_acquire_image(s->pack, c0.entry, &st->view) != 1) return 0;
      out->pixels = st->view.pixels;
      out->width = st->view.width, out->height = st->view.height, out->stride = (uint32_t)st->view.pitch;
    }
    out->texel_width = c0.key_width, out->texel_height = c0.key_height;
    out->origin_u = c0.origin_x, out->origin_v = c0.origin_y;
    out->identity = c0.entry;
    out->kind = c0.key.semi_transparent ? 3 : 2;
    return 1;
  }
  std::vector<uint64_t> key;
  uint16_t palette[256];
  if (!texpack_composition_key(n, s->pack, cand, count, &key, palette)) return 0;
  // Shifting by 64 is undefined, hence the special case; three candidates give 7.
  const uint64_t all = count == 64 ? ~0ull : (1ull << count) - 1;
  std::shared_ptr<Composition> comp = texpack_composition_find(s, key, all);
  if (!comp) {
    PackImageView views[CANDIDATES_MAX];
    memset(views, 0, sizeof views);
    bool any = false;
    // Goes on after a miss, so all images still needed are requested by this one draw.
    for (size_t i = 0; i < count; i++)
      if (texpack_request_image(s->pack, cand[i].entry) == 1 && texpack_acquire_image(s->pack, cand[i].entry, &views[i]) == 1)
        any = true;
    if (any) comp = texpack_composition_build(s, n, cand, views, count, key, palette);
    // The build copied what it needed, so the views can go back at once.
    for (size_t i = 0; i < count; i++) texpack_release_image(&views[i]);
    if (!comp) return 0;
  }
  out->pixels = comp->pixels.data();
  out->width = comp->width, out->height = comp->height, out->stride = 4 * comp->width;
  out->origin_u = n.u_min, out->origin_v = n.v_min;
  out->texel_width = n.u_max - n.u_min + 1u, out->texel_height = n.v_max - n.v_min + 1u;
  out->identity = comp->id;
  out->kind = 4;
  // Keeps the pixels valid until release, even if a later build evicts this composition.
  st->composition = comp;
  return 1;
}

int texpack_lookup_draw(int page, int clut_x, int clut_y, const int bounds[4], uint32_t window, int semi,
                        TexpackDrawResult* out, int gl_mode) {
  if (!out) return 0;
  memset(out, 0, sizeof *out);
  HdTextureSession* s = texpack_current_session();
  if (!s) return 0;
  s->draw_queries++;
  DrawNote n;
  if (!texpack_make_note(page, clut_x, clut_y, bounds, window, &n)) return 0;
  // Comes before the replacements test, so draws are recorded for dumping with replacements off
  // too.
  texpack_session_record_dump(s, n, semi);
  if (!s->replacements) return 0;
  TexpackDrawState* st = new (std::nothrow) TexpackDrawState();
  if (!st) return 0;
  int ok = 0;
  // Allocations in the branches can throw; the draw then simply goes without a replacement.
  try {
    ok = s->replacement_context ? lookup_hd(s, n, out, st) : lookup_pack(s, n, semi, out, st, gl_mode);
  } catch (...) {
    ok = 0;
  }
  if (!ok) {
    // A branch may fail with part of its work done, so the state is freed and the half-filled
    // result cleared.
    texpack_free_draw_state(st);
    memset(out, 0, sizeof *out);
    return 0;
  }
  out->generation = texpack_session_generation();
  out->state = st;
  s->ready_draws++;
  return 1;
}

int texpack_lookup_draw_gl(int page, int clut_x, int clut_y, const int bounds[4], uint32_t window, int semi,
                           TexpackDrawResult* out) {
  return texpack_lookup_draw(page, clut_x, clut_y, bounds, window, semi, out, 1);
}
