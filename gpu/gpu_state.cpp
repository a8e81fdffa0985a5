// GPU state record (288 bytes, little-endian, packed), the text dump and the
// render-pass checkpoint, all walking one field table.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/gpu_internal.h"
#include "runtime/bus/vblank.h"
#include "platform/byte_stream.h"

namespace {

struct Field {
  const char* name;
  size_t offset;
  uint8_t size;  // stored width in bytes
  uint8_t count;
};

#define F(name, n) {#name, offsetof(GpuState, name), (uint8_t)sizeof(((GpuState*)0)->name) / (n), n}
const Field kFields[] = {
    F(texpage_x, 1), F(texpage_y, 1), F(semi_transparency, 1), F(texpage_colors, 1),
    F(dither_enabled, 1), F(draw_to_display, 1), F(texture_disable, 1),
    F(texture_window_value, 1), F(set_mask_bit, 1), F(check_mask_bit, 1),
    F(interlace_field, 1), F(reverse_flag, 1), F(draw_area_left, 1), F(draw_area_top, 1),
    F(draw_area_right, 1), F(draw_area_bottom, 1), F(draw_offset_x, 1), F(draw_offset_y, 1),
    F(hres1, 1), F(hres2, 1), F(vres, 1), F(video_mode, 1), F(display_depth, 1),
    F(vertical_interlace, 1), F(display_disabled, 1), F(irq1_flag, 1), F(dma_direction, 1),
    F(lcf, 1), F(display_area_x, 1), F(display_area_y, 1), F(h_display_x1, 1),
    F(h_display_x2, 1), F(v_display_y1, 1), F(v_display_y2, 1), F(gpuread_latch, 1),
    F(gp0_state, 1), F(gp0_cmd_buf, 16), F(gp0_words_collected, 1), F(gp0_words_needed, 1),
    F(gp0_next_source_addr, 1), F(gp0_cmd_source_addr, 1), F(polyline_color, 1),
    F(polyline_prev_x, 1), F(polyline_prev_y, 1), F(polyline_prev_c, 1),
    F(polyline_semi_trans, 1), F(polyline_has_prev, 1), F(vram_write_x, 1), F(vram_write_y, 1),
    F(vram_write_w, 1), F(vram_write_h, 1), F(vram_write_col, 1), F(vram_write_row, 1),
    F(vram_write_remaining, 1), F(vram_read_active, 1), F(vram_read_x, 1), F(vram_read_y, 1),
    F(vram_read_w, 1), F(vram_read_h, 1), F(vram_read_col, 1), F(vram_read_row, 1),
    F(depth24_extent, 1), F(depth24_settle, 1), F(last_display_height, 1),
};
#undef F
constexpr int kFieldCount = sizeof kFields / sizeof kFields[0];

// One element of a field, at its own width, little-endian.
void put_element(ByteWriter& w, const uint8_t* src, uint8_t size) {
  if (size == 1) {
    w.u8(*src);
  } else if (size == 2) {
    uint16_t v;
    memcpy(&v, src, 2);
    w.u16(v);
  } else {
    uint32_t v;
    memcpy(&v, src, 4);
    w.u32(v);
  }
}

void get_element(ByteReader& r, uint8_t* dst, uint8_t size) {
  if (size == 1) {
    *dst = r.u8();
  } else if (size == 2) {
    uint16_t v = r.u16();
    memcpy(dst, &v, 2);
  } else {
    uint32_t v = r.u32();
    memcpy(dst, &v, 4);
  }
}

// The rectangle mirror bits of the draw mode ride in the stored word of
// texture_disable, at their GP0(E1h) bit positions (12 and 13): the record
// keeps its size, and records written before they were kept read as not
// mirrored.
constexpr uint32_t kFlipXBit = 1u << 12, kFlipYBit = 1u << 13;
bool is_flip_carrier(const Field& f) { return f.offset == offsetof(GpuState, texture_disable); }

struct RectFlips {
  uint8_t x, y;
};

// A null writer only counts.
void walk_save(const GpuState& g, const RectFlips& flips, ByteWriter& w) {
  for (const Field& f : kFields) {
    if (is_flip_carrier(f)) {
      w.u32((g.texture_disable & 1) | (flips.x ? kFlipXBit : 0) | (flips.y ? kFlipYBit : 0));
      continue;
    }
    for (int i = 0; i < f.count; i++) put_element(w, (const uint8_t*)&g + f.offset + (size_t)i * f.size, f.size);
  }
}

// The record must fill the reader exactly.
bool walk_load(GpuState* g, RectFlips* flips, ByteReader& r) {
  for (const Field& f : kFields) {
    if (is_flip_carrier(f)) {
      const uint32_t v = r.u32();
      g->texture_disable = v & 1;
      flips->x = (v & kFlipXBit) != 0;
      flips->y = (v & kFlipYBit) != 0;
      continue;
    }
    for (int i = 0; i < f.count; i++) get_element(r, (uint8_t*)g + f.offset + (size_t)i * f.size, f.size);
  }
  return r.ok && r.n == r.size;
}

RectFlips current_flips() { return {g_gpu.rect_flip_x, g_gpu.rect_flip_y}; }

bool transfer_sane(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t col, uint32_t row) {
  return w >= 1 && w <= 1024 && h >= 1 && h <= 512 && x < 1024 && y < 512 && col < w && row < h;
}

bool offset_sane(int32_t v) { return v >= -1024 && v <= 1023; }

// A record that would make the GP0 port index past its command buffer, or
// resume a state the port does not have, is refused.
bool record_sane(const GpuState& g) {
  if (g.gp0_state > 4) return false;
  if (g.gp0_words_collected < 0 || g.gp0_words_collected > 16) return false;
  if (g.gp0_words_needed > 16) return false;
  if (g.gp0_state == 1 &&
      (g.gp0_words_collected < 1 || (uint32_t)g.gp0_words_collected >= g.gp0_words_needed))
    return false;
  // The command being collected is the one its first word names: anything
  // else runs a command the GPU never started (or stops on one it lacks).
  if (g.gp0_state == 1 && gpu_gp0_command_words(g.gp0_cmd_buf[0] >> 24) != (int32_t)g.gp0_words_needed)
    return false;
  // A transfer in progress finishes through the 1024x512 staging buffer and
  // walks VRAM from its corner: its geometry must be one GP0 A0/C0 can set.
  if (g.gp0_state == 2 && !transfer_sane(g.vram_write_x, g.vram_write_y, g.vram_write_w, g.vram_write_h,
                                         g.vram_write_col, g.vram_write_row))
    return false;
  if (g.vram_read_active && !transfer_sane(g.vram_read_x, g.vram_read_y, g.vram_read_w, g.vram_read_h,
                                           g.vram_read_col, g.vram_read_row))
    return false;
  // GP0 E5 sets signed 11-bit offsets; larger ones overflow vertex arithmetic.
  if (!offset_sane(g.draw_offset_x) || !offset_sane(g.draw_offset_y)) return false;
  // A polyline's previous vertex is an 11-bit vertex plus such an offset.
  if (g.polyline_prev_x < -2048 || g.polyline_prev_x > 2047 || g.polyline_prev_y < -2048 ||
      g.polyline_prev_y > 2047)
    return false;
  return true;
}

struct Checkpoint {
  uint8_t record[512];
  uint32_t length;
  uint32_t poll_count;
  int32_t doff_cur_min, doff_cur_max;
  uint32_t doff_cur_cnt;
  uint8_t split_left_seen, split_right_seen;
  int32_t split_note_w, split_note_h;
};
Checkpoint s_checkpoint;

}  // namespace

uint32_t gpu_state_size() {
  ByteWriter w{nullptr};
  walk_save(g_gpu.regs, current_flips(), w);
  return w.n;
}

int gpu_state_save(uint8_t* buffer) {
  if (!buffer) return 1;
  if (gpu_state_size() != kGpuStateRecordSize) return 0;
  ByteWriter w{buffer};
  walk_save(g_gpu.regs, current_flips(), w);
  return 1;
}

int gpu_state_load(const uint8_t* buffer, uint32_t length) {
  if (!buffer || length != kGpuStateRecordSize) return 0;
  GpuState g = g_gpu.regs;
  RectFlips flips = current_flips();
  ByteReader r{buffer, length};
  if (!walk_load(&g, &flips, r)) return 0;
  if (!record_sane(g)) return 0;
  g_gpu.regs = g;
  g_gpu.rect_flip_x = flips.x;
  g_gpu.rect_flip_y = flips.y;
  vblank_set_standard((int)(g.video_mode & 1));
  gpu_packet_tag_tables_clear();
  gpu_backend_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
  gpu_backend_set_dither((int)g.dither_enabled);
  gpu_backend_hd_upload_reset(g.gp0_state == 2);
  machine_hooks.widescreen_publish_view();
  return 1;
}

int gpu_pass_checkpoint() {
  uint32_t length = gpu_state_size();
  if (length > sizeof s_checkpoint.record) return 0;
  ByteWriter w{s_checkpoint.record};
  walk_save(g_gpu.regs, current_flips(), w);
  s_checkpoint.length = length;
  const GpuFrontExtra& e = g_gpu.extra;
  s_checkpoint.poll_count = e.status_poll_count;
  s_checkpoint.doff_cur_min = e.doff_cur_min;
  s_checkpoint.doff_cur_max = e.doff_cur_max;
  s_checkpoint.doff_cur_cnt = e.doff_cur_cnt;
  s_checkpoint.split_left_seen = e.split_left_seen;
  s_checkpoint.split_right_seen = e.split_right_seen;
  s_checkpoint.split_note_w = e.split_note_w;
  s_checkpoint.split_note_h = e.split_note_h;
  return 1;
}

int gpu_pass_restore() {
  if (s_checkpoint.length == 0) return 0;
  GpuState g = g_gpu.regs;
  RectFlips flips = current_flips();
  ByteReader r{s_checkpoint.record, s_checkpoint.length};
  walk_load(&g, &flips, r);
  g_gpu.regs = g;
  g_gpu.rect_flip_x = flips.x;
  g_gpu.rect_flip_y = flips.y;
  GpuFrontExtra& e = g_gpu.extra;
  e.status_poll_count = s_checkpoint.poll_count;
  e.doff_cur_min = s_checkpoint.doff_cur_min;
  e.doff_cur_max = s_checkpoint.doff_cur_max;
  e.doff_cur_cnt = s_checkpoint.doff_cur_cnt;
  e.split_left_seen = s_checkpoint.split_left_seen;
  e.split_right_seen = s_checkpoint.split_right_seen;
  e.split_note_w = s_checkpoint.split_note_w;
  e.split_note_h = s_checkpoint.split_note_h;
  gpu_backend_set_texture_window(g.texture_window_value);
  gpu_backend_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
  gpu_backend_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
  gpu_backend_set_mask_bits((int)g.set_mask_bit, (int)g.check_mask_bit);
  gpu_backend_set_dither((int)g.dither_enabled);
  machine_hooks.widescreen_publish_view();
  s_checkpoint.length = 0;
  return 1;
}

uint64_t gpu_pass_state_hash() {
  uint8_t buf[512];
  if (gpu_state_size() > sizeof buf) return 0;
  ByteWriter w{buf};
  walk_save(g_gpu.regs, current_flips(), w);
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t i = 0; i < w.n; i++) h = (h ^ buf[i]) * 0x100000001B3ull;
  h = (h ^ g_gpu.extra.status_poll_count) * 0x100000001B3ull;
  return h;
}
