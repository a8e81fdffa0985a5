// Per-command native-wide views and the side bars of displayed buffers.
#include "enhance/gpu_ws_view.h"

#include "enhance/enhance.h"
#include "enhance/widescreen_adaptive.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "enhance/gpu_ws_native.h"
#include "enhance/gpu_ws_place.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"

namespace {

constexpr int kRows = 512;
// Wider views get no side bars from here and no backdrop window view.
constexpr int kMaxViewWidth = 384;

struct ViewState {
  // Per drawing-area top row: the frame + 1 and the region generation at
  // which its side bars were last cleared.
  uint32_t bar_frame[kRows], bar_generation[kRows];
  // Raised by note_region_packet and compared with bar_generation, so each refill makes the
  // recorded bars stale.
  uint32_t generations;
  uint32_t last_record;
  int record_seen;
  int32_t cmd_shift;
};
ViewState s;

uint32_t peek_word(uint32_t addr) {
  // Preset so that the result is defined even if the peek stores nothing.
  uint32_t w = 0;
  bus_peek32(addr, &w);
  return w;
}

// A packet from a record at or before the last one seen means the game
// filled the region anew.
void note_region_packet() {
  const uint32_t record = gpu_wide_packet_base();
  if (!record) return;
  // Records at rising addresses belong to one fill. An equal address counts as a new one, so a
  // region with a single record still advances.
  if (!s.record_seen || record <= s.last_record) s.generations++;
  s.last_record = record;
  s.record_seen = 1;
}

void side_bars(const WidescreenView& view, int region) {
  const GpuState& r = g_gpu.regs;
  if (!(region || view.padding[0] || view.padding[1]) || r.draw_area_top < 0 || r.draw_area_top >= kRows) return;
  const int top = r.draw_area_top;
  const uint32_t frame = cpu_frame_index();
  // Region packets are served once per generation, others once per frame. Storing frame + 1 keeps
  // a zeroed entry from looking served in frame 0.
  const bool served = region ? s.bar_generation[top] == s.generations : s.bar_frame[top] == frame + 1;
  if (served || !gpu_ws_is_display_start(r.draw_area_left)) return;
  s.bar_frame[top] = frame + 1;
  s.bar_generation[top] = s.generations;
  gpu_backend_wide_fill_bars(r.draw_area_left, top, r.draw_area_bottom - top + 1, 0, 3);
}

}  // namespace

void gpu_ws_view_refresh() {
  uint32_t anchors[4];
  widescreen_backdrop_anchors(anchors);
  gpu_ws_view_live = gpu_wide_packet_region_active() || anchors[0] != 0;
  // Once the bookkeeping is off, the shift of the last command must not linger for
  // gpu_ws_cmd_view_shift.
  if (!gpu_ws_view_live) s.cmd_shift = 0;
}

uint32_t gpu_bg2d_generations() { return s.generations; }
int32_t gpu_ws_cmd_view_shift() { return s.cmd_shift; }
void gpu_ws_view_region_reset() { s.record_seen = 0; }

void gpu_ws_packet_view(WidescreenView* view) {
  widescreen_get_view(view);
  const uint32_t record = gpu_wide_packet_base();
  if (record) {
    const uint32_t cmd = record + 4, marker = peek_word(cmd + 24), raw = peek_word(cmd + 12);
    // Under the marker, whose top bit is ignored, only the low half of the word is the shift,
    // sign-extended: 0x0000FFF0 means -16 there and 65520 otherwise.
    const int32_t shift = (marker & 0x7FFFFFFFu) == 0x58364248u ? (int16_t)(raw & 0xFFFF) : (int32_t)raw;
    const int32_t p = (int32_t)peek_word(cmd + 16), q = (int32_t)peek_word(cmd + 20);
    const int32_t e = widescreen_nw_engaged() ? widescreen_nw_side_extra() : 0;
    view->shift = shift;
    view->padding[0] = p;
    view->padding[1] = q;
    // The shift moves room from one side to the other. With e = 53, shift 5 and paddings 10 and 0,
    // both sides come to 48.
    view->left = shift + e - p;
    view->right = e - q - shift;
    return;
  }
  GpuWsNative v;
  const uint32_t src = g_gpu.regs.gp0_cmd_source_addr;
  if (widescreen_backdrop_anchors(nullptr) == 2 && gpu_ws_native_view(&v) && v.view_w <= kMaxViewWidth &&
      src != 0xFFFFFFFFu)
    widescreen_backdrop_window_view(bus_gpu_addr_fold(src), view);
}

void gpu_ws_view_command(uint32_t op) {
  const int region = gpu_wide_packet_region_active();
  uint32_t anchors[4];
  const int configured = widescreen_backdrop_anchors(anchors) == 2;
  if (!region && !anchors[0]) {
    s.cmd_shift = 0;
    return;
  }
  // This has to precede side_bars, which compares against the generation this packet may have
  // started.
  if (region) note_region_packet();
  WidescreenView view;
  widescreen_get_view(&view);
  GpuWsNative v;
  const int engaged = gpu_ws_native_view(&v);
  // Only the drawing commands (polygons, lines and rectangles) trigger bars. They use the general
  // view, before gpu_ws_packet_view replaces it with the packet's own.
  if (op >= 0x20 && op < 0x80 && engaged && (configured || region) && v.view_w <= kMaxViewWidth)
    side_bars(view, region);
  gpu_ws_packet_view(&view);
  int side = 0;
  // A left HUD packet or a side-tagged one is placed by its own rule, so the view shift and
  // padding are dropped below to keep it from being moved twice. Inside a region, a packet tag hit
  // overrules the side tag.
  const bool own_place = engaged && (widescreen_in_left_hud_packet() ||
                                     ((!region || !widescreen_packet_tag_hit()) && gpu_ws_side_tag(&side)));
  if (own_place) view.shift = view.padding[0] = view.padding[1] = 0;
  s.cmd_shift = view.shift;
  gpu_backend_wide_params(configured && engaged && v.view_w <= kMaxViewWidth, view.shift, view.padding[0],
                          view.padding[1]);
}
