// Present latency ring and presented-image ring.
#include "present/present_stats.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/env.h"

namespace {

// Keeps two diagnostic rings, one of per-frame time stamps and one of small RGB565 copies of
// presented images. present_stats_begin_frame opens an entry, the mark calls stamp the newest one,
// and the two latency functions turn the entries into JSON. Image stores fill slots in turn, and
// lookups find them by key or by store sequence. No lock guards this state, so callers must not
// run these functions concurrently.
PresentLatencyEntry s_ring[PRESENT_LATENCY_RING];
uint64_t s_count;  // frames begun
char s_backend[16] = "software";
int s_mode;
uint64_t (*s_now)() = nullptr;
uint64_t s_freq;

uint64_t now_ticks() { return s_now ? s_now() : SDL_GetPerformanceCounter(); }
uint64_t frequency() { return s_now ? s_freq : SDL_GetPerformanceFrequency(); }

PresentLatencyEntry* current() { return s_count ? &s_ring[(s_count - 1) % PRESENT_LATENCY_RING] : nullptr; }

double to_us(uint64_t ticks, uint64_t freq) { return (double)ticks * 1e6 / (freq ? (double)freq : 1.0); }

}  // namespace

void present_stats_use_clock(uint64_t (*now)(), uint64_t freq) {
  // A frequency of 0 drops the clock as well, so readings and frequency come from the same source.
  s_now = freq ? now : nullptr;
  s_freq = freq;
}

void present_stats_reset() {
  memset(s_ring, 0, sizeof s_ring);
  s_count = 0;
}

void present_stats_begin_frame() {
  PresentLatencyEntry& e = s_ring[s_count % PRESENT_LATENCY_RING];
  // Clears the stamps left by the frame that used this slot before. seq records the new owner:
  // frame 4096 reuses slot 0, and readers looking for frame 0 then see a mismatch.
  e = {now_ticks(), 0, 0, 0, s_count};
  s_count++;
}

uint64_t present_stats_mark(int stage) {
  PresentLatencyEntry* e = current();
  if (!e || stage < 1 || stage > 3) return 0;
  uint64_t t = now_ticks();
  (stage == 1 ? e->paced : stage == 2 ? e->swap_begin : e->swap_end) = t;
  return t;
}

void present_stats_mark_input() {
  // Replaces the stamp taken at the start of the frame, which otherwise stands as the input time.
  if (PresentLatencyEntry* e = current()) e->input = now_ticks();
}

void present_stats_set_backend(const char* name) {
  if (!name) return;
  snprintf(s_backend, sizeof s_backend, "%s", name);
}

void present_stats_set_mode(int mode) { s_mode = mode; }

int present_latency_report(char* buffer, size_t size, int window) {
  if (!buffer || size == 0) return 0;
  if (window <= 0) window = 240;
  const uint64_t count = s_count, freq = frequency();
  // With 1000 frames begun and a window of 240, the scan starts at frame 760.
  const uint64_t first = count > (uint64_t)window ? count - (uint64_t)window : 0;
  size_t p = 0;
  auto put = [&](int n) {
    // snprintf returns the length it wanted, not what fitted. Holding p at size - 1 leaves later
    // calls one byte for the terminator, so size - p never reaches 0.
    if (n > 0) p = p + (size_t)n < size ? p + (size_t)n : size - 1;
  };
  put(snprintf(buffer, size, "{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", s_backend, s_mode,
               (unsigned long long)count));
  static const char* kNames[] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};
  std::vector<double> samples;
  samples.reserve(PRESENT_LATENCY_RING);
  for (int m = 0; m < 4; m++) {
    samples.clear();
    for (uint64_t f = first; f < count && samples.size() < PRESENT_LATENCY_RING; f++) {
      const PresentLatencyEntry& e = s_ring[f % PRESENT_LATENCY_RING];
      // In a window larger than the ring, older frames have lost their slot to newer ones and are
      // skipped here.
      if (e.seq != f) continue;
      uint64_t a = 0, b = 0;
      if (m == 0) {
        if (f == 0) continue;
        const PresentLatencyEntry& prev = s_ring[(f - 1) % PRESENT_LATENCY_RING];
        // The frame period needs both neighbours, so the predecessor's slot must still belong to
        // it.
        if (prev.seq != f - 1) continue;
        a = prev.input, b = e.input;
      } else if (m == 1) {
        a = e.input, b = e.swap_begin;
      } else if (m == 2) {
        a = e.swap_begin, b = e.swap_end;
      } else {
        a = e.input, b = e.paced;
      }
      // Drops pairs with a missing stamp or in reverse order, where the unsigned difference would
      // wrap.
      if (!a || !b || b < a) continue;
      samples.push_back(to_us(b - a, freq));
    }
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    double sum = 0;
    for (double v : samples) sum += v;
    double mean = n ? sum / (double)n : 0, lo = n ? samples[0] : 0, hi = n ? samples[n - 1] : 0;
    double p50 = n ? samples[n / 2] : 0;
    // The samples are sorted, so percentiles are plain indexes: with 20 samples p50 reads index 10
    // and p95 index 19, the largest.
    double p95 = n ? samples[n == 1 ? 0 : (size_t)(0.95 * (double)n)] : 0;
    put(snprintf(buffer + p, size - p,
                 "%s\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}",
                 m ? "," : "", kNames[m], mean, lo, hi, p50, p95, (int)n));
  }
  put(snprintf(buffer + p, size - p, "}"));
  return (int)p;
}

int present_latency_frames(char* buffer, size_t size, int count) {
  if (!buffer || size == 0) return 0;
  if (count <= 0) count = 120;
  const uint64_t total = s_count, freq = frequency();
  const uint64_t first = total > (uint64_t)count ? total - (uint64_t)count : 0;
  size_t p = 0;
  auto put = [&](int n) {
    if (n > 0) p = p + (size_t)n < size ? p + (size_t)n : size - 1;
  };
  put(snprintf(buffer, size, "["));
  uint64_t base = 0;
  bool any = false;
  for (uint64_t f = first; f < total; f++) {
    // Ends the list early while an ordinary entry and the closing bracket still fit. A 128-byte
    // buffer has 127 bytes left after the opening bracket and yields "[]".
    if (size - p < 128) break;
    const PresentLatencyEntry& e = s_ring[f % PRESENT_LATENCY_RING];
    if (e.seq != f) continue;
    if (!any) base = e.input;
    // Times are microseconds from the input stamp of the first listed frame. The subtraction is
    // split by sign because ticks are unsigned; an unstamped stage prints as -1.0.
    auto rel = [&](uint64_t t) { return t ? (t >= base ? to_us(t - base, freq) : -to_us(base - t, freq)) : -1.0; };
    put(snprintf(buffer + p, size - p,
                 "%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}",
                 any ? "," : "", (unsigned long long)f, rel(e.input), rel(e.paced), rel(e.swap_begin),
                 rel(e.swap_end)));
    any = true;
  }
  put(snprintf(buffer + p, size - p, "]"));
  return (int)p;
}

// ---------------------------------------------------------- presented images

namespace {

struct ImageEntry {
  int32_t key;
  int32_t seq;
  uint16_t width;
  uint8_t valid;
  // Points into s_block, so an entry never frees it.
  uint16_t* pixels;
};
ImageEntry s_images[PRESENT_IMAGE_RING_CAPACITY];
uint16_t* s_block;
int s_write;
int32_t s_seq;
int s_frozen;
int s_ring_on = -1;  // PSX_PRESENT_IMAGE_RING, read once; 0 after a failed allocation

constexpr size_t kSlot = (size_t)PRESENT_IMAGE_RING_MAX_W * PRESENT_IMAGE_RING_HEIGHT;

// Keeps the top 5, 6 and 5 bits: (255, 128, 0) becomes 31, 32, 0, which packs to 0xFC00.
uint16_t pack565(unsigned r, unsigned g, unsigned b) { return (uint16_t)((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)); }

// The next slot for a store, or null when the ring takes none.
ImageEntry* take_slot(int key, int width) {
  if (s_frozen || !present_image_ring_alloc()) return nullptr;
  ImageEntry* e = &s_images[s_write];
  // Once all 600 slots are used, the next store overwrites the oldest.
  s_write = (s_write + 1) % PRESENT_IMAGE_RING_CAPACITY;
  e->key = key;
  // Numbering starts at 1, so a newest sequence of 0 means nothing was stored.
  e->seq = ++s_seq;
  e->width = (uint16_t)width;
  e->valid = 1;
  // Each slot spans the full 720 x 120 pixels, whatever the image width; rows inside it are packed
  // at the actual width.
  e->pixels = s_block + (size_t)(e - s_images) * kSlot;
  return e;
}

int copy_out(const ImageEntry& e, uint8_t** pixels, int* width, int* height) {
  size_t n = (size_t)e.width * PRESENT_IMAGE_RING_HEIGHT;
  uint8_t* out = (uint8_t*)malloc(n * 3);
  if (!out) return 0;
  for (size_t i = 0; i < n; i++) {
    uint16_t v = e.pixels[i];
    // The dropped low bits come back as zero, so white reads as (248, 252, 248).
    out[i * 3] = (uint8_t)((v >> 8) & 0xF8);
    out[i * 3 + 1] = (uint8_t)((v >> 3) & 0xFC);
    out[i * 3 + 2] = (uint8_t)((v << 3) & 0xFF);
  }
  *pixels = out;
  if (width) *width = e.width;
  if (height) *height = PRESENT_IMAGE_RING_HEIGHT;
  return 1;
}

}  // namespace

int present_image_ring_alloc() {
  if (s_ring_on < 0) {
    const char* v = env_str("PSX_PRESENT_IMAGE_RING");
    s_ring_on = !(v && v[0] == '0');
  }
  // A frozen ring answers 0 although its block exists; a disabled ring has no block and answers 0
  // too.
  if (!s_ring_on || s_frozen) return s_block != nullptr && !s_frozen;
  if (!s_block) {
    // One block for all slots, 600 x 86400 pixels of 2 bytes or about 104 MB, allocated on first
    // use and then kept.
    s_block = (uint16_t*)calloc(PRESENT_IMAGE_RING_CAPACITY * kSlot, sizeof(uint16_t));
    if (!s_block) {
      fprintf(stderr, "veldrun: presented-image ring unavailable (out of memory)\n");
      s_ring_on = 0;
      return 0;
    }
  }
  return 1;
}

int present_image_ring_width(int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  // Adding h / 2 rounds to the nearest width: 640 x 480 gives 160 and 1920 x 1080 gives 213.
  long long v = ((long long)w * PRESENT_IMAGE_RING_HEIGHT + h / 2) / h;
  return (int)std::clamp<long long>(v, 1, PRESENT_IMAGE_RING_MAX_W);
}

void present_image_ring_store(int key, const uint32_t* pixels, int width, int row_bytes, int flip) {
  if (!pixels || width < 1 || width > PRESENT_IMAGE_RING_MAX_W) return;
  ImageEntry* e = take_slot(key, width);
  if (!e) return;
  for (int y = 0; y < PRESENT_IMAGE_RING_HEIGHT; y++) {
    int sy = flip ? PRESENT_IMAGE_RING_HEIGHT - 1 - y : y;
    // row_bytes is a byte stride, so padded rows work; flip makes the last source row the first
    // stored one.
    const uint8_t* row = (const uint8_t*)pixels + (ptrdiff_t)sy * row_bytes;
    for (int x = 0; x < width; x++) {
      const uint8_t* px = row + x * 4;
      e->pixels[y * width + x] = pack565(px[0], px[1], px[2]);
    }
  }
}

void present_image_ring_store_scaled(int key, const uint32_t* pixels, int w, int h, int row_pixels) {
  if (!pixels || w <= 0 || h <= 0) return;
  const int W = present_image_ring_width(w, h);
  ImageEntry* e = take_slot(key, W);
  if (!e) return;
  const int H = PRESENT_IMAGE_RING_HEIGHT;
  for (int i = 0; i < H; i++) {
    int y0 = (int)((long long)h * i / H);
    // Each output row averages source rows y0 up to y1. At h = 240 row 5 covers 10 and 11; at h =
    // 60 the max keeps one row in the box, so source rows repeat.
    int y1 = std::min(h, std::max(y0 + 1, (int)((long long)h * (i + 1) / H)));
    for (int j = 0; j < W; j++) {
      int x0 = (int)((long long)w * j / W);
      int x1 = std::min(w, std::max(x0 + 1, (int)((long long)w * (j + 1) / W)));
      uint64_t r = 0, g = 0, b = 0, n = 0;
      for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
          uint32_t v = pixels[(size_t)y * row_pixels + x];
          b += v & 0xFF, g += (v >> 8) & 0xFF, r += (v >> 16) & 0xFF, n++;
        }
      e->pixels[i * W + j] = n ? pack565((unsigned)(r / n), (unsigned)(g / n), (unsigned)(b / n)) : 0;
    }
  }
}

// Freezing only turns away new stores; lookups still read the images already held.
void present_image_ring_freeze(int on) { s_frozen = on != 0; }
int present_image_ring_frozen() { return s_frozen; }

int present_image_ring_range(int* oldest, int* newest, int* count) {
  int n = 0, lo = 0, hi = 0;
  for (const ImageEntry& e : s_images) {
    if (!e.valid) continue;
    // Keys come from the caller and may arrive in any order, so the whole ring is scanned; !n lets
    // the first valid entry seed both bounds.
    if (!n || e.key < lo) lo = e.key;
    if (!n || e.key > hi) hi = e.key;
    n++;
  }
  if (oldest) *oldest = lo;
  if (newest) *newest = hi;
  if (count) *count = n;
  return n;
}

int present_image_ring_sequences(int* oldest, int* newest) {
  int n = 0, lo = 0, hi = 0;
  for (const ImageEntry& e : s_images) {
    if (!e.valid) continue;
    if (!n || e.seq < lo) lo = e.seq;
    if (!n || e.seq > hi) hi = e.seq;
    n++;
  }
  if (oldest) *oldest = lo;
  if (newest) *newest = hi;
  return hi;
}

int present_image_ring_find_frame(int key, uint8_t** pixels, int* width, int* height) {
  if (!s_block || !pixels) return 0;
  // If a key was stored twice, the lowest slot wins; the sequence number tells such images apart.
  for (const ImageEntry& e : s_images)
    if (e.valid && e.key == key) return copy_out(e, pixels, width, height);
  return 0;
}

int present_image_ring_find_sequence(int seq, uint8_t** pixels, int* width, int* height, int* key) {
  if (!s_block || !pixels) return 0;
  for (const ImageEntry& e : s_images)
    if (e.valid && e.seq == seq) {
      if (key) *key = e.key;
      return copy_out(e, pixels, width, height);
    }
  return 0;
}
