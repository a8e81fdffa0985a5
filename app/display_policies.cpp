// Display-aspect and controller policies a mod may set.
#include "app/display_policies.h"

#include <SDL.h>

#include <cstdio>

#include "present/display_layout.h"
#include "present/frame_window_ratio.h"
#include "app/video_choice.h"
#include "app/window.h"
#include "gpu/gl/gl_diag_entry.h"
#include "present/present.h"

// Checks what a mod asks for on picture shape and controllers, and stores accepted values in
// shared globals. Both aspect setters use one test, which wants 1..99 on each side and nothing
// narrower than 4:3: 16:9 passes as 48 >= 36, while 5:4 fails as 15 < 16. A refused call prints to
// stderr, returns 0 and leaves the state as it was. The reset overwrites earlier mod choices, so
// mods must make their calls after it.
static bool aspect_ok(uint32_t a, uint32_t b) { return a >= 1 && a <= 99 && b >= 1 && b <= 99 && 3 * a >= 4 * b; }

int host_set_fixed_display_aspect(uint32_t a, uint32_t b) {
  if (!aspect_ok(a, b)) {
    fprintf(stderr, "veldrun: mod rejected invalid display aspect %u:%u\n", a, b);
    return 0;
  }
  g_display_aspect.num = (int32_t)a;
  g_display_aspect.den = (int32_t)b;
  g_display_aspect.adaptive = 0;
  printf("veldrun: mod selected fixed display aspect %u:%u\n", a, b);
  return 1;
}

int host_set_display_aspect(uint32_t a, uint32_t b, int adaptive) {
  // The adaptive path ends here and leaves the logical size and the current layout alone.
  if (adaptive) return host_set_adaptive_aspect(a, b);
  if (!host_set_fixed_display_aspect(a, b)) return 0;
  set_display_aspect((int)a, (int)b);
  // The software path letterboxes to a logical size of the aspect.
  const int scale = g_video_choice.render_scale > 0 ? g_video_choice.render_scale : 1;
  const int height = scale * 480;
  // For 16:9 at scale 2 the height is 960 and the width 16 * 960 / 9 = 1706, rounded down.
  g_display_aspect.logical_width = (int32_t)((int64_t)a * height / b);
  if (SDL_Renderer* r = app_window_renderer()) SDL_RenderSetLogicalSize(r, g_display_aspect.logical_width, height);
  host_display_layout_invalidate();
  host_apply_display_layout();
  return 1;
}

int host_set_adaptive_aspect(uint32_t a, uint32_t b) {
  if (!(a == 0 && b == 0) && !aspect_ok(a, b)) {
    fprintf(stderr, "veldrun: mod rejected invalid adaptive display aspect %u:%u\n", a, b);
    return 0;
  }
  DisplayAspectState& d = g_display_aspect;
  d.adaptive = 1;
  d.bound_a = (int32_t)a;
  d.bound_b = (int32_t)b;
  if (a)
    printf("veldrun: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n", d.num, d.den,
           a, b);
  else
    printf("veldrun: mod selected adaptive display aspect (initial %d:%d, fit to window, no upper aspect limit)\n",
           d.num, d.den);
  return 1;
}

int host_set_controller_mode(uint32_t player, uint32_t mode) {
  // player is unsigned, so this one comparison keeps the array index within 0..1.
  if (player > 1 || (mode != 1 && mode != 2)) {
    fprintf(stderr, "veldrun: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
    return 0;
  }
  g_controller_mode_override[player] = (int32_t)mode;
  return 1;
}

int host_set_controller_presentation(uint32_t player, ControllerPolicyFn callback, uint32_t initial_mode,
                                     uint32_t flag) {
  if (!callback || player > 1 || (initial_mode != 1 && initial_mode != 2)) {
    fprintf(stderr, "veldrun: mod rejected controller-presentation policy (player %u, initial mode %u)\n", player,
            initial_mode);
    return 0;
  }
  g_controller_policy[player] = {callback, initial_mode, flag != 0};
  return 1;
}

void host_display_policies_reset() {
  // num and den are not touched, so the current aspect stays.
  g_display_aspect.adaptive = 0;
  g_display_aspect.bound_a = 16;
  g_display_aspect.bound_b = 9;
  for (int i = 0; i < 2; i++) {
    g_controller_policy[i] = {nullptr, 1, 0};
    // -1 lies outside the modes the setter accepts, so it cannot be mistaken for an override.
    g_controller_mode_override[i] = -1;
  }
}
