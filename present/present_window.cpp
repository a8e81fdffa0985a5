// Window size, fullscreen modes and the software path's renderer.
#include "present/present_window.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/env.h"

namespace {

// Sizes the desktop window, switches it between windowed, borderless and exclusive fullscreen, and
// holds the SDL renderer of the software path. The switch keeps the current mode and the
// remembered windowed placement in s_mode, so leaving fullscreen can put position, size and
// decorations back. The size and refresh rules are plain arithmetic on their arguments; small
// wrappers feed them what SDL reports about the display. Destroying the renderer also resets
// s_mode.
SDL_Renderer* s_renderer;

// Mode 0 windowed, 1 borderless, 2 exclusive, and the windowed state saved
// when leaving mode 0 so it can come back exactly.
struct WindowModeState {
  int mode;
  int x, y, w, h;
  bool bordered, resizable, maximized, cursor_visible;
  bool saved;
};
WindowModeState s_mode = {0, 0, 0, 0, 0, true, true, false, true, false};

// Width of a 480-line picture at a:b, widened to 64 bits before multiplying: 4:3 gives 640, 16:9
// gives 853.
long long fit_width(int a, int b) { return (long long)a * 480 / b; }

}  // namespace

void present_set_gl_attributes() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
}

// Example: 2560x1400 usable at 4:3 with no requested width gives n = 1400 / 360 = 3, so 4 * 3 *
// 240 / 3 = 960 wide and 720 high. A ratio with a non-positive side counts as 4:3.
void present_window_size_rule(int have_usable, int uw, int uh, int requested_width, int a, int b, int* w, int* h) {
  if (a <= 0 || b <= 0) a = 4, b = 3;
  long long width;
  if (!have_usable || uw <= 0) {
    width = requested_width > 0 ? (requested_width > 640 ? requested_width : 640)
                                : (fit_width(a, b) > 640 ? fit_width(a, b) : 640);
  } else if (requested_width <= 0 && uh <= 0) {
    width = fit_width(a, b) > 640 ? fit_width(a, b) : 640;
  } else {
    if (requested_width <= 0) {
      // Whole steps of 240 lines that fit the usable height with room for
      // the window frame; small displays get the 480-line window.
      int n = uh / 360;
      if (n < 3) n = 2;
      long long by_steps = (long long)a * n * 240 / b;
      width = by_steps > 640 ? by_steps : 640;
    } else {
      width = requested_width > 640 ? requested_width : 640;
    }
    if (uh > 0) {
      if (width > uw) width = uw;
      // When the height doesn't fit, it decides the width, even below the 640 minimum: 640 at 4:3
      // needs 480 lines, so with uh = 400 the width drops to 533 and the height to 399.
      if ((long long)uh < (long long)b * width / a) width = (long long)a * uh / b;
    }
  }
  long long height = (long long)b * width / a;
  *w = (int)width;
  *h = (int)(height > 0 ? height : 1);
}

void present_pick_window_size(int* width, int* height, int a, int b) {
  SDL_Rect r = {0, 0, 0, 0};
  int ok = SDL_GetDisplayUsableBounds(0, &r) == 0 && r.w > 0;
  present_window_size_rule(ok, r.w, r.h, *width, a, b, width, height);
}

int present_choose_refresh_mode(const PresentDisplayMode* modes, int count, PresentDisplayMode desktop,
                                int requested_hz) {
  if (requested_hz <= 0) return -1;
  int best = -1;
  double best_gap = 0;
  for (int i = 0; i < count; i++) {
    if (modes[i].w != desktop.w || modes[i].h != desktop.h) continue;
    double gap = std::fabs(modes[i].refresh_hz - requested_hz);
    // The strict comparison keeps the earlier of two equally close modes. The first candidate is
    // taken whatever its gap; the 0.6 Hz test below judges the winner.
    if (best < 0 || gap < best_gap) best = i, best_gap = gap;
  }
  return best >= 0 && best_gap <= 0.6 ? best : -1;
}

namespace {

void save_windowed_state(SDL_Window* window) {
  Uint32 flags = SDL_GetWindowFlags(window);
  s_mode.bordered = !(flags & SDL_WINDOW_BORDERLESS);
  s_mode.maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
  s_mode.resizable = (flags & SDL_WINDOW_RESIZABLE) != 0;
  // The position and size to come back to are those of the unmaximized window, so it is restored
  // and events are pumped before they are read. The maximized flag is kept to reapply later.
  if (s_mode.maximized) {
    SDL_RestoreWindow(window);
    SDL_PumpEvents();
  }
  SDL_GetWindowPosition(window, &s_mode.x, &s_mode.y);
  SDL_GetWindowSize(window, &s_mode.w, &s_mode.h);
  s_mode.cursor_visible = SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE;
  s_mode.saved = true;
}

// The exclusive mode: the desktop mode, or the mode PS1_CORVALE_REFRESH_HZ
// asks for when the display offers it within 0.6 Hz.
int exclusive_mode(int display, SDL_DisplayMode* out) {
  SDL_DisplayMode desktop;
  if (display < 0 || SDL_GetDesktopDisplayMode(display, &desktop) != 0) return 0;
  *out = desktop;
  int64_t asked = 0;
  // An unset or out-of-range request still succeeds, with the desktop mode already in *out.
  if (!env_int("PS1_CORVALE_REFRESH_HZ", &asked) || asked <= 0 || asked > 100000) return 1;
  int requested = (int)asked;
  enum { kMaxModes = 256 };
  PresentDisplayMode modes[kMaxModes];
  SDL_DisplayMode sdl_modes[kMaxModes];
  int n = SDL_GetNumDisplayModes(display);
  if (n > kMaxModes) n = kMaxModes;
  int count = 0;
  for (int i = 0; i < n; i++) {
    // count advances only on success, so an unreadable mode leaves no gap and pick indexes both
    // arrays alike.
    if (SDL_GetDisplayMode(display, i, &sdl_modes[count]) != 0) continue;
    modes[count] = {sdl_modes[count].w, sdl_modes[count].h, (double)sdl_modes[count].refresh_rate};
    count++;
  }
  PresentDisplayMode want = {desktop.w, desktop.h, (double)desktop.refresh_rate};
  int pick = present_choose_refresh_mode(modes, count, want, requested);
  if (pick >= 0) {
    *out = sdl_modes[pick];
    printf("Kelvane: requested refresh %d Hz accepted at %dx%d\n", requested, out->w, out->h);
  } else {
    printf("Kelvane: refresh %d Hz unsupported at %dx%d; using desktop %.2f Hz\n", requested, desktop.w,
           desktop.h, (double)desktop.refresh_rate);
  }
  fflush(stdout);
  return 1;
}

}  // namespace

int present_pick_fullscreen_mode(SDL_Window* window, int mode) {
  if (!window || mode < 0 || mode > 2) {
    SDL_SetError("fullscreen mode %d without a window or out of range", mode);
    return -1;
  }
  if (mode == s_mode.mode) return 0;
  int display = SDL_GetWindowDisplayIndex(window);
  SDL_Rect bounds;
  SDL_DisplayMode chosen;
  // These lookups can fail, so they run before the window is touched: a failure here leaves the
  // window and s_mode as they were.
  if (mode == 1 && (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0)) return -1;
  if (mode == 2 && !exclusive_mode(display, &chosen)) return -1;
  // Switching between modes 1 and 2 must not overwrite the saved windowed placement with a
  // fullscreen one.
  if (s_mode.mode == 0) save_windowed_state(window);

  if (SDL_SetWindowFullscreen(window, 0) != 0) return -1;
  if (SDL_SetWindowDisplayMode(window, mode == 2 ? &chosen : nullptr) != 0) return -1;
  SDL_RestoreWindow(window);
  SDL_PumpEvents();

  if (mode == 1) {
    SDL_SetWindowBordered(window, SDL_FALSE);
    SDL_SetWindowResizable(window, SDL_FALSE);
    SDL_SetWindowPosition(window, bounds.x, bounds.y);
    SDL_SetWindowSize(window, bounds.w, bounds.h);
    SDL_PumpEvents();
    s_mode.mode = 1;
    SDL_ShowCursor(SDL_DISABLE);
    return 0;
  }
  // Reached for modes 0 and 2. Coming from borderless, exclusive mode also gets the saved
  // decorations and size back first.
  if (s_mode.saved) {
    SDL_SetWindowBordered(window, s_mode.bordered ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowResizable(window, s_mode.resizable ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowSize(window, s_mode.w, s_mode.h);
    SDL_SetWindowPosition(window, s_mode.x, s_mode.y);
  }
  if (mode == 2 && SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) != 0) return -1;
  // Maximizing comes after the normal size and position are set, so those remain what the window
  // restores to.
  if (mode == 0 && s_mode.saved && s_mode.maximized) SDL_MaximizeWindow(window);
  s_mode.mode = mode;
  SDL_ShowCursor(mode == 0 && s_mode.cursor_visible ? SDL_ENABLE : SDL_DISABLE);
  return 0;
}

SDL_Renderer* present_create_renderer(SDL_Window* window, int vsync) {
  if (!window) return nullptr;
  s_renderer = SDL_CreateRenderer(window, -1, 0);
  if (s_renderer && vsync != 0 && vsync != 1) SDL_RenderSetVSync(s_renderer, 1);
  return s_renderer;
}

// The window goes away with its renderer: the next window starts windowed.
void present_destroy_renderer() {
  if (s_renderer) SDL_DestroyRenderer(s_renderer);
  s_renderer = nullptr;
  s_mode = {0, 0, 0, 0, 0, true, true, false, true, false};
}

SDL_Renderer* app_window_renderer() { return s_renderer; }
