// GPU front end: registers, GP0/GP1 ports, VRAM transfers, the GP0 command
// interpreter, display readout, serialization and the small services that
// other subsystems use.
#pragma once
#include <cstddef>
#include <cstdint>

// The GPU register state. Field names are those of the text dump and the
// order of the serialized record.
struct GpuState {
  uint32_t texpage_x, texpage_y, semi_transparency, texpage_colors;
  uint32_t dither_enabled, draw_to_display, texture_disable, texture_window_value;
  uint32_t set_mask_bit, check_mask_bit, interlace_field, reverse_flag;
  int32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
  int32_t draw_offset_x, draw_offset_y;
  uint32_t hres1, hres2, vres, video_mode, display_depth, vertical_interlace;
  uint32_t display_disabled, irq1_flag, dma_direction, lcf;
  uint32_t display_area_x, display_area_y;
  uint32_t h_display_x1, h_display_x2, v_display_y1, v_display_y2;
  uint32_t gpuread_latch;
  // GP0 port: 0 command, 1 collecting, 2 CPU-to-VRAM, 3 flat polyline, 4 shaded polyline.
  uint32_t gp0_state;
  uint32_t gp0_cmd_buf[16];
  int32_t gp0_words_collected;
  uint32_t gp0_words_needed;
  uint32_t gp0_next_source_addr, gp0_cmd_source_addr;
  uint16_t polyline_color;
  int32_t polyline_prev_x, polyline_prev_y;
  uint16_t polyline_prev_c;
  uint32_t polyline_semi_trans, polyline_has_prev;
  uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h;
  uint16_t vram_write_col, vram_write_row;
  uint32_t vram_write_remaining;
  uint32_t vram_read_active;
  uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h;
  uint16_t vram_read_col, vram_read_row;
  uint32_t depth24_extent;
  int32_t depth24_settle;
  uint32_t last_display_height;
};

constexpr int kVramWidth = 1024;
constexpr int kVramHeight = 512;

// Front-end marks kept beside the register record: status polling, the
// draw-offset and vertical-split statistics, the shaded-polygon frames.
struct GpuFrontExtra {
  uint32_t status_poll_count;
  uint64_t status_poll_irqs;
  // Draw-offset statistics: current frame and the latched previous frame.
  int32_t doff_cur_min, doff_cur_max;
  uint32_t doff_cur_cnt;
  int32_t doff_min, doff_max;
  uint32_t doff_cnt;
  // Vertical split: per-frame inputs, last pair, ages.
  uint8_t split_left_seen, split_right_seen;
  int32_t split_note_w, split_note_h;
  int32_t split_last_w, split_last_h;
  uint8_t left_age, right_age;
  // Shaded-polygon frame marks.
  uint32_t last_3d_frame;
  uint32_t cmd_frame;
  uint8_t shaded_this_frame;
  // Overhang statistics: polygons reaching well past the 4:3 edges, the
  // frame they are counted for, the last frame with four of them and the
  // stamp (the second of two consecutive such frames).
  uint32_t ovh_frame, ovh_count, ovh_prims;
  uint32_t ovh_marked_frame, last_ovh_frame;
  uint8_t ovh_have_frame, ovh_have_mark;
  // The distinct X values of GP1(05) display starts, oldest first.
  uint32_t display_start_history[4];
  int32_t display_start_count;
};

// VRAM rows written since the last reset of the bitmap (tracking is off
// unless switched on); `exact` is 0 once a whole-VRAM change made it moot.
struct GpuVramDirty {
  int tracking;
  int exact = 1;
  uint64_t rows[8];
};

// The GPU's whole state: the register record (the save-state chunk), the
// front-end marks, VRAM and its dirty rows.
struct GpuDevice {
  GpuState regs;
  GpuFrontExtra extra;
  uint32_t perspective_triangles;  // drawn with per-vertex depth
  // GP0(E1h) bits 12 and 13: textured rectangles mirrored in x and y. Kept
  // beside the register record, whose packed save-state form has no room for
  // them; programs that flip send E1h with every frame.
  uint8_t rect_flip_x, rect_flip_y;
  int32_t console_pal;             // the console's own standard, restored by GP1(00)
  GpuVramDirty vram_dirty;
  alignas(64) uint16_t vram[kVramWidth * kVramHeight];
};
extern GpuDevice g_gpu;

// ---- Registers, reset, field tick, frame hook ----
void gpu_power_on();
void gpu_reset(int clear_vram);
void gpu_set_pal(int pal);
uint32_t gpu_read_status();
uint32_t gpu_read_data();
void gpu_gp1_write(uint32_t word);
void gpu_vblank_field_tick();
void gpu_set_frame_hook(void (*fn)());
void gpu_dispatch_frame_hook();
void gpu_clear_frame_hook_pending();
void gpu_clear_frame_hook_guard();
void gpu_mark_frame_hook_pending();
int gpu_frame_hook_pending();
uint16_t* gpu_vram_base();
// Display-start history of GP1(05): count and up to 4 X values.
int gpu_display_start_history(uint32_t out[4]);
uint64_t gpu_status_poll_irqs();
uint32_t gpu_status_poll_count();
// Draw-offset statistics of the previous frame.
void gpu_draw_offset_stats(int32_t* doff_min, int32_t* doff_max, uint32_t* doff_cnt);
// Vertical split ages (255 = not seen).
void gpu_vertical_split_ages(int* left_age, int* right_age);

// ---- GP0 port ----
void gpu_gp0_write(uint32_t word);
void gpu_set_gp0_source_addr(uint32_t addr);
int32_t gpu_gp0_command_words(uint32_t opcode);
void gpu_vram_write_finish();
uint64_t gpu_gp0_write_count();
uint32_t gpu_gp0_opcode_count(uint32_t op);
void gpu_gp0_class_counts(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env,
                          uint64_t* copy);
void gpu_draw_area_offset(int32_t out[6]);
uint16_t gpu_vram_pixel_checked(uint32_t x, uint32_t y);
// The 15-bit colour of a command word.
inline uint16_t gpu_color15(uint32_t w) {
  return (uint16_t)(((w >> 3) & 0x1F) | ((w >> 6) & 0x3E0) | ((w >> 9) & 0x7C00));
}

// ---- GP0 command interpreter ----
void gpu_gp0_execute();
void gpu_gp0_interpret(uint32_t opcode);
void gpu_gp0_x_extent(uint32_t opcode, int* xmin, int* xmax);
uint32_t gpu_last_3d_frame();
// Overhang statistics of one drawing command (polygons only; run while
// widescreen is on), and the current values: overhanging polygons of the
// frame before the current one and the stamp.
void gpu_overhang_note(uint32_t opcode);
void gpu_overhang_state(uint32_t* ovh_prims, uint32_t* last_ovh_frame);

// ---- Correction switches, packet tags, wide vertices ----
struct PacketHashTag {
  uint32_t addr;
  uint32_t frame;
  int8_t value;
  uint8_t used;
  uint32_t count;
  uint64_t hash;
};
constexpr int kPacketTagEntries = 4096;
// The four packet tag tables that the widescreen engine fills: side tags
// (value -1, 0 or 1), strip tags (textured rectangles, value 1) and flat-quad
// tags (5-word flat quads, value 1); table 2 is unused.
constexpr int kGpuSideTagTable = 0;
constexpr int kGpuStripTagTable = 1;
constexpr int kGpuFlatQuadTagTable = 3;
PacketHashTag* gpu_packet_tag_table(int which);
void gpu_packet_tag_tables_clear();
uint64_t gpu_packet_hash(const uint32_t* words, uint32_t count);
int gpu_sprite_tag_lookup(const PacketHashTag* table, uint32_t addr, uint32_t count, uint32_t frame,
                          int* value);
void gpu_set_projection_correction(int on);
int gpu_projection_correction_stats(uint64_t* vertices);
void gpu_set_texture_correction(int on);
// What the correction switches last asked of precision tracking (1 on, 0 off).
int gpu_precision_tracking_requested();
int gpu_texture_correction_enabled();
uint32_t gpu_perspective_triangle_count();
void gpu_texcorr_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction,
                       uint64_t* no_source, uint64_t* no_depth);
// The wide-packet region (set on behalf of the widescreen engine).
void gpu_wide_packet_region_set(uint32_t base, uint32_t size);
int gpu_wide_packet_region_active();
int gpu_packet_is_wide();
// The wide-vertex region test for a command at a given guest address.
int gpu_packet_is_wide_at(uint32_t cmd_addr);
void gpu_decode_vertex(uint32_t word, int* x, int* y);
uint32_t gpu_wide_packet_base();
int gpu_quad_is_axis_rect(const int xs[4], const int ys[4]);

// ---- Display readout ----
struct DisplayGeometry {
  int32_t display_x, display_y, width, height, frame_height, top_offset, top_cut;
  int32_t screen_offset_y, depth24, disabled;
};
void gpu_get_display_geometry(DisplayGeometry* g);
int gpu_display_is_24bit();
void gpu_display_ranges(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, uint32_t* hres1,
                        uint32_t* hres2);
void gpu_set_screen_preset(int i);
void gpu_display_pixel_rgb(const uint16_t* vram, const DisplayGeometry* g, int x, int y,
                           uint8_t* r, uint8_t* gg, uint8_t* b);
void gpu_display_pixel_rgb_vram(const DisplayGeometry* g, int x, int y, uint8_t* r, uint8_t* gg,
                                uint8_t* b);
uint32_t gpu_display_pixel_argb(const DisplayGeometry* g, int x, int y);
// One displayed row of a 15-bit display as ARGB, `count` pixels from the
// display's left edge: the same values as gpu_display_pixel_argb gives.
void gpu_convert_display_row_15bit(const DisplayGeometry* g, int y, uint32_t* out, int count);
void gpu_convert_display_row_24bit(const DisplayGeometry* g, int y, uint32_t* out, int count);
int gpu_depth24_valid_width(int start_x, int requested);
void gpu_clear_depth24_extent();
int gpu_depth24_settle_tick();
void gpu_clear_depth24_settle();

// ---- DMA packet index (the DMA's list walker keeps it in step; no effect on
// the transfer). The walker tells the auto-UI's list capture of the list
// through the hooks table (enhance/gpu_capture.h).
void gpu_dma_packet_reset();
void gpu_dma_packet_clear();
void gpu_dma_packet_set(uint32_t index);
// words: the packet's word count; an empty node advances the index.
void gpu_dma_packet_advance(uint32_t words);
// The running GPU transfer's count of empty list nodes (-1: none runs).
int gpu_dma_packet_index();

// ---- State serialization and render-pass checkpoints ----
// The register record: 288 bytes, little-endian, fields in GpuState's order
// at their own widths. A record of another length, or one the GP0 port could
// not resume from, is refused and changes nothing.
constexpr uint32_t kGpuStateRecordSize = 288;
uint32_t gpu_state_size();
int gpu_state_save(uint8_t* buffer);
int gpu_state_load(const uint8_t* buffer, uint32_t length);
int gpu_pass_checkpoint();
int gpu_pass_restore();
uint64_t gpu_pass_state_hash();
