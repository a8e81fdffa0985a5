// Host hot-keys ([KeyMap] of config.ini).
#include "input/host_keymap.h"

#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Holds the host hot-key table and answers whether a key event or the current keyboard state
// triggers an action. Loading clears the table, parses the [KeyMap] section and then fills in
// defaults for actions the file left alone. Matching and display text only read the table, so
// host_keymap has to run before them. An action's count together with explicitly_unbound separates
// "not mentioned", which receives a default, from "deliberately empty", which does not.
HostActionBindings g_host_actions[HOST_ACTION_COUNT];

namespace {

// Order must follow the HostAction enum, because read_file passes the index on as the action.
const char* const kActionNames[HOST_ACTION_COUNT] = {"Fullscreen", "Turbo", "VolumeUp", "VolumeDown",
                                                      "DisplayPerf", "Rewind", "SaveStateMenu", "Scanlines",
                                                      "TurboToggle", "CaptureMark"};

// Each mask covers the left and right key of its modifier.
constexpr uint32_t kCtrl = 0x00C0, kShift = 0x0003, kAlt = 0x0300;

// Widens either side's key to the full mask, so left Ctrl 0x0040 becomes 0x00C0 and equals a
// binding made with kCtrl. Other bits, such as Caps Lock and Num Lock, are dropped and cannot
// block a match.
uint32_t norm(uint32_t m) {
  return ((m & kCtrl) ? kCtrl : 0) | ((m & kAlt) ? kAlt : 0) | ((m & kShift) ? kShift : 0);
}

// An action holds four bindings; further ones are dropped silently.
void add(int action, int32_t key, int32_t sc, uint32_t mods) {
  HostActionBindings& a = g_host_actions[action];
  if (a.count < 4) a.bindings[a.count++] = {key, sc, mods};
}

// Must run after the file is read, since it fills only actions that have no binding and were not
// unbound. Rewind has no default. Keys without a character use SDL's form of scancode plus bit 30:
// scancode 87 gives 0x40000057.
void apply_defaults() {
  auto missing = [](int a) { return g_host_actions[a].count == 0 && !g_host_actions[a].explicitly_unbound; };
  if (missing(HOST_ACTION_FULLSCREEN)) {
    add(HOST_ACTION_FULLSCREEN, 0x0D, 40, kAlt);
    add(HOST_ACTION_FULLSCREEN, 0x66, 9, kCtrl);
  }
  if (missing(HOST_ACTION_TURBO)) add(HOST_ACTION_TURBO, 0x09, 43, 0);
  if (missing(HOST_ACTION_VOLUME_UP)) add(HOST_ACTION_VOLUME_UP, 0x40000057, 87, 0);
  if (missing(HOST_ACTION_VOLUME_DOWN)) add(HOST_ACTION_VOLUME_DOWN, 0x40000056, 86, 0);
  if (missing(HOST_ACTION_DISPLAY_PERF)) add(HOST_ACTION_DISPLAY_PERF, 0x66, 9, 0);
  if (missing(HOST_ACTION_SAVE_STATE_MENU)) add(HOST_ACTION_SAVE_STATE_MENU, 0x40000040, 64, 0);
  if (missing(HOST_ACTION_SCANLINES)) add(HOST_ACTION_SCANLINES, 0x4000003F, 63, 0);
  if (missing(HOST_ACTION_TURBO_TOGGLE)) add(HOST_ACTION_TURBO_TOGGLE, 0x40000042, 66, 0);
  if (missing(HOST_ACTION_CAPTURE_MARK)) add(HOST_ACTION_CAPTURE_MARK, 0x6D, 16, kCtrl);
}

// Works in place: it cuts the tail with a NUL and returns a pointer into the same buffer.
char* trim(char* s) {
  while (*s == ' ' || *s == '\t') s++;
  size_t n = strlen(s);
  while (n && (s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r' || s[n - 1] == ' ')) s[--n] = 0;
  return s;
}

// Parses a comma-separated list such as "Alt+Return, Ctrl+F". Resetting the count means a repeated
// line for an action replaces the earlier one. Text past 255 characters is cut by the copy, which
// is needed because strtok_r writes into its input.
void parse_value(int action, char* value) {
  HostActionBindings& a = g_host_actions[action];
  a.count = 0;
  char buf[256];
  snprintf(buf, sizeof buf, "%s", value);
  char* save = nullptr;
  for (char* item = strtok_r(buf, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
    item = trim(item);
    if (!*item || strcasecmp(item, "(unbound)") == 0 || strcasecmp(item, "None") == 0) continue;
    uint32_t mods = 0;
    for (;;) {
      if (strncasecmp(item, "Ctrl+", 5) == 0) { mods |= kCtrl; item += 5; }
      else if (strncasecmp(item, "Shift+", 6) == 0) { mods |= kShift; item += 6; }
      else if (strncasecmp(item, "Alt+", 4) == 0) { mods |= kAlt; item += 4; }
      else break;
    }
    item = trim(item);
    SDL_Keycode key = SDL_GetKeyFromName(item);
    if (key == SDLK_UNKNOWN) {
      fprintf(stderr, "host_keymap: unknown key '%s'\n", item);
      continue;
    }
    add(action, (int32_t)key, (int32_t)SDL_GetScancodeFromName(item), mods);
  }
  // Reached for an empty value, "None", or names SDL does not know; in each case the default is
  // withheld.
  if (a.count == 0) a.explicitly_unbound = 1;
}

void read_file(FILE* f) {
  char line[512];
  bool in_keymap = false;
  while (fgets(line, sizeof line, f)) {
    if (!strchr(line, '\n') && !feof(f)) {
      int c;
      // Drops the rest of an overlong line, so its tail is not parsed as a line of its own.
      while ((c = fgetc(f)) != EOF && c != '\n') {}
    }
    char* s = line;
    while (*s == ' ' || *s == '\t') s++;
    if (!*s || *s == '\n' || *s == '\r' || *s == '#' || *s == ';') continue;
    if (*s == '[') {
      char* end = strchr(s, ']');
      if (end) *end = 0;
      in_keymap = strcasecmp(s + 1, "KeyMap") == 0;
      continue;
    }
    if (!in_keymap) continue;
    char* eq = strchr(s, '=');
    if (!eq) continue;
    *eq = 0;
    char* name = trim(s);
    char* value = trim(eq + 1);
    for (int i = 0; i < HOST_ACTION_COUNT; i++)
      if (strcasecmp(name, kActionNames[i]) == 0) parse_value(i, value);
  }
}

// Modifiers must match exactly, which lets F and Ctrl+F serve different actions. A scancode of 0
// means unknown and is not compared, as it would equal a binding that has no scancode either.
bool binding_matches(const HostKeyBinding& b, int32_t keycode, int32_t scancode, uint32_t mods) {
  if (norm(mods) != norm(b.mods)) return false;
  if (scancode > 0) return b.keycode == keycode || b.scancode == scancode;
  return b.keycode == keycode;
}

const char* token_for(char c) {
  switch (c) {
    case '"': case '\'': return "APOS";
    case '+': return "PLUS";
    case ',': case '<': return "COMMA";
    case '-': case '_': return "MINUS";
    case '.': case '>': return "DOT";
    case '/': case '?': return "SLASH";
    case ':': case ';': return "SEMI";
    case '=': return "EQUAL";
    case '[': case '{': return "LBRK";
    case '\\': case '|': return "BSLH";
    case ']': case '}': return "RBRK";
    case '`': case '~': return "GRAVE";
    default: return nullptr;
  }
}

}  // namespace

// A null path or a file that cannot be opened leaves just the defaults.
void host_keymap(const char* path) {
  memset(g_host_actions, 0, sizeof g_host_actions);
  if (path) {
    if (FILE* f = fopen(path, "rb")) {
      read_file(f);
      fclose(f);
    }
  }
  apply_defaults();
}

bool host_keymap_match(int action, int32_t keycode, int32_t scancode, uint32_t mod_state) {
  if (action < 0 || action >= HOST_ACTION_COUNT) return false;
  const HostActionBindings& a = g_host_actions[action];
  for (int i = 0; i < a.count; i++)
    if (binding_matches(a.bindings[i], keycode, scancode, mod_state)) return true;
  return false;
}

bool host_keymap_held(int action, const uint8_t* state, uint32_t mod_state) {
  if (action < 0 || action >= HOST_ACTION_COUNT || !state) return false;
  const HostActionBindings& a = g_host_actions[action];
  for (int i = 0; i < a.count; i++) {
    const HostKeyBinding& b = a.bindings[i];
    // The range check keeps the index inside SDL's 512-entry keyboard state and skips bindings
    // without a scancode, which host_keymap_match can still find by keycode.
    if (b.scancode >= 1 && b.scancode <= 511 && state[b.scancode] && norm(mod_state) == norm(b.mods)) return true;
  }
  return false;
}

// Describes only the first binding, with modifiers in the fixed order Ctrl, Alt, Shift. The
// default Fullscreen binding reads "Alt+RETURN". The text is cut to fit length.
const char* host_keymap_binding_text(int action, char* buffer, size_t length) {
  if (!buffer || length == 0) return "";
  buffer[0] = 0;
  if (action < 0 || action >= HOST_ACTION_COUNT) return buffer;
  const HostActionBindings& a = g_host_actions[action];
  char text[128];
  if (a.count == 0) {
    // The F7 text covers a call made before host_keymap has filled in the defaults.
    snprintf(buffer, length, "%s", action == HOST_ACTION_SAVE_STATE_MENU && !a.explicitly_unbound ? "F7" : "");
    return buffer;
  }
  const HostKeyBinding& b = a.bindings[0];
  const char* key = SDL_GetKeyName((SDL_Keycode)b.keycode);
  if (!key || !*key) key = "?";
  // Punctuation is replaced by a word before the loop below, which would turn characters such as
  // '[' into '?'.
  if (key[1] == 0)
    if (const char* t = token_for(key[0])) key = t;
  char upper[96];
  size_t n = 0;
  for (; key[n] && n < sizeof upper - 1; n++) {
    unsigned char c = (unsigned char)key[n];
    if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
    upper[n] = c >= 0x5B ? '?' : (char)c;
  }
  upper[n] = 0;
  snprintf(text, sizeof text, "%s%s%s%s", (b.mods & kCtrl) ? "Ctrl+" : "", (b.mods & kAlt) ? "Alt+" : "",
           (b.mods & kShift) ? "Shift+" : "", upper);
  snprintf(buffer, length, "%s", text);
  return buffer;
}
