// Screen-colour presets, the VRAM dirty-row bitmap and GPU hint regions.
#pragma once
#include <cstdint>

#include "gpu/gpu.h"

// A colour table: 32768 RGB triples followed by the identity flag byte.
constexpr uint32_t kScreenFilterTableSize = 98305;
struct ScreenFilterParams {
  int preset;       // 0 raw, 1 crt, 2 composite, 3 trinitron
  double strength;  // negative: the preset's default
  int gamut;        // 0 BT.709, 1 wide
};
int screen_filter_from_name(const char* name, int* id);
uint8_t* screen_filter_build(const ScreenFilterParams* params);
int screen_filter_is_identity(const uint8_t* table);
void screen_filter_lookup(const uint8_t* table, uint16_t colour, uint8_t* r, uint8_t* g, uint8_t* b);
void screen_filter_free(uint8_t* table);

// VRAM dirty rows (tracking is off unless switched on).
int gpu_vram_dirty_verify_enabled();
void gpu_vram_dirty_set_tracking(int on);
int gpu_vram_dirty_tracking_enabled();
void gpu_mark_vram_row_dirty(int row);
void gpu_mark_vram_rect_dirty(int x, int y, int w, int h);
void gpu_mark_vram_all_dirty();
void gpu_vram_dirty_reset();
int gpu_vram_dirty_count();
const uint64_t* gpu_vram_dirty_bitmap();
// Fast test for the hot paths.
inline void gpu_vram_dirty_row_if_tracking(int row) {
  if (g_gpu.vram_dirty.tracking) gpu_mark_vram_row_dirty(row);
}

// GPU hint regions of compiled-in plugins.
constexpr uint32_t kHintMagic = 0x48545031;
uint32_t gpu_hint_register_region(uint32_t length, uint32_t alignment);
uint32_t gpu_hint_tag_packet(uint32_t source_addr, const uint32_t* words, uint32_t count);
int gpu_hint_read(uint32_t source_addr, float q[3], float pos[6]);
// Forgets all regions (tests).
void gpu_hint_regions_clear();
// The hint header is read through the plugins' view of guest memory
// (machine_hooks.plugin_read32); a test may read through another, null restores it.
void gpu_hint_set_reader(uint32_t (*read32)(uint32_t addr));
