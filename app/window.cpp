#include "app/window.h"

#include <SDL.h>

#include <cstdio>

#include "app/fatal.h"
#include "app/frame_present.h"

static SDL_Window* s_window;
static SDL_Renderer* s_renderer;

int app_window_open(const char* title, int hidden) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
    return 0;
  }
  Uint32 flags = SDL_WINDOW_RESIZABLE | (hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
  s_window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480, flags);
  if (!s_window) {
    fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
    SDL_Quit();
    return 0;
  }
  s_renderer = SDL_CreateRenderer(s_window, -1, 0);
  if (!s_renderer) {
    fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
    SDL_DestroyWindow(s_window);
    s_window = nullptr;
    SDL_Quit();
    return 0;
  }
  SDL_RenderSetLogicalSize(s_renderer, 640, 480);
  // Black until the first frame is presented.
  SDL_SetRenderDrawColor(s_renderer, 0, 0, 0, 255);
  SDL_RenderClear(s_renderer);
  SDL_RenderPresent(s_renderer);
  app_window_events();
  return 1;
}

SDL_Window* app_window() { return s_window; }
SDL_Renderer* app_window_renderer() { return s_renderer; }

void app_window_events() {
  if (!s_window) return;
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (ev.type == SDL_QUIT ||
        (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE)) {
      app_set_exit_origin("sdl_window_close");
      app_request_quit(APP_EXIT_WINDOW);
    }
  }
}

void app_window_close() {
  frame_present_release();
  if (s_renderer) SDL_DestroyRenderer(s_renderer);
  if (s_window) SDL_DestroyWindow(s_window);
  s_renderer = nullptr;
  s_window = nullptr;
  SDL_Quit();
}
