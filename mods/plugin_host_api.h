// The host API plugin code calls back into: options and resources under the
// active plan, guest memory with own-view gating, enhancement memory, hook
// control, named counters, HD textures, display services and the internal
// line request. Texts that do not fit their buffer are never cut: the answer
// is 0 and the buffer stays empty. plugin_read32, plugin_in_local_view and
// mod_internal_lines are declared in mods/mods.h.
#pragma once
#include <cstdint>
#include <string>

struct CpuContext;

int plugin_get_option(const char* package, const char* feature, const char* option, char* out, uint32_t size);
int plugin_get_own_option(const char* option, char* out, uint32_t size);
int plugin_get_resource_path(const char* resource, char* out, uint32_t size);
int plugin_get_resource_bytes(const char* resource, const uint8_t** data, uint64_t* size);

// HD texture packs: the selected "pack" folder opens as the texture-pack
// session.
int plugin_hd_textures_start(const char* resource, int replacements, int dump);
int plugin_hd_textures_set_dump(int on);
int plugin_hd_textures_reload();

uint32_t plugin_read16(uint32_t addr);
uint32_t plugin_read8(uint32_t addr);
void plugin_write32(uint32_t addr, uint32_t value);
void plugin_write16(uint32_t addr, uint32_t value);
void plugin_write8(uint32_t addr, uint32_t value);
void plugin_write32_mark_dirty(uint32_t addr, uint32_t value);
// Whether the four writes above are dropped now.
int plugin_writes_refused();

uint32_t plugin_enh_exp1_alloc(uint32_t size, uint32_t alignment);
uint32_t plugin_enh_ram_alloc(uint32_t size, uint32_t alignment);

// From an entry observer: take the hooked function over.
int plugin_mark_entry_handled(CpuContext* cpu);

// Named event counters: 128 rows, then an overflow total. The name pointer is
// kept, so callers pass texts that live for the whole run.
void mod_counter_add(const char* name, uint32_t amount);
int mod_counters_snapshot(const char** names, uint64_t* totals, uint64_t* frames, int capacity, uint64_t* overflow);
// Tests: forget every counter.
void mod_counters_reset_for_tests();

uint32_t plugin_widescreen_x_margin();
int plugin_widescreen_nw_side_extra();
// Packet tags for the native-wide view: side by sign, and the keep flag.
void plugin_widescreen_tag_packet_side(uint32_t address, int side);
int plugin_widescreen_tag_packet_keep(uint32_t address, int keep);
// Signature tags on the packet whose header is at the address, native-wide
// only: a sprite tag of a kind (0 when recorded), a flat-quad tag, and a
// per-packet scale of 1..64 for a flat or shaded quad.
int plugin_widescreen_tag_sprite(uint32_t address, int kind);
void plugin_widescreen_tag_flat_quad(uint32_t address);
void plugin_widescreen_tag_quad_scale(uint32_t address, float scale);
// Adaptive backdrop margin: answers -2 when switched on, 0 when off.
int plugin_set_widescreen_backdrop_adaptive(int on);
uint32_t plugin_display_width();
uint32_t plugin_display_height();
int plugin_boot_state_captured();

// Disc additions, from an activate callback only (0 otherwise): mode 2
// bodies (2336 bytes each) of a resource appended after the lead-out, and a
// replacement track list built from a resource's raw sectors or the stock
// disc's audio tracks. Either all tracks are added or none.
int plugin_disc_append_sectors(const char* resource, uint64_t offset, uint32_t count, uint32_t* first_lba);
struct PluginDiscTrackSpec {
  const char* resource;  // null: a stock audio track
  uint64_t offset;
  uint32_t sector_count;
  uint32_t source_track;
};
int plugin_disc_add_tracks(const PluginDiscTrackSpec* specs, uint32_t count, uint32_t* start_lbas,
                           uint32_t* sector_counts);

// Input, from a running plugin's code (its activate callback), refused (0)
// outside it and while plugins keep features for one player's view alone:
// player 0 or 1's controller source and pad transform, and the local mouse
// policy (one per run). 1 when the input layer accepted it.
struct LocalMousePolicy;
struct ModPadTransformDesc;
struct ModControllerState;
int plugin_set_pad_source(int player, int (*source)(int player, ModControllerState* state));
int plugin_set_pad_transform(int player, const ModPadTransformDesc* desc);
int plugin_register_mouse_policy(const LocalMousePolicy* policy);

// 0 (no request) or 120..8192 lines.
int mod_set_internal_lines(uint32_t lines);
void mod_clear_internal_lines();
