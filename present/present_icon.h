// The window icon: "veldrun.png" found beside the program.
#pragma once

typedef struct SDL_Window SDL_Window;

// The first regular file of base/"assets"/"veldrun.png", base/"veldrun.png"
// and base/".."/"assets"/"veldrun.png", or an empty text. The base is the
// running program's folder, else $APPIMAGE's, else program_path's, else
// SDL's base path, else ".". Computed once.
const char* present_find_icon_path(const char* program_path);
// The same search below one base folder (empty text when none is there).
void present_icon_path_in(const char* base, char* out, int cap);
// Loads the icon and sets it on the window; any failure leaves the window
// without one, silently.
void present_set_window_icon(SDL_Window* window, const char* program_path);
