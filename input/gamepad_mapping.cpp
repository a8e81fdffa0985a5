// input.ini, gamepad source names, controller assignment and sticks.
#include <SDL.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/netplay.h"
#include "input/input.h"
#include "input/pad_mod_hooks.h"
#include "input/keybinds.h"
#include "input/mouse_policy.h"
#include "input/pad_feed.h"
#include "mods/mods.h"
#include "platform/log.h"
#include "runtime/config/port_ini.h"
#include "sio/pad_state.h"
#include "platform/file_io.h"

// Maps SDL game controllers to console pad inputs and decides which device serves each of the two
// player slots. Loading starts from built-in rows and lets input.ini change them; a device section
// gets its own table, copied from the default one. Reconfiguring layers the port ini's player
// settings and map keys on top, opens devices, then configures the ports from the resulting slot
// state. The remaining functions evaluate bindings and turn stick positions into pad bytes.
// Loading clears the device tables, so it has to come before reconfiguring or the port ini's
// overrides are lost.
PlayerInputSlot g_input_slots[2] = {
    {INPUT_KIND_NONE, "", 1, 0, nullptr, -1, -1, {0, 0}, 0, 0},
    {INPUT_KIND_NONE, "", 1, 0, nullptr, -1, -1, {0, 0}, 0, 0},
};
// About a tenth of the 32767 axis range; used for a slot whose own deadzone is 0.
int32_t global_deadzone = 3277;
int32_t anti_deadzone = 0;
PadMappingTable g_default_mapping;
std::map<std::string, PadMappingTable> g_device_mappings;

// Keep the [mapping] lines in step with kRows: on the run that writes this text the built-in rows
// are used without reading it back, so a difference would only show on the next start.
const char kInputIniDefault[] =
    "; Veldrun input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n"
    "up = dpup\n"
    "down = dpdown\n"
    "left = dpleft\n"
    "right = dpright\n"
    "cross = a\n"
    "circle = b\n"
    "square = x\n"
    "triangle = y\n"
    "l1 = leftshoulder\n"
    "r1 = rightshoulder\n"
    "l2 = lefttrigger\n"
    "r2 = righttrigger\n"
    "l3 = leftstick\n"
    "r3 = rightstick\n"
    "start = start\n"
    "select = back\n"
    "ls_up = lefty-\n"
    "ls_down = lefty+\n"
    "ls_left = leftx-\n"
    "ls_right = leftx+\n"
    "rs_up = righty-\n"
    "rs_down = righty+\n"
    "rs_left = rightx-\n"
    "rs_right = rightx+\n";

namespace {

struct RowInfo {
  const char* name;
  const char* source;
  uint16_t button;
  uint16_t alias;
};

// Each left-stick row has the d-pad bit of its direction as alias, so ls_up carries the same
// 0x0010 that up has as its button. Right-stick rows have neither bit.
const RowInfo kRows[PAD_MAPPING_ROWS] = {
    {"up", "dpup", 0x0010, 0},
    {"down", "dpdown", 0x0040, 0},
    {"left", "dpleft", 0x0080, 0},
    {"right", "dpright", 0x0020, 0},
    {"cross", "a", 0x4000, 0},
    {"circle", "b", 0x2000, 0},
    {"square", "x", 0x8000, 0},
    {"triangle", "y", 0x1000, 0},
    {"l1", "leftshoulder", 0x0400, 0},
    {"r1", "rightshoulder", 0x0800, 0},
    {"l2", "lefttrigger", 0x0100, 0},
    {"r2", "righttrigger", 0x0200, 0},
    {"l3", "leftstick", 0x0002, 0},
    {"r3", "rightstick", 0x0004, 0},
    {"start", "start", 0x0008, 0},
    {"select", "back", 0x0001, 0},
    {"ls_up", "lefty-", 0, 0x0010},
    {"ls_down", "lefty+", 0, 0x0040},
    {"ls_left", "leftx-", 0, 0x0080},
    {"ls_right", "leftx+", 0, 0x0020},
    {"rs_up", "righty-", 0, 0},
    {"rs_down", "righty+", 0, 0},
    {"rs_left", "rightx-", 0, 0},
    {"rs_right", "rightx+", 0, 0},
};

// Row names point at the literals in kRows, so copies of the table can share them freely. A null
// name in row 0 is how other functions detect that this has not run yet.
void reset_default_table() {
  for (int i = 0; i < PAD_MAPPING_ROWS; i++) {
    PadMappingRow& r = g_default_mapping.rows[i];
    r.name = kRows[i].name;
    r.button = kRows[i].button;
    r.digital_alias = kRows[i].alias;
    r.bindings = input_parse_sources(kRows[i].source);
  }
}

// The unsigned char cast matters: tolower on a negative char, such as a UTF-8 byte, is undefined.
std::string lower(std::string s) {
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

struct NamedCode {
  const char* name;
  uint32_t code;
};

// Codes are SDL_GameControllerButton values. Several names may share one code, for example
// leftshoulder, lb and l1 are all 9. Names must be lower case because parse_one folds its input
// before the search.
const NamedCode kButtons[] = {
    {"a", 0},          {"b", 1},           {"x", 2},           {"y", 3},           {"back", 4},
    {"view", 4},       {"select", 4},      {"guide", 5},       {"start", 6},       {"menu", 6},
    {"leftstick", 7},  {"rightstick", 8},  {"leftshoulder", 9}, {"lb", 9},         {"l1", 9},
    {"rightshoulder", 10}, {"rb", 10},     {"r1", 10},         {"dpup", 11},       {"dpadup", 11},
    {"dpdown", 12},    {"dpaddown", 12},   {"dpleft", 13},     {"dpadleft", 13},   {"dpright", 14},
    {"dpadright", 14},
};

const NamedCode kTriggers[] = {{"lefttrigger", 4}, {"lt", 4}, {"l2", 4}, {"righttrigger", 5}, {"rt", 5}, {"r2", 5}};
const NamedCode kStickAxes[] = {{"leftx", 0}, {"lefty", 1}, {"rightx", 2}, {"righty", 3}};

struct StickDir {
  const char* name;
  uint32_t axis;
  uint32_t kind;
};
// Names that already contain their direction. SDL's Y axis grows downwards, so lsdown is the
// positive side of axis 1 and lsup the negative.
const StickDir kStickDirs[] = {
    {"lsright", 0, BIND_AXIS_POSITIVE}, {"lsleft", 0, BIND_AXIS_NEGATIVE}, {"lsdown", 1, BIND_AXIS_POSITIVE},
    {"lsup", 1, BIND_AXIS_NEGATIVE},    {"rsright", 2, BIND_AXIS_POSITIVE}, {"rsleft", 2, BIND_AXIS_NEGATIVE},
    {"rsdown", 3, BIND_AXIS_POSITIVE},  {"rsup", 3, BIND_AXIS_NEGATIVE},
};

const NamedCode* find(const NamedCode* table, size_t n, const std::string& name) {
  for (size_t i = 0; i < n; i++)
    if (name == table[i].name) return &table[i];
  return nullptr;
}

// Turns one source name into a binding, trying the local tables before SDL's own names. False
// means no binding, and out is then left unset. Example: " LeftX- " becomes leftx with dir -1,
// giving BIND_AXIS_NEGATIVE on axis 0.
bool parse_one(std::string s, GamepadBinding* out) {
  s = lower(trim_whitespace(s));
  int dir = 0;
  if (s.size() >= 2 && (s.back() == '+' || s.back() == '-')) {
    char prev = s[s.size() - 2];
    // The sign counts as a suffix only after a name character, so a doubled sign such as "a++" is
    // not stripped and matches no table entry.
    if (isalnum((unsigned char)prev) || prev == '_') {
      dir = s.back() == '+' ? 1 : -1;
      s.pop_back();
    }
  }
  if (s.empty() || s == "none" || s == "disabled") return false;
  // Buttons ignore a direction suffix: "a+" is the same as "a".
  if (const NamedCode* b = find(kButtons, std::size(kButtons), s)) {
    *out = {BIND_BUTTON, b->code};
    return true;
  }
  // A trigger rests at zero and moves one way, so a missing sign means positive.
  if (const NamedCode* t = find(kTriggers, std::size(kTriggers), s)) {
    *out = {dir < 0 ? (uint32_t)BIND_AXIS_NEGATIVE : (uint32_t)BIND_AXIS_POSITIVE, t->code};
    return true;
  }
  if (const NamedCode* a = find(kStickAxes, std::size(kStickAxes), s)) {
    // A bare stick axis is ambiguous, so it is refused instead of being given a default side.
    if (dir == 0) return false;
    *out = {dir > 0 ? (uint32_t)BIND_AXIS_POSITIVE : (uint32_t)BIND_AXIS_NEGATIVE, a->code};
    return true;
  }
  for (const StickDir& d : kStickDirs)
    if (s == d.name) {
      *out = {d.kind, d.axis};
      return true;
    }
  // Picks up button names SDL knows but kButtons does not list.
  SDL_GameControllerButton btn = SDL_GameControllerGetButtonFromString(s.c_str());
  if (btn != SDL_CONTROLLER_BUTTON_INVALID) {
    *out = {BIND_BUTTON, (uint32_t)btn};
    return true;
  }
  SDL_GameControllerAxis ax = SDL_GameControllerGetAxisFromString(s.c_str());
  if (ax != SDL_CONTROLLER_AXIS_INVALID) {
    *out = {dir < 0 ? (uint32_t)BIND_AXIS_NEGATIVE : (uint32_t)BIND_AXIS_POSITIVE, (uint32_t)ax};
    return true;
  }
  return false;
}

// An unrecognised word keeps the current value instead of counting as false.
bool parse_bool(const std::string& v, bool current) {
  std::string s = lower(v);
  if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "no" || s == "off" || s == "false") return false;
  return current;
}

// Applies the file line by line to the tables already in memory, so a control that is not
// mentioned keeps its earlier bindings. Unknown sections and lines without '=' are skipped.
void read_input_ini(FILE* f) {
  enum { NONE, MAPPING, CONTROLLER } section = NONE;
  PadMappingTable* table = nullptr;
  bool enabled = true;
  char buf[1024];
  std::string line;
  while (fgets(buf, sizeof buf, f)) {
    line += buf;
    if (line.back() != '\n' && !feof(f)) continue;  // long line: keep reading it
    // A '#' or ';' starts a comment anywhere in the line, so neither character can be part of a
    // value.
    size_t cut = line.find_first_of("#;");
    if (cut != std::string::npos) line.resize(cut);
    std::string s = trim_whitespace(line);
    line.clear();
    if (s.empty()) continue;
    if (s.front() == '[' && s.back() == ']') {
      std::string name = lower(trim_whitespace(s.substr(1, s.size() - 2)));
      section = NONE;
      table = nullptr;
      if (name == "mapping") {
        section = MAPPING;
        table = &g_default_mapping;
      } else if (name.rfind("mapping.", 0) == 0 && name.size() > 8) {
        section = MAPPING;
        std::string guid = name.substr(8);
        auto it = g_device_mappings.find(guid);
        // The device table starts as a copy of the default table as it stands now. [mapping] lines
        // further down the file do not reach it, so order matters; a repeated section reuses the
        // existing table.
        if (it == g_device_mappings.end()) it = g_device_mappings.emplace(guid, g_default_mapping).first;
        table = &it->second;
      } else if (name == "controller") {
        section = CONTROLLER;
      }
      continue;
    }
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower(trim_whitespace(s.substr(0, eq)));
    std::string value = trim_whitespace(s.substr(eq + 1));
    if (section == MAPPING && table) {
      input_set_binding(table, key.c_str(), value.c_str());
    } else if (section == CONTROLLER) {
      if (key == "deadzone") {
        long v = atol(value.c_str());
        global_deadzone = (int32_t)(v < 0 ? 0 : v > 32767 ? 32767 : v);
      } else if (key == "enabled") {
        enabled = parse_bool(value, enabled);
      }
    }
  }
  // Done after the whole file is read, so the position of the enabled key does not matter. Rows
  // keep their names and button bits and lose only their bindings.
  if (!enabled) {
    for (PadMappingRow& r : g_default_mapping.rows) r.bindings.clear();
    for (auto& [guid, t] : g_device_mappings)
      for (PadMappingRow& r : t.rows) r.bindings.clear();
  }
}

std::string guid_text(SDL_JoystickGUID guid) {
  char text[40];
  SDL_JoystickGetGUIDString(guid, text, sizeof text);
  return text;
}

// Uses the rumble_active flags to decide whether a stop is needed, so callers must clear them
// after this call, not before.
void stop_rumble(PlayerInputSlot& s) {
  if (s.gamepad && (s.rumble_active[0] || s.rumble_active[1])) SDL_GameControllerRumble(s.gamepad, 0, 0, 0);
}

// Rumble is stopped first because that needs the open handle. preferred_instance stays, so
// assign_slot can find the same device again; the rumble flags are left for the caller to clear.
void close_slot_gamepad(PlayerInputSlot& s) {
  if (s.gamepad) {
    stop_rumble(s);
    SDL_GameControllerClose(s.gamepad);
  }
  s.gamepad = nullptr;
  s.instance_id = -1;
}

// Ignores case because a GUID taken from a settings file may be written in upper case.
bool guid_equal(const char* a, const std::string& b) { return strcasecmp(a, b.c_str()) == 0; }

// Keeps the slot's open gamepad if it still fits, otherwise closes it and looks for another.
// Preference runs from the remembered instance, through the first device with the wanted GUID, to
// the first free controller. The GUID is thus a wish: with no match, a different controller is
// still taken.
void assign_slot(int i) {
  PlayerInputSlot& s = g_input_slots[i];
  PlayerInputSlot& other = g_input_slots[1 - i];
  if (s.gamepad) {
    SDL_Joystick* js = SDL_GameControllerGetJoystick(s.gamepad);
    // An empty device_guid accepts whatever is open; otherwise the open device has to match it.
    bool keep = SDL_GameControllerGetAttached(s.gamepad) && s.kind == INPUT_KIND_GAMEPAD &&
                (!s.device_guid[0] || guid_equal(s.device_guid, guid_text(SDL_JoystickGetGUID(js))));
    if (keep) return;
    close_slot_gamepad(s);
    s.is_wheel = 0;
    s.rumble_active[0] = s.rumble_active[1] = 0;
  }
  if (s.kind != INPUT_KIND_GAMEPAD) return;
  int other_open = other.gamepad ? other.instance_id : -1;
  // Reserves the device the other slot remembers, even if that slot has not opened it yet, so slot
  // 0 cannot take slot 1's pad by being assigned first. When both remember the same id there is no
  // reservation.
  int other_pref = (other.kind == INPUT_KIND_GAMEPAD && other.preferred_instance != s.preferred_instance)
                       ? other.preferred_instance
                       : -1;
  int chosen = -1, by_guid = -1, first = -1;
  int n = SDL_NumJoysticks();
  for (int d = 0; d < n; d++) {
    if (!SDL_IsGameController(d)) continue;
    int id = (int)SDL_JoystickGetDeviceInstanceID(d);
    // SDL2 instance ids start at 0, so id 0 is a real device here.
    if (id < 0 || id == other_open || (other_pref >= 0 && id == other_pref)) continue;
    std::string g = guid_text(SDL_JoystickGetDeviceGUID(d));
    bool guid_ok = !s.device_guid[0] || guid_equal(s.device_guid, g);
    // An instance match ends the search at once, but only if the GUID also agrees, since the id
    // alone could belong to a device the player did not choose.
    if (id == s.preferred_instance && guid_ok) {
      chosen = d;
      break;
    }
    if (by_guid < 0 && s.device_guid[0] && guid_ok) by_guid = d;
    if (first < 0) first = d;
  }
  if (chosen < 0) chosen = by_guid >= 0 ? by_guid : first;
  if (chosen < 0) return;
  // SDL opens by device index, which is why the loop keeps d and not the instance id. Indexes
  // shift when devices come and go, so they are not stored in the slot.
  SDL_GameController* gc = SDL_GameControllerOpen(chosen);
  if (!gc) return;
  SDL_Joystick* js = SDL_GameControllerGetJoystick(gc);
  s.gamepad = gc;
  s.instance_id = s.preferred_instance = js ? (int32_t)SDL_JoystickInstanceID(js) : -1;
  // From here on an automatic slot holds a concrete GUID, so later searches favour this model and
  // input_binding_lookup takes its GUID branch.
  snprintf(s.device_guid, sizeof s.device_guid, "%s", guid_text(SDL_JoystickGetGUID(js)).c_str());
  const char* name = SDL_GameControllerName(gc);
  s.is_wheel = input_is_steering_wheel(name);
  s.rumble_trace = 0;
  log_runtime("opened controller for slot %d (instance %d): %s\n", i + 1, s.instance_id, name ? name : "(unnamed)");
  if (s.is_wheel) log_runtime("steering wheel detected for slot %d; using JogCon SIO input\n", i + 1);
}

// Sets up one emulated port from its slot. It reads is_wheel, so assign_slot must have run first.
// Later choices override earlier ones: pad_mode, then a controller policy with a callback, then a
// wheel, then the type from pad_mod_transform_initial_type.
void configure_port(int i) {
  PlayerInputSlot& s = g_input_slots[i];
  int mode = s.pad_mode;
  // With pad_mode 2 and no wheel this gives 0, and the port starts as PAD_DIGITAL.
  int capable = mode != 2 || s.is_wheel;
  if (g_controller_policy[i].callback) {
    mode = (int)g_controller_policy[i].initial_mode;
    capable = g_controller_policy[i].config != 0;
  }
  pad_set_connected(i, s.kind != INPUT_KIND_NONE);
  pad_set_config_capable(i, capable);
  int type = s.is_wheel ? PAD_JOGCON : mode == 1 ? PAD_ANALOG : PAD_DIGITAL;
  // A negative result means the type chosen above stands.
  int mod_type = pad_mod_transform_initial_type(i);
  if (mod_type >= 0) type = mod_type;
  // Analog and JogCon types are made configurable even if the mode or policy above said otherwise.
  if (type == PAD_ANALOG || type == PAD_JOGCON) pad_set_config_capable(i, 1);
  pad_set_type(i, type, 0x80, 0x80, 0x80, 0x80);
}

}  // namespace

std::string trim_whitespace(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && isspace((unsigned char)text[b])) b++;
  while (e > b && isspace((unsigned char)text[e - 1])) e--;
  return text.substr(b, e - b);
}

// Splits on commas and drops entries parse_one refuses, keeping the order of the rest. "a, none,
// lefty-" yields two bindings; null, empty or wholly unknown text yields an empty list.
BindingList input_parse_sources(const char* sources) {
  BindingList out;
  if (!sources) return out;
  std::string all(sources);
  size_t start = 0;
  for (;;) {
    size_t comma = all.find(',', start);
    GamepadBinding b;
    if (parse_one(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &b))
      out.push_back(b);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Replaces the row's whole list and never adds to it, so an empty value or "none" unbinds the
// control. The control name is compared exactly and must be lower case; an unknown one changes
// nothing.
void input_set_binding(PadMappingTable* table, const char* control, const char* sources) {
  if (!table || !control) return;
  for (PadMappingRow& r : table->rows)
    if (r.name && strcmp(r.name, control) == 0) {
      r.bindings = input_parse_sources(sources);
      return;
    }
}

// The table must not be null. The returned pointer refers into it and lives no longer than the
// table does.
const PadMappingRow* input_mapping_row(const PadMappingTable* table, const char* control) {
  for (const PadMappingRow& r : table->rows)
    if (r.name && strcmp(r.name, control) == 0) return &r;
  return nullptr;
}

// Discards earlier changes to the mapping tables, then reads input.ini or, if it cannot be opened,
// tries to write the default text. A failed write is ignored, as the built-in rows are already in
// place.
void input_load_mapping(const char* program_path) {
  reset_default_table();
  g_device_mappings.clear();
  std::string path = input_program_dir(program_path) + "/input.ini";
  if (FILE* f = fopen(path.c_str(), "rb")) {
    read_input_ini(f);
    fclose(f);
  } else if (FILE* w = platform_fopen_for_write(path.c_str(), PLATFORM_WRITE_TRUNCATE, nullptr, 0)) {
    // One byte less than the array, to leave out the terminating NUL.
    fwrite(kInputIniDefault, 1, sizeof kInputIniDefault - 1, w);
    fclose(w);
  }
  keybinds_load(program_path);
}

// Does not return null: without a device table the default one is used. The pointer refers to
// shared tables, and a device table is destroyed by the next input_load_mapping, so do not keep it
// across a reload.
const PadMappingTable* input_binding_lookup(const PlayerInputSlot* slot) {
  if (!g_default_mapping.rows[0].name) reset_default_table();
  if (slot && slot->device_guid[0]) {
    // Map keys are lower case, so the slot's text has to be folded first.
    auto it = g_device_mappings.find(lower(slot->device_guid));
    if (it != g_device_mappings.end()) return &it->second;
  } else if (slot && slot->gamepad && !g_device_mappings.empty()) {
    // An automatic slot uses the bindings stored for the gamepad it opened
    // (the controller menu keys them by that gamepad's GUID).
    char text[40];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(slot->gamepad)), text, sizeof text);
    auto it = g_device_mappings.find(lower(text));
    if (it != g_device_mappings.end()) return &it->second;
  }
  return &g_default_mapping;
}

int input_slot_threshold(const PlayerInputSlot* slot) {
  return slot && slot->deadzone > 0 ? slot->deadzone : global_deadzone;
}

// Axis comparisons are strict: at threshold 3277 a value of 3277 is inactive and 3278 active. The
// same threshold applies to triggers and sticks.
bool input_binding_active(SDL_GameController* pad, const GamepadBinding& b, int threshold) {
  if (!pad) return false;
  switch (b.kind) {
    case BIND_BUTTON:
      return SDL_GameControllerGetButton(pad, (SDL_GameControllerButton)b.code) != 0;
    case BIND_AXIS_POSITIVE:
      return SDL_GameControllerGetAxis(pad, (SDL_GameControllerAxis)b.code) > threshold;
    case BIND_AXIS_NEGATIVE:
      return SDL_GameControllerGetAxis(pad, (SDL_GameControllerAxis)b.code) < -threshold;
    default:
      return false;
  }
}

// True only if each direction has exactly one binding and it is the expected half of the given
// axis. One extra source, such as a d-pad button on the up row, makes it false.
bool input_stick_is_plain_axes(const PadMappingTable* table, const char* up, const char* down, const char* left,
                               const char* right, int x_axis, int y_axis) {
  auto one = [&](const char* name, uint32_t kind, int axis) {
    const PadMappingRow* r = input_mapping_row(table, name);
    return r && r->bindings.size() == 1 && r->bindings[0].kind == kind && r->bindings[0].code == (uint32_t)axis;
  };
  return one(up, BIND_AXIS_NEGATIVE, y_axis) && one(down, BIND_AXIS_POSITIVE, y_axis) &&
         one(left, BIND_AXIS_NEGATIVE, x_axis) && one(right, BIND_AXIS_POSITIVE, x_axis);
}

// Gives full deflection or centre per axis, for stick rows bound to arbitrary sources. Without an
// open gamepad both outputs stay at 0x80.
void input_stick_digital_axes(const PadMappingTable* table, const PlayerInputSlot* slot, const char* up,
                              const char* down, const char* left, const char* right, uint8_t* x, uint8_t* y) {
  *x = *y = 0x80;
  if (!slot || !slot->gamepad) return;
  int th = input_slot_threshold(slot);
  auto active = [&](const char* name) {
    const PadMappingRow* r = input_mapping_row(table, name);
    if (!r) return false;
    for (const GamepadBinding& b : r->bindings)
      if (input_binding_active(slot->gamepad, b, th)) return true;
    return false;
  };
  // Opposite directions do not cancel: right is tested after left and down after up, so the later
  // one wins.
  if (active(left)) *x = 0x00;
  if (active(right)) *x = 0xFF;
  if (active(up)) *y = 0x00;
  if (active(down)) *y = 0xFF;
}

// Applies a round deadzone to the stick's distance from centre, not to each axis, so direction is
// preserved. Example with deadzone 3277 and anti 0: x 16384, y 0 gives t 0.444, a scaled value
// near 14563, 56 after the shift and 0xB8 as output.
void pad_axis_from_stick(int16_t x, int16_t y, int deadzone, int anti, uint8_t* out_x, uint8_t* out_y) {
  *out_x = *out_y = 0x80;
  if (anti < 0) anti = 0;
  if (anti > 32767) anti = 32767;
  // Also keeps the divisor below from reaching zero.
  if (deadzone >= 32767) return;
  if (deadzone < 0) deadzone = 0;
  // The squares are computed as double because two full-scale axes sum to 2^31, which overflows a
  // 32-bit int.
  double r = std::sqrt((double)x * x + (double)y * y);
  if (r <= deadzone || r == 0) return;
  // A diagonal can exceed 32767, so r is capped here. The result runs from 0 at the deadzone's
  // edge to 1 at full tilt.
  double t = (std::min(r, 32767.0) - deadzone) / (32767.0 - deadzone);
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  // Output length starts at anti just outside the deadzone and grows to 32767. Dividing by r turns
  // it into a factor for both axes.
  double s = ((32767.0 - anti) * t + anti) / r;
  auto conv = [&](int16_t v) {
    double scaled = std::round(v * s);  // half away from zero
    long iv = scaled < -32767 ? -32768 : scaled > 32767 ? 32767 : (long)scaled;
    // The shift brings the value to -128..127 and the offset to 0..255, with 0x80 as centre.
    return (uint8_t)((iv >> 8) + 0x80);
  };
  *out_x = conv(x);
  *out_y = conv(y);
}

bool input_is_steering_wheel(const char* name) {
  if (!name || !*name) return false;
  std::string n = lower(name);
  // Matched as substrings of the lower-cased device name, so entries must be lower case.
  static const char* const kWords[] = {"wheel", "g29",       "g920",       "g923",         "g27",
                                       "g25",   "driving force", "t150",   "t300",         "t500",
                                       "t248",  "tx racing", "thrustmaster", "fanatec",    "moza"};
  for (const char* w : kWords)
    if (n.find(w) != std::string::npos) return true;
  return false;
}

// Both slots are assigned before a port is configured, since the port type depends on the device
// found. During netplay the devices are still opened, but the port setup is left untouched.
void input_open_controllers() {
  input_mouse_release();
  bool netplay = netplay_is_active() != 0;
  for (int i = 0; i < 2; i++) assign_slot(i);
  if (netplay) return;
  for (int i = 0; i < 2; i++) configure_port(i);
}

namespace {

// Handles keys of the form map.<guid>.<control>. "map.0300AB.cross" changes the cross row in the
// table for 0300ab, creating that table from the default mapping if needed. Other keys are
// ignored, as are those with an empty GUID or control.
void apply_map_key(const char* key, const char* value, void*) {
  if (strncmp(key, "map.", 4) != 0) return;
  const char* rest = key + 4;
  const char* dot = strrchr(rest, '.');
  if (!dot || dot == rest || !dot[1]) return;
  std::string guid = lower(std::string(rest, (size_t)(dot - rest)));
  auto it = g_device_mappings.find(guid);
  if (it == g_device_mappings.end()) it = g_device_mappings.emplace(guid, g_default_mapping).first;
  input_set_binding(&it->second, dot + 1, value);
}

}  // namespace

// Rereads both players' settings and reopens devices. Map keys must be applied after the default
// table exists, because new device tables are copied from it.
void input_reconfigure_players() {
  if (!g_default_mapping.rows[0].name) reset_default_table();
  for (int i = 0; i < 2; i++) {
    PlayerInputSlot& s = g_input_slots[i];
    char key[64];
    snprintf(key, sizeof key, "player%d.kind", i);
    const char* kind = app_port_ini_str(key, "");
    // Without a kind key the slot keeps its device, GUID and open gamepad; deadzone and mode are
    // still read below.
    if (kind && *kind) {
      close_slot_gamepad(s);
      // Must be cleared here: with the gamepad already closed, assign_slot skips its own reset,
      // and a slot changed to keyboard would still be configured as a JogCon.
      s.is_wheel = 0;
      s.rumble_active[0] = s.rumble_active[1] = 0;
      long k = strtol(kind, nullptr, 10);
      s.kind = (int32_t)(k < 0 ? 0 : k > 2 ? 2 : k);
      snprintf(key, sizeof key, "player%d.guid", i);
      snprintf(s.device_guid, sizeof s.device_guid, "%s", app_port_ini_str(key, ""));
      // Forgets the old device so that the GUID just read decides the next search.
      s.preferred_instance = -1;
    }
    snprintf(key, sizeof key, "player%d.deadzone", i);
    int dz = app_port_ini_int(key, s.deadzone);
    s.deadzone = dz < 0 ? 0 : dz > 32767 ? 32767 : dz;
    snprintf(key, sizeof key, "player%d.mode", i);
    // Any value other than 2 becomes 1; a missing key keeps the current mode.
    s.pad_mode = app_port_ini_int(key, s.pad_mode) == 2 ? 2 : 1;
  }
  app_port_ini_for_each(apply_map_key, nullptr);
  input_open_controllers();
}

// Returns the part before the last '/': "/opt/game/run" gives "/opt/game", "/run" gives "/", and a
// bare name or null gives ".".
std::string input_program_dir(const char* program_path) {
  if (!program_path || !*program_path) return ".";
  const char* slash = strrchr(program_path, '/');
  if (!slash) return ".";
  if (slash == program_path) return "/";
  return std::string(program_path, (size_t)(slash - program_path));
}
