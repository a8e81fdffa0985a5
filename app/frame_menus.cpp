/*
 * Runs nested settings boxes: a box yields the index of the chosen button, that index is mapped to
 * ini text, and the text goes into the in-memory g_port_ini before the whole ini is written.
 * Display choices act on the window or environment, or wait for a restart, while controller
 * choices also reconfigure the players before the write. Binding a button adds a capture loop that
 * polls the slot's gamepad until an input is taken, cancelled or timed out. The menus block their
 * caller while open, and the looping pages read the current slot or environment again on each
 * pass.
 */
#include "app/frame_menus.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/frame_hotkeys.h"
#include "app/video_choice.h"
#include "app/window.h"
#include "input/input.h"
#include "runtime/config/port_ini.h"

namespace {
const char kCouldNotSave[] = "Could not save settings. Check that this game folder is writable.";
// About 55% of a stick's range (18000 of 32767), so a resting or slightly drifting stick counts as
// released during a capture.
constexpr int kCaptureThreshold = 18000;

// The result is a position in labels, so a caller's value table must keep the same order as its
// labels. Takes at most 16 labels; the longest list here, in refresh_rate, has 9. Callers treat a
// negative result like Cancel or Back.
int choose(const char* title, const char* text, std::initializer_list<const char*> labels) {
  const char* buttons[16];
  int n = 0;
  for (const char* l : labels) buttons[n++] = l;
  return frame_menu_choose(title, text, buttons, n);
}

// Changes memory only; the value reaches disk with the next frame_menu_settings_saved. Nothing
// rolls it back if that write fails, so a later successful save stores it too.
void set_key(const std::string& key, const std::string& value) { g_port_ini.values[key] = value; }

// Writes without a confirmation; a failure still tells the player.
void save_quietly() { frame_menu_settings_saved(false); }

// ---- display ----
void resolution_preset() {
  int hit = choose("Resolution preset", "Choose render resolution and presentation ratio. Applies next launch.",
                   {"1080p 16:9", "1440p 16:9", "1440p 21:9", "4K 16:9", "Cancel"});
  // Rows follow the first four labels: hit 2 stores 3440 by 1440 with aspect 21:9. Cancel is index
  // 4 and has no row, so the range check must come before the lookup.
  static const char* const kRows[4][4] = {{"1080p", "1920", "1080", "16:9"},
                                          {"1440p", "2560", "1440", "16:9"},
                                          {"1440p", "3440", "1440", "21:9"},
                                          {"4k", "3840", "2160", "16:9"}};
  if (hit < 0 || hit > 3) return;
  set_key("resolution", kRows[hit][0]);
  set_key("width", kRows[hit][1]);
  set_key("height", kRows[hit][2]);
  set_key("aspect", kRows[hit][3]);
  config_apply_port_ini_env();
  frame_menu_settings_saved(true);
}

void screen_mode() {
  int hit = choose("Screen mode", "Choose screen mode",
                   {"Windowed", "Borderless fullscreen", "Exclusive fullscreen", "Cancel"});
  if (hit < 0 || hit > 2) return;
  // The button index doubles as the mode number: 0 windowed, 1 borderless, 2 exclusive. The switch
  // is tried first, so a mode that fails leaves both g_video_choice and the ini as they were.
  if (present_pick_fullscreen_mode(app_window(), hit) != 0) {
    frame_menu_notice(SDL_GetError());
    return;
  }
  g_video_choice.fullscreen = hit;
  set_key("fullscreen", std::to_string(hit));
  save_quietly();
}

void image_fit() {
  int hit = choose("Image fit",
                   "Fill Screen covers the full window and can stretch the picture.\nAspect fit preserves the "
                   "selected presentation ratio.\nThese choices apply immediately.",
                   {"Fill Screen", "Original proportions", "Fit 16:9", "Fit 21:9", "Cancel"});
  if (hit < 0 || hit > 3) return;
  // Fill Screen has no aspect of its own: its null entry keeps the stored aspect, while the other
  // three choices replace it and store fill as 0.
  static const char* const kAspect[4] = {nullptr, "native", "16:9", "21:9"};
  set_key("fill", hit == 0 ? "1" : "0");
  if (kAspect[hit]) set_key("aspect", kAspect[hit]);
  config_apply_port_ini_env();
  save_quietly();
}

void refresh_rate() {
  int hit = choose("Refresh rate",
                   "Custom rates require exclusive fullscreen. Unsupported modes fall back to desktop refresh. "
                   "Applies next launch.",
                   {"Desktop", "60 Hz", "120 Hz", "144 Hz", "165 Hz", "180 Hz", "200 Hz", "240 Hz", "Cancel"});
  static const char* const kHz[8] = {"0", "60", "120", "144", "165", "180", "200", "240"};
  if (hit < 0 || hit > 7) return;
  set_key("refresh", kHz[hit]);
  // Fixed rates need exclusive fullscreen, so 120 Hz stores refresh 120 together with fullscreen
  // 2, the number screen_mode uses for that mode. Desktop stores refresh 0 and leaves the
  // fullscreen key alone.
  if (hit) set_key("fullscreen", "2");
  frame_menu_settings_saved(true);
}

void picture_quality() {
  int hit = choose("Picture quality", "These settings apply next launch.",
                   {"Antialiasing", "Texture filtering", "VSync", "Color style", "Bloom", "Back"});
  // One second-level box: labels[i] is shown and values[i] is stored under key, for i below count.
  // The stored text is not always the button index: xBR stores 3 and Adaptive stores -1.
  struct Box {
    const char* title;
    const char* key;
    const char* labels[3];
    const char* values[3];
    int count;
  };
  static const Box kBoxes[5] = {
      {"Antialiasing", "aa", {"Off", "FXAA", "FXAA high quality"}, {"off", "fxaa", "fxaa_hq"}, 3},
      {"Texture filtering", "filter", {"Nearest", "Bilinear", "xBR"}, {"0", "1", "3"}, 3},
      {"VSync", "vsync", {"Off", "On", "Adaptive"}, {"0", "1", "-1"}, 3},
      {"Color style", "style", {"Neutral", "Crisp and vibrant"}, {"neutral", "vibrant"}, 2},
      {"Bloom", "bloom", {"Off", "Subtle", "Medium"}, {"0", "0.1", "0.25"}, 3},
  };
  if (hit < 0 || hit > 4) return;
  const Box& b = kBoxes[hit];
  // Room for the three labels a Box can hold plus Cancel, which lands at index count and is
  // rejected after the box closes.
  const char* buttons[4];
  for (int i = 0; i < b.count; i++) buttons[i] = b.labels[i];
  buttons[b.count] = "Cancel";
  int v = frame_menu_choose(b.title, "Choose", buttons, b.count + 1);
  if (v < 0 || v >= b.count) return;
  set_key(b.key, b.values[v]);
  frame_menu_settings_saved(true);
}

// ---- controllers ----
const char* const kControls[24] = {"up",    "down",  "left",  "right", "cross", "circle", "square", "triangle",
                                   "l1",    "r1",    "l2",    "r2",    "l3",    "r3",     "start",  "select",
                                   "ls_up", "ls_down", "ls_left", "ls_right", "rs_up", "rs_down", "rs_left",
                                   "rs_right"};

std::string player_key(int p, const char* name) { return "player" + std::to_string(p) + "." + name; }

// The shared last step of the controller settings, called after set_key has stored the new values.
// The players are reconfigured before the ini is written, so this happens even when the write
// fails.
void store_and_apply() {
  input_reconfigure_players();
  save_quietly();
}

void pad_mode(int p) {
  int hit = choose("PS1 pad mode", "Older games may require Digital mode.", {"Analog", "Digital", "Cancel"});
  if (hit < 0 || hit > 1) return;
  // Analog is stored as 1 and Digital as 2; player_page tests pad_mode against that same 2.
  set_key(player_key(p, "mode"), hit == 0 ? "1" : "2");
  store_and_apply();
}

void deadzone(int p) {
  int hit = choose("Deadzone", "Choose stick deadzone", {"5%", "10%", "15%", "20%", "Cancel"});
  if (hit < 0 || hit > 3) return;
  // Steps of one twentieth of the stick range, cut to an integer: 5% stores 1638, 10% stores 3276
  // and 20% stores 6553.
  set_key(player_key(p, "deadzone"), std::to_string((hit + 1) * 32767 / 20));
  store_and_apply();
}

void choose_device(int p) {
  std::string labels[16];
  int positions[16];
  int listed = 0;
  int n = SDL_NumJoysticks();
  // Stops at 12 pads, because the three fixed choices and Cancel then fill the 16 entries of
  // buttons exactly. Joysticks that SDL does not treat as game controllers are skipped, so
  // positions maps a row back to its device index: with such a joystick at index 0 and a pad at
  // index 1, positions[0] is 1.
  for (int i = 0; i < n && listed < 12; i++) {
    if (!SDL_IsGameController(i)) continue;
    const char* name = SDL_GameControllerNameForIndex(i);
    labels[listed] = std::to_string(listed + 1) + ": " + (name && name[0] ? name : "Controller");
    positions[listed++] = i;
  }
  const char* buttons[16];
  int count = 0;
  buttons[count++] = "Automatic controller";
  buttons[count++] = "Keyboard";
  buttons[count++] = "None";
  // The labels are complete by now and outlive the box, so the borrowed c_str pointers stay valid
  // while it is shown.
  for (int i = 0; i < listed; i++) buttons[count++] = labels[i].c_str();
  buttons[count++] = "Cancel";
  int hit = frame_menu_choose("Choose controller", "Connect your wired PS4 controller before opening this list.",
                              buttons, count);
  if (hit < 0 || hit >= count - 1) return;
  set_key(player_key(p, "kind"), hit == 1 ? "1" : hit == 2 ? "0" : "2");
  // Stays empty for the three fixed choices, and also when the picked index is past the end of the
  // present device list. In that last case kind 2 with an empty GUID is stored, the same pair as
  // for Automatic controller.
  std::string guid;
  if (hit >= 3) {
    int pos = positions[hit - 3];
    // The list may have changed while the box was up.
    if (pos < SDL_NumJoysticks()) {
      char text[40];
      SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(pos), text, sizeof text);
      guid = text;
    }
  }
  set_key(player_key(p, "guid"), guid);
  store_and_apply();
}

// Null selects the SDL loop in capture_for_player. With a hook set, map_buttons also works for a
// slot that has no gamepad.
FrameBindCaptureFn s_capture_fn;

uint32_t pad_buttons(SDL_GameController* pad) {
  uint32_t b = 0;
  // Bit i stands for SDL button i, the layout frame_menu_capture_poll scans. The limit of 26
  // matches that scan and fits the 32-bit mask; the second limit keeps i inside SDL's enum.
  for (int i = 0; i < 26 && i < SDL_CONTROLLER_BUTTON_MAX; i++)
    if (SDL_GameControllerGetButton(pad, (SDL_GameControllerButton)i)) b |= 1u << i;
  return b;
}

// The SDL capture loop: 15 s, Escape cancels, a quit event stays queued.
int capture_for_player(int p, const char* control, char* name, int size) {
  if (s_capture_fn) return s_capture_fn(control, name, size);
  SDL_GameController* pad = g_input_slots[p].gamepad;
  SDL_Window* w = app_window();
  std::string saved = w && SDL_GetWindowTitle(w) ? SDL_GetWindowTitle(w) : "";
  if (w) SDL_SetWindowTitle(w, (std::string("Bind ") + control + " - press button / move stick (Esc cancels)").c_str());
  BindCapture cap{false};
  int got = 0;
  uint32_t t0 = SDL_GetTicks();
  bool cancelled = false;
  // The unsigned subtraction keeps the elapsed time right even if the tick counter wraps during
  // the capture.
  while (!got && SDL_GetTicks() - t0 <= 14999) {
    SDL_Event ev;
    bool quit = false;
    // Drains the queue, so other events arriving during a capture are consumed here. A quit is
    // pushed back and the inner loop left at once, since polling on would fetch the same event
    // again.
    while (SDL_PollEvent(&ev)) {
      if (ev.type == SDL_QUIT) {
        SDL_PushEvent(&ev);
        quit = true;
        break;
      }
      if (ev.type == SDL_KEYDOWN && ev.key.keysym.sym == SDLK_ESCAPE) cancelled = true;
    }
    // Tested before the pad is polled, so Escape wins over a button pressed in the same pass. A
    // null or unplugged pad ends the capture with got still 0.
    if (quit || cancelled || !pad || !SDL_GameControllerGetAttached(pad)) break;
    SDL_GameControllerUpdate();
    int16_t axes[6];
    for (int i = 0; i < 6; i++) axes[i] = SDL_GameControllerGetAxis(pad, (SDL_GameControllerAxis)i);
    got = frame_menu_capture_poll(&cap, pad_buttons(pad), axes, name, size);
    if (!got) SDL_Delay(10);
  }
  if (w) SDL_SetWindowTitle(w, saved.c_str());
  return got;
}

// The GUID text a binding is stored under: the slot's chosen gamepad, or for
// an automatic slot the gamepad it opened (an empty GUID would never be read).
std::string binding_guid(const PlayerInputSlot& slot) {
  if (slot.device_guid[0] || !slot.gamepad) return slot.device_guid;
  char text[40];
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(slot.gamepad)), text, sizeof text);
  return text;
}

void map_buttons(int p) {
  int page = 0;
  for (;;) {
    const char* buttons[8];
    // Four pages of six cover the 24 controls: on the last page (page 3), hit 2 is kControls[20],
    // "rs_up". Changing the table's length means changing the page count below as well.
    for (int i = 0; i < 6; i++) buttons[i] = kControls[page * 6 + i];
    buttons[6] = "Next page";
    buttons[7] = "Back";
    int hit = frame_menu_choose("Map buttons", "Choose a PS1 button or stick direction.", buttons, 8);
    if (hit < 0 || hit == 7) return;
    if (hit == 6) {
      page = (page + 1) % 4;
      continue;
    }
    const char* control = kControls[page * 6 + hit];
    PlayerInputSlot& slot = g_input_slots[p];
    if (!slot.gamepad && !s_capture_fn) {
      frame_menu_notice("Select a connected controller first.");
      continue;
    }
    // Kept to check after the capture that the slot still holds the same device; otherwise the
    // binding could be filed under a different pad's GUID.
    int32_t instance = slot.instance_id;
    std::string text = std::string("Bind ") + control +
                       ".\nRelease the controller, then click Begin.\nPress the desired button or move a stick. "
                       "Escape cancels. Timeout: 15 seconds.";
    if (choose("Map controller button", text.c_str(), {"Begin", "Cancel"}) != 0) continue;
    char name[32] = "";
    int got = capture_for_player(p, control, name, sizeof name);
    if (got && g_input_slots[p].instance_id == instance) {
      set_key(std::string("map.") + binding_guid(g_input_slots[p]) + "." + control, name);
      store_and_apply();
    } else {
      frame_menu_notice("No binding saved. The capture was cancelled, timed out, or the controller disconnected.");
    }
  }
}

// Rounded to the nearest percent: the stored 3276 of the "10%" choice shows
// as 10%, not 9%.
int64_t deadzone_percent(int32_t deadzone) { return ((int64_t)deadzone * 100 + 16383) / 32767; }

void player_page(int p) {
  for (;;) {
    // Looked up again on each pass, so the text shows what the previous choice did to the slot.
    // The name of an open gamepad takes precedence over the slot's kind.
    const PlayerInputSlot& s = g_input_slots[p];
    const char* pad_name = s.gamepad ? SDL_GameControllerName(s.gamepad) : nullptr;
    std::string device = pad_name && pad_name[0] ? pad_name
                         : s.kind == INPUT_KIND_KEYBOARD ? "Keyboard"
                                                         : "No controller connected";
    std::string text = "Device: " + device + "\nMode: " + (s.pad_mode == 2 ? "Digital" : "Analog") +
                       "\nDeadzone: " + std::to_string(deadzone_percent(s.deadzone)) + "%";
    std::string title = "Player " + std::to_string(p + 1);
    int hit = choose(title.c_str(), text.c_str(), {"Choose device", "Map buttons", "Pad mode", "Deadzone", "Back"});
    switch (hit) {
      case 0: choose_device(p); break;
      case 1: map_buttons(p); break;
      case 2: pad_mode(p); break;
      case 3: deadzone(p); break;
      default: return;
    }
  }
}
}  // namespace

bool frame_menu_settings_saved(bool confirm) {
  if (!config_write_port_ini(g_port_ini)) {
    frame_menu_notice(kCouldNotSave);
    return false;
  }
  if (confirm)
    frame_menu_notice(
        "Saved. Resolution, refresh rate and filtering apply next time you launch this game.\nYour current game "
        "will keep running.");
  return true;
}

void frame_menu_display_settings() {
  for (;;) {
    // Comes from the environment, not from g_port_ini, and is fetched anew on each pass. An unset
    // variable, or one not starting with '1', shows as Off.
    const char* fill = getenv("PS1_CORVALE_FILL_SCREEN");
    std::string text = std::string("Fill Screen: ") + (fill && fill[0] == '1' ? "On" : "Off") +
                       "\nFill Screen stretches the active image to the entire window.\nAspect fit can leave bars. "
                       "Resolution does not change the game camera.";
    int hit = choose("Display settings", text.c_str(),
                     {"Resolution preset", "Screen mode", "Image fit", "Refresh rate", "Picture quality", "Back"});
    switch (hit) {
      case 0: resolution_preset(); break;
      case 1: screen_mode(); break;
      case 2: image_fit(); break;
      case 3: refresh_rate(); break;
      case 4: picture_quality(); break;
      default: return;
    }
  }
}

// Asks once: leaving a player's page closes the whole controller menu instead of returning to the
// player choice.
void frame_menu_controller_settings() {
  int hit = choose("Controllers", "Select player", {"Player 1", "Player 2", "Back"});
  if (hit == 0 || hit == 1) player_page(hit);
}

const char* frame_menu_button_name(int button) {
  const char* n = button >= 0 && button < SDL_CONTROLLER_BUTTON_MAX
                      ? SDL_GameControllerGetStringForButton((SDL_GameControllerButton)button)
                      : nullptr;
  return n ? n : "";
}

const char* frame_menu_axis_name(int axis) {
  const char* n =
      axis >= 0 && axis < SDL_CONTROLLER_AXIS_MAX ? SDL_GameControllerGetStringForAxis((SDL_GameControllerAxis)axis)
                                                  : nullptr;
  return n ? n : "";
}

// Buttons go before axes and the lowest index wins, so one poll yields at most one input. The
// caller must keep the same cap across polls, because a poll with nothing held has to set
// seen_released before a press can count. After that, axis 0 at -20000 gives "leftx-".
int frame_menu_capture_poll(BindCapture* cap, uint32_t buttons, const int16_t axes[6], char* name, int size) {
  int button = -1, axis = -1;
  for (int i = 0; i < 26; i++)
    if (buttons & (1u << i)) {
      button = i;
      break;
    }
  if (button < 0)
    for (int i = 0; i < 6; i++)
      if (axes[i] < -kCaptureThreshold || axes[i] > kCaptureThreshold) {
        axis = i;
        break;
      }
  if (button < 0 && axis < 0) {
    cap->seen_released = true;
    return 0;
  }
  // Whatever was held when the capture began must be let go first.
  if (!cap->seen_released) return 0;
  if (button >= 0) snprintf(name, (size_t)size, "%s", frame_menu_button_name(button));
  else snprintf(name, (size_t)size, "%s%c", frame_menu_axis_name(axis), axes[axis] < 0 ? '-' : '+');
  // A button without an SDL name leaves name empty and counts as nothing taken, so the capture
  // goes on.
  return name[0] ? 1 : 0;
}

void frame_menu_set_bind_capture(FrameBindCaptureFn fn) { s_capture_fn = fn; }
