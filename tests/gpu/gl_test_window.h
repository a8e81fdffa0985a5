// The hidden window and back-end start shared by the OpenGL test programs.
#pragma once
#include <SDL.h>

#include "gpu/gl/gl.h"

// A hidden window (320x240 unless asked) that can carry an OpenGL 3.3 core
// context; null when no video is available here.
inline SDL_Window* gl_test_open_window(const char* title, int width = 320, int height = 240) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return nullptr;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  return SDL_CreateWindow(title, 0, 0, width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
}

// Restarts the back end on the window at the scale; false when no context
// can be had.
inline bool gl_test_start(SDL_Window* window, int scale) {
  gl_shutdown();
  if (!window) return false;
  gl_set_scale(scale);
  return gl_init(window) == 1;
}
