// Display layout. The field-of-view scale is applied once at start-up with the
// title's settings, not here.
#include "present/display_layout.h"

#include <cstdint>

#include "enhance/widescreen.h"
#include "gte/gte_projection.h"
#include "present/frame_window_ratio.h"
#include "runtime/core/boot_hooks.h"

namespace {

struct LayoutCache {
  int32_t mode = -1;  // -1: recompute
  int32_t a = 0, b = 0;
};
LayoutCache s_cache;
int s_split_view = 0, s_projection_method = 0;

// Only mode 1 squashes the geometry to the display aspect; modes 0 and 2 leave it at 4:3. The
// cache compares just the mode and aspect, so a change in the sprite anchor or HUD squash needs
// host_display_layout_invalidate to get through.
void apply(int32_t mode, int32_t a, int32_t b) {
  if (mode == s_cache.mode && a == s_cache.a && b == s_cache.b) return;
  s_cache = {mode, a, b};
  if (mode == 1)
    gte_set_aspect_squash(a, b);
  else
    gte_set_aspect_squash(4, 3);
  widescreen_set_aspect(a, b, widescreen_sprite_anchor_addr(), widescreen_hud_sprt_squash(), mode);
}

}  // namespace

void host_apply_display_layout() {
  DisplayAspectState& d = g_display_aspect;
  if (!d.hold_43_until_entry && !boot_state_captured()) {
    // The boot logo and the BIOS are 4:3 pictures.
    d.hold_43_until_entry = 1;
    // The direct calls below bypass apply(), so the cache must go stale or the first layout after
    // the hold could be skipped as a repeat.
    s_cache.mode = -1;
    gte_set_aspect_squash(4, 3);
    widescreen_set_aspect(4, 3, widescreen_sprite_anchor_addr(), widescreen_hud_sprt_squash(), 0);
  }
  if (d.hold_43_until_entry) return;
  const int native_wide = d.native_wide && !(s_split_view && s_projection_method);
  const int32_t a = d.num, b = d.den;
  // Cross-multiplied in 64 bits, so 8:6 also counts as 4:3 and large values cannot overflow.
  const bool is_43 = (int64_t)3 * a == (int64_t)4 * b;
  int32_t mode;
  if (is_43 || native_wide)
    mode = is_43 ? 0 : 2;
  else
    mode = widescreen_clamp_43() ? 0 : 1;
  apply(mode, a, b);
}

void host_display_layout_invalidate() { s_cache.mode = -1; }

void host_set_native_wide(int flag) {
  g_display_aspect.native_wide = flag != 0;
  host_display_layout_invalidate();
  host_apply_display_layout();
}
int host_native_wide() { return g_display_aspect.native_wide; }

// Takes effect at the next host_apply_display_layout, unlike host_set_native_wide, which applies
// at once.
void host_display_layout_set_split_projection(int vertical_split, int projection) {
  s_split_view = vertical_split != 0;
  s_projection_method = projection != 0;
  host_display_layout_invalidate();
}
