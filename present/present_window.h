// The window decisions of presentation: OpenGL attributes, the default window
// size, the windowed / borderless / exclusive fullscreen switch and the SDL
// renderer of the software present path.
#pragma once

typedef struct SDL_Window SDL_Window;
typedef struct SDL_Renderer SDL_Renderer;

// Core profile 3.3, double buffered, 8-bit stencil; call before the window exists.
void present_set_gl_attributes();

// The window-size rule on a display whose usable area is uw x uh (have_usable
// 0 when it could not be read): n = uh / 360 (2 when below 3) steps of 240
// lines, at least 640 wide, clamped to the usable area, height from a:b.
void present_window_size_rule(int have_usable, int uw, int uh, int requested_width, int a, int b, int* w, int* h);
// The default window size on the primary display: *width in is the player's
// width (0 automatic), out the chosen width; *height out.
void present_pick_window_size(int* width, int* height, int a, int b);

// A display mode as the fullscreen choice sees it.
struct PresentDisplayMode {
  int w, h;
  double refresh_hz;
};
// The exclusive mode for a requested refresh: the mode at the desktop size
// whose refresh is closest to requested_hz, taken when within 0.6 Hz.
// Returns the index into modes, or -1 when the desktop mode stays.
int present_choose_refresh_mode(const PresentDisplayMode* modes, int count, PresentDisplayMode desktop,
                                int requested_hz);
// Mode 0 windowed, 1 borderless full-display window, 2 exclusive fullscreen
// (with PS1_CORVALE_REFRESH_HZ). 0 on success or when already in that mode,
// -1 on failure (SDL's error text is left set) or a mode above 2.
int present_pick_fullscreen_mode(SDL_Window* window, int mode);

// The software present path's SDL renderer: created with the default driver;
// a vsync value other than 0 and 1 turns its vsync on at once. Null on failure.
SDL_Renderer* present_create_renderer(SDL_Window* window, int vsync);
void present_destroy_renderer();
// The window's renderer, or null when none exists (the OpenGL back end presents itself).
SDL_Renderer* app_window_renderer();
