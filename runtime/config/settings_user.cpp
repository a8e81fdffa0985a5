// settings.toml reader: every key in its own guard, wrong types and refused
// values dropped silently.
#include "runtime/config/settings_user.h"

#include <cctype>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <toml.hpp>

#include "platform/message_box.h"
#include "runtime/config/config_helpers.h"
#include "runtime/config/settings_keys.h"
#include "runtime/config/toml_input.h"
#include "runtime/config/value_parsers.h"

namespace fs = std::filesystem;

namespace {

using U = UserSettings;

// The cast to unsigned char comes first because std::tolower is undefined for negative values,
// which a plain char can hold for bytes above 127.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Pad-mode words of settings.toml: "digital" is 2; "analog", "hybrid" and
// anything else are analog.
int32_t user_pad_mode(const std::string& text) { return config_parse_pad_mode_lenient(text.c_str(), 1); }

// Starts from the first entry and moves on when a later one is strictly closer, so `allowed` must
// not be empty. With 50, 100, 150, 200, the value 75 is 25 away from both neighbours and stays at
// 50, 76 gives 100, and 1000 gives the last entry, 200.
int32_t nearest_of(int64_t v, std::span<const int32_t> allowed) {
  int32_t best = allowed[0];
  for (int32_t a : allowed) {
    uint64_t d = static_cast<uint64_t>(v > a ? v - a : a - v);
    uint64_t bd = static_cast<uint64_t>(v > best ? v - best : best - v);
    if (d < bd) best = a;  // ascending list: a tie keeps the smaller
  }
  return best;
}

// Selects the branch of convert() that runs, and with it which of the UKey members below must be
// filled in.
enum class UKind : uint8_t { Bool, Int, Choice, Resolution, Number, NonEmptyText, NonEmptyPath, Custom };

// One row ties a TOML key to its destination through pointers to members, so the same table works
// for whichever UserSettings object is passed in. A row fills in the pointer its kind needs and
// leaves the others null; convert() uses that pointer without a check. Designated initializers
// must follow the declaration order here, so moving a member breaks the rows below.
struct UKey {
  const char* key;
  UKind kind;
  bool U::*b = nullptr;
  int32_t U::*i = nullptr;
  double U::*d = nullptr;
  std::string U::*text = nullptr;
  fs::path U::*path = nullptr;
  // Inclusive bounds, read for the Int kind. A value outside them is refused, not clamped.
  int64_t lo = 0, hi = 0;
  // A view, not a copy: the choice table it points at must live as long as the row.
  std::span<const KeyChoice> choices = {};
  // Custom: returns whether the value was accepted.
  bool (*custom)(U&, const toml::value&) = nullptr;
  // Needed in every row, whatever its kind: read_keys() writes through it without a null check
  // once a value is accepted.
  bool U::*has = nullptr;
};

// Returns whether the value was accepted; any TOML type error propagates to
// the caller's guard.
bool convert(U& s, const UKey& k, const toml::value& v) {
  switch (k.kind) {
    case UKind::Bool:
      s.*k.b = v.as_boolean();
      return true;
    case UKind::Int: {
      int64_t n = v.as_integer();
      // The range is tested on the 64-bit value, before the narrowing cast, so a huge number
      // cannot wrap round into the allowed range.
      if (n < k.lo || n > k.hi) return false;
      s.*k.i = static_cast<int32_t>(n);
      return true;
    }
    case UKind::Choice: {
      const KeyChoice* c = key_choice_find(k.choices, v.as_string().str);
      if (!c) return false;
      // Stores the code carried by the matching entry, not the position of that entry in the
      // table.
      s.*k.i = c->code;
      return true;
    }
    case UKind::Resolution: {
      // Two spellings are accepted: a plain integer from 2 to 8640, or text handed to the
      // resolution parser. Other TOML types throw in as_string() and are dropped by the caller's
      // guard.
      if (v.is_integer()) {
        int64_t n = v.as_integer();
        if (n < 2 || n > 8640) return false;
        s.*k.i = static_cast<int32_t>(n);
        return true;
      }
      return settings_parse_resolution(v.as_string().str, &(s.*k.i));
    }
    case UKind::Number:
      // TOML keeps 1 and 1.0 as different types and as_floating() throws on an integer, so whole
      // numbers are converted separately.
      s.*k.d = v.is_integer() ? static_cast<double>(v.as_integer()) : v.as_floating();
      return true;
    case UKind::NonEmptyText:
      if (v.as_string().str.empty()) return false;
      s.*k.text = v.as_string().str;
      return true;
    case UKind::NonEmptyPath:
      // An empty path counts as not given: the field keeps its value and its has flag stays unset.
      if (v.as_string().str.empty()) return false;
      s.*k.path = fs::path(v.as_string().str);
      return true;
    case UKind::Custom:
      return k.custom(s, v);
  }
  return false;
}

// The try block sits inside the loop, so a bad key costs that key alone and the rows after it are
// still read. The has flag is set after convert() returns true; with an absent, refused or wrongly
// typed key it stays as it was.
void read_keys(U& s, const toml::value& table, std::span<const UKey> keys) {
  for (const UKey& k : keys) {
    try {
      if (!table.contains(k.key)) continue;
      // Every conversion checks the type before it writes, so a type error
      // leaves the value untouched.
      if (convert(s, k, table.at(k.key))) s.*k.has = true;
    } catch (const std::exception&) {
      // Wrong type: the key is ignored.
    }
  }
}

// Accepts an integer or a boolean. Integers 0 to 2 are kept, while others such as -1 or 5 become 0
// and still count as given, so the has flag is set for them too.
bool read_fullscreen(U& s, const toml::value& v) {
  if (v.is_integer()) {
    int64_t n = v.as_integer();
    s.fullscreen = (n < 0 || n >= 3) ? 0 : static_cast<int32_t>(n);
    return true;
  }
  s.fullscreen = v.as_boolean() ? 1 : 0;
  return true;
}

// Accepts 0 or a rate of at least 90: 60 and negative numbers are refused, leaving the field and
// its flag alone.
bool read_interpolation_fps(U& s, const toml::value& v) {
  int64_t n = v.as_integer();
  if (n < INT32_MIN || n > INT32_MAX || (n != 0 && n < 90)) return false;
  s.frame_interpolation_fps = static_cast<int32_t>(n);
  return true;
}

// One key fills two fields, which share the single flag has_aspect_ratio.
bool read_aspect(U& s, const toml::value& v) {
  return settings_parse_aspect_ratio(v.as_string().str, &s.aspect_w, &s.aspect_h);
}

// Out-of-range numbers are clamped instead of refused, so each numeric value sets the flag.
bool read_scanline_strength(U& s, const toml::value& v) {
  double d = v.is_integer() ? static_cast<double>(v.as_integer()) : v.as_floating();
  s.scanline_strength = settings_clamp_scanline_strength(d);
  return true;
}

// Rounds to a supported depth instead of refusing: 120 is stored as 100.
bool read_rewind_depth(U& s, const toml::value& v) {
  s.rewind_depth = settings_nearest_rewind_depth(v.as_integer());
  return true;
}

bool read_rewind_interval(U& s, const toml::value& v) {
  s.rewind_interval = settings_nearest_rewind_interval(v.as_integer());
  return true;
}

// Needs an exact match; unlike the rewind values, a rate in between is refused and not rounded.
bool read_frequency(U& s, const toml::value& v) {
  int64_t n = v.as_integer();
  if (n != 32000 && n != 32040 && n != 44100 && n != 48000) return false;
  s.frequency = static_cast<int32_t>(n);
  return true;
}

// Values below 2, including zero and negatives, become 1, so the stored number is at least 1. That
// is why only the upper limit has to be tested before the cast.
bool read_selected(U& s, const toml::value& v) {
  int64_t n = v.as_integer();
  if (n > INT32_MAX) return false;
  s.selected = n < 2 ? 1 : static_cast<int32_t>(n);
  return true;
}

// Matching ignores case and the lower-case form is what gets stored, so "Stock" is kept as "stock"
// and later comparisons need a single spelling.
bool read_timing_mode(U& s, const toml::value& v) {
  std::string m = lower_ascii(v.as_string().str);
  static const char* const kModes[] = {"off", "easy", "stock", "medium", "custom", "permissive"};
  for (const char* k : kModes) {
    if (m == k) {
      s.title_timing_mode = m;
      return true;
    }
  }
  return false;
}

// Builds the key, the field and the flag from one token, so UserSettings must have both `name` and
// `has_name`, and renaming the field also renames the key in the file.
#define UBOOL(name) {.key = #name, .kind = UKind::Bool, .b = &U::name, .has = &U::has_##name}

const UKey kVideo[] = {
    {.key = "renderer", .kind = UKind::Choice, .i = &U::renderer, .choices = kRendererChoices, .has = &U::has_renderer},
    {.key = "supersampling", .kind = UKind::Int, .i = &U::supersampling, .lo = 1, .hi = 32, .has = &U::has_supersampling},
    {.key = "internal_resolution", .kind = UKind::Resolution, .i = &U::internal_resolution,
     .has = &U::has_internal_resolution},
    UBOOL(dynamic_resolution),
    {.key = "dynamic_resolution_min", .kind = UKind::Resolution, .i = &U::dynamic_resolution_min,
     .has = &U::has_dynamic_resolution_min},
    {.key = "window_width", .kind = UKind::Int, .i = &U::window_width, .lo = 640, .hi = 7680, .has = &U::has_window_width},
    UBOOL(antialiasing),
    {.key = "texture_filtering", .kind = UKind::Choice, .i = &U::texture_filtering,
     .choices = kTextureFilteringChoices, .has = &U::has_texture_filtering},
    {.key = "fmv_filter", .kind = UKind::Choice, .i = &U::fmv_filter, .choices = kFmvFilterChoices, .has = &U::has_fmv_filter},
    UBOOL(geometry_correction),
    UBOOL(perspective_texturing),
    {.key = "crt_filter", .kind = UKind::Choice, .i = &U::crt_filter, .choices = kCrtFilterChoices, .has = &U::has_crt_filter},
    UBOOL(scanlines),
    {.key = "scanline_strength", .kind = UKind::Custom, .custom = read_scanline_strength, .has = &U::has_scanline_strength},
    {.key = "fov_scale", .kind = UKind::Number, .d = &U::fov_scale, .has = &U::has_fov_scale},
    UBOOL(auto_skip_fmv),
    UBOOL(turbo_loads),
    UBOOL(fast_boot),
    UBOOL(bios_hle),
    {.key = "fullscreen", .kind = UKind::Custom, .custom = read_fullscreen, .has = &U::has_fullscreen},
    UBOOL(low_latency_input),
    UBOOL(render_thread),
    UBOOL(present_thread),
    UBOOL(frame_generation),
    {.key = "vsync", .kind = UKind::Choice, .i = &U::vsync, .choices = kVsyncChoices, .has = &U::has_vsync},
    UBOOL(frame_interpolation),
    {.key = "frame_interpolation_fps", .kind = UKind::Custom, .custom = read_interpolation_fps,
     .has = &U::has_frame_interpolation_fps},
    {.key = "aspect_ratio", .kind = UKind::Custom, .custom = read_aspect, .has = &U::has_aspect_ratio},
    UBOOL(adaptive_view),
    UBOOL(rewind),
    {.key = "rewind_depth", .kind = UKind::Custom, .custom = read_rewind_depth, .has = &U::has_rewind_depth},
    {.key = "rewind_interval", .kind = UKind::Custom, .custom = read_rewind_interval, .has = &U::has_rewind_interval},
};

const UKey kAudio[] = {
    {.key = "frequency", .kind = UKind::Custom, .custom = read_frequency, .has = &U::has_frequency},
    UBOOL(spu_hq),
};

// The upper bound is inclusive, and a larger number is dropped whole, not masked down.
#define UPAD(name) {.key = #name, .kind = UKind::Int, .i = &U::name, .lo = 0, .hi = 0x2003E7, .has = &U::has_##name}
const UKey kHotkeys[] = {UPAD(rewind_pad), UPAD(save_state_menu_pad), UPAD(fast_forward_pad),
                         UPAD(fast_forward_toggle_pad)};
#undef UPAD

const UKey kLauncher[] = {UBOOL(skip_launcher)};

// Since empty text is refused, writing "" here cannot clear a value; it acts as if the key were
// absent.
const UKey kNetplay[] = {
    {.key = "player_name", .kind = UKind::NonEmptyText, .text = &U::player_name, .has = &U::has_player_name},
    {.key = "lobby_url", .kind = UKind::NonEmptyText, .text = &U::lobby_url, .has = &U::has_lobby_url},
};

const UKey kBios[] = {{.key = "path", .kind = UKind::NonEmptyPath, .path = &U::bios_path, .has = &U::has_bios_path}};

// The two keys are independent: either may be given without the other, and each has its own flag.
const UKey kDisc[] = {
    {.key = "path", .kind = UKind::NonEmptyPath, .path = &U::disc_path, .has = &U::has_disc_path},
    {.key = "selected", .kind = UKind::Custom, .custom = read_selected, .has = &U::has_selected},
};

const UKey kMemcard[] = {
    {.key = "dir", .kind = UKind::NonEmptyPath, .path = &U::memcard_dir, .has = &U::has_memcard_dir},
    {.key = "card1", .kind = UKind::NonEmptyPath, .path = &U::card1, .has = &U::has_card1},
    {.key = "card2", .kind = UKind::NonEmptyPath, .path = &U::card2, .has = &U::has_card2},
    UBOOL(enable1),
    UBOOL(enable2),
};

const UKey kLocalization[] = {
    {.key = "language", .kind = UKind::NonEmptyText, .text = &U::language, .has = &U::has_language}};

// The extras are read whatever the mode is, or even without one. 60 is accepted and 61 refused.
const UKey kTitleTiming[] = {
    {.key = "mode", .kind = UKind::Custom, .custom = read_timing_mode, .has = &U::has_title_timing_mode},
    {.key = "extra_early", .kind = UKind::Int, .i = &U::title_timing_extra_early, .lo = 0, .hi = 60,
     .has = &U::has_title_timing_extra_early},
    {.key = "extra_late", .kind = UKind::Int, .i = &U::title_timing_extra_late, .lo = 0, .hi = 60,
     .has = &U::has_title_timing_extra_late},
};

// Keys that are not per port. The per-port values live in arrays, and a pointer to member cannot
// name an array element, so read_controller() handles those with guarded().
const UKey kControllerShared[] = {UBOOL(multitap), UBOOL(multitap_analog)};
#undef UBOOL

// A single guarded key of the per-port arrays.
template <typename F>
void guarded(const toml::value& t, const std::string& key, F accept) {
  // In the callbacks the typed read comes before the writes, so a wrong type throws before a value
  // or flag changes.
  try {
    if (t.contains(key)) accept(t.at(key));
  } catch (const std::exception&) {
  }
}

// The order of reads decides which key wins. The mode key is read after the analog key, so
// p1_analog = true with p1_mode = "digital" ends as 2. The shared deadzone comes last because it
// has to know which ports already have their own.
void read_controller(U& s, const toml::value& t) {
  for (int p = 0; p < kSettingsPorts; ++p) {
    // Keys count ports from 1 and the arrays from 0, so p1_device goes to port_device[0].
    const std::string n = std::to_string(p + 1);
    guarded(t, "p" + n + "_device", [&](const toml::value& v) {
      if (v.as_string().str.empty()) return;
      s.port_device[p] = v.as_string().str;
      s.has_port_device[p] = true;
    });
    guarded(t, "p" + n + "_analog", [&](const toml::value& v) {
      s.port_mode[p] = v.as_boolean() ? 1 : 2;
      s.has_port_mode[p] = true;
    });
    guarded(t, "p" + n + "_mode", [&](const toml::value& v) {
      s.port_mode[p] = user_pad_mode(v.as_string().str);
      s.has_port_mode[p] = true;
    });
    guarded(t, "p" + n + "_deadzone", [&](const toml::value& v) {
      int64_t d = v.as_integer();
      if (d < 0 || d > 32767) return;
      s.port_deadzone[p] = static_cast<int32_t>(d);
      s.has_port_deadzone[p] = true;
    });
  }
  read_keys(s, t, kControllerShared);
  guarded(t, "deadzone", [&](const toml::value& v) {
    int64_t d = v.as_integer();
    if (d < 0 || d > 32767) return;
    s.deadzone = static_cast<int32_t>(d);
    s.has_deadzone = true;
    for (int p = 0; p < kSettingsPorts; ++p) {
      // A port's own deadzone beats the shared one: with p1_deadzone = 5000 and deadzone = 8000
      // the ports get 5000 and 8000. A refused p1_deadzone, say 40000, left its flag unset, so
      // that port takes the shared value as well.
      if (s.has_port_deadzone[p]) continue;
      s.port_deadzone[p] = s.deadzone;
      s.has_port_deadzone[p] = true;
    }
  });
}

// A table name whose value is not a table is ignored like a wrongly typed key.
const toml::value* table_of(const toml::value& root, const char* name) {
  // at() throws for a missing key, so presence is tested first. The returned pointer refers into
  // `root` and is valid only while that value lives unchanged.
  if (!root.contains(name)) return nullptr;
  const toml::value& v = root.at(name);
  return v.is_table() ? &v : nullptr;
}

}  // namespace

int32_t settings_nearest_rewind_depth(int64_t v) {
  static const int32_t kDepths[] = {50, 100, 150, 200};
  return nearest_of(v, kDepths);
}

// A value midway between two entries takes the lower one: 6 gives 4 and 10 gives 8.
int32_t settings_nearest_rewind_interval(int64_t v) {
  static const int32_t kIntervals[] = {1, 4, 8, 12, 15};
  return nearest_of(v, kIntervals);
}

// Resets `out` before anything else, so earlier contents are gone even when the path is empty or
// the file does not exist. In those cases the defaults remain and parse_failed is not set by this
// function.
void settings_load_user_file(UserSettings& out, const fs::path& path) {
  out = UserSettings{};
  if (path.empty()) return;
  // The error_code overload reports failures without throwing. A file whose status cannot be read
  // is treated like a missing one.
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return;
  toml::value root;
  try {
    root = config_parse_toml_file(path.string());
  } catch (const std::exception&) {
    // Lets a caller tell a broken file from a missing one, since both leave every setting at its
    // default. The file itself is not touched here; moving it aside is the job of
    // settings_quarantine_broken_file().
    out.parse_failed = true;
    return;
  }
  if (!root.is_table()) return;
  if (const toml::value* t = table_of(root, "video")) read_keys(out, *t, kVideo);
  if (const toml::value* t = table_of(root, "audio")) read_keys(out, *t, kAudio);
  if (const toml::value* t = table_of(root, "hotkeys")) read_keys(out, *t, kHotkeys);
  if (const toml::value* t = table_of(root, "launcher")) read_keys(out, *t, kLauncher);
  if (const toml::value* t = table_of(root, "netplay")) read_keys(out, *t, kNetplay);
  if (const toml::value* t = table_of(root, "bios")) read_keys(out, *t, kBios);
  if (const toml::value* t = table_of(root, "disc")) read_keys(out, *t, kDisc);
  if (const toml::value* t = table_of(root, "memcard")) read_keys(out, *t, kMemcard);
  if (const toml::value* t = table_of(root, "localization")) read_keys(out, *t, kLocalization);
  if (const toml::value* t = table_of(root, "morvik_timing")) read_keys(out, *t, kTitleTiming);
  if (const toml::value* t = table_of(root, "controller")) read_controller(out, *t);
}

// Moves the file without checking that it is broken, so call it only after a load has set
// parse_failed. The operator += appends to the file name itself, so settings.toml becomes
// settings.toml.bad in the same directory.
std::string settings_quarantine_broken_file(const fs::path& settings_path) {
  fs::path bad = settings_path;
  bad += ".bad";
  std::error_code ec;
  // Must be asked before the rename, because afterwards the .bad file exists in either case.
  const bool replaced_older = fs::exists(bad, ec);
  // rename() replaces an older .bad atomically: at every moment one of the
  // two broken files exists under that name, and the newest one wins.
  fs::rename(settings_path, bad, ec);
  std::string msg =
      "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run "
      "(renderer, BIOS/disc paths, everything).\n\n";
  // `ec` now holds the result of the rename, which overwrote whatever exists() left in it. If the
  // rename failed, the message names the original path instead.
  if (!ec) {
    msg += "The broken file was preserved as:\n" + bad.string();
    if (replaced_older) msg += "\n(an older broken copy of the same name was replaced by this one)";
  } else {
    msg += "The broken file was left at:\n" + settings_path.string();
  }
  msg += "\n\nFix the syntax error and restore the file, or set your options again from the launcher "
         "(a fresh settings.toml will be written).";
  return msg;
}

// The rename is tried before the box appears, so the text can say where the file really ended up.
void settings_report_broken_file(const fs::path& settings_path) {
  std::string msg = settings_quarantine_broken_file(settings_path);
  platform_message_box("Settings file ignored", msg.c_str());
}
