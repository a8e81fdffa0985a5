// The game window on the SDL software-present path.
#pragma once

// Opens SDL video, the window (hidden when asked) and its renderer. On
// failure prints the SDL line ("SDL_Init failed: ..." and so on), releases
// what it made and returns 0.
int app_window_open(const char* title, int hidden);
// Handles pending window events and presents the current picture. A close
// request becomes an orderly quit with the origin "sdl_window_close".
void app_window_pump();
void app_window_close();
