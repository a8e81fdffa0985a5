// GPU registers: GPUSTAT, GPUREAD, GP1, reset, the field tick and the host
// frame hook.
#include <cstdio>
#include <cstring>

#include "platform/fatal_stop.h"
#include "app/netplay.h"
#include "debug/dbg_hooks.h"
#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_vram_history.h"
#include "gpu/screen_filter.h"
#include "mods/mods.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/zero_pages.h"
#include "runtime/bus/io.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/irq_diag.h"
#include "sio/sio.h"
#include "runtime/config/guest_sites.h"

// Keeps the shared GPU record g_gpu and the code that changes or reports it outside drawing. GP1
// words set display and transfer fields in g_gpu.regs; status reads pack those fields into one
// word, and data reads either drain a running VRAM transfer or return the latch that GP1 queries
// fill. Once per field the tick flips the odd/even bit, publishes the statistics gathered in
// g_gpu.extra, raises the vblank interrupt and then runs the frame hook. Under netplay the tick
// only marks the hook pending, and gpu_dispatch_frame_hook runs it later at a point where the
// guest may be interrupted.
GpuDevice g_gpu;

static void (*s_frame_hook)() = nullptr;
static uint8_t s_frame_hook_pending = 0;
static uint8_t s_frame_hook_running = 0;
static int s_pollhack_cache = -1;

void gpu_fatal(const char* message) {
  // Printed and flushed before app_fatal, so the text is out even if that call ends the process.
  fprintf(stderr, "%s\n", message);
  fflush(stderr);
  app_fatal(message);
}

uint16_t* gpu_vram_base() { return g_gpu.vram; }

// Copies at most four X positions, oldest first; slots of out past the returned count are left as
// they were.
int gpu_display_start_history(uint32_t out[4]) {
  for (int i = 0; i < g_gpu.extra.display_start_count; i++) out[i] = g_gpu.extra.display_start_history[i];
  return g_gpu.extra.display_start_count;
}
uint64_t gpu_status_poll_irqs() { return g_gpu.extra.status_poll_irqs; }
uint32_t gpu_status_poll_count() { return g_gpu.extra.status_poll_count; }
void gpu_draw_offset_stats(int32_t* mn, int32_t* mx, uint32_t* cnt) {
  if (mn) *mn = g_gpu.extra.doff_min;
  if (mx) *mx = g_gpu.extra.doff_max;
  if (cnt) *cnt = g_gpu.extra.doff_cnt;
}
// Ages count field ticks: 0 means the half was seen in the last finished field, 255 means that
// long ago or longer, or not since a reset.
void gpu_vertical_split_ages(int* left_age, int* right_age) {
  if (left_age) *left_age = g_gpu.extra.left_age;
  if (right_age) *right_age = g_gpu.extra.right_age;
}

// The limits start inverted, and the field tick copies them out only when the count is nonzero, so
// these extremes are not published for a field without offsets.
static void reset_draw_offset_frame() {
  g_gpu.extra.doff_cur_min = 2147483647;
  g_gpu.extra.doff_cur_max = -2147483647;
  g_gpu.extra.doff_cur_cnt = 0;
}

// GP1 00h passes 0 and keeps the picture in VRAM; power-on passes 1. Both leave the video standard
// at 0, so a caller that wants the console's own standard must set it afterwards.
void gpu_reset(int clear_vram) {
  GpuState& g = g_gpu.regs;
  // Widescreen bookkeeping kept for the enhancement layer: its tag tables.
  gpu_packet_tag_tables_clear();
  gpu_interp_reset_marks();
  machine_hooks.gp0_primitive_filter(nullptr, GP0_FILTER_RESET);
  gpu_vram_history_clear();
  if (clear_vram) {
    // Pages never drawn stay untouched: at power-on the whole VRAM is.
    platform_zero(g_gpu.vram, sizeof g_gpu.vram);
    gpu_mark_vram_all_dirty();
  }
  gpu_backend_init(g_gpu.vram);

  g.gp0_state = 0;
  g.gp0_words_collected = 0;
  g.gp0_words_needed = 0;
  memset(g.gp0_cmd_buf, 0, sizeof g.gp0_cmd_buf);
  // All ones stands for "source address unknown"; the precise-vertex code tests for this value
  // before it looks anything up by address.
  g.gp0_next_source_addr = 0xFFFFFFFFu;
  g.gp0_cmd_source_addr = 0xFFFFFFFFu;
  g.polyline_color = g.polyline_prev_c = 0;
  g.polyline_prev_x = g.polyline_prev_y = 0;
  g.polyline_semi_trans = g.polyline_has_prev = 0;
  g.vram_write_x = g.vram_write_y = g.vram_write_w = g.vram_write_h = 0;
  g.vram_write_col = g.vram_write_row = 0;
  g.vram_write_remaining = 0;
  g.vram_read_active = 0;
  g.vram_read_x = g.vram_read_y = g.vram_read_w = g.vram_read_h = 0;
  g.vram_read_col = g.vram_read_row = 0;

  g.texpage_x = g.texpage_y = g.semi_transparency = g.texpage_colors = 0;
  g.dither_enabled = 0;
  gpu_backend_set_dither(0);
  g.draw_to_display = 0;
  g.set_mask_bit = g.check_mask_bit = 0;
  g.interlace_field = g.reverse_flag = g.texture_disable = 0;
  g_gpu.rect_flip_x = g_gpu.rect_flip_y = 0;
  g.draw_area_left = g.draw_area_top = g.draw_area_right = g.draw_area_bottom = 0;
  g.draw_offset_x = g.draw_offset_y = 0;
  g.texture_window_value = 0;

  g_gpu.extra.split_left_seen = g_gpu.extra.split_right_seen = 0;
  g_gpu.extra.split_note_w = g_gpu.extra.split_note_h = 0;
  g_gpu.extra.left_age = g_gpu.extra.right_age = 255;
  g_gpu.extra.split_last_w = g_gpu.extra.split_last_h = 0;

  g.hres1 = g.hres2 = g.vres = g.video_mode = 0;
  vblank_set_standard(0);
  g.display_depth = g.vertical_interlace = 0;
  g.display_disabled = 1;
  g.irq1_flag = g.dma_direction = g.lcf = 0;

  g.display_area_x = g.display_area_y = 0;
  // The default window spans 3072 - 512 = 2560 video clocks across and 256 - 16 = 240 lines down.
  g.h_display_x1 = 512;
  g.h_display_x2 = 3072;
  g.v_display_y1 = 16;
  g.v_display_y2 = 256;
  g.gpuread_latch = 0;
  g_gpu.extra.status_poll_count = 0;
  g.depth24_extent = 0;
  g.depth24_settle = 0;
  g.last_display_height = 0;
}

void gpu_power_on() {
  reset_draw_offset_frame();
  gpu_reset(1);
  // Has to follow gpu_reset, which has just put the standard back to 0.
  g_gpu.regs.video_mode = (uint32_t)g_gpu.console_pal;
  vblank_set_standard(g_gpu.console_pal);
}

void gpu_set_pal(int pal) {
  // Reduced to 0 or 1 because the status word takes only bit 0: a raw 2 would read back as 0.
  g_gpu.console_pal = pal != 0;
  g_gpu.regs.video_mode = (uint32_t)g_gpu.console_pal;
  vblank_set_standard(g_gpu.console_pal);
}

uint32_t gpu_read_status() {
  GpuState& g = g_gpu.regs;
  // The field tick clears this counter, so it reaches 1000 only when the guest polls that often
  // within one field. With the opt-in set, a vblank is then raised from here, without the
  // statistics and frame hook of a real field tick.
  if (++g_gpu.extra.status_poll_count >= 1000) {
    g_gpu.extra.status_poll_count = 0;
    if (env_opt_in("PSX_POLLHACK_VBLANK", &s_pollhack_cache)) {
      g_gpu.extra.status_poll_irqs++;
      // Flipped before the word is packed, so the very read that triggers this already returns the
      // new bit 31.
      g.lcf ^= 1;
      irq_raise(IRQ_VBLANK, 0);
      machine_hooks.dbg_event_ring_push(DBG_EV_DEQUEUE, DBG_SUB_VBLANK, -1);
    }
  }
  // Each field is masked to its width so a stray high bit can't spill into a neighbour. Straight
  // after a reset only bits 23, 26 and 28 are set, which gives 0x14800000.
  uint32_t s = 0;
  s |= g.texpage_x & 15;
  s |= (g.texpage_y & 1) << 4;
  s |= (g.semi_transparency & 3) << 5;
  s |= (g.texpage_colors & 3) << 7;
  s |= (g.dither_enabled & 1) << 9;
  s |= (g.draw_to_display & 1) << 10;
  s |= (g.set_mask_bit & 1) << 11;
  s |= (g.check_mask_bit & 1) << 12;
  s |= (g.interlace_field & 1) << 13;
  s |= (g.reverse_flag & 1) << 14;
  s |= (g.texture_disable & 1) << 15;
  s |= (g.hres2 & 1) << 16;
  s |= (g.hres1 & 3) << 17;
  s |= (g.vres & 1) << 19;
  s |= (g.video_mode & 1) << 20;
  s |= (g.display_depth & 1) << 21;
  s |= (g.vertical_interlace & 1) << 22;
  s |= (g.display_disabled & 1) << 23;
  s |= (g.irq1_flag & 1) << 24;
  // Bit 25 is simply "some direction is chosen": direction 2 sets it and puts 0x40000000 in bits
  // 29-30.
  uint32_t dir = g.dma_direction & 3;
  s |= (dir != 0 ? 1u : 0u) << 25;
  // Bits 26 and 28, the ready flags for commands and DMA blocks, are constant, so a guest loop
  // waiting on them ends at once. Bit 27 does follow the running VRAM read.
  s |= 1u << 26;
  s |= (g.vram_read_active ? 1u : 0u) << 27;
  s |= 1u << 28;
  s |= dir << 29;
  s |= (g.lcf & 1) << 31;
  return s;
}

// Reads the next pixel of the running VRAM-to-CPU transfer; returns 0 and
// ends the transfer when the rectangle is exhausted.
static uint32_t read_next_pixel(bool* ended) {
  GpuState& g = g_gpu.regs;
  // Coordinates wrap at the VRAM edges: start 1020 plus column 10 reads x = 6.
  int x = (g.vram_read_x + g.vram_read_col) & 1023;
  int y = (g.vram_read_y + g.vram_read_row) & 511;
  uint32_t p = gpu_backend_vram_read(x, y);
  if (++g.vram_read_col >= g.vram_read_w) {
    g.vram_read_col = 0;
    if (++g.vram_read_row >= g.vram_read_h) {
      g.vram_read_active = 0;
      *ended = true;
    }
  }
  return p;
}

// Packs two pixels per word, the first in the low half. A 3x1 rectangle gives two words, the
// second with a zero high half.
uint32_t gpu_read_data() {
  GpuState& g = g_gpu.regs;
  if (!g.vram_read_active) return g.gpuread_latch;
  bool ended = false;
  uint32_t word = read_next_pixel(&ended);
  // Skipped when the first pixel finished the rectangle; another read would step beyond its last
  // row.
  if (!ended) word |= read_next_pixel(&ended) << 16;
  // Reads after the transfer has ended repeat this last word until a GP1 query replaces it.
  g.gpuread_latch = word;
  gpu_c0_history_word(word);
  if (ended) gpu_c0_history_close();
  return word;
}

// Remembers the last four distinct display X starts; a repeat neither adds an entry nor changes
// the order. With 0, 320, 512, 640 stored, 256 drops the 0 and goes last.
static void display_start_note(uint32_t x) {
  for (int i = 0; i < g_gpu.extra.display_start_count; i++)
    if (g_gpu.extra.display_start_history[i] == x) return;
  if (g_gpu.extra.display_start_count < 4) {
    g_gpu.extra.display_start_history[g_gpu.extra.display_start_count++] = x;
    return;
  }
  memmove(g_gpu.extra.display_start_history, g_gpu.extra.display_start_history + 1, 3 * sizeof(uint32_t));
  g_gpu.extra.display_start_history[3] = x;
}

void gpu_gp1_write(uint32_t word) {
  GpuState& g = g_gpu.regs;
  // The top two bits are ignored, so 0x45 acts as 0x05.
  uint32_t cmd = (word >> 24) & 0x3F;
  uint32_t p = word & 0xFFFFFF;
  switch (cmd) {
    case 0x00:
      gpu_reset(0);
      return;
    case 0x01:
      // State 2 is an upload in progress; it must be tested before the next line clears the state.
      // A running VRAM read is not touched by this command.
      if (g.gp0_state == 2) gpu_backend_hd_upload_reset(0);
      g.gp0_state = 0;
      g.gp0_words_collected = 0;
      g.gp0_words_needed = 0;
      g.vram_write_remaining = 0;
      return;
    case 0x02:
      g.irq1_flag = 0;
      return;
    case 0x03: {
      uint32_t off = p & 1;
      // Compares with the old display_disabled, so the side bars are filled only on the change
      // from on to off, once for each remembered display start.
      if (off && !g.display_disabled && machine_hooks.widescreen_clear_reveal() && machine_hooks.widescreen_mode() == 2)
        for (int i = 0; i < g_gpu.extra.display_start_count; i++)
          gpu_backend_wide_fill_bars((int)g_gpu.extra.display_start_history[i], 0, 512, 0, 3);
      g.display_disabled = off;
      return;
    }
    case 0x04:
      g.dma_direction = p & 3;
      return;
    case 0x05:
      g.display_area_x = p & 0x3FF;
      g.display_area_y = (p >> 10) & 0x1FF;
      display_start_note(g.display_area_x);
      machine_hooks.gpu_timeline_record(GPU_TIMELINE_DISPLAY_START, g.display_area_x, g.display_area_y);
      return;
    case 0x06:
      g.h_display_x1 = p & 0xFFF;
      g.h_display_x2 = (p >> 12) & 0xFFF;
      return;
    case 0x07: {
      uint32_t y1 = p & 0x3FF, y2 = (p >> 10) & 0x3FF;
      uint32_t height = y2 >= y1 ? y2 - y1 : 0;
      // A new height in 24-bit mode, say 240 to 224, discards the measured extent. The zero test
      // exempts the first range after a reset.
      if ((g.display_depth & 1) && g.last_display_height != 0 && g.last_display_height != height) {
        g.depth24_extent = 0;
        g.depth24_settle = 3;
      }
      g.v_display_y1 = y1;
      g.v_display_y2 = y2;
      // An empty range isn't remembered: going from 240 lines to none and back to 240 counts as a
      // change only on the way out.
      if (y2 > y1) g.last_display_height = height;
      return;
    }
    case 0x08: {
      g.hres1 = p & 3;
      g.vres = (p >> 2) & 1;
      g.video_mode = (p >> 3) & 1;
      vblank_set_standard((int)g.video_mode);
      uint32_t depth = (p >> 4) & 1;
      // Must run before display_depth is overwritten, or a depth switch would keep the old extent.
      if (depth != g.display_depth) g.depth24_extent = 0;
      g.display_depth = depth;
      g.vertical_interlace = (p >> 5) & 1;
      // The field tick updates interlace_field only while interlace is on, so a leftover 1 would
      // otherwise stay in status bit 13.
      if (!g.vertical_interlace) g.interlace_field = 0;
      g.hres2 = (p >> 6) & 1;
      g.reverse_flag = (p >> 7) & 1;
      return;
    }
    default:
      break;
  }
  if (cmd >= 0x10 && cmd <= 0x1F) {
    // The answer waits in the latch for the next data read; selectors not listed leave the latch
    // unchanged.
    switch (p & 15) {
      case 2: g.gpuread_latch = g.texture_window_value; break;
      case 3: g.gpuread_latch = ((uint32_t)g.draw_area_top << 10) | (uint32_t)g.draw_area_left; break;
      case 4: g.gpuread_latch = ((uint32_t)g.draw_area_bottom << 10) | (uint32_t)g.draw_area_right; break;
      case 5:
        // Signed offsets are cut to 11 bits each: x = -4, y = -8 gives 0x7FC and 0x3FC000,
        // together 0x3FC7FC.
        g.gpuread_latch = (((uint32_t)g.draw_offset_y << 11) & 0x3FF800) |
                          ((uint32_t)g.draw_offset_x & 0x7FF);
        break;
      case 7: g.gpuread_latch = 2; break;
      case 8: g.gpuread_latch = 0; break;
      default: break;
    }
    return;
  }
  char msg[96];
  snprintf(msg, sizeof msg, "GPU GP1 unknown command 0x%02X (word 0x%08X)", cmd, word);
  gpu_fatal(msg);
}

void gpu_vblank_field_tick() {
  GpuState& g = g_gpu.regs;
  GpuFrontExtra& e = g_gpu.extra;
  g.lcf ^= 1;
  machine_hooks.gpu_timeline_record(GPU_TIMELINE_FIELD, g.lcf, 0);
  if (g.vertical_interlace) g.interlace_field = (~g.lcf) & 1;
  if (e.doff_cur_cnt) {
    e.doff_min = e.doff_cur_min;
    e.doff_max = e.doff_cur_max;
    e.doff_cnt = e.doff_cur_cnt;
  }
  reset_draw_offset_frame();
  // A new split size makes both halves stale first; a half seen in this same field still drops to
  // 0 just below.
  if (e.split_note_w != 0 && (e.split_note_w != e.split_last_w || e.split_note_h != e.split_last_h)) {
    e.left_age = e.right_age = 255;
    e.split_last_w = e.split_note_w;
    e.split_last_h = e.split_note_h;
  }
  // Held at 255, because a wrap of the 8-bit age to 0 would look like a half just drawn.
  e.left_age = e.split_left_seen ? 0 : (uint8_t)(e.left_age < 255 ? e.left_age + 1 : 255);
  e.right_age = e.split_right_seen ? 0 : (uint8_t)(e.right_age < 255 ? e.right_age + 1 : 255);
  e.split_left_seen = e.split_right_seen = 0;
  e.split_note_w = e.split_note_h = 0;
  e.status_poll_count = 0;
  machine_hooks.plugin_vblank_tick();
  irq_raise(IRQ_VBLANK, 0);
  if (s_frame_hook) {
    if (!netplay_is_active())
      s_frame_hook();
    else
      s_frame_hook_pending = 1;
  }
}

void gpu_set_frame_hook(void (*fn)()) { s_frame_hook = fn; }

// Every early return leaves the request pending, so a later call tries again. The running flag
// stops a hook that gets back here from nesting.
void gpu_dispatch_frame_hook() {
  if (s_frame_hook_running || !s_frame_hook_pending || exc_in_handler()) return;
  bool net = netplay_is_active() != 0;
  if (net && sio_card_recently_active()) return;
  uint32_t pc = net ? exc_resume_hint() : exc_last_check_pc();
  // The title's critical sections: the hook waits until they are left.
  if (guest_pc_listed(guest_sites_title()->frame_hook_hold_pcs, pc)) return;
  s_frame_hook_running = 1;
  while (s_frame_hook_pending == 1) {
    // Cleared before the call, so a request made while the hook runs gives it another pass instead
    // of being lost.
    s_frame_hook_pending = 0;
    if (s_frame_hook) s_frame_hook();
  }
  s_frame_hook_running = 0;
}

// Called from inside the hook, this also ends the dispatch loop, which finds nothing pending.
void gpu_clear_frame_hook_pending() {
  s_frame_hook_pending = 0;
  s_frame_hook_running = 0;
}
// Lifts only the nesting guard; a pending request survives and can still be dispatched.
void gpu_clear_frame_hook_guard() { s_frame_hook_running = 0; }
// Requests don't add up: several fields marked before a dispatch lead to one hook call.
void gpu_mark_frame_hook_pending() {
  if (!s_frame_hook_pending) s_frame_hook_pending = 1;
}
int gpu_frame_hook_pending() { return s_frame_hook_pending; }
