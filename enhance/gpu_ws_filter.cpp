// The widescreen engine's GP0 primitive filter: the GP0 decoder hands it each
// command and primitive (runtime/bus/machine_edge.h, Gp0FilterStage), and it
// applies the squash placement (enhance/gpu_ws_place.h) and the native-wide
// placement (enhance/gpu_ws_native.h), the strips and the per-command view
// and coverage bookkeeping, in the order the decoder had them.
#include "enhance/gpu_ws_filter.h"

#include "enhance/enhance.h"
#include "enhance/gpu_ws_coverage.h"
#include "enhance/gpu_ws_native.h"
#include "enhance/gpu_ws_place.h"
#include "enhance/gpu_ws_strips.h"
#include "enhance/gpu_ws_view.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/gpu_internal.h"

namespace {

// The squash placement runs only while a squash ratio is set.
bool squash_on() {
  int num = 1, den = 1;
  widescreen_squash_ratio(&num, &den);
  return num != den;
}

bool native_wide_on() { return widescreen_mode() == 2; }

// Squash-mode placement of a polygon's vertices, in the order of the primitive's kind.
void place_polygon(bool quad, bool shaded, bool textured, int* xs, int* ys) {
  // Every polygon rule keys on the packet's guest address: none for words
  // written to the port by the CPU.
  if (g_gpu.regs.gp0_cmd_source_addr == 0xFFFFFFFFu) return;
  if (!quad) {
    gpu_ws_auto_ui_polygon(xs, ys, 3);
    return;
  }
  if (textured && !shaded) {
    gpu_ws_sprite_anchor_quad(xs);
    gpu_ws_auto_ui_quad(xs, ys);
    return;
  }
  if (!textured && !shaded) {
    // A flat quad: the HUD rule first, then a sprite tag.
    gpu_ws_auto_ui_quad(xs, ys);
    gpu_ws_sprite_quad(xs);
    return;
  }
  gpu_ws_sprite_quad(xs);
  gpu_ws_auto_ui_quad(xs, ys);
}

// A flat quad covering the screen is drawn as one rectangle, widened over the
// native-wide view.
bool full_screen_quad(const int* xs, const int* ys, uint32_t w0) {
  if (!(xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3])) return false;
  GpuWsNative v;
  gpu_ws_native_view(&v);
  if (!(xs[0] <= 0 && ys[0] <= 0 && xs[0] < xs[1] && ys[0] < ys[2] && xs[1] >= v.base_w && ys[2] >= v.disp_h))
    return false;
  int x = xs[0], w = xs[1] - xs[0];
  gpu_ws_full_width(&x, ys[0], &w, ys[2] - ys[0]);
  const GpuState& g = g_gpu.regs;
  gpu_backend_set_blend_mode((int)((w0 >> 25) & 1), (int)g.semi_transparency);
  gpu_backend_draw_rect(x + g.draw_offset_x, ys[0] + g.draw_offset_y, w, ys[2] - ys[0], gpu_color15(w0));
  return true;
}

int polygon(Gp0Primitive* p) {
  const uint32_t op = p->op;
  const bool shaded = (op >> 4) & 1, textured = (op >> 2) & 1, quad = (op >> 3) & 1;
  const int n = quad ? 4 : 3;
  int* xs = p->xs;
  int* ys = p->ys;
  const bool wide = native_wide_on();
  const bool flat_quad = quad && !shaded && !textured;
  if (wide && flat_quad && gpu_ws_black_separator_quad(xs, ys, p->w0)) return 1;
  // A scale-tagged quad takes no other placement.
  const bool scaled = quad && !textured && gpu_ws_packet_scale(xs, ys);
  const bool backdrop = wide && flat_quad && !scaled && gpu_ws_backdrop_fillers(xs, ys, p->w0);
  if (!scaled && !backdrop && squash_on()) place_polygon(quad, shaded, textured, xs, ys);
  if (wide && flat_quad && full_screen_quad(xs, ys, p->w0)) return 1;
  if (wide && !scaled && !backdrop) {
    if (quad && !(shaded && textured)) gpu_ws_edge_stretch(xs, ys);
    gpu_ws_shift_vertices(xs, n);
  }
  return 0;
}

int line(Gp0Primitive* p) {
  if (!native_wide_on()) return 0;
  const bool shaded = p->op >= 0x50;
  if (!shaded && gpu_ws_black_separator_line(p->xs, p->ys, p->w0)) return 1;
  gpu_ws_shift_vertices(p->xs, 2);
  return 0;
}

int rectangle(Gp0Primitive* p) {
  const uint32_t op = p->op;
  const bool textured = (op >> 2) & 1;
  const uint32_t size_code = (op >> 3) & 3;
  const bool wide = native_wide_on();
  if (wide && size_code == 0 && !textured &&
      gpu_ws_black_separator_rect(p->x, p->y, p->w, p->h, p->vertex_word, p->w0))
    return 1;
  const bool strip = textured && size_code == 0;
  if (strip && wide) gpu_ws_strip_bars(p->y, p->h);
  if (strip && squash_on()) {
    GpuWsTexRect tiles = {p->x, p->y, p->w, p->h, p->u, p->v, p->clut_x, p->clut_y, p->page};
    if (gpu_ws_strip_tiles(&tiles)) return 1;
    p->x = tiles.x;
    p->w = tiles.w;
    p->u = tiles.u;
  }
  if (p->w < 1 || p->h < 1) return 1;
  if (wide && size_code == 0 && !textured) gpu_ws_full_width(&p->x, p->y, &p->w, p->h);
  // Squash placement: the texture keeps its full width and is drawn narrower.
  p->tex_w = p->w;
  p->tex_h = p->h;
  if (squash_on() && !(size_code == 3 && textured && gpu_wide_packet_base())) {
    if (size_code == 0) {
      gpu_ws_squash_variable_rect(textured, &p->x, &p->y, &p->w, &p->h);
    } else {
      int nw = gpu_ws_squash_rect(&p->x, &p->y, p->w, &p->h);
      if (nw > 0 && size_code != 1) p->w = nw;
    }
  }
  if (wide && !(size_code == 3 && textured && gpu_wide_packet_base())) p->x += gpu_ws_side_shift(p->x, p->w);
  return 0;
}

}  // namespace

int gpu_ws_primitive_filter(Gp0Primitive* p, int stage) {
  switch (stage) {
    case GP0_FILTER_VIEW: gpu_ws_view_command(p->op); return 0;
    case GP0_FILTER_COMMAND:
      if (native_wide_on()) gpu_ws_coverage_command(p->op);
      return gpu_ws_duplicate_pass(p->op);
    case GP0_FILTER_FILL: gpu_ws_fill_rows(p->x, p->y, p->h, p->colour); return 0;
    case GP0_FILTER_POLYGON: return polygon(p);
    case GP0_FILTER_LINE: return line(p);
    case GP0_FILTER_RECT: return rectangle(p);
    case GP0_FILTER_CLIP:
      if (native_wide_on()) gpu_ws_widened_area(&p->area_left, &p->area_right);
      return 0;
    case GP0_FILTER_SPRITE: return gpu_ws_wide_sprite(p->x, p->y, p->u, p->v, p->clut_x, p->clut_y, p->page);
    case GP0_FILTER_AFTER_STRIP:
      if (native_wide_on()) gpu_ws_strip_repeats({p->x, p->y, p->w, p->h, p->u, p->v, p->clut_x, p->clut_y, p->page});
      return 0;
    case GP0_FILTER_RESET: gpu_ws_coverage_reset_frame(); return 0;
    case GP0_FILTER_REGION:
      gpu_ws_view_region_reset();
      gpu_ws_view_refresh();
      return 0;
    default: return 0;
  }
}
