// Adaptive view, backdrop windows and the wide-packet region.
#include "enhance/widescreen_adaptive.h"

#include <algorithm>

#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "enhance/gpu_ws_view.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"

namespace {

constexpr int kWindows = 8;

struct BackdropWindow {
  uint32_t lo, hi, frame;
  int used;
  WidescreenView view;
};

// The view is cached here for one frame. Both setters clear computed, so a changed anchor or bound
// takes effect at the next query even within the same frame.
struct AdaptiveState {
  uint32_t anchors[4];  // view x, left bound, right bound, flag byte
  int bounds_on;
  int32_t bounds_left, bounds_right;
  int computed;
  uint32_t computed_frame;
  WidescreenView view;
  BackdropWindow windows[kWindows];
  int next_window;
};
AdaptiveState s;

// Guest reads that touch no device: the anchors may point anywhere.
uint16_t peek16(uint32_t addr) {
  // Reads the aligned word and shifts out the wanted half: address 0x1002 takes the word at 0x1000
  // and shifts it by 16. A peek that leaves w alone gives 0.
  uint32_t w = 0;
  bus_peek32(addr & ~3u, &w);
  return (uint16_t)(w >> (8 * (addr & 2)));
}

// Shares 2*b extra columns between the sides, so left + right + both paddings equals 2*b on each
// path. What one side cannot use goes to the other, and the remainder becomes padding. With b 53,
// x 100 and bounds 80 to 400, left is 20, right 86 and shift -33; with x 10 and bounds 0 to 30,
// left is 10, right 20, each padding 38 and shift -5.
void compute(WidescreenView* v) {
  const int32_t b = widescreen_nw_side_extra();
  *v = {b, b, 0, {0, 0}};
  if (bus_peek8(s.anchors[3]) == 0) return;
  const int32_t x = peek16(s.anchors[0]);
  int32_t d = peek16(s.anchors[1]), e = peek16(s.anchors[2]);
  if (s.bounds_on && s.bounds_right >= s.bounds_left) {
    d = s.bounds_left;
    e = s.bounds_right;
  }
  // A view X outside the bounds keeps the even split set above; going on would produce negative
  // room on a side.
  if (e < x || x < d || b <= 0 || e < d) return;
  const int32_t diff = x - d;
  const int32_t right = std::min(e - x, 2 * b - std::min(diff, b));
  const int32_t t = 2 * b - right;
  const int32_t left = std::min(diff, t);
  const int32_t rest = t - left;
  v->left = left;
  v->right = right;
  v->padding[0] = rest / 2;
  v->padding[1] = rest - rest / 2;
  v->shift = left + v->padding[0] - b;
}

}  // namespace

void widescreen_configure_adaptive_view(uint32_t view_x_addr, uint32_t left_addr, uint32_t right_addr,
                                        uint32_t flag_addr) {
  s.anchors[0] = view_x_addr;
  s.anchors[1] = left_addr;
  s.anchors[2] = right_addr;
  s.anchors[3] = flag_addr;
  s.computed = 0;
  gpu_ws_view_refresh();
}

void widescreen_set_adaptive_view_bounds(int enable, int left, int right) {
  s.bounds_on = enable != 0;
  s.bounds_left = left;
  s.bounds_right = right;
  s.computed = 0;
}

int widescreen_backdrop_anchors(uint32_t out[4]) {
  int set = 0;
  for (int i = 0; i < 4; i++) {
    if (out) out[i] = s.anchors[i];
    set += s.anchors[i] != 0;
  }
  return set == 4 ? 2 : set ? 1 : 0;
}

int widescreen_adaptive_view_engaged() {
  return widescreen_backdrop_anchors(nullptr) == 2 && widescreen_nw_engaged() && widescreen_nw_base_width() <= 384;
}

int widescreen_adaptive_view(WidescreenView* v) {
  if (!widescreen_adaptive_view_engaged()) return 0;
  const uint32_t now = cpu_frame_index();
  if (!s.computed || s.computed_frame != now) {
    compute(&s.view);
    s.computed = 1;
    s.computed_frame = now;
  }
  if (v) *v = s.view;
  return 1;
}

void widescreen_adaptive_view_extents(int32_t* left, int32_t* right) {
  WidescreenView v;
  // v is filled only when the adaptive view answers 1, so it must not be read while on is 0.
  const int on = !gpu_wide_packet_region_active() && widescreen_adaptive_view(&v);
  *left = on ? v.left : 0;
  *right = on ? v.right : 0;
}

void widescreen_set_backdrop_window(uint32_t lo, uint32_t hi) {
  BackdropWindow& w = s.windows[s.next_window];
  // Slots are reused in turn, so a ninth window replaces the oldest.
  s.next_window = (s.next_window + 1) % kWindows;
  w.lo = lo & 0x1FFFFFFFu;
  w.hi = hi & 0x1FFFFFFFu;
  w.frame = cpu_frame_index();
  w.used = 1;
  widescreen_get_view(&w.view);
}

int widescreen_backdrop_window_view(uint32_t addr, WidescreenView* v) {
  const uint32_t now = cpu_frame_index();
  for (const BackdropWindow& w : s.windows) {
    // A window set in frame 10 matches in frames 10 and 11. The stored bounds are physical, so
    // addr must be physical too; hi itself is outside.
    if (!w.used || now - w.frame > 1 || addr < w.lo || addr >= w.hi) continue;
    if (v) *v = w.view;
    return 1;
  }
  return 0;
}

void widescreen_set_wide_packet_region(uint32_t address, uint32_t size) {
  const uint32_t base = address & 0x1FFFFFFFu;
  gpu_wide_packet_region_set(base, (base & 31) == 0 && size >= 32 ? size : 0);
}
