/*
 * Reads option declarations from TOML and keeps the values of those options between runs. Arming
 * fills a fixed table of slots and reads the saved name=value file once; stored-value lookups then
 * answer from that table. Saving takes the current values from guest memory through an installed
 * byte reader and rewrites the same file. The table, path and counters are shared static state, so
 * arming has to come before lookups, saving and the status report.
 */
#include "runtime/config/game_options.h"

#include <fmt/format.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <toml.hpp>

#include "runtime/config/config_paths.h"
#include "runtime/config/toml_input.h"
#include "runtime/config/value_parsers.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Declarations

std::vector<GameOptionsDecl> game_options_parse_toml(const std::string& path) {
  // An empty path, an absent file and a file without "option" all give an empty list. Bad content
  // throws instead, so callers can tell "no options" from "wrong options".
  std::vector<GameOptionsDecl> out;
  if (path.empty()) return out;
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  toml::value root;
  try {
    root = config_parse_toml_file(path);
  } catch (const toml::syntax_error& e) {
    throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", path, e.what()));
  }
  if (!root.is_table() || !root.contains("option")) return out;
  for (const toml::value& t : toml::find<toml::array>(root, "option")) {
    GameOptionsDecl d;
    d.name = toml::find<std::string>(t, "name");
    d.addr = config_parse_hex_field(toml::find<std::string>(t, "addr"),
                                    fmt::format("game_options [[option]] '{}' addr", d.name));
    d.size = toml::find<int64_t>(t, "size");
    // game_options_arm treats every size other than 2 as 1, so a wrong width has to be stopped
    // here.
    if (d.size != 1 && d.size != 2)
      throw std::runtime_error(
          fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", d.name, d.size));
    if (t.contains("init_store_pc"))
      d.init_store_pc =
          config_parse_hex_field(toml::find<std::string>(t, "init_store_pc"),
                                 fmt::format("game_options '{}' init_store_pc", d.name));
    // The range hangs on max: min alone is not read, and max alone starts at 0. So max = 5 gives
    // 0..5, while max = -1 without min throws.
    if (t.contains("max")) {
      d.max = toml::find<int64_t>(t, "max");
      d.min = t.contains("min") ? toml::find<int64_t>(t, "min") : 0;
      if (d.max < d.min)
        throw std::runtime_error(
            fmt::format("game_options '{}' max ({}) < min ({})", d.name, d.max, d.min));
      d.has_range = true;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The id becomes a file name inside state_dir, so anything that could lead out of that directory
// is refused and *out stays unwritten. An empty id gives "game.options".
bool game_options_file_path(const fs::path& state_dir, const std::string& game_id,
                            fs::path* out) {
  std::string id = game_id.empty() ? std::string("game") : game_id;
  if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
      id.find("..") != std::string::npos) {
    fprintf(stderr,
            "veldrun: game id '%s' cannot name the options file (it holds a path separator or "
            "'..'); game options are not kept\n",
            id.c_str());
    return false;
  }
  *out = state_dir / (id + ".options");
  return true;
}

// ---------------------------------------------------------------------------
// Armed slots

struct GameOptionSlot {
  uint32_t addr;
  int size;
  char name[32];
  int32_t min;
  int32_t max;
  uint32_t value;  // from the file
  int valid;       // value was accepted
};

static GameOptionSlot s_slots[kGameOptionsMaxSlots];
static int s_slot_count = 0;
static char s_path[1024];
static int s_file_opened = 0;
// Counts accepted lines, not slots: a name that appears twice with valid values adds two.
static int s_matched = 0;
static int s_rejected = 0;
static int s_version_rejected = 0;
// Set only when a read ran to the end with at least one accepted line. Until then lookups return
// the caller's default.
static int s_loaded = 0;

// Leaves the reader set by game_options_set_ram_reader installed.
void game_options_reset() {
  memset(s_slots, 0, sizeof s_slots);
  s_slot_count = 0;
  s_path[0] = '\0';
  s_file_opened = s_matched = s_rejected = s_version_rejected = s_loaded = 0;
}

// Entries beyond kGameOptionsMaxSlots are dropped. mins and maxs may be null, which opens that
// side to the int32_t limit; addrs, sizes and names must hold count entries. Names and path are
// copied, so the caller's strings need not outlive the call.
void game_options_arm(const char* path, const uint32_t* addrs, const int* sizes,
                      const char* const* names, const int32_t* mins, const int32_t* maxs,
                      int count) {
  s_slot_count = 0;
  if (!path || count <= 0) return;
  snprintf(s_path, sizeof s_path, "%s", path);
  int n = count < kGameOptionsMaxSlots ? count : kGameOptionsMaxSlots;
  for (int i = 0; i < n; ++i) {
    GameOptionSlot& s = s_slots[i];
    s.addr = addrs[i];
    s.size = sizes[i] == 2 ? 2 : 1;
    // Cut to 31 characters. game_options_save writes this same cut form, so its files match again
    // on the next read.
    snprintf(s.name, sizeof s.name, "%s", names[i] ? names[i] : "");
    s.min = mins ? mins[i] : INT32_MIN;
    s.max = maxs ? maxs[i] : INT32_MAX;
    s.value = 0;
    s.valid = 0;
  }
  s_slot_count = n;
  s_file_opened = s_matched = s_rejected = s_version_rejected = s_loaded = 0;

  FILE* f = fopen(s_path, "r");
  if (!f) return;
  s_file_opened = 1;
  char line[256];
  int matched = 0;
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    char* eq = strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    // The '=' was replaced by a terminator, so line now holds just the name. Base 0 accepts
    // decimal, 0x hex and octal: "010" reads as 8, and text without a number as 0.
    long v = strtol(eq + 1, nullptr, 0);
    // A newer format ends the read with s_loaded still 0, so even slots filled by earlier lines
    // are not used. A file without this key is read normally.
    if (strcmp(line, "format_version") == 0 && v > kGameOptionsFormatVersion) {
      s_version_rejected = 1;
      s_matched = matched;
      fclose(f);
      return;  // nothing counts as loaded
    }
    for (int i = 0; i < s_slot_count; ++i) {
      GameOptionSlot& s = s_slots[i];
      if (strcmp(s.name, line) != 0) continue;
      // A rejected line does not undo an earlier accepted one for the same slot; among accepted
      // lines the last wins.
      if (v < s.min || v > s.max) {
        ++s_rejected;
      } else {
        s.value = (uint32_t)v;
        s.valid = 1;
        ++matched;
      }
      // Only the first slot of a given name receives the value.
      break;
    }
  }
  fclose(f);
  s_matched = matched;
  s_loaded = matched > 0;
}

static GameOptionsRead8 s_read8 = nullptr;

void game_options_set_ram_reader(GameOptionsRead8 read8) { s_read8 = read8; }

// Builds the value low byte first: 0x34 at addr and 0x12 at addr + 1 give 0x1234. Without a reader
// the result is 0.
static uint32_t current_value(const GameOptionSlot& s) {
  if (!s_read8) return 0;
  uint32_t v = 0;
  for (int b = 0; b < s.size; ++b) v |= (s_read8(s.addr + (uint32_t)b) & 0xFF) << (8 * b);
  return v;
}

void game_options_save() {
  if (s_slot_count == 0) return;
  uint32_t values[kGameOptionsMaxSlots];
  bool any = false;
  for (int i = 0; i < s_slot_count; ++i) {
    values[i] = current_value(s_slots[i]);
    any = any || values[i] != 0;
  }
  // All zeros with nothing loaded writes no file, so a run that never set an option leaves none
  // behind. After a successful load zeros are written, since they may be a real change.
  if (!any && !s_loaded) return;
  std::string text = "# Persistent game options (issue #5). Written by the runtime on exit.\n";
  text += fmt::format("format_version={}\n", kGameOptionsFormatVersion);
  for (int i = 0; i < s_slot_count; ++i) text += fmt::format("{}={}\n", s_slots[i].name, values[i]);
  char reason[512];
  if (!config_write_file_safe(s_path, text.data(), text.size(), reason, sizeof reason))
    fprintf(stderr, "veldrun: game options not saved (%s)\n", reason);
}

// Addresses match without their segment bits, so 0x80012340 finds a slot armed as 0x00012340. The
// first match decides, and gives def if its value was not accepted.
uint32_t game_options_stored_value(uint32_t addr, uint32_t def) {
  if (!s_loaded) return def;
  for (int i = 0; i < s_slot_count; ++i) {
    if ((s_slots[i].addr & 0x1FFFFFFF) != (addr & 0x1FFFFFFF)) continue;
    return s_slots[i].valid ? s_slots[i].value : def;
  }
  return def;
}

// A JSON string body: names come from game_options.toml and the path from
// the file system, so quotes, backslashes and control characters are escaped.
static std::string json_escape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += (char)c;
    }
  }
  return out;
}

// In the output "have_file" is s_loaded, while "fopen" tells whether the file could be opened. A
// field's "loaded" is the value from the file, meaningful only when "valid" is 1.
int game_options_status_json(char* buf, size_t cap) {
  std::string path = s_path;
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string text = fmt::format(
      "{{\"count\":{},\"have_file\":{},\"fopen\":{},\"matched\":{},\"rejected\":{},"
      "\"version_rejected\":{},\"format_version\":{},\"path\":\"{}\",\"fields\":[",
      s_slot_count, s_loaded, s_file_opened, s_matched, s_rejected, s_version_rejected,
      kGameOptionsFormatVersion, json_escape(path.c_str()));
  for (int i = 0; i < s_slot_count; ++i) {
    const GameOptionSlot& s = s_slots[i];
    if (i) text += ",";
    text += fmt::format(
        "{{\"name\":\"{}\",\"addr\":\"0x{:08X}\",\"size\":{},\"min\":{},\"max\":{},"
        "\"loaded\":{},\"valid\":{},\"cur\":{}}}",
        json_escape(s.name), s.addr, s.size, s.min, s.max, s.value, s.valid, current_value(s));
  }
  text += "]}";
  if (cap > 0) {
    // Output is cut to fit, but the return value is the full length: with cap 16 and 200
    // characters, 15 are copied plus the terminator and 200 is returned. A result of cap or more
    // therefore means truncated JSON.
    size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return (int)text.size();
}
