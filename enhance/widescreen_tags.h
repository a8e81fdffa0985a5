// Packet and sprite tags the native-wide renderer and the GPU front end ask
// about every primitive: world, HUD or textured edge.
#pragma once
#include <cstdint>

struct CpuContext;

// Signature of an empty packet (no command words); signatures are gpu_packet_hash.
constexpr uint64_t kWidescreenEmptySignature = 0x44BD2BD473CCF799ull;

// Called by translated code at the title's sprite_tag_funcs: tags the packet in a0.
void widescreen_sprite_tag_hook(CpuContext* cpu);
// The title's sprite-tag functions (at most 64, masked to physical); an empty
// list stops the entry reports.
void widescreen_set_sprite_tag_funcs(const uint32_t* funcs, int count);
int widescreen_is_sprite_tag_func(uint32_t pc);
// A function entry: the sprite-tag hook when the PC is one of them.
void widescreen_sprite_tag_entry(CpuContext* cpu, uint32_t pc);
// Whether a fresh sprite tag marks the packet the GPU front end is executing.
int widescreen_packet_is_hud();
// The anchor X of the sprite tag that marks the packet being executed (the
// test of widescreen_packet_is_hud); the anchor is the tag value the hook read
// at sprite_anchor_addr. 0 when no tag marks it.
int widescreen_sprite_anchor(int32_t* anchor);
// A signed sprite tag of non-zero kind on the current packet's header, in
// squash mode: its anchor, tile step and width, reference span [x0, x1) and
// the span's two reference anchors.
struct WidescreenSpriteTagInfo {
  int32_t anchor, tile_step, tile_width;
  int32_t bounds[4];
};
int widescreen_sprite_tag_mode1(WidescreenSpriteTagInfo* out);
int widescreen_sprite_tagging_enabled();
// Latches the frame's tagged-packet counts; returns the HUD count.
uint32_t widescreen_take_tag_counts();
// The counts latched by the last widescreen_take_tag_counts.
void widescreen_last_tag_counts(uint32_t* tagged, uint32_t* hud);
// Lowest and highest packet address the classifier saw this frame (0 when none).
void widescreen_source_window(uint32_t* lo, uint32_t* hi);

struct WidescreenTagStats {
  uint64_t tag_calls, tag_rejected, hit, stale, guard_mismatch;
  uint32_t last_tag_frame, last_hit_frame;
};
void widescreen_tag_stats(WidescreenTagStats* hud, WidescreenTagStats* background);

// Switches of [widescreen] set once at start-up.
void widescreen_set_nw_hud_corners(int on);
void widescreen_set_nw_left_hud_packet(uint32_t lo, uint32_t hi);
void widescreen_set_nw_backdrop(int on);
void widescreen_set_nw_flat_backdrop(int on);
int widescreen_nw_flat_backdrop();
void widescreen_set_nw_phase_backdrop(int on);
// scale: 0, or 100..400 (other values store 0).
void widescreen_set_nw_textured_edges(int on, int scale);
// Stretch of textured edges in percent (0: the backdrop stretch).
int widescreen_nw_textured_edge_scale();
int widescreen_nw_hud_corners();
int widescreen_nw_backdrop();
// The packet being executed lies in the left-HUD packet range.
int widescreen_in_left_hud_packet();
// The packet tag of the packet being executed (fresh, by its header
// address): 1 with its side (-1, 0 or 1).
int widescreen_packet_tag_side(int* side);
void widescreen_set_hud_mode(int on);
int widescreen_hud_mode();

// Tagging interface for plugins.
void widescreen_tag_packet_side(uint32_t address, int side);
void widescreen_tag_packet_keep(uint32_t address, int keep);
void widescreen_sprite_tag_signed(uint32_t address, int32_t kind, uint32_t words, uint64_t hash);
// Taggers that read the packet whose header word is at the address and record
// its command words' signature, so a tag dies as soon as the guest reuses the
// packet for something else. They act only in native-wide mode with an aspect
// wider than 4:3.
// A signed SpriteTag entry of the given kind on the header address: 0 when
// recorded, 1 outside that mode, 2 when the packet cannot be read.
int widescreen_tag_sprite(uint32_t address, int32_t kind);
// A 5-word flat quad (0x28..0x2B): a flat-quad tag on its first command word.
void widescreen_tag_flat_quad(uint32_t address);
// A 5-word flat quad or an 8-word shaded quad (0x38..0x3B): a per-packet scale
// of 1..64 on its first command word; other scales change nothing.
void widescreen_tag_quad_scale(uint32_t address, float scale);
// The per-packet scale tag of the command at a folded address, made within
// the last 2 frames of frame, whose word count and hash still match; 1 with
// the scale.
int widescreen_quad_scale_lookup(uint32_t address, uint32_t words, uint64_t hash, uint32_t frame, float* scale);

// Engine services behind the GPU front end's placement tables. Each reads the
// packet whose header word is at the address and keys the tag on its first
// command word with the words' signature; they act while the widescreen mode
// is on with an aspect wider than 4:3. 0 when recorded, 1 outside that mode,
// 2 when the packet cannot be read or is not of the kind the table holds.
// A side tag (its sign: -1 left, 0 centre, +1 right) on a packet of 1 to 12 words.
int widescreen_tag_side(uint32_t address, int side);
// A strip tag on a 4-word textured rectangle (0x64, 0x65): its rows get black
// bars across both wide sides before it is drawn.
int widescreen_tag_strip(uint32_t address);
// A repeat period of 1..4096 pixels on a 4-word textured rectangle
// (0x64..0x67): copies fill the wide sides; other periods are refused (2).
int widescreen_tag_strip_repeat(uint32_t address, int32_t period);
// The strip repeat period of the command at a folded address, tagged within
// the last 2 frames of frame with the same word count and hash; 1 with it.
int widescreen_strip_repeat_lookup(uint32_t address, uint32_t words, uint64_t hash, uint32_t frame, int32_t* period);
// A signed SpriteTag entry on the header with squash-mode placement data: the
// anchor X (its kind, not 0), the tile step and width of a strip drawn as
// tiles, and the reference span [x0, x1) with its two anchors in bounds.
int widescreen_tag_sprite_bounds(uint32_t address, int32_t anchor, int32_t tile_step, int32_t tile_width,
                                 const int32_t bounds[4]);

// Debug stretch filter of the classifier: mode 0 off, 1..8 selection rules.
void widescreen_set_dbg_stretch(int mode, uint32_t lo, uint32_t hi, uint16_t clut);
void widescreen_dbg_stretch(int* mode, uint32_t* lo, uint32_t* hi, uint16_t* clut);
