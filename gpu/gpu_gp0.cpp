// GP0 port: assembles command words, runs CPU-to-VRAM transfers pixel by
// pixel and draws polylines segment by segment.
#include <cstdio>
#include <cstring>

#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_vram_history.h"
#include "gpu/screen_filter.h"
#include "runtime/core/host_dispatch.h"

// Runs each port word through a state machine kept in g_gpu.regs.gp0_state: 0 expects a command, 1
// gathers its parameters, 2 takes transfer pixels, 3 and 4 take flat and shaded polyline words.
// gpu_gp0_write picks the handler, and a full command goes to gpu_gp0_execute, which may itself
// move the state to 2. Transfers and polylines bypass the command buffer and put the state back to
// 0 when they end.
static uint64_t s_gp0_writes = 0;
static uint16_t s_staging[kVramWidth * kVramHeight];

uint64_t gpu_gp0_write_count() { return s_gp0_writes; }

// The count includes the command word. -1 marks polylines, whose length is open, and 0 marks
// unknown opcodes, on which command_word stops. 0x3C gives 12: four vertices of three words, the
// first colour sharing the command word.
int32_t gpu_gp0_command_words(uint32_t opcode) {
  opcode &= 0xFF;
  if (opcode == 0x02) return 3;
  if (opcode < 0x20) return 1;
  if (opcode < 0x24) return 4;
  if (opcode < 0x28) return 7;
  if (opcode < 0x2C) return 5;
  if (opcode < 0x30) return 9;
  if (opcode < 0x34) return 6;
  if (opcode < 0x38) return 9;
  if (opcode < 0x3C) return 8;
  if (opcode < 0x40) return 12;
  if (opcode < 0x48) return 3;
  if (opcode < 0x50) return -1;
  if (opcode < 0x58) return 4;
  if (opcode < 0x60) return -1;
  if (opcode < 0x64) return 3;
  if (opcode < 0x68) return 4;
  if (opcode < 0x80) return (opcode & 4) ? 3 : 2;
  if (opcode < 0xA0) return 4;
  if (opcode < 0xE0) return 3;
  if (opcode < 0xF0) return 1;
  if (opcode < 0xFF) return 0;
  return 1;
}

void gpu_set_gp0_source_addr(uint32_t addr) { g_gpu.regs.gp0_next_source_addr = addr; }

// Uploads the rectangle as VRAM now holds it, not the words as sent, so set mask bits and skipped
// pixels are taken into account. Coordinates wrap: x 1020 with width 8 reads columns 1020 to 1023,
// then 0 to 3.
void gpu_vram_write_finish() {
  gpu_a0_history_close();
  GpuState& g = g_gpu.regs;
  int x = g.vram_write_x, y = g.vram_write_y, w = g.vram_write_w, h = g.vram_write_h;
  for (int j = 0; j < h; j++) {
    const uint16_t* row = g_gpu.vram + ((y + j) & 511) * kVramWidth;
    uint16_t* dst = s_staging + j * w;
    for (int k = 0; k < w; k++) dst[k] = row[(x + k) & 1023];
  }
  gpu_backend_upload(x, y, w, h, s_staging);
  // An upload under 256 wide leaves the extent alone. Here it only grows, up to 1024: x 320 with
  // width 480 gives 800.
  if ((g.display_depth & 1) && w >= 256 && g.depth24_settle <= 0) {
    uint32_t edge = (uint32_t)(x + w) < 1024 ? (uint32_t)(x + w) : 1024;
    if (edge > g.depth24_extent) g.depth24_extent = edge;
  }
  g.gp0_state = 0;
  g.vram_write_remaining = 0;
  machine_hooks.xlate_on_vram_upload(x, y, w, h);
}

// Writes one transfer pixel; returns true when the transfer ended with it.
static bool write_transfer_pixel(uint16_t pixel) {
  GpuState& g = g_gpu.regs;
  int col = (g.vram_write_x + g.vram_write_col) & 1023;
  int row = (g.vram_write_y + g.vram_write_row) & 511;
  // A protected pixel is skipped, but the column and row below still advance, so the following
  // pixels keep their places.
  if (!(g.check_mask_bit && (gpu_backend_vram_read(col, row) & 0x8000))) {
    g_gpu.vram[row * kVramWidth + col] = g.set_mask_bit ? (uint16_t)(pixel | 0x8000) : pixel;
    gpu_vram_dirty_row_if_tracking(row);
  }
  if (++g.vram_write_col >= g.vram_write_w) {
    g.vram_write_col = 0;
    if (++g.vram_write_row >= g.vram_write_h) {
      gpu_vram_write_finish();
      return true;
    }
  }
  return false;
}

static void polyline_vertex(uint32_t word, int* x, int* y) {
  gpu_decode_vertex(word, x, y);
  *x += g_gpu.regs.draw_offset_x;
  *y += g_gpu.regs.draw_offset_y;
}

static bool segment_fits(int x0, int y0, int x1, int y1) {
  int dx = x1 - x0, dy = y1 - y0;
  if (dx < 0) dx = -dx;
  if (dy < 0) dy = -dy;
  return dx <= 1023 && dy <= 511;
}

static bool is_terminator(uint32_t word) { return (word & 0xF000F000u) == 0x50005000u; }

// polyline_has_prev counts vertices up to 2. A terminator pattern is honoured only from 2 on;
// before that the word is decoded as a vertex.
static void flat_polyline_word(uint32_t word) {
  GpuState& g = g_gpu.regs;
  if (is_terminator(word) && g.polyline_has_prev >= 2) {
    g.gp0_state = 0;
    return;
  }
  int x, y;
  polyline_vertex(word, &x, &y);
  // An overlong segment is not drawn, yet its end still becomes the start of the next one.
  if (g.polyline_has_prev >= 1 && segment_fits(g.polyline_prev_x, g.polyline_prev_y, x, y))
    gpu_backend_draw_line(g.polyline_prev_x, g.polyline_prev_y, x, y, g.polyline_color);
  g.polyline_has_prev = g.polyline_has_prev == 0 ? 1 : 2;
  g.polyline_prev_x = x;
  g.polyline_prev_y = y;
}

// Colours and vertices alternate through polyline_has_prev: 0 takes the first vertex, 1 a colour,
// 2 a vertex, 3 a colour or the terminator, then back to 2. A terminator pattern arriving where a
// vertex is due is read as coordinates.
static void shaded_polyline_word(uint32_t word) {
  GpuState& g = g_gpu.regs;
  switch (g.polyline_has_prev) {
    case 0: {
      int x, y;
      polyline_vertex(word, &x, &y);
      g.polyline_prev_x = x;
      g.polyline_prev_y = y;
      g.polyline_prev_c = g.polyline_color;
      g.polyline_has_prev = 1;
      return;
    }
    case 2: {
      int x, y;
      polyline_vertex(word, &x, &y);
      if (segment_fits(g.polyline_prev_x, g.polyline_prev_y, x, y))
        gpu_backend_draw_shaded_line(g.polyline_prev_x, g.polyline_prev_y, g.polyline_prev_c, x, y,
                                     g.polyline_color);
      g.polyline_prev_x = x;
      g.polyline_prev_y = y;
      g.polyline_prev_c = g.polyline_color;
      g.polyline_has_prev = 3;
      return;
    }
    case 3:
      if (is_terminator(word)) {
        g.gp0_state = 0;
        return;
      }
      [[fallthrough]];
    default:
      g.polyline_color = gpu_color15(word);
      g.polyline_has_prev = 2;
      return;
  }
}

void gpu_gp0_note_polyline_start(uint32_t opcode);

static void command_word(uint32_t word) {
  GpuState& g = g_gpu.regs;
  uint32_t op = word >> 24;
  int32_t count = gpu_gp0_command_words(op);
  if (count == 0) {
    char msg[96];
    snprintf(msg, sizeof msg, "GPU GP0 unknown command 0x%02X (word 0x%08X)", op, word);
    gpu_fatal(msg);
  }
  if (count < 0) {
    g.polyline_semi_trans = (word >> 25) & 1;
    g.polyline_color = g.polyline_prev_c = gpu_color15(word);
    g.polyline_has_prev = 0;
    gpu_backend_set_blend_mode((int)g.polyline_semi_trans, (int)g.semi_transparency);
    g.gp0_state = (word & (1u << 28)) ? 4 : 3;
    // Polylines do not go through gpu_gp0_execute, so they are counted here.
    gpu_gp0_note_polyline_start(op);
    return;
  }
  g.gp0_cmd_buf[0] = word;
  // Taken with the first word, since the next address can change while parameters arrive.
  g.gp0_cmd_source_addr = g.gp0_next_source_addr;
  if (count == 1) {
    g.gp0_words_collected = 1;
    g.gp0_words_needed = 1;
    gpu_gp0_execute();
    return;
  }
  g.gp0_state = 1;
  g.gp0_words_collected = 1;
  g.gp0_words_needed = (uint32_t)count;
}

void gpu_gp0_write(uint32_t word) {
  GpuState& g = g_gpu.regs;
  s_gp0_writes++;
  int saved_phase = cpu_exec_phase;
  cpu_exec_phase = EXEC_PHASE_GPU_COMMAND;
  switch (g.gp0_state) {
    case 0:
      command_word(word);
      break;
    case 1:
      // The bound only matters for a corrupt restored state; loads refuse those.
      if (g.gp0_words_collected < 16) g.gp0_cmd_buf[g.gp0_words_collected++] = word;
      if ((uint32_t)g.gp0_words_collected >= g.gp0_words_needed) {
        // Cleared before the command runs: a CPU-to-VRAM command sets state 2, which a later reset
        // would wipe out.
        g.gp0_state = 0;
        gpu_gp0_execute();
      }
      break;
    case 2:
      // A transfer that ends inside the word ignores the rest of it and must
      // not count the word again: the remaining count is already 0.
      gpu_a0_history_word(word);
      if (write_transfer_pixel((uint16_t)word)) break;
      if (write_transfer_pixel((uint16_t)(word >> 16))) break;
      // The remaining count is in words, rounded up: 3 by 3 pixels make 5 words, and the fifth
      // ends the transfer at its low half.
      if (g.vram_write_remaining > 0) g.vram_write_remaining--;
      if (g.vram_write_remaining == 0) gpu_vram_write_finish();
      break;
    case 3:
      flat_polyline_word(word);
      break;
    case 4:
      shaded_polyline_word(word);
      break;
    default:
      g.gp0_state = 0;
      break;
  }
  cpu_exec_phase = saved_phase;
}
