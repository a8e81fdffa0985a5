#include "app/window.h"

#include <SDL.h>

#include <cstdio>

#include "app/fatal.h"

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
  app_window_pump();
  return 1;
}

void app_window_pump() {
  if (!s_window) return;
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (ev.type == SDL_QUIT ||
        (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE)) {
      app_set_exit_origin("sdl_window_close");
      app_request_quit(APP_EXIT_WINDOW);
    }
  }
  // Until the display readout reaches the shell, the picture is black.
  SDL_SetRenderDrawColor(s_renderer, 0, 0, 0, 255);
  SDL_RenderClear(s_renderer);
  SDL_RenderPresent(s_renderer);
}

void app_window_close() {
  if (s_renderer) SDL_DestroyRenderer(s_renderer);
  if (s_window) SDL_DestroyWindow(s_window);
  s_renderer = nullptr;
  s_window = nullptr;
  SDL_Quit();
}
