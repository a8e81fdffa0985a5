// Page tracking and code validity: which guest code may still run natively.
// Native code (the compiled BIOS, the compiled game text, overlay modules) is
// only correct while the guest bytes it was made from are still in memory;
// these bitmaps, the text guard and the kernel bless let the dispatchers
// decide that per address, cheaply.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/bus/memory.h"

enum : uint32_t {
  PAGE_SHIFT = 12,
  PAGE_WORDS = 64,  // u32 words of a page bitmap over the 8 MiB RAM array
  KBLESS_MAX_FNS = 4096,
  OVERLAY_REGION_FLOOR_DEFAULT = 0x98000,
  TEXT_IMAGE_LO_DEFAULT = 0x10000,
};

struct PageTracking {
  uint32_t dirty_pages[PAGE_WORDS];
  uint32_t dirty_page_generation;
  uint32_t text_written_pages[PAGE_WORDS];
  uint32_t text_mismatch_pages[PAGE_WORDS];
  uint32_t native_overlay_pages[PAGE_WORDS];
  uint32_t page_write_gen[2048];
  // Moves with every page_write_gen step, so one word tells that none moved.
  uint32_t page_write_gen_steps;
  const uint8_t* text_image;  // null = guard not armed
  uint32_t text_guard_lo, text_guard_hi;
  uint64_t text_native_blocked;
  uint32_t text_diverged_pages;
  uint64_t text_exact_mismatches;
  uint32_t last_range, last_len, last_offset;
  uint8_t last_live, last_ref;
  uint32_t overlay_region_floor;
  uint32_t text_image_lo;
};
extern PageTracking g_pages;

// Executed-code bitmaps (one bit per RAM word; pages one bit per 4 KiB). The
// interpreter and the host dispatcher set them, overlay capture reads them,
// stores clear them.
extern uint32_t exec_page_bitmap[PAGE_WORDS];
extern uint32_t exec_word_bits[65536];
extern uint32_t block_entry_bits[65536];
extern uint32_t block_entry_seg_bits[3][65536];  // KUSEG, KSEG0, KSEG1

struct KblessStats {
  uint32_t entries, clean, mismatch;
  uint64_t native_hits, verifies, invalidations;
  uint32_t patch_ranges;
  uint64_t patch_skips;
};

// Dispatcher decisions.
int bus_must_interpret(uint32_t addr);
int bus_text_native_ok(uint32_t ram_offset);
// PSX_FORCE_INTERP: guest code above 64 KiB is interpreted and no text range
// counts as intact, so nothing has a native form.
int bus_force_interp();
// The switch as read (1 on, 0 off), -1 until the first question reads it.
extern int bus_force_interp_state;

// The interpreter asks both at every transfer and entry: the forced answer
// inline, everything else from the full routines.
inline int bus_force_interp_inline() {
  return bus_force_interp_state >= 0 ? bus_force_interp_state : bus_force_interp();
}
inline int bus_must_interpret_inline(uint32_t addr) {
  uint32_t p = addr & 0x1FFFFFFFu;
  if (p < 0x800000u) p &= g_mem.ram_mask;
  if (p >= g_mem.ram_size) return 0;
  if (p > 0xFFFFu && bus_force_interp_state > 0) return 1;
  return bus_must_interpret(addr);
}
// Forgets which text ranges were found intact (RAM changed behind the store paths).
void bus_text_verify_forget();
int bus_text_ranges_intact(const void* ranges, uint32_t count);  // {u32 start, u32 length} rows
int bus_kbless_check(uint32_t key);
int bus_kbless_patch_listed(uint32_t key);

// Notifications.
void bus_note_ram_write(uint32_t ram_offset, uint32_t length);
void bus_kernel_store_note(uint32_t ram_offset);
void bus_text_write_check(uint32_t ram_offset, uint32_t value, uint32_t size);
// The text guard's write count per RAM page and its verdict generation, for
// the inline form of bus_text_write_check (runtime/bus/bus_inline.h).
extern uint32_t bus_text_page_gen[2048];
extern uint64_t bus_text_guard_gen;
// One bit per RAM word that a text verdict has ever been asked about (the
// words of every range set checked). A store into any other word of the
// guard can alter no verdict taken so far: it only marks its page written.
extern uint32_t bus_text_code_words[65536];
void bus_exec_page_write(uint32_t ram_offset, uint32_t size);
void bus_text_image_write(uint32_t ram_offset, const uint8_t* bytes, uint32_t length);
void bus_native_pages_watch(uint32_t ram_offset, uint32_t length);
uint32_t bus_page_write_gen_sum(uint32_t ram_offset, uint32_t length);

// Arming and lifecycle.
void bus_text_guard_arm(uint32_t start, const uint8_t* image, uint32_t length);
int bus_text_guard_armed();
void bus_text_guard_floor();
void bus_page_tracking_reset();
void bus_kbless_reset();
void bus_kbless_cache_clear();
void bus_kbless_invalidate_range(uint32_t offset, uint32_t length);
void bus_invalidate_after_restore();
void bus_text_pages_recompute();
// The overlay floor and the start of the compiled text, set by main. The
// floor may be given as a guest address: its segment bits are dropped.
void bus_overlay_region_floor_set(uint32_t value);
uint32_t bus_overlay_region_floor();
void bus_text_image_lo_set(uint32_t ram_offset);
// PSX_OVERLAY_REGION_FLOOR, when set and numeric, replaces the floor; 1 when applied.
int bus_overlay_region_floor_from_env();

// Save-state chunk 14.
uint32_t bus_dirty_word_count();
void bus_dirty_save(uint8_t* out);  // bus_dirty_word_count() * 4 bytes
int bus_dirty_chunk_load(const uint8_t* data, size_t len);
void bus_dirty_restore(const uint32_t* words, uint32_t count);

// Diagnostics.
uint32_t bus_dirty_word(uint32_t i);
uint32_t bus_dirty_first_word();
uint32_t bus_text_written_word(uint32_t i);
uint32_t bus_text_mismatch_word(uint32_t i);
uint32_t bus_text_mismatch_count();
void bus_kbless_stats(KblessStats* out);
