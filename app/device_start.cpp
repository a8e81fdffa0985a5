#include "app/device_start.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "input/input.h"
#include "input/pad_feed.h"
#include "runtime/config/settings_precedence.h"
#include "sio/pad_state.h"

int app_controller_kind(const char* text, char* name, size_t name_size) {
  if (name && name_size) name[0] = 0;
  std::string t = text ? text : "";
  size_t b = 0, e = t.size();
  while (b < e && isspace((unsigned char)t[b])) b++;
  while (e > b && isspace((unsigned char)t[e - 1])) e--;
  t = t.substr(b, e - b);
  if (t.empty() || !strcasecmp(t.c_str(), "none")) return 0;
  if (!strcasecmp(t.c_str(), "keyboard")) return 1;
  if (!strcasecmp(t.c_str(), "auto") || !strcasecmp(t.c_str(), "gamepad") || !strcasecmp(t.c_str(), "controller"))
    return 2;
  if (name && name_size) {
    size_t n = t.size() < 39 ? t.size() : 39;
    if (n > name_size - 1) n = name_size - 1;
    memcpy(name, t.data(), n);
    name[n] = 0;
  }
  return 2;
}

static int clamp_deadzone(int v) { return v < 0 ? 0 : (v > 32767 ? 32767 : v); }

void app_setup_controllers(const EffectiveSettings& e, int netplay) {
  for (int p = 0; p < 2; p++) {
    PlayerInputSlot& s = g_input_slots[p];
    s.kind = app_controller_kind(e.port_device[p].c_str(), s.device_guid, sizeof s.device_guid);
    s.pad_mode = e.port_mode[p];
    s.instance_id = -1;
    s.deadzone = e.has_port_deadzone[p] ? clamp_deadzone(e.port_deadzone[p]) : 0;
  }
  if (netplay) {
    pad_reset_all(0);
    return;
  }
  for (int p = 0; p < 2; p++) {
    const PlayerInputSlot& s = g_input_slots[p];
    pad_set_connected(p, input_dev_input_enabled() || s.kind != 0);
    pad_set_analog_state(p, s.pad_mode == 1, 128, 128, 128, 128);
    pad_set_config_capable(p, s.pad_mode != 2);
  }
}

void app_open_controllers(const EffectiveSettings& e, const char* argv0) {
  input_load_mapping(argv0);
  global_deadzone = e.has_deadzone ? (e.deadzone < 0 ? 3277 : clamp_deadzone(e.deadzone)) : 3277;
  for (int p = 0; p < 2; p++)
    if (e.has_port_deadzone[p] && e.port_deadzone[p] >= 0) g_input_slots[p].deadzone = clamp_deadzone(e.port_deadzone[p]);
  input_reconfigure_players();
}
