// Overhang statistics: 3D scenes draw polygons well past the 4:3 edges (the
// world goes on beyond the picture); menus and 2D screens do not. Two
// consecutive frames with at least four such polygons stamp the frame the
// widescreen gate takes as evidence that the picture may be wide.
#include "gpu/gpu.h"
#include "runtime/bus/machine_edge.h"

namespace {

constexpr int kOverhangPixels = 24;
constexpr uint32_t kOverhangPolygons = 4;
// The narrowest display: a polygon within it plus the margin never overhangs.
constexpr int kNarrowestWidth = 256;

}  // namespace

void gpu_overhang_note(uint32_t opcode) {
  if (opcode < 0x20 || opcode >= 0x40) return;
  int xmin = 0, xmax = 0;
  gpu_gp0_x_extent(opcode, &xmin, &xmax);
  if (xmin >= -kOverhangPixels) {
    // Past the right edge only: the width is looked up for these alone.
    if (xmax <= kNarrowestWidth + kOverhangPixels) return;
    int w = machine_hooks.widescreen_nw_view_width();
    if (w <= 0) {
      DisplayGeometry g{};
      gpu_get_display_geometry(&g);
      w = g.width > 0 ? g.width : 320;
    }
    if (xmax <= w + kOverhangPixels) return;
  }
  if (machine_hooks.widescreen_packet_is_hud()) return;
  GpuFrontExtra& e = g_gpu.extra;
  const uint32_t frame = (uint32_t)host_frame_count;
  if (!e.ovh_have_frame || e.ovh_frame != frame) {
    e.ovh_prims = e.ovh_have_frame && e.ovh_frame + 1 == frame ? e.ovh_count : 0;
    e.ovh_frame = frame;
    e.ovh_have_frame = 1;
    e.ovh_count = 1;
  } else {
    e.ovh_count++;
  }
  if (e.ovh_count != kOverhangPolygons || (e.ovh_have_mark && e.ovh_marked_frame == frame)) return;
  const bool follows = e.ovh_have_mark && e.ovh_marked_frame + 1 == frame;
  e.ovh_marked_frame = frame;
  e.ovh_have_mark = 1;
  if (!follows) return;
  e.last_ovh_frame = frame;
  machine_hooks.widescreen_note_overhang_frame(frame);
}

void gpu_overhang_state(uint32_t* ovh_prims, uint32_t* last_ovh_frame) {
  if (ovh_prims) *ovh_prims = g_gpu.extra.ovh_prims;
  if (last_ovh_frame) *last_ovh_frame = g_gpu.extra.last_ovh_frame;
}
