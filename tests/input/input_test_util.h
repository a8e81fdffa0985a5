// Helpers for input tests: a scratch folder, a fake program path in it, and
// SDL virtual gamepads (no window or video device needed).
#pragma once
#include <SDL.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Gives the input tests throwaway files and gamepads that need no hardware. A ScratchDir owns a
// unique folder and deletes it with its contents when it goes out of scope; slurp and spit move
// whole files as raw bytes, so that comparisons are exact. sdl_pads_init has to succeed before a
// VirtualPad is made, and a button, axis or detach call updates SDL's controllers at once, so that
// the code under test sees the change.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/veldrun_input_XXXXXX";
    path = mkdtemp(tmpl);
    std::ofstream(program()) << "";  // the executable whose folder holds the files
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string program() const { return path + "/veldrun"; }
  std::string file(const char* name) const { return path + "/" + name; }
};

inline std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

inline bool sdl_pads_init() {
  // The 0 keeps a video driver already chosen in the environment.
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  return SDL_WasInit(SDL_INIT_GAMECONTROLLER) || SDL_Init(SDL_INIT_GAMECONTROLLER) == 0;
}

// A virtual gamepad with all standard buttons and axes.
struct VirtualPad {
  SDL_Joystick* js = nullptr;
  SDL_JoystickID id = -1;

  VirtualPad(const char* name, uint16_t vendor, uint16_t product) {
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.vendor_id = vendor;
    d.product_id = product;
    d.name = name;
    int index = SDL_JoystickAttachVirtualEx(&d);
    // On failure js stays null, which a test can check and which makes detach do nothing.
    if (index < 0) return;
    js = SDL_JoystickOpen(index);
    id = SDL_JoystickInstanceID(js);
  }
  ~VirtualPad() { detach(); }
  void detach() {
    if (!js) return;
    int n = SDL_NumJoysticks();
    // Detaching takes a device index, and indexes shift as pads come and go, so the current one is
    // looked up by instance id.
    for (int i = 0; i < n; i++)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) {
        SDL_JoystickClose(js);
        SDL_JoystickDetachVirtual(i);
        break;
      }
    js = nullptr;
    SDL_GameControllerUpdate();
  }
  void button(SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(js, b, down ? 1 : 0);
    SDL_GameControllerUpdate();
  }
  void axis(SDL_GameControllerAxis a, int16_t v) {
    SDL_JoystickSetVirtualAxis(js, a, v);
    SDL_GameControllerUpdate();
  }
};
