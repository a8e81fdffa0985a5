#include "runtime/bus/page_tracking.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "platform/zero_pages.h"
#include "runtime/bus/memory.h"
#include "runtime/core/bios_module.h"
#include "overlay/overlay.h"

PageTracking g_pages = [] {
  PageTracking p{};
  p.overlay_region_floor = OVERLAY_REGION_FLOOR_DEFAULT;
  p.text_image_lo = TEXT_IMAGE_LO_DEFAULT;
  return p;
}();
uint32_t exec_page_bitmap[PAGE_WORDS];
uint32_t exec_word_bits[65536];
uint32_t block_entry_bits[65536];
uint32_t block_entry_seg_bits[3][65536];

// Write counts per RAM page for the text guard's verification cache: a set of
// ranges found equal to the image stays equal until one of its pages is
// written again, so the byte compare runs once per write, not once per call.
uint32_t bus_text_page_gen[2048];
// Bumped by every change that can alter a guard verdict (page bits, write
// counts, the image, the region bounds). A set of ranges found intact at the
// current value is intact without looking at its pages again, which keeps the
// per-call cost of a translated entry to one compare while nothing is stored
// into code.
uint64_t bus_text_guard_gen = 1;
uint32_t bus_text_code_words[65536];

int bus_force_interp_state = -1;

namespace {

int s_shellwin_interp = -1;
int s_kbless_env = -1;
int s_patch_ranges_env = -1;

// Kernel bless state: configured lazily at the first check after a BIOS load.
struct Kbless {
  int state;  // -1 not configured, 0 off, 1 on
  uint32_t ram_lo, len, rom_off;
  const BiosKernelFn* fns;
  uint32_t fn_count;
  const BiosPatchRange* patches;
  uint32_t patch_count;
  uint8_t cache[KBLESS_MAX_FNS];  // 0 unknown, 1 pristine, 2 modified
  uint64_t native_hits, verifies, mismatches, invalidations, patch_skips;
  // The last key looked up and its function (-1: none): a wait loop asks
  // for the same kernel call on every pass.
  uint32_t last_key;
  int last_index;
};
Kbless s_kb = {-1, 0, 0, 0, nullptr, 0, nullptr, 0, {}, 0, 0, 0, 0, 0, 0, -1};

constexpr uint32_t kRamPages = 2048;
static_assert(sizeof bus_text_page_gen / sizeof bus_text_page_gen[0] == kRamPages);
uint32_t s_text_epoch = 1;  // bumped when the image or the whole RAM changes
struct IntactEntry {
  const void* ranges;
  uint32_t count, epoch;
  uint64_t gen_sum;
};
constexpr uint32_t kIntactSlots = 1024;
IntactEntry s_intact[kIntactSlots];

struct FastIntact {
  const void* ranges;
  uint32_t count, ram_mask;
  uint64_t guard_gen;
};
constexpr uint32_t kFastSlots = 256;
FastIntact s_fast[kFastSlots];

inline void guard_changed() { bus_text_guard_gen++; }
inline void text_epoch_bump() {
  s_text_epoch++;
  guard_changed();
}

inline void text_gen_bump(uint32_t first, uint32_t last) {
  for (uint32_t p = first; p <= last && p < kRamPages; p++) bus_text_page_gen[p]++;
  guard_changed();
}

inline bool bit(const uint32_t* map, uint32_t page) { return (map[page >> 5] >> (page & 31)) & 1u; }
inline void set_bit(uint32_t* map, uint32_t page) {
  uint32_t& w = map[page >> 5];
  const uint32_t m = 1u << (page & 31);
  // Only the maps a verdict reads count as a change (not the execution or
  // overlay-watch maps, which stores clear all the time).
  if (!(w & m) && (map == g_pages.dirty_pages || map == g_pages.text_written_pages)) guard_changed();
  w |= m;
}
inline void clear_bit(uint32_t* map, uint32_t page) {
  uint32_t& w = map[page >> 5];
  const uint32_t m = 1u << (page & 31);
  if ((w & m) && (map == g_pages.dirty_pages || map == g_pages.text_written_pages)) guard_changed();
  w &= ~m;
}

// Both switches are asked on every guard check: the cached value inline.
inline bool force_interp() {
  return (bus_force_interp_state >= 0 ? bus_force_interp_state
                                      : env_nonempty_not0("PSX_FORCE_INTERP", &bus_force_interp_state)) != 0;
}
inline bool shellwin_interp() {
  return (s_shellwin_interp >= 0 ? s_shellwin_interp
                                 : env_nonempty_not0("PSX_SHELLWIN_INTERP", &s_shellwin_interp)) != 0;
}

// The pages [first, last] that a range covers, clipped to the RAM size; false
// for an empty range or one that starts beyond RAM.
bool clip_pages(uint32_t off, uint32_t len, uint32_t* first, uint32_t* last) {
  uint32_t size = g_mem.ram_size;
  if (len == 0 || off >= size) return false;
  *first = off >> PAGE_SHIFT;
  uint32_t end = off + len - 1;
  if (end < off || end >= size) end = size - 1;
  *last = end >> PAGE_SHIFT;
  return true;
}

bool ram_equals_image(uint32_t off, uint32_t len) {
  const uint8_t* img = g_pages.text_image + (off - g_pages.text_guard_lo);
  return memcmp(g_mem.ram + off, img, len) == 0;
}

void kbless_configure() {
  s_kb.state = 0;
  uint32_t count = 0, pcount = 0;
  const BiosKernelFn* fns = bios_active_kernel_fns(&count);
  const BiosPatchRange* pr = bios_active_patch_ranges(&pcount);
  const BiosImageInfo* img = bios_active_image();
  if (!env_default_on("PSX_KERNEL_BLESS", &s_kbless_env) || count > KBLESS_MAX_FNS || !img) return;
  if (!env_default_on("PSX_KERNEL_PATCH_RANGES", &s_patch_ranges_env)) pcount = 0;
  if (img->kbless_ram_hi <= img->kbless_ram_lo) return;
  s_kb.ram_lo = img->kbless_ram_lo;
  s_kb.len = img->kbless_ram_hi - img->kbless_ram_lo;
  s_kb.rom_off = img->kbless_rom_off;
  if ((uint64_t)s_kb.rom_off + s_kb.len > BIOS_ROM_SIZE) {
    fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n", s_kb.rom_off,
            s_kb.len, (unsigned)BIOS_ROM_SIZE);
    exit(1);
  }
  s_kb.fns = fns;
  s_kb.fn_count = count;
  s_kb.patches = pr;
  s_kb.patch_count = pcount;
  memset(s_kb.cache, 0, sizeof s_kb.cache);
  s_kb.last_index = -1;
  s_kb.state = 1;
}

// Compares [a, b) of RAM with the ROM's kernel copy; true when equal.
bool kbless_stretch_equal(uint32_t a, uint32_t b) {
  if (b <= a) return true;
  if (b > g_mem.ram_size) return false;
  return memcmp(g_mem.ram + a, g_mem.bios_rom + s_kb.rom_off + (a - s_kb.ram_lo), b - a) == 0;
}

bool kbless_pristine(uint32_t start, uint32_t end) {
  uint32_t cur = start;
  for (uint32_t i = 0; i < s_kb.patch_count; i++) {
    const BiosPatchRange& r = s_kb.patches[i];
    if (r.hi <= cur) continue;
    if (r.lo >= end) break;
    if (!kbless_stretch_equal(cur, r.lo)) return false;
    s_kb.patch_skips++;
    cur = r.hi < end ? r.hi : end;
  }
  return kbless_stretch_equal(cur, end);
}

int kbless_find(uint32_t key) {
  uint32_t lo = 0, hi = s_kb.fn_count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (s_kb.fns[mid].key < key) lo = mid + 1;
    else hi = mid;
  }
  return (lo < s_kb.fn_count && s_kb.fns[lo].key == key) ? (int)lo : -1;
}

void kbless_clear_all() {
  uint32_t n = s_kb.fn_count < KBLESS_MAX_FNS ? s_kb.fn_count : KBLESS_MAX_FNS;
  for (uint32_t i = 0; i < n; i++)
    if (s_kb.cache[i]) {
      s_kb.cache[i] = 0;
      s_kb.invalidations++;
    }
}

bool kbless_overlaps(uint32_t off, uint32_t len) {
  return s_kb.state == 1 && off < s_kb.ram_lo + s_kb.len && off + len > s_kb.ram_lo;
}

int ranges_intact_slow(const void* ranges, uint32_t count);

inline FastIntact& fast_slot(const void* ranges) { return s_fast[((uintptr_t)ranges >> 3) % kFastSlots]; }

// Out of line, so that the remembered verdict (the common answer) runs on a
// frame of its own.
__attribute__((noinline)) int ranges_intact_check(const void* ranges, uint32_t count) {
  if (!ranges_intact_slow(ranges, count)) return 0;
  fast_slot(ranges) = FastIntact{ranges, count, g_mem.ram_mask, bus_text_guard_gen};
  return 1;
}

int ranges_intact(const void* ranges, uint32_t count) {
  const FastIntact& f = fast_slot(ranges);
  if (f.guard_gen == bus_text_guard_gen && f.ranges == ranges && f.count == count && f.ram_mask == g_mem.ram_mask &&
      g_pages.text_image)
    return 1;
  return ranges_intact_check(ranges, count);
}

// The range sets whose words are marked, by the code-word epoch they were
// marked in (the marks are cleared with the verdicts): a set is marked once,
// not on every check.
struct MarkedEntry {
  const void* ranges;
  uint32_t count, epoch;
};
MarkedEntry s_marked[kIntactSlots];
uint32_t s_code_words_epoch = 1;

void code_words_clear() {
  platform_zero(bus_text_code_words, sizeof bus_text_code_words);
  s_code_words_epoch++;
}

// Marks the words of [start, start + len) as asked about (the range lies in
// RAM, inside the guard).
void code_words_mark(uint32_t start, uint32_t len) {
  uint32_t w = start >> 2, end = (start + len + 3) >> 2;
  for (; w < end && (w & 31); w++) bus_text_code_words[w >> 5] |= 1u << (w & 31);
  for (; w + 32 <= end; w += 32) bus_text_code_words[w >> 5] = 0xFFFFFFFFu;
  for (; w < end; w++) bus_text_code_words[w >> 5] |= 1u << (w & 31);
}

int ranges_intact_slow(const void* ranges, uint32_t count) {
  if (!g_pages.text_image || force_interp()) return 0;
  const uint32_t* r = static_cast<const uint32_t*>(ranges);
  // From now on stores into these words re-open the verdicts; the page bits
  // already say where earlier stores changed anything.
  MarkedEntry& marked = s_marked[((uintptr_t)ranges >> 3) % kIntactSlots];
  const bool known = marked.ranges == ranges && marked.count == count && marked.epoch == s_code_words_epoch;
  for (uint32_t i = 0; i < count && !known; i++) {
    uint32_t start = r[2 * i] & 0x1FFFFFFFu, len = r[2 * i + 1];
    if (start < 0x800000u) start &= g_mem.ram_mask;
    if (len == 0 || start < g_pages.text_guard_lo || start >= g_pages.text_guard_hi ||
        len > g_pages.text_guard_hi - start)
      return 0;
    code_words_mark(start, len);
  }
  if (!known) marked = MarkedEntry{ranges, count, s_code_words_epoch};
  IntactEntry& slot = s_intact[((uintptr_t)ranges >> 3) % kIntactSlots];
  uint64_t gen_sum = 0;
  bool compared = false;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t start = r[2 * i] & 0x1FFFFFFFu, len = r[2 * i + 1];
    if (start < 0x800000u) start &= g_mem.ram_mask;
    if (len == 0 || start < g_pages.text_guard_lo || start >= g_pages.text_guard_hi ||
        len > g_pages.text_guard_hi - start)
      return 0;
    bool suspect = false;
    for (uint32_t p = start >> PAGE_SHIFT; p <= (start + len - 1) >> PAGE_SHIFT; p++) {
      if (!suspect) suspect = bit(g_pages.text_written_pages, p) || bus_must_interpret(p << PAGE_SHIFT);
      gen_sum += p < kRamPages ? bus_text_page_gen[p] : 0;
    }
    if (!suspect) continue;
    compared = true;
  }
  if (!compared) return 1;
  if (slot.ranges == ranges && slot.count == count && slot.epoch == s_text_epoch && slot.gen_sum == gen_sum)
    return 1;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t start = r[2 * i] & 0x1FFFFFFFu, len = r[2 * i + 1];
    if (start < 0x800000u) start &= g_mem.ram_mask;
    const uint8_t* img = g_pages.text_image + (start - g_pages.text_guard_lo);
    if (memcmp(g_mem.ram + start, img, len) == 0) continue;
    for (uint32_t k = 0; k < len; k++) {
      if (g_mem.ram[start + k] != img[k]) {
        g_pages.last_range = start;
        g_pages.last_len = len;
        g_pages.last_offset = start + k;
        g_pages.last_live = g_mem.ram[start + k];
        g_pages.last_ref = img[k];
        g_pages.text_exact_mismatches++;
        g_pages.text_native_blocked++;
        return 0;
      }
    }
  }
  slot = IntactEntry{ranges, count, s_text_epoch, gen_sum};
  return 1;
}

}  // namespace

int bus_must_interpret(uint32_t addr) {
  uint32_t p = addr & 0x1FFFFFFFu;
  if (p < 0x800000u) p &= g_mem.ram_mask;
  if (p >= g_mem.ram_size) return 0;
  if (p > 0xFFFFu && force_interp()) return 1;
  if (p >= 0x30000u && p < 0x5B000u && shellwin_interp()) return 1;
  if (p >= g_pages.overlay_region_floor) return 1;
  if (p >= 0x10000u && p < g_pages.text_image_lo) return 1;
  return bit(g_pages.dirty_pages, p >> PAGE_SHIFT);
}

int bus_force_interp() { return force_interp() ? 1 : 0; }

int bus_text_native_ok(uint32_t off) {
  if (off > 0xFFFFu && force_interp()) return 0;
  if (!g_pages.text_image || off < g_pages.text_guard_lo || off >= g_pages.text_guard_hi)
    return !bus_must_interpret(off);
  uint32_t page = off >> PAGE_SHIFT;
  if (bit(g_pages.text_mismatch_pages, page)) {
    g_pages.text_native_blocked++;
    return 0;
  }
  if (!bit(g_pages.text_written_pages, page) && !bus_must_interpret(off)) return 1;
  uint32_t n = g_pages.text_guard_hi - off;
  if (n > 256) n = 256;
  if (ram_equals_image(off, n)) return 1;
  set_bit(g_pages.text_mismatch_pages, page);
  g_pages.text_diverged_pages++;
  g_pages.text_native_blocked++;
  return 0;
}

void bus_text_verify_forget() { text_epoch_bump(); }

int bus_text_ranges_intact(const void* ranges, uint32_t count) { return ranges_intact(ranges, count); }

int bus_kbless_check(uint32_t key) {
  if (s_kb.state < 0) kbless_configure();
  if (s_kb.state != 1 || key < s_kb.ram_lo || key >= s_kb.ram_lo + s_kb.len) return 0;
  int i;
  if (s_kb.last_index >= 0 && s_kb.last_key == key) {
    i = s_kb.last_index;
  } else {
    i = kbless_find(key);
    if (i < 0) return 0;
    s_kb.last_key = key;
    s_kb.last_index = i;
  }
  uint8_t& c = s_kb.cache[i];
  if (c == 2) return 0;
  if (c == 1) {
    s_kb.native_hits++;
    return 1;
  }
  s_kb.verifies++;
  if (!kbless_pristine(s_kb.fns[i].func_start, s_kb.fns[i].func_end)) {
    c = 2;
    s_kb.mismatches++;
    return 0;
  }
  c = 1;
  s_kb.native_hits++;
  return 1;
}

int bus_kbless_patch_listed(uint32_t key) {
  uint32_t n = 0;
  const BiosPatchRange* pr = bios_active_patch_ranges(&n);
  for (uint32_t i = 0; pr && i < n; i++)
    if (pr[i].hi == key) return 1;
  return 0;
}

void bus_note_ram_write(uint32_t off, uint32_t len) {
  uint32_t first, last;
  if (!clip_pages(off, len, &first, &last)) return;
  if (kbless_overlaps(off, len)) kbless_clear_all();
  text_gen_bump(first, last);
  for (uint32_t p = first; p <= last; p++) set_bit(g_pages.dirty_pages, p);
  g_pages.dirty_page_generation++;
}

void bus_kernel_store_note(uint32_t off) {
  if (off >= 0x10000u || off >= g_mem.ram_size) return;
  uint32_t page = off >> PAGE_SHIFT;
  if (!bit(g_pages.dirty_pages, page)) {
    set_bit(g_pages.dirty_pages, page);
    g_pages.dirty_page_generation++;
  }
  if (s_kb.state == 1 && off >= s_kb.ram_lo && off < s_kb.ram_lo + s_kb.len) {
    for (uint32_t i = 0; i < s_kb.fn_count; i++)
      if (s_kb.cache[i] && off >= s_kb.fns[i].func_start && off < s_kb.fns[i].func_end) {
        s_kb.cache[i] = 0;
        s_kb.invalidations++;
      }
  }
}

void bus_text_write_check(uint32_t off, uint32_t value, uint32_t size) {
  if (!g_pages.text_image || off < g_pages.text_guard_lo || off + size > g_pages.text_guard_hi) return;
  uint32_t page = off >> PAGE_SHIFT, last = (off + size - 1) >> PAGE_SHIFT;
  // Words no verdict was taken on (data beside the code) only mark their
  // page; set_bit drops the remembered verdicts when the mark is new.
  const uint32_t w0 = off >> 2, w1 = (off + size - 1) >> 2;
  const bool code = ((bus_text_code_words[w0 >> 5] >> (w0 & 31)) | (bus_text_code_words[w1 >> 5] >> (w1 & 31))) & 1u;
  if (!code) {
    const uint8_t* img = g_pages.text_image + (off - g_pages.text_guard_lo);
    if (memcmp(img, &value, size) != 0) {
      set_bit(g_pages.text_written_pages, page);
      if (last != page) set_bit(g_pages.text_written_pages, last);
    }
    return;
  }
  if (page == last)
    bus_text_page_gen[page]++;  // the guard lies inside RAM: page < kRamPages
  else
    text_gen_bump(page, last);
  // Little-endian: the stored bytes are the low `size` bytes of the value.
  const uint8_t* img = g_pages.text_image + (off - g_pages.text_guard_lo);
  bool differs;
  if (size == 4) {
    uint32_t w;
    memcpy(&w, img, 4);
    differs = w != value;
  } else if (size == 2) {
    uint16_t w;
    memcpy(&w, img, 2);
    differs = w != (uint16_t)value;
  } else {
    differs = memcmp(img, &value, size) != 0;
  }
  // Bytes that now differ from the image may lie in a range found intact
  // before: that verdict must be taken again (the page's bit may already be
  // set by an earlier store, which would not count as a change).
  if (differs) {
    set_bit(g_pages.text_written_pages, page);
    guard_changed();
  }
}

void bus_exec_page_write(uint32_t off, uint32_t size) {
  (void)size;
  uint32_t page = off >> PAGE_SHIFT;
  if (page >= 2048) return;
  if (bit(exec_page_bitmap, page)) {
    const uint32_t w = page * 32;  // 32 words of 32 bits = 4 KiB of RAM words
    memset(exec_word_bits + w, 0, 128);
    memset(block_entry_bits + w, 0, 128);
    for (auto& seg : block_entry_seg_bits) memset(seg + w, 0, 128);
    clear_bit(exec_page_bitmap, page);
  }
  if (bit(g_pages.native_overlay_pages, page)) {
    g_pages.page_write_gen[page]++;
    g_pages.page_write_gen_steps++;
    machine_hooks.overlay_validation_epoch_bump();
    machine_hooks.overlay_blacklist_self_modified(off, size);
  }
}

void bus_text_image_write(uint32_t off, const uint8_t* bytes, uint32_t len) {
  if (!g_pages.text_image || len == 0) return;
  uint32_t lo = off, hi = off + len;
  if (hi < lo) hi = 0xFFFFFFFFu;
  if (lo < g_pages.text_guard_lo) lo = g_pages.text_guard_lo;
  if (hi > g_pages.text_guard_hi) hi = g_pages.text_guard_hi;
  if (lo >= hi) return;
  // The image is the program's own copy: the guard owns it while armed.
  uint8_t* img = const_cast<uint8_t*>(g_pages.text_image) + (lo - g_pages.text_guard_lo);
  const uint8_t* src = bytes + (lo - off);
  if (memcmp(img, src, hi - lo) == 0) return;
  memcpy(img, src, hi - lo);
  text_epoch_bump();
  for (uint32_t p = lo >> PAGE_SHIFT; p <= (hi - 1) >> PAGE_SHIFT; p++) clear_bit(g_pages.text_mismatch_pages, p);
}

void bus_native_pages_watch(uint32_t off, uint32_t len) {
  uint32_t first, last;
  if (!clip_pages(off, len, &first, &last)) return;
  for (uint32_t p = first; p <= last; p++) set_bit(g_pages.native_overlay_pages, p);
}

uint32_t bus_page_write_gen_sum(uint32_t off, uint32_t len) {
  uint32_t first, last, sum = 0;
  if (!clip_pages(off, len, &first, &last)) return 0;
  for (uint32_t p = first; p <= last; p++) sum += g_pages.page_write_gen[p];
  return sum;
}

void bus_text_guard_arm(uint32_t start, const uint8_t* image, uint32_t length) {
  if (!image || length == 0 || start >= g_mem.ram_size) return;
  uint32_t room = g_mem.ram_size - start;
  g_pages.text_image = image;
  g_pages.text_guard_lo = start;
  g_pages.text_guard_hi = start + (length < room ? length : room);
  text_epoch_bump();
  code_words_clear();  // no verdict survives the bump
  memset(g_pages.text_written_pages, 0, sizeof g_pages.text_written_pages);
  memset(g_pages.text_mismatch_pages, 0, sizeof g_pages.text_mismatch_pages);
  g_pages.text_native_blocked = 0;
  g_pages.text_diverged_pages = 0;
  g_pages.text_exact_mismatches = 0;
  g_pages.last_range = g_pages.last_len = g_pages.last_offset = 0;
  g_pages.last_live = g_pages.last_ref = 0;
}

int bus_text_guard_armed() { return g_pages.text_image != nullptr; }

void bus_text_guard_floor() {
  if (g_pages.overlay_region_floor <= 0x10000u) return;
  uint32_t lo = g_pages.text_image_lo > 0x10000u ? g_pages.text_image_lo : 0x10000u;
  uint32_t hi = g_pages.overlay_region_floor < g_mem.ram_size ? g_pages.overlay_region_floor : g_mem.ram_size;
  for (uint32_t p = lo >> PAGE_SHIFT; (p << PAGE_SHIFT) < hi; p++) clear_bit(g_pages.dirty_pages, p);
}

void bus_page_tracking_reset() {
  text_epoch_bump();
  memset(g_pages.dirty_pages, 0, sizeof g_pages.dirty_pages);
  memset(g_pages.text_written_pages, 0, sizeof g_pages.text_written_pages);
  memset(g_pages.text_mismatch_pages, 0, sizeof g_pages.text_mismatch_pages);
  memset(g_pages.native_overlay_pages, 0, sizeof g_pages.native_overlay_pages);
  memset(g_pages.page_write_gen, 0, sizeof g_pages.page_write_gen);
  g_pages.page_write_gen_steps++;
  g_pages.text_diverged_pages = 0;
  memset(exec_page_bitmap, 0, sizeof exec_page_bitmap);
  // The large bit tables keep their untouched pages (all of them at start).
  platform_zero(exec_word_bits, sizeof exec_word_bits);
  platform_zero(block_entry_bits, sizeof block_entry_bits);
  platform_zero(block_entry_seg_bits, sizeof block_entry_seg_bits);
  code_words_clear();
  g_pages.dirty_page_generation++;
  // The native layer outlives the reset: it watches its source pages again
  // and checks its functions' bytes afresh.
  machine_hooks.overlay_regions_mark_stale();
}

void bus_kbless_reset() {
  s_kb.state = -1;
  s_kb.last_index = -1;
  memset(s_kb.cache, 0, sizeof s_kb.cache);
}

void bus_kbless_cache_clear() { memset(s_kb.cache, 0, sizeof s_kb.cache); }

void bus_kbless_invalidate_range(uint32_t off, uint32_t len) {
  if (kbless_overlaps(off, len)) kbless_clear_all();
}

void bus_text_pages_recompute() {
  text_epoch_bump();
  memset(g_pages.text_written_pages, 0, sizeof g_pages.text_written_pages);
  memset(g_pages.text_mismatch_pages, 0, sizeof g_pages.text_mismatch_pages);
  g_pages.text_diverged_pages = 0;
  if (!g_pages.text_image) return;
  for (uint32_t p = g_pages.text_guard_lo >> PAGE_SHIFT; (p << PAGE_SHIFT) < g_pages.text_guard_hi; p++) {
    uint32_t a = p << PAGE_SHIFT, b = a + (1u << PAGE_SHIFT);
    if (a < g_pages.text_guard_lo) a = g_pages.text_guard_lo;
    if (b > g_pages.text_guard_hi) b = g_pages.text_guard_hi;
    if (!ram_equals_image(a, b - a)) set_bit(g_pages.text_written_pages, p);
  }
}

void bus_invalidate_after_restore() {
  for (uint32_t& g : g_pages.page_write_gen) g++;
  g_pages.page_write_gen_steps++;
  machine_hooks.overlay_validation_epoch_bump();
  bus_text_pages_recompute();
  bus_kbless_cache_clear();
  machine_hooks.overlay_regions_mark_stale();
}

void bus_overlay_region_floor_set(uint32_t value) {
  g_pages.overlay_region_floor = value & 0x1FFFFFFFu;
  guard_changed();
}
uint32_t bus_overlay_region_floor() { return g_pages.overlay_region_floor; }
void bus_text_image_lo_set(uint32_t off) {
  g_pages.text_image_lo = off & 0x1FFFFFFFu;
  guard_changed();
}

int bus_overlay_region_floor_from_env() {
  int64_t v = 0;
  if (!env_int("PSX_OVERLAY_REGION_FLOOR", &v) || v < 0 || v > 0xFFFFFFFFll) return 0;
  bus_overlay_region_floor_set((uint32_t)v);
  return 1;
}

uint32_t bus_dirty_word_count() { return ((g_mem.ram_size >> PAGE_SHIFT) + 31) / 32; }

void bus_dirty_save(uint8_t* out) {
  for (uint32_t i = 0; i < bus_dirty_word_count(); i++) {
    uint32_t w = g_pages.dirty_pages[i];
    out[4 * i] = (uint8_t)w;
    out[4 * i + 1] = (uint8_t)(w >> 8);
    out[4 * i + 2] = (uint8_t)(w >> 16);
    out[4 * i + 3] = (uint8_t)(w >> 24);
  }
}

int bus_dirty_chunk_load(const uint8_t* data, size_t len) {
  if (len % 4 != 0 || len / 4 > bus_dirty_word_count()) return 0;
  uint32_t words[PAGE_WORDS] = {};
  for (size_t i = 0; i < len / 4; i++)
    words[i] = data[4 * i] | (uint32_t)data[4 * i + 1] << 8 | (uint32_t)data[4 * i + 2] << 16 |
               (uint32_t)data[4 * i + 3] << 24;
  bus_dirty_restore(words, (uint32_t)(len / 4));
  return 1;
}

void bus_dirty_restore(const uint32_t* words, uint32_t count) {
  memset(g_pages.dirty_pages, 0, sizeof g_pages.dirty_pages);
  uint32_t n = count < bus_dirty_word_count() ? count : bus_dirty_word_count();
  memcpy(g_pages.dirty_pages, words, n * 4);
  g_pages.dirty_page_generation++;
  guard_changed();
}

uint32_t bus_dirty_word(uint32_t i) { return i < PAGE_WORDS ? g_pages.dirty_pages[i] : 0; }
uint32_t bus_dirty_first_word() { return g_pages.dirty_pages[0]; }
uint32_t bus_text_written_word(uint32_t i) { return i < PAGE_WORDS ? g_pages.text_written_pages[i] : 0; }
uint32_t bus_text_mismatch_word(uint32_t i) { return i < PAGE_WORDS ? g_pages.text_mismatch_pages[i] : 0; }
uint32_t bus_text_mismatch_count() { return g_pages.text_diverged_pages; }

void bus_kbless_stats(KblessStats* out) {
  *out = KblessStats{};
  out->entries = s_kb.fn_count;
  for (uint32_t i = 0; i < s_kb.fn_count && i < KBLESS_MAX_FNS; i++) {
    if (s_kb.cache[i] == 1) out->clean++;
    if (s_kb.cache[i] == 2) out->mismatch++;
  }
  out->native_hits = s_kb.native_hits;
  out->verifies = s_kb.verifies;
  out->invalidations = s_kb.invalidations;
  out->patch_ranges = s_kb.patch_count;
  out->patch_skips = s_kb.patch_skips;
}
