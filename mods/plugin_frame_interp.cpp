/*
 * Sets the host's interpolation policies at activation, then runs the render passes planned for
 * each guest frame. The per-frame call first matches the blend mode to whether passes can run,
 * using a flag that activation resets, so activation has to come first.
 */
#include "mods/plugin_frame_interp.h"

#include <cstring>

#include "app/mod_policies.h"
#include "mods/plugin_host_api.h"

// Passes are refused for now (not for good): blend motion-adaptively until they
// come back, then hold again.
static bool s_hold_fallback = false;

void frame_interp_plugin_reset_for_tests() { s_hold_fallback = false; }

// "display", an absent option or anything but a plain decimal: 0 (display refresh).
static uint32_t rate_option(const char* package, const char* feature, const char* option) {
  char value[16];
  if (!package || !feature || !option || !plugin_get_option(package, feature, option, value, sizeof value)) return 0;
  if (strcmp(value, "display") == 0) return 0;
  uint64_t rate = 0;
  const char* p = value;
  // At most 15 digits fit in the buffer, so the 64-bit sum can't overflow; "5000000000" is clamped
  // to 4294967295 below, while "60x" and an empty text give 0.
  for (; *p >= '0' && *p <= '9'; p++) rate = rate * 10 + (uint64_t)(*p - '0');
  if (p == value || *p) return 0;
  return rate > UINT32_MAX ? UINT32_MAX : (uint32_t)rate;
}

int frame_interp_plugin_activate(const char* package, const char* feature, const char* option, uint32_t flip_shown) {
  const uint32_t rate = rate_option(package, feature, option);
  s_hold_fallback = false;
  if (!host_set_interpolation_source(1)) return 0;
  if (!pass_set_flip_shown_checked(flip_shown)) return 0;
  if (!host_set_interpolation_blend(2)) return 0;
  return host_set_interpolation_rate(rate);
}

int frame_interp_plugin_frame(CpuContext* cpu, const RenderPassRequest* request, RenderPassBody body, void* user) {
  const int status = render_pass_available();
  const bool fallback = status == 2 || status == 3;
  // The host is called only when the state changes, and this happens before the request is
  // checked, so a frame with an invalid request still updates the blend mode.
  if (fallback != s_hold_fallback) {
    s_hold_fallback = fallback;
    host_set_interpolation_blend(fallback ? 1 : 2);
  }
  if (!cpu || !request || !body || request->struct_size < 20 || request->frames == 0 || request->w == 0 ||
      request->h == 0)
    return 0;
  int32_t alphas[16];
  const uint32_t planned = render_pass_plan_request(request->frames, request->plan_argument, alphas, 16);
  int kept = 0;
  // The second bound keeps the loop inside alphas if the planner answers more than 16.
  for (uint32_t i = 0; i < planned && i < 16; i++) {
    const RenderPassArgs pass = {16, (uint32_t)alphas[i], request->x, request->y, request->w, request->h};
    if (render_pass_run_any(cpu, &pass, body, user)) kept++;
  }
  return kept;
}
