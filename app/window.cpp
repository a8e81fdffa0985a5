/*
 * Opens, serves and closes the program's one SDL window, whose handle the functions here share in
 * s_window. Opening starts SDL, picks a size, creates the window and then tries OpenGL if
 * requested; if that fails, the software renderer takes over in the same window. Event handling
 * turns a close into a quit request and passes on the save-state menu key. Closing takes down the
 * users of the window before the window itself. A separate path opens a hidden window that accepts
 * OpenGL only.
 */
#include "app/window.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "app/app_args.h"
#include "app/fatal.h"
#include "platform/message_box.h"
#include "present/present_layout.h"
#include "present/present_refresh.h"
#include "runtime/config/video_helpers.h"
#include "present/frame_window_ratio.h"
#include "present/frame_present.h"
#include "present/present_stats.h"
#include "present/present_icon.h"
#include "present/present_window.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu_backend.h"
#include "app/frame_savestate.h"
#include "input/host_keymap.h"

static SDL_Window* s_window;

// The title is added to the trace file before the box opens, because the box blocks until it is
// dismissed. An empty variable turns the trace off.
static void sdl_message_box(const char* title, const char* text) {
  if (const char* trace = getenv("PSX_MESSAGE_BOX_TRACE")) {
    if (FILE* f = trace[0] ? fopen(trace, "a") : nullptr) {
      fprintf(f, "%s\n", title);
      fclose(f);
    }
  }
  // Without a parent window: boxes come before the window exists.
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, title, text, nullptr) != 0)
    fprintf(stderr, "veldrun: message box unavailable: %s\n", SDL_GetError());
}

// Headless and hidden runs get no hook, as nobody would be there to dismiss a box.
void app_install_message_box() {
  platform_set_message_box_hook(app_headless || app_hidden_window ? nullptr : sdl_message_box);
}

// Returns 1 when video and controllers are ready, also if they already were. The hints come before
// SDL_Init because the joystick code reads them as it starts.
int app_sdl_start(int antialiasing) {
  SDL_SetHint("SDL_RENDER_SCALE_QUALITY", antialiasing ? "1" : "0");
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  SDL_SetHint("SDL_JOYSTICK_HIDAPI", "1");
  SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
  // Override priority wins over an environment variable of the same name, which a plain
  // SDL_SetHint doesn't.
  SDL_SetHintWithPriority("SDL_JOYSTICK_ENHANCED_REPORTS", "1", SDL_HINT_OVERRIDE);
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_XBOX", "1");
  const Uint32 wanted = SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER;
  if (SDL_WasInit(wanted) == wanted) return 1;
  if (SDL_Init(wanted) != 0) {
    fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
    return 0;
  }
  return 1;
}

// An invalid aspect counts as 4:3, and a width of 0 or less is passed on as 0.
void app_pick_window_size(int setting_width, int aspect_w, int aspect_h, int* w, int* h) {
  if (aspect_w <= 0 || aspect_h <= 0) aspect_w = 4, aspect_h = 3;
  int width = setting_width > 0 ? setting_width : 0, height = 0;
  present_pick_window_size(&width, &height, aspect_w, aspect_h);
  const char* ew = getenv("PS1_CORVALE_WINDOW_WIDTH");
  const char* eh = getenv("PS1_CORVALE_WINDOW_HEIGHT");
  // Both variables are needed and both must be in range. 1280 by 400 is ignored as a whole, since
  // 400 is below 480.
  if (ew && eh) {
    int vw = app_parse_int(ew), vh = app_parse_int(eh);
    if (vw >= 640 && vw <= 7680 && vh >= 480 && vh <= 4320) {
      width = vw;
      height = vh;
    }
  }
  *w = width;
  *h = height;
}

int app_window_open(const WindowRequest* req) {
  if (!app_sdl_start(req->antialiasing)) return 0;
  Uint32 flags = SDL_WINDOW_RESIZABLE | (req->hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
  if (req->opengl) {
    // SDL applies these attributes when it creates the window, so they can't be set later.
    present_set_gl_attributes();
    flags |= SDL_WINDOW_OPENGL;
  }
  // A hidden window is never fullscreen.
  int fullscreen = req->hidden ? 0 : req->fullscreen;
  int w = 640, h = 480;
  app_pick_window_size(req->window_width, req->aspect_w, req->aspect_h, &w, &h);
  const char* title = req->title && req->title[0] ? req->title : "Veldrun";
  s_window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!s_window) {
    fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
    SDL_Quit();
    return 0;
  }
  present_bind_window(s_window);
  present_set_window_icon(s_window, req->program_path);
  // A failure here is only reported; the window stays usable as it is.
  if (fullscreen && present_pick_fullscreen_mode(s_window, fullscreen) != 0)
    fprintf(stderr, "Fullscreen setup failed: %s\n", SDL_GetError());
  // Display aspect of the window's pictures, whichever back end presents.
  int aw = req->aspect_w > 0 ? req->aspect_w : 4, ah = req->aspect_h > 0 ? req->aspect_h : 3;
  g_display_aspect.num = aw;
  g_display_aspect.den = ah;
  g_present_config.netplay_1x = req->netplay_1x;
  if (req->opengl && req->match_display) {
    // Match display: the scale that gives the display's own line count.
    SDL_DisplayMode mode;
    // The display is known only once the window exists. If it can't be found, the scale stays
    // unchanged.
    const int display = SDL_GetWindowDisplayIndex(s_window);
    if (display >= 0 && SDL_GetDesktopDisplayMode(display, &mode) == 0) {
      const int lines = app_display_lines_from_mode(mode.h, 1.0f);
      const int scale = present_match_display_scale(-1, req->reference_lines, lines, 32, req->supersample);
      gpu_backend_set_scale(scale);
      printf("veldrun: internal resolution Match display: %d px -> %dx requested\n", lines, scale);
      fflush(stdout);
    }
  }
  if (req->opengl) {
    // The context gets the swap interval the guest's pacing allows.
    set_swap_interval(present_vsync_for_guest());
    if (gl_init(s_window)) {
      // 0 here, while the software path below stores the width of its logical picture.
      g_display_aspect.logical_width = 0;
      present_stats_set_backend("opengl");
      app_window_events();
      return 1;
    }
    // The software back end draws the title instead, at the scale it allows.
    gpu_select_backend(0);
    // The software path draws at a scale of 4 at most, so a request for 8 becomes 4.
    gpu_backend_set_scale(req->scale > 4 ? 4 : req->scale);
  }
  SDL_SetHint("SDL_RENDER_DRIVER", "opengl");
  present_stats_set_backend("software");
  SDL_Renderer* renderer = present_create_renderer(s_window, 0);
  if (!renderer) {
    fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
    // Undoes the opening and clears the handle, so app_window_events and the others see that there
    // is no window.
    SDL_DestroyWindow(s_window);
    s_window = nullptr;
    SDL_Quit();
    return 0;
  }
  // Letterboxed logical presentation: 480 lines per scale step, the width
  // following the display aspect.
  int s = req->netplay_1x || req->scale < 1 ? 1 : req->scale;
  // The product is formed in 64 bits so that it can't overflow. At scale 2, 4:3 gives 960 lines
  // and a width of 1280; at scale 1, 16:9 gives 480 and 853, rounded down.
  int lh = 480 * s, lw = (int)((long long)aw * lh / ah);
  if (lw <= 0) lw = 640;
  SDL_RenderSetLogicalSize(renderer, lw, lh);
  g_display_aspect.logical_width = lw;
  // Black until the first frame is presented.
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);
  SDL_RenderPresent(renderer);
  app_window_events();
  return 1;
}

SDL_Window* app_window() { return s_window; }

// Empties the whole event queue and returns without waiting.
void app_window_events() {
  if (!s_window) return;
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (ev.type == SDL_QUIT ||
        (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE)) {
      app_set_exit_origin("sdl_window_close");
      app_request_quit(APP_EXIT_WINDOW);
    } else if (ev.type == SDL_KEYDOWN && !ev.key.repeat &&
               host_keymap_match(HOST_ACTION_SAVE_STATE_MENU, ev.key.keysym.sym, ev.key.keysym.scancode,
                                 ev.key.keysym.mod)) {
      frame_savestate_menu_toggle(ev.key.keysym.sym);
    }
  }
}

// Has no software fallback: a run that asked for hidden OpenGL either gets it or fails.
int app_hidden_opengl_open() {
  if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    fprintf(stderr, "veldrun: hidden OpenGL SDL init failed: %s\n", SDL_GetError());
    return 0;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  s_window = SDL_CreateWindow("veldrun hidden OpenGL validation", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                              640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!s_window) {
    fprintf(stderr, "veldrun: hidden OpenGL window failed: %s\n", SDL_GetError());
    SDL_Quit();
    return 0;
  }
  set_swap_interval(0);
  // Success also requires that the selected back end is kind 1 and that the window is still
  // hidden.
  int ok = gl_init(s_window) && gpu_backend_kind() == 1 && (SDL_GetWindowFlags(s_window) & SDL_WINDOW_HIDDEN);
  if (ok) {
    printf("veldrun: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)\n");
    fflush(stdout);
    return 1;
  }
  // The GL side goes first, because its context belongs to the window destroyed next.
  gl_shutdown();
  SDL_DestroyWindow(s_window);
  s_window = nullptr;
  SDL_Quit();
  return 0;
}

// The render thread stops first, as it may still be drawing. Whatever depends on the window
// follows, then the window itself, and SDL last.
void app_window_close() {
  gl_render_thread_stop();
  if (gl_active()) gl_shutdown();
  frame_present_release();
  present_destroy_renderer();
  present_bind_window(nullptr);
  if (s_window) SDL_DestroyWindow(s_window);
  s_window = nullptr;
  SDL_Quit();
}

// Returns 0 and changes nothing without a window or with a side outside 64 to 16384.
int host_request_window_size(int w, int h) {
  if (w < 64 || w > 16384 || h < 64 || h > 16384 || !s_window) return 0;
  SDL_SetWindowSize(s_window, w, h);
  return 1;
}

// Any output may be null, and without a window all sizes are 0. The drawable size is in pixels and
// can exceed the window size on high-density displays, so it is asked from whichever side
// presents.
void app_window_sizes(int* window_w, int* window_h, int* drawable_w, int* drawable_h) {
  int ww = 0, wh = 0, dw = 0, dh = 0;
  if (s_window) {
    SDL_GetWindowSize(s_window, &ww, &wh);
    if (SDL_Renderer* r = app_window_renderer()) SDL_GetRendererOutputSize(r, &dw, &dh);
    else if (gl_active()) gl_window_drawable(&dw, &dh);
    else SDL_GetWindowSizeInPixels(s_window, &dw, &dh);
  }
  if (window_w) *window_w = ww;
  if (window_h) *window_h = wh;
  if (drawable_w) *drawable_w = dw;
  if (drawable_h) *drawable_h = dh;
}
