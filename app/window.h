// The game window on the SDL software-present path.
#pragma once

#include "present/present_window.h"

struct WindowRequest {
  const char* title;
  int hidden;        // --hidden-window: created hidden, always windowed
  int fullscreen;    // 0 windowed, 1 borderless fullscreen, 2 exclusive
  int antialiasing;  // linear scaling hint for the renderer
  int window_width;  // the settings' width, 0 for the default
  int aspect_w, aspect_h;
  int scale;         // internal scale of the software path
  int netplay_1x;    // netplay software-present modes present at 1x
  int opengl;        // the OpenGL back end: an OpenGL window and its context
  int match_display;    // internal resolution "display": the scale follows the window's display
  int reference_lines;  // the native height the display's lines are compared with
  int supersample;      // thousandths
  const char* program_path;  // argv[0], where the icon search looks last
};

// The SDL hints and SDL video and gamepad start. On failure prints
// "SDL_Init failed: ..." and returns 0.
int app_sdl_start(int antialiasing);
// Shows messages the player must see in SDL's message box (warning style),
// unless headless or the window is hidden. PSX_MESSAGE_BOX_TRACE names a file
// that gets each box's title, one a line, just before it is shown.
void app_install_message_box();
// Opens the window (hidden when asked) and its renderer with the letterboxed
// logical presentation. On failure prints the SDL line
// ("SDL_CreateWindow failed: ..." and so on), releases what it made and
// returns 0.
// With opengl set the OpenGL back end starts on the window; when it cannot,
// the software back end is selected and presents through the renderer.
int app_window_open(const WindowRequest* req);
// The hidden OpenGL validation context of --headless-opengl; 1 when the
// OpenGL back end runs on a hidden window, else 0 with everything released.
int app_hidden_opengl_open();
// The default window size (present_pick_window_size) for the settings' width,
// replaced by PS1_CORVALE_WINDOW_WIDTH and PS1_CORVALE_WINDOW_HEIGHT when
// both are set and lie within 640..7680 and 480..4320.
void app_pick_window_size(int setting_width, int aspect_w, int aspect_h, int* w, int* h);
// Handles pending window events. A close request becomes an orderly quit
// with the origin "sdl_window_close".
void app_window_events();
void app_window_close();
// The window, or null when no window is open (its renderer: present/present_window.h).
SDL_Window* app_window();

// Host services on the window.
// 0 unless 64 <= w, h <= 16384 and a window exists; else resizes, 1.
int host_request_window_size(int w, int h);
// Window and drawable sizes (0 without a window); any pointer may be null.
void app_window_sizes(int* window_w, int* window_h, int* drawable_w, int* drawable_h);
