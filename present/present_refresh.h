// The panel refresh match of the window's display (present_match_host_refresh
// itself is declared in present/present.h, where its callers look).
#pragma once
#include <cstdint>

typedef struct SDL_Window SDL_Window;
struct PresentPacing;

// The window whose display is measured (null: nothing is measured).
void present_bind_window(SDL_Window* window);
// The current refresh of a display and the highest one at its size, with
// PSX_HOST_REFRESH_HZ / PSX_HOST_REFRESH_MAX_HZ standing in when set.
void present_measure_refresh(int display, double* refresh, double* highest);
// The current refresh of the bound window's display (0 without a window or
// when unknown), measured now.
double present_window_refresh();
// 1 when the display was measured less than a second ago.
int present_refresh_throttled(const PresentPacing* p, int display, uint64_t now_ms);
// The period the pacer holds now: the panel's when the last measured panel
// rate lies within 2 % of the guest's current rate, else the guest's (so a
// guest rate change between measurements is followed at once). Stored as
// the pacing period.
double present_pacing_period();
// The swap interval driver vsync may use now (0 when the pacer paces).
int present_vsync_for_guest();
// Applies it to the GL renderer, the Vulkan hook and the SDL renderer,
// reports it to the statistics and prints the cadence line the first time.
void present_apply_swap_interval();
// The one present-cadence line (printed once).
void present_log_cadence();
