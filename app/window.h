// The game window on the SDL software-present path.
#pragma once

typedef struct SDL_Window SDL_Window;
typedef struct SDL_Renderer SDL_Renderer;

// Opens SDL video, the window (hidden when asked) and its renderer. On
// failure prints the SDL line ("SDL_Init failed: ..." and so on), releases
// what it made and returns 0.
int app_window_open(const char* title, int hidden);
// Handles pending window events. A close request becomes an orderly quit
// with the origin "sdl_window_close".
void app_window_events();
void app_window_close();
// The window and its renderer, or null when no window is open.
SDL_Window* app_window();
SDL_Renderer* app_window_renderer();
