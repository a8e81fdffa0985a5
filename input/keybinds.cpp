// keybinds.ini: keyboard bindings of five keyboard players.
#include "input/keybinds.h"
#include "platform/file_io.h"

#include <SDL.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// One bindable control. The name is the lower-case key that keybinds_load matches and
// keybinds_save writes; button is the pad bit the control clears, and 0 marks a stick direction,
// which keybinds_pad_axes turns into an axis byte instead.
struct ControlInfo {
  const char* name;
  const char* label;
  uint16_t button;
};

// The row order is relied on by number elsewhere. Rows 0..3 are the d-pad for keybinds_dpad_held,
// rows 0..15 are the buttons keybinds_pad_buttons walks, and rows 16..23 are the stick directions
// named in kStick. kDefaultPrimary uses the same order, so moving a row means changing those
// places too.
const ControlInfo kControls[KEYBIND_CONTROLS] = {
    {"up", "Up", 0x0010},          {"down", "Down", 0x0040},         {"left", "Left", 0x0080},
    {"right", "Right", 0x0020},    {"cross", "Cross (X)", 0x4000},   {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},  {"triangle", "Triangle", 0x1000}, {"l1", "L1", 0x0400},
    {"r1", "R1", 0x0800},          {"l2", "L2", 0x0100},             {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},  {"r3", "R3 (stick)", 0x0004},     {"start", "Start", 0x0008},
    {"select", "Select", 0x0001},  {"ls_up", "L-Stick Up", 0},       {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0}, {"ls_right", "L-Stick Right", 0}, {"rs_up", "R-Stick Up", 0},
    {"rs_down", "R-Stick Down", 0}, {"rs_left", "R-Stick Left", 0},  {"rs_right", "R-Stick Right", 0},
};

// SDL scancodes by row of kControls. Rows 0..3 and 16..19 share the arrow keys (82, 81, 80, 79),
// so one arrow press drives both the d-pad and the left stick. The right stick starts unbound.
const int32_t kDefaultPrimary[KEYBIND_CONTROLS] = {82, 81, 80, 79, 27, 22, 29, 4, 20, 26, 8, 21,
                                                   23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0};

const char* const kHeader[] = {
    "# Veldrun Keyboard Keybinds (keyboard -> DualShock).",
    "# Edit values and restart, or rebind live in the launcher's Controls page.",
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,",
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,",
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.",
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),",
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.",
    "# Each input accepts an optional SECOND binding after a comma - both",
    "# assert the input:  cross = X, Mouse1",
    "#",
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,",
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right",
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).",
    "#",
    "# Every player slot defaults to the same keyboard map. Rebind per slot",
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").",
    "",
};

// Indexed by zero-based player and by key code, hence the extra element that makes
// KEYBIND_MAX_CODE itself a valid index.
uint8_t s_latch[KEYBIND_PLAYERS][KEYBIND_MAX_CODE + 1];

// The empty braces zero the secondary column, so a player starts with one binding per control and
// no second one.
KeyBindingTable make_defaults() {
  KeyBindingTable t{};
  for (int p = 0; p < KEYBIND_PLAYERS; p++) memcpy(t.primary[p], kDefaultPrimary, sizeof kDefaultPrimary);
  return t;
}

bool valid_player(int player) { return player >= 1 && player <= KEYBIND_PLAYERS; }

// Scancodes index the given state, which needs 512 entries, while mouse codes ask SDL directly and
// ignore it. Code 514 shifts the button mask by 1 and tests the middle button. Code 512 lies
// between the two ranges and is never held.
bool code_held(const uint8_t* state, int code) {
  if (code >= KEYBIND_MOUSE1 && code <= KEYBIND_MAX_CODE)
    return (SDL_GetMouseState(nullptr, nullptr) >> (code - KEYBIND_MOUSE1)) & 1;
  return code >= 1 && code <= 511 && state[code];
}

// A latched code counts as released until it has been let go once.
bool code_counts(const uint8_t* state, int p, int code) {
  if (code <= 0 || code > KEYBIND_MAX_CODE) return false;
  bool held = code_held(state, code);
  // The call that first sees the key up clears the latch but still answers false; the next press
  // counts again.
  if (s_latch[p][code]) {
    if (!held) s_latch[p][code] = 0;
    return false;
  }
  return held;
}

// Both codes are evaluated before they are combined. Writing the calls inside the || would skip
// the second one while the first is held, and a latch on the second key would miss its release.
bool control_active(const uint8_t* state, int p, int row) {
  bool a = code_counts(state, p, g_keybinds.primary[p][row]);
  bool b = code_counts(state, p, g_keybinds.secondary[p][row]);
  return a || b;
}

void trim(char* s) {
  char* b = s;
  while (*b && isspace((unsigned char)*b)) b++;
  size_t n = strlen(b);
  while (n && isspace((unsigned char)b[n - 1])) n--;
  // The ranges overlap when leading blanks are dropped, so memmove is needed. A string of blanks
  // ends up empty.
  memmove(s, b, n);
  s[n] = 0;
}

// The result may point into buf or at a string owned elsewhere, so a caller that needs two names
// at once passes two buffers, as keybinds_save does. Code 513 gives Mouse1.
const char* code_name(int code, char* buf, size_t cap) {
  if (code == 0) return "None";
  if (code >= KEYBIND_MOUSE1 && code <= KEYBIND_MAX_CODE) {
    snprintf(buf, cap, "Mouse%d", code - KEYBIND_MOUSE1 + 1);
    return buf;
  }
  const char* n = (code > 0 && code < SDL_NUM_SCANCODES) ? SDL_GetScancodeName((SDL_Scancode)code) : "";
  // A scancode for which SDL has no name is written as None and therefore reads back as unbound.
  return (n && *n) ? n : "None";
}

}  // namespace

KeyBindingTable g_keybinds = make_defaults();
char keybinds_path[1024];

// SDL's own key names are tried first, then the aliases, then Mouse1 to Mouse5. The result 0
// stands both for an explicit none and for a name that nothing matches.
int keybinds_parse_key(const char* name) {
  if (!name || !*name) return 0;
  SDL_Scancode sc = SDL_GetScancodeFromName(name);
  if (sc != SDL_SCANCODE_UNKNOWN) return (int)sc;
  char low[32];
  size_t n = 0;
  // Stops at 31 characters to leave room for the terminator. The aliases are far shorter, so a cut
  // name cannot equal one.
  for (; name[n] && n < 31; n++) low[n] = (char)tolower((unsigned char)name[n]);
  low[n] = 0;
  static const struct {
    const char* name;
    int code;
  } kAliases[] = {
      {"enter", 40},      {"return", 40},      {"tab", 43},          {"space", 44},       {"lshift", 225},
      {"rshift", 229},    {"lctrl", 224},      {"rctrl", 228},       {"lalt", 226},       {"ralt", 230},
      {"backslash", 49},  {"esc", 41},         {"escape", 41},       {"backspace", 42},   {"none", 0},
      {"lmb", 513},       {"mouse left", 513}, {"mmb", 514},         {"mouse middle", 514},
      {"rmb", 515},       {"mouse right", 515}, {"mouse x1", 516},   {"mouse x2", 517},
  };
  for (const auto& a : kAliases)
    if (strcmp(low, a.name) == 0) return a.code;
  // For mouse3 the digit adds 2 to 513 and gives 515. The tests run left to right, so a bare mouse
  // stops at the terminator in low[5] before low[6] is read.
  if (strncmp(low, "mouse", 5) == 0 && low[5] >= '1' && low[5] <= '5' && low[6] == 0) return 513 + (low[5] - '1');
  return 0;
}

// Rewrites the whole file from g_keybinds, so comments a user added by hand are lost. It uses
// keybinds_path as compute_path left it and returns quietly if the file cannot be opened.
void keybinds_save() {
  FILE* f = platform_fopen_for_write(keybinds_path, PLATFORM_WRITE_TRUNCATE, nullptr, 0);
  if (!f) return;
  for (const char* line : kHeader) fprintf(f, "%s\n", line);
  for (int p = 0; p < KEYBIND_PLAYERS; p++) {
    char section[16];
    snprintf(section, sizeof section, "player%d", p + 1);
    fprintf(f, "[%s]\n", section);
    for (int r = 0; r < KEYBIND_CONTROLS; r++) {
      char b1[16], b2[16];
      const char* n1 = code_name(g_keybinds.primary[p][r], b1, sizeof b1);
      int sec = g_keybinds.secondary[p][r];
      // An unbound second slot is left out, which keybinds_load reads back as 0. An unbound first
      // slot has to be written as None, because the part before the comma is the primary.
      if (sec == 0) fprintf(f, "%-9s = %s\n", kControls[r].name, n1);
      else fprintf(f, "%-9s = %s, %s\n", kControls[r].name, n1, code_name(sec, b2, sizeof b2));
    }
    fprintf(f, "\n");
  }
  fclose(f);
  printf("[Keybinds] Wrote %s\n", keybinds_path);
}

// Accepts either a folder or a program path. A trailing separator settles it as a folder;
// otherwise a dot in the last component or an existing regular file makes it a program, and the
// ini goes beside it.
static void compute_path(const char* p) {
  const char* file = "keybinds.ini";
  if (!p || !*p) {
    snprintf(keybinds_path, sizeof keybinds_path, "%s", file);
    return;
  }
  size_t n = strlen(p);
  if (p[n - 1] == '/' || p[n - 1] == '\\') {
    snprintf(keybinds_path, sizeof keybinds_path, "%s%s", p, file);
    return;
  }
  const char* sep = nullptr;
  for (const char* c = p; *c; c++)
    if (*c == '/' || *c == '\\') sep = c;
  const char* last = sep ? sep + 1 : p;
  // Executables here usually have no extension, so a program path that names
  // an existing file is never taken for a folder.
  struct stat st;
  bool is_file = stat(p, &st) == 0 && S_ISREG(st.st_mode);
  // With /games/veldrun as a regular file the result is /games/keybinds.ini; if it is not one, the
  // result is /games/veldrun/keybinds.ini.
  if (!strchr(last, '.') && !is_file) {
    snprintf(keybinds_path, sizeof keybinds_path, "%s/%s", p, file);
  } else if (sep) {
    // The precision keeps the separator itself: for /games/veldrun, sep - p is 6, so the 7
    // characters /games/ are copied.
    snprintf(keybinds_path, sizeof keybinds_path, "%.*s%s", (int)(sep - p + 1), p, file);
  } else {
    snprintf(keybinds_path, sizeof keybinds_path, "%s", file);
  }
}

// Reads the file over the current table, so a control the file does not mention keeps its value,
// and the last of several lines for one control wins. The path is computed first because
// keybinds_save, called when the file cannot be opened, writes to it.
void keybinds_load(const char* program_path) {
  compute_path(program_path);
  FILE* f = fopen(keybinds_path, "rb");
  if (!f) {
    keybinds_save();
    return;
  }
  char line[256];
  int player = -1;
  while (fgets(line, sizeof line, f)) {
    // An over-long line is cut: its rest is skipped, not read as a new line.
    if (!strchr(line, '\n') && !feof(f)) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {}
    }
    // This also takes off the line ending, including the carriage return that binary mode leaves
    // in place.
    trim(line);
    if (!line[0] || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      int n = 0;
      char tail[4] = {0};
      // A header that fails the test below leaves no player selected, so the lines under it are
      // ignored until a valid header appears.
      player = -1;
      // The tail catches whatever follows the number. For [player3] it is a lone bracket and
      // player becomes 2; [player3]x gives a longer tail and is refused.
      if (sscanf(line, "[player%d%3s", &n, tail) == 2 && strcmp(tail, "]") == 0 && n >= 1 && n <= 5) player = n - 1;
      continue;
    }
    char* eq = strchr(line, '=');
    if (!eq || player < 0) continue;
    *eq = 0;
    char* key = line;
    char* value = eq + 1;
    trim(key);
    for (char* c = key; *c; c++) *c = (char)tolower((unsigned char)*c);
    char* second = strchr(value, ',');
    // The comma is cut before trimming so that each half loses its own blanks: X, Mouse1 becomes X
    // and Mouse1.
    if (second) *second++ = 0;
    trim(value);
    if (second) trim(second);
    for (int r = 0; r < KEYBIND_CONTROLS; r++) {
      if (strcmp(key, kControls[r].name) != 0) continue;
      // A value that cannot be parsed unbinds the control rather than keeping the earlier key, and
      // a line without a comma clears the second binding.
      g_keybinds.primary[player][r] = keybinds_parse_key(value);
      g_keybinds.secondary[player][r] = second ? keybinds_parse_key(second) : 0;
    }
  }
  fclose(f);
  // A player whose primary column is entirely unbound gets the default column back, so setting all
  // 24 primaries to None does not survive a load. Secondary bindings are left as read.
  for (int p = 0; p < KEYBIND_PLAYERS; p++) {
    bool any = false;
    for (int r = 0; r < KEYBIND_CONTROLS; r++) any |= g_keybinds.primary[p][r] != 0;
    if (!any) memcpy(g_keybinds.primary[p], kDefaultPrimary, sizeof kDefaultPrimary);
  }
  printf("[Keybinds] Loaded %s\n", keybinds_path);
}

// Pressed controls clear bits: with only cross held the result is 0xFFFF without 0x4000, which is
// 0xBFFF. Reading also advances the latches through code_counts.
uint16_t keybinds_pad_buttons(const uint8_t* state, int player) {
  if (!state || !valid_player(player)) return 0xFFFF;
  uint16_t b = 0xFFFF;
  for (int r = 0; r < 16; r++)
    if (control_active(state, player - 1, r)) b &= (uint16_t)~kControls[r].button;
  return b;
}

// Writes just the axes whose controls are held, so the caller's bytes stand for the rest and must
// be filled in beforehand. Opposite directions do not cancel: the later entry wins, so left with
// right gives 0xFF.
void keybinds_pad_axes(const uint8_t* state, int player, uint8_t axes[4]) {
  if (!state || !valid_player(player) || !axes) return;
  static const struct {
    int row, axis;
    uint8_t value;
  } kStick[] = {{18, 0, 0x00}, {19, 0, 0xFF}, {16, 1, 0x00}, {17, 1, 0xFF},
                {22, 2, 0x00}, {23, 2, 0xFF}, {20, 3, 0x00}, {21, 3, 0xFF}};
  for (const auto& s : kStick)
    if (control_active(state, player - 1, s.row)) axes[s.axis] = s.value;
}

bool keybinds_dpad_held(const uint8_t* state, int player) {
  if (!state || !valid_player(player)) return false;
  bool any = false;
  // The loop runs on after a hit so that a released latch is noticed in each of the four rows.
  for (int r = 0; r < 4; r++) any |= control_active(state, player - 1, r);
  return any;
}

// Copies the keyboard with player 1's latched keys shown as up. It clears no latch, and out needs
// room for 512 bytes.
void keybinds_mask_latched_keys(const uint8_t* state, uint8_t out[512]) {
  if (!state) {
    memset(out, 0, 512);
    return;
  }
  memcpy(out, state, 512);
  for (int c = 1; c < 512; c++)
    if (s_latch[0][c]) out[c] = 0;
}

// The code is ignored for this player until a release is seen, either by code_counts or by a
// caller of keybinds_unlatch.
void keybinds_latch(int player, int code) {
  if (valid_player(player) && code >= 1 && code <= KEYBIND_MAX_CODE) s_latch[player - 1][code] = 1;
}

void keybinds_unlatch(int player, int code) {
  if (valid_player(player) && code >= 1 && code <= KEYBIND_MAX_CODE) s_latch[player - 1][code] = 0;
}

bool keybinds_is_latched(int player, int code) {
  return valid_player(player) && code >= 1 && code <= KEYBIND_MAX_CODE && s_latch[player - 1][code];
}

int keybinds_get_primary(int player, int row) {
  if (!valid_player(player) || row < 0 || row >= KEYBIND_CONTROLS) return 0;
  return g_keybinds.primary[player - 1][row];
}

int keybinds_get_secondary(int player, int row) {
  if (!valid_player(player) || row < 0 || row >= KEYBIND_CONTROLS) return 0;
  return g_keybinds.secondary[player - 1][row];
}

// Takes the code away from the player's other slots so that a rebind moves a key instead of
// sharing it; the slot about to be written is spared. Under the defaults, giving code 82 to cross
// clears both up and ls_up. Loading bypasses this, so a file may still share a key between
// controls.
static void remove_code(int p, int code, int keep_row, bool keep_primary) {
  for (int r = 0; r < KEYBIND_CONTROLS; r++) {
    if (g_keybinds.primary[p][r] == code && !(keep_primary && r == keep_row)) g_keybinds.primary[p][r] = 0;
    if (g_keybinds.secondary[p][r] == code && !(!keep_primary && r == keep_row)) g_keybinds.secondary[p][r] = 0;
  }
}

void keybinds_set_primary(int player, int row, int code) {
  if (!valid_player(player) || row < 0 || row >= KEYBIND_CONTROLS) return;
  if (code) remove_code(player - 1, code, row, true);
  g_keybinds.primary[player - 1][row] = code;
}

void keybinds_set_secondary(int player, int row, int code) {
  if (!valid_player(player) || row < 0 || row >= KEYBIND_CONTROLS) return;
  if (code) remove_code(player - 1, code, row, false);
  g_keybinds.secondary[player - 1][row] = code;
}

// Affects one player's table in memory; the file changes when keybinds_save runs.
void keybinds_reset_player(int player) {
  if (!valid_player(player)) return;
  memcpy(g_keybinds.primary[player - 1], kDefaultPrimary, sizeof kDefaultPrimary);
  memset(g_keybinds.secondary[player - 1], 0, sizeof g_keybinds.secondary[0]);
}
