// game.toml settings sections: [localization], [runtime], [morvik_timing],
// [timing], [video], [audio], [controller]. Strict: every refused value ends
// the load with its fixed message.
#include "runtime/config/settings_sections.h"

#include <cctype>
#include <cmath>
#include <span>

#include "runtime/config/config_helpers.h"
#include "runtime/config/game_config_internal.h"
#include "runtime/config/settings_keys.h"

namespace fs = std::filesystem;

namespace {

// Turns the tables of a parsed game.toml into one GameSettings record. Most keys are rows of GsKey
// tables that apply_key interprets by kind; keys with rules of their own point to a custom reader,
// and a few sections are read by hand. settings_parse_sections resets the record and then visits
// the sections in a fixed order, which matters because more than one section can write the same
// field. A refused value leaves by exception, so after a failure the record may be partly filled.
std::string lower_ascii(std::string s) {
  // tolower is defined for unsigned char values, so a byte above 0x7F must be cast before the call
  // or it could arrive as a negative number.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Integers are compared with their ranges as unsigned 64-bit values, so a
// negative number is always out of range.
bool in_range_u64(int64_t v, uint64_t lo, uint64_t hi) {
  // For example -1 becomes 18446744073709551615, far above any limit used here. The trick holds as
  // long as hi stays below 2^63.
  uint64_t u = static_cast<uint64_t>(v);
  return u >= lo && u <= hi;
}

// The message is a run-time format string. fmt ignores an argument that has no placeholder, so
// messages without "{}" work too, but a stray brace in one would raise a format error instead of
// the intended text.
[[noreturn]] void fail_value(const char* message, int64_t v) {
  throw std::runtime_error(fmt::format(fmt::runtime(message), v));
}
[[noreturn]] void fail_value(const char* message, const std::string& v) {
  throw std::runtime_error(fmt::format(fmt::runtime(message), v));
}

// A table-driven key of the strict reader.
struct GsKey {
  const char* key;
  KeyKind kind;
  // The member pointers name the field to fill. Only the one that matches the kind is used, and it
  // is not checked for null, so a row must pair its kind with the right pointer.
  bool GameSettings::*flag = nullptr;     // Bool target
  int32_t GameSettings::*i32 = nullptr;   // Int / IntLow32 / Choice target
  double GameSettings::*f64 = nullptr;    // Number target
  std::string GameSettings::*text = nullptr;
  // Has no effect on a Custom row, whose reader sets its own flag.
  bool GameSettings::*has = nullptr;      // presence flag
  bool has_if_nonempty = false;           // Text: flag only for a non-empty value
  // Both ends are inclusive. Other kinds ignore the range, so limits given on a Number or IntLow32
  // row would do nothing.
  uint64_t lo = 0, hi = 0;                // Int range
  // Int and Choice rows need a message, because a refusal formats it without a null check.
  const char* message = nullptr;          // "{}" is the offending value
  std::span<const KeyChoice> choices = {};
  // Gets the whole table and the key rather than the value, and does its own lookup, conversion
  // and storing.
  void (*custom)(GameSettings&, const toml::value&, const char*, const fs::path&) = nullptr;
};

void apply_key(GameSettings& s, const toml::value& table, const GsKey& k, const fs::path& root) {
  // An absent key changes nothing: the field keeps its GameSettings default and the presence flag
  // stays false.
  if (!toml_has(table, k.key)) return;
  const toml::value& v = table.at(k.key);
  switch (k.kind) {
    case KeyKind::Bool:
      // A value of another TOML type makes the library's accessor throw, so the text "true" is not
      // taken as a boolean.
      s.*k.flag = v.as_boolean();
      break;
    case KeyKind::Int: {
      int64_t n = v.as_integer();
      // The check is made on the full 64-bit number; narrowing first could wrap a huge value into
      // the range.
      if (!in_range_u64(n, k.lo, k.hi)) fail_value(k.message, n);
      s.*k.i32 = static_cast<int32_t>(n);
      break;
    }
    case KeyKind::IntLow32:
      // Keeps the bit pattern of the low 32 bits with no range check, so a guest address fits the
      // signed field: 0x80010000 is stored as -2147418112 and casts back to the same address.
      s.*k.i32 = static_cast<int32_t>(static_cast<uint32_t>(v.as_integer()));
      break;
    case KeyKind::Choice: {
      const std::string& text = v.as_string().str;
      // The spelling must match exactly, so "OpenGL" is refused where "opengl" is accepted.
      const KeyChoice* hit = key_choice_find(k.choices, text);
      if (!hit) fail_value(k.message, text);
      s.*k.i32 = hit->code;
      break;
    }
    case KeyKind::Number:
      s.*k.f64 = settings_read_number(table, k.key);
      break;
    case KeyKind::Text:
      s.*k.text = v.as_string().str;
      // With has_if_nonempty an empty string is stored but not reported as present. This is why
      // Text returns here instead of reaching the common flag line at the end.
      if (k.has && (!k.has_if_nonempty || !(s.*k.text).empty())) s.*k.has = true;
      return;
    case KeyKind::Custom:
      k.custom(s, table, k.key, root);
      return;
  }
  // Reached by the kinds that break out of the switch, after the value has been stored; a refused
  // value has already thrown.
  if (k.has) s.*k.has = true;
}

void apply_keys(GameSettings& s, const toml::value& table, std::span<const GsKey> keys,
                const fs::path& root) {
  // Rows run in table order, not in the order of the file. That decides which of two bad values is
  // reported, and the order in which rows append to a shared list.
  for (const GsKey& k : keys) apply_key(s, table, k, root);
}

// ---- [localization] ----

void read_localization(GameSettings& s, const toml::value& t) {
  // Both keys fill the same field, so "default" wins when both are present. A language key in
  // [runtime] is read later and overrides either one.
  toml_opt_str(t, "language", s.language);
  toml_opt_str(t, "default", s.language);
  // Unlike most keys here, a "languages" value that is not an array is skipped without an error.
  if (!toml_has(t, "languages") || !t.at("languages").is_array()) return;
  for (const toml::value& e : t.at("languages").as_array()) {
    if (!toml_has(e, "code")) continue;
    LanguageOption o;
    o.code = toml_req_str(e, "code");
    // The code stands in as the label, so an entry without a label still has text to show.
    o.label = o.code;
    toml_opt_str(e, "label", o.label);
    if (!o.code.empty()) s.languages.push_back(std::move(o));
  }
}

// ---- [runtime] ----

void read_debug_port(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  int64_t n = toml_req_int(t, key);
  // Checked before the cast to 16 bits, where 65536 would turn into port 0.
  if (!in_range_u64(n, 0, 65535)) fail_value("[runtime] debug_port out of range (0..65535): {}", n);
  s.debug_port = static_cast<uint16_t>(n);
  s.has_debug_port = true;
}

void read_controller_kind(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  // Case is folded before the comparison, so "DualShock" is accepted and stored as "dualshock".
  // The error text shows the folded spelling too.
  std::string v = lower_ascii(toml_req_str(t, key));
  if (v != "digital" && v != "dualshock")
    fail_value("[runtime] controller must be 'digital' or 'dualshock', got '{}'", v);
  s.controller = v;
  s.has_controller = true;
}

void read_memcard_dir(GameSettings& s, const toml::value& t, const char* key, const fs::path& root) {
  // The path is combined with the project root here, so later layers can copy it as it is.
  s.memcard_dir = config_path_under(root, toml_req_str(t, key)).string();
  s.has_memcard_dir = true;
}

// Shared by the single-table and the array form; context is the prefix that tells the messages
// apart. The route is built in a local and appended only after every check has passed.
void read_warm_cd_route(GameSettings& s, const toml::value& route, const std::string& context) {
  if (!toml_has(route, "arm_lba") || !toml_has(route, "lbas"))
    config_fail("{} arm_lba and lbas are required", context);
  WarmCdRoute r;
  int64_t arm = toml_req_int(route, "arm_lba");
  if (!in_range_u64(arm, 0, 0x7FFFFFFF)) config_fail("{} arm_lba out of range: {}", context, arm);
  r.arm_lba = static_cast<uint32_t>(arm);
  const toml::array& lbas = toml::find(route, "lbas").as_array();
  // The lower bound is also needed by the duplicate check below, which reads the first element of
  // each stored list.
  if (lbas.empty() || lbas.size() > 64) config_fail("{} lbas must contain 1..64 entries", context);
  for (const toml::value& l : lbas) {
    int64_t n = l.as_integer();
    if (!in_range_u64(n, 0, 0x7FFFFFFF)) config_fail("{} LBA out of range: {}", context, n);
    r.lbas.push_back(static_cast<uint32_t>(n));
  }
  if (toml_has(route, "instant_max_per_frame")) {
    int64_t n = toml_req_int(route, "instant_max_per_frame");
    if (!in_range_u64(n, 1, 4096))
      config_fail("{} instant_max_per_frame out of range (1..4096): {}", context, n);
    r.instant_max_per_frame = static_cast<uint32_t>(n);
  }
  // Two routes clash when both the arm LBA and the first list entry agree: arm 100 with 200, 201
  // clashes with arm 100 with 200, 300, but not with arm 100 with 201. Both spellings append to
  // this list, so a clash between them is found as well.
  for (const WarmCdRoute& earlier : s.warm_cd_routes)
    if (earlier.arm_lba == r.arm_lba && earlier.lbas.front() == r.lbas.front())
      config_fail("{} duplicates route arm {} / first LBA {}", context, r.arm_lba, r.lbas.front());
  s.warm_cd_routes.push_back(std::move(r));
}

void read_single_route(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  std::fputs("veldrun: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n",
             stderr);
  read_warm_cd_route(s, t.at(key), "[runtime.warm_cd_route]");
}

void read_route_array(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  const toml::value& v = t.at(key);
  if (!v.is_array() || v.as_array().empty() || v.as_array().size() > 16)
    config_fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
  const toml::array& a = v.as_array();
  // All entries are checked to be tables before the first one is read, so a wrong type late in the
  // array is reported ahead of a bad value in an earlier route.
  for (const toml::value& e : a)
    if (!e.is_table()) config_fail("[[runtime.warm_cd_routes]] entries must be tables");
  // The index in the message counts from 0.
  for (size_t i = 0; i < a.size(); ++i)
    read_warm_cd_route(s, a[i], fmt::format("[[runtime.warm_cd_routes]] entry {}", i));
}

// A check on the text alone: the directory is not looked up, and the string is stored as written
// without the project root. An empty string passes.
void read_persist_dir(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  static const char* const kName = "runtime.overlay_capture_persist_dir";
  const std::string& v = toml_req_str(t, key);
  if (v.find('\0') != std::string::npos) config_fail("{} must not contain a NUL byte", kName);
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // A letter followed by a colon is refused even without a slash after it, because "C:data" is not
  // relative to the project either.
  bool drive = v.size() >= 2 && v[1] == ':' &&
               (std::isalpha(static_cast<unsigned char>(v[0])) || is_sep(v[0]));
  if ((!v.empty() && is_sep(v[0])) || drive) config_fail("{} must be project-relative", kName);
  size_t start = 0;
  // The loop runs one step past the last character so that the final component is tested too. In
  // "a/../b" the component from 2 to 4 equals ".." and is refused; "a..b" passes because whole
  // components are compared. Both slash styles separate components on every platform.
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || is_sep(v[i])) {
      if (v.compare(start, i - start, "..") == 0) config_fail("{} must stay inside the project", kName);
      start = i + 1;
    }
  }
  s.overlay_capture_persist_dir = v;
}

void read_region_floor(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  const toml::value& v = t.at(key);
  uint32_t floor = 0;
  // A string is parsed as hexadecimal, while a TOML integer is taken by value; both end in the
  // same page check.
  if (v.is_string()) {
    floor = config_parse_hex_field(v.as_string().str, "runtime.overlay_region_floor");
  } else {
    int64_t n = v.as_integer();
    if (!in_range_u64(n, 0, 0xFFFFFFFFu))
      fail_value("[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): {}", n);
    floor = static_cast<uint32_t>(n);
  }
  // Drops the three segment bits and the offset within a 64 KiB page. 0x80010000 gives 0x10000 and
  // passes, 0x8000FFFF gives 0 and is refused, and 0x807FFFFF gives 0x7F0000, the last page
  // allowed.
  uint32_t page = floor & 0x1FFF0000u;
  if (page < 0x10000u || page > 0x7F0000u)
    config_fail("[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): 0x{:08X}",
                floor);
  // The value is stored as given, with its segment prefix and low bits, not as the masked page.
  s.overlay_region_floor = floor;
  s.has_overlay_region_floor = true;
}

void read_native_block(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  // The key must hold an array of strings; a bare integer entry makes the library throw.
  for (const toml::value& v : toml::find(t, key).as_array())
    s.overlay_native_block.push_back(
        config_parse_hex_field(v.as_string().str, "runtime.overlay_native_block"));
}

using G = GameSettings;

// A row without .has leaves no trace of whether the key was present, so later code sees a default
// and an equal explicit value alike. A consumer that must tell them apart needs a flag in
// GameSettings and in the row.
const GsKey kRuntimeKeys[] = {
    {.key = "language", .kind = KeyKind::Text, .text = &G::language},
    {.key = "debug_port", .kind = KeyKind::Custom, .custom = read_debug_port},
    {.key = "window_title", .kind = KeyKind::Text, .text = &G::window_title, .has = &G::has_window_title},
    {.key = "controller", .kind = KeyKind::Custom, .custom = read_controller_kind},
    {.key = "memcard_dir", .kind = KeyKind::Custom, .custom = read_memcard_dir},
    {.key = "disc_speed", .kind = KeyKind::Text, .text = &G::disc_speed, .has = &G::has_disc_speed},
    {.key = "instant_max_per_frame", .kind = KeyKind::Int, .i32 = &G::instant_max_per_frame,
     .has = &G::has_instant_max_per_frame, .lo = 1, .hi = 4096,
     .message = "[runtime] instant_max_per_frame out of range (1..4096): {}"},
    {.key = "warm_cd_route", .kind = KeyKind::Custom, .custom = read_single_route},
    {.key = "warm_cd_routes", .kind = KeyKind::Custom, .custom = read_route_array},
    {.key = "fast_boot", .kind = KeyKind::Bool, .flag = &G::fast_boot},
    {.key = "openbios", .kind = KeyKind::Bool, .flag = &G::openbios},
    {.key = "bios_hle", .kind = KeyKind::Bool, .flag = &G::bios_hle},
    {.key = "bios_hle_keep_intro", .kind = KeyKind::Bool, .flag = &G::bios_hle_keep_intro},
    {.key = "hide_hidden_mod_features", .kind = KeyKind::Bool, .flag = &G::hide_hidden_mod_features},
    {.key = "hle_scheduler", .kind = KeyKind::Bool, .flag = &G::hle_scheduler},
    {.key = "overlay_cache", .kind = KeyKind::Bool, .flag = &G::overlay_cache},
    {.key = "overlay_capture_history", .kind = KeyKind::Bool, .flag = &G::overlay_capture_history},
    {.key = "overlay_capture_persist_dir", .kind = KeyKind::Custom, .custom = read_persist_dir},
    {.key = "turbo_loads", .kind = KeyKind::Bool, .flag = &G::turbo_loads, .has = &G::has_turbo_loads},
    {.key = "offer_turbo_loads", .kind = KeyKind::Bool, .flag = &G::offer_turbo_loads,
     .has = &G::has_offer_turbo_loads},
    {.key = "turbo_audio_sink", .kind = KeyKind::Bool, .flag = &G::turbo_audio_sink},
    {.key = "idle_skip", .kind = KeyKind::Bool, .flag = &G::idle_skip},
    {.key = "overlay_autocompile_cmd", .kind = KeyKind::Text, .text = &G::overlay_autocompile_cmd,
     .has = &G::has_overlay_autocompile_cmd, .has_if_nonempty = true},
    {.key = "overlay_autocompile_cmd_tcc", .kind = KeyKind::Text, .text = &G::overlay_autocompile_cmd_tcc,
     .has = &G::has_overlay_autocompile_cmd_tcc, .has_if_nonempty = true},
    {.key = "overlay_backend", .kind = KeyKind::Text, .text = &G::overlay_backend},
    {.key = "overlay_region_floor", .kind = KeyKind::Custom, .custom = read_region_floor},
    {.key = "overlay_native_block", .kind = KeyKind::Custom, .custom = read_native_block},
};

// ---- [morvik_timing] ----

void read_title_timing(GameSettings& s, const toml::value& t) {
  // The table's presence sets the flag, even when it is empty.
  s.has_title_timing = true;
  // The mode is folded to lower case but not compared with a list of known words, so an unknown
  // one is stored without an error.
  if (toml_has(t, "mode")) s.title_timing_mode = lower_ascii(toml_req_str(t, "mode"));
  const std::pair<const char*, int32_t G::*> extras[] = {
      {"extra_early", &G::title_timing_extra_early}, {"extra_late", &G::title_timing_extra_late}};
  for (const auto& [key, field] : extras) {
    if (!toml_has(t, key)) continue;
    int64_t n = toml_req_int(t, key);
    if (!in_range_u64(n, 0, 60)) config_fail("[morvik_timing] {} out of range (0..60): {}", key, n);
    s.*field = static_cast<int32_t>(n);
  }
}

// ---- [timing] ----

uint32_t read_gate_u32(const toml::value& p, const char* key) {
  // find throws when the key is missing, which makes "addr" and "value" mandatory. The optional
  // keys are tested by the caller first.
  const toml::value& v = toml::find(p, key);
  // The type is tested before the value is read, so a string here gets this message instead of the
  // library's type error.
  if (!v.is_integer() || !in_range_u64(v.as_integer(), 0, 0xFFFFFFFFu))
    config_fail("[timing] guest_cycle_scale_gate: {} must be 0..0xFFFFFFFF", key);
  return static_cast<uint32_t>(v.as_integer());
}

void read_gate_predicate(GameSettings& s, const toml::value& p) {
  (void)toml_has(p, "addr");  // an entry that is not a table raises the library's error
  if (s.guest_cycle_scale_gate.size() >= kMaxCycleScaleGatePredicates)
    config_fail("[timing] guest_cycle_scale_gate: at most 8 predicates");
  CycleScaleGatePredicate g;
  g.addr = read_gate_u32(p, "addr");
  g.value = read_gate_u32(p, "value");
  // When size or mask is absent, the default of CycleScaleGatePredicate stays and goes through the
  // same check below.
  if (toml_has(p, "size")) g.size = read_gate_u32(p, "size");
  if (toml_has(p, "mask")) g.mask = read_gate_u32(p, "mask");
  bool size_ok = g.size == 1 || g.size == 2 || g.size == 4;
  // The size is tested first because size - 1 is an alignment mask only for a power of two: size 4
  // gives 3, so 0x80010002 is refused, while size 2 gives 1 and accepts it. The constant requires
  // bits 23 to 28 to be zero, which limits the physical address to below 0x800000 and ignores the
  // three segment bits.
  if (!size_ok || (g.addr & (0x1F800000u | (g.size - 1))) != 0)
    config_fail("[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4");
  s.guest_cycle_scale_gate.push_back(g);
}

void read_gate(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  const toml::value& v = t.at(key);
  if (v.is_array()) {
    // Tested up front so that an oversized list is refused before any of its predicates is read.
    if (v.as_array().size() > kMaxCycleScaleGatePredicates)
      config_fail("[timing] guest_cycle_scale_gate: at most 8 predicates");
    for (const toml::value& p : v.as_array()) read_gate_predicate(s, p);
  } else {
    // A single table is accepted as shorthand for an array of one predicate.
    read_gate_predicate(s, v);
  }
}

const GsKey kTimingKeys[] = {
    {.key = "guest_cycle_scale", .kind = KeyKind::Int, .i32 = &G::guest_cycle_scale, .lo = 1, .hi = 64,
     .message = "[timing] guest_cycle_scale must be 1..64"},
    {.key = "guest_cycle_scale_gated", .kind = KeyKind::Bool, .flag = &G::guest_cycle_scale_gated},
    {.key = "guest_cycle_scale_gate", .kind = KeyKind::Custom, .custom = read_gate},
};

// ---- [video] ----

void read_resolution_key(int32_t& out, const toml::value& t, const char* key, const char* message) {
  const toml::value& v = t.at(key);
  // An integer outside 2..8640 is not a type error: it fails the string test as well and ends in
  // the caller's message, like a word that cannot be parsed.
  if (v.is_integer() && in_range_u64(v.as_integer(), 2, 8640)) {
    out = static_cast<int32_t>(v.as_integer());
    return;
  }
  if (v.is_string() && settings_parse_resolution(v.as_string().str, &out)) return;
  config_fail("{}", message);
}

void read_internal_resolution(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  read_resolution_key(s.internal_resolution, t, key,
                      "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines");
}

void read_dynamic_resolution_min(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  read_resolution_key(s.dynamic_resolution_min, t, key,
                      "[video] dynamic_resolution_min must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines");
}

void read_bloom(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  double v = settings_read_number(t, key);
  // Written as a negated range because TOML allows nan, for which every comparison is false; "v <
  // 0.0 || v > 2.0" would let it through.
  if (!(v >= 0.0 && v <= 2.0)) config_fail("[video] bloom out of range (0.0..2.0): {}", v);
  s.bloom = static_cast<float>(v);
}

void read_post_shader(GameSettings& s, const toml::value& t, const char* key, const fs::path& root) {
  const std::string& v = toml_req_str(t, key);
  // An empty string counts as no shader. Joining it to the root would turn it into the path of a
  // directory.
  if (!v.empty()) s.post_shader = config_path_under(root, v).string();
}

void read_supersample(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  double v = settings_read_number(t, key);
  if (!(v >= 1.0 && v <= 4.0)) config_fail("[video] supersample out of range (1.0..4.0): {}", v);
  // Stored in thousandths, so 1.5 becomes 1500. Adding 0.5 makes the cast round to nearest: 1.3337
  // gives 1334.2 and is stored as 1334. The range check above keeps the result within 1000..4000.
  s.supersample = static_cast<int32_t>(v * 1000.0 + 0.5);
}

void read_scanline_strength(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  // A strength out of range is clamped, not refused, unlike the other bounded numbers in this
  // section.
  s.scanline_strength = settings_clamp_scanline_strength(settings_read_number(t, key));
}

void read_interpolation_fps(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  // 0 is the one value below 90 that is allowed, so 60 and -5 are both refused.
  int64_t n = toml_req_int(t, key);
  // Values that do not fit 32 bits are refused rather than wrapped into range.
  if (n < INT32_MIN || n > INT32_MAX || (n != 0 && n < 90))
    config_fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
  s.frame_interpolation_fps = static_cast<int32_t>(n);
}

void read_aspect(GameSettings& s, const toml::value& t, const char* key, const fs::path&) {
  const std::string& v = toml_req_str(t, key);
  if (!settings_parse_aspect_ratio(v, &s.aspect_w, &s.aspect_h))
    fail_value("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", \"16:9\"): {}", v);
}

// The limits appear twice, in lo and hi and again in the message, and must be changed together.
// Choice rows store the code from the shared lists, which need not follow the position: "xbr" is 3
// and "adaptive" is -1. "supersampling" and "supersample" are separate keys with separate fields;
// the first is a whole number, the second a fraction kept in thousandths.
const GsKey kVideoKeys[] = {
    {.key = "supersampling", .kind = KeyKind::Int, .i32 = &G::supersampling, .lo = 1, .hi = 32,
     .message = "[video] supersampling out of range (1..32): {}"},
    {.key = "depth24_trailing_margin", .kind = KeyKind::Int, .i32 = &G::depth24_trailing_margin, .lo = 0,
     .hi = 64, .message = "[video] depth24_trailing_margin out of range (0..64): {}"},
    {.key = "internal_resolution", .kind = KeyKind::Custom, .custom = read_internal_resolution},
    {.key = "dynamic_resolution", .kind = KeyKind::Bool, .flag = &G::dynamic_resolution},
    {.key = "dynamic_resolution_min", .kind = KeyKind::Custom, .custom = read_dynamic_resolution_min},
    {.key = "resolution_reference_lines", .kind = KeyKind::Int, .i32 = &G::resolution_reference_lines,
     .lo = 120, .hi = 1024, .message = "[video] resolution_reference_lines out of range (120..1024): {}"},
    {.key = "window_width", .kind = KeyKind::Int, .i32 = &G::window_width, .lo = 640, .hi = 7680,
     .message = "[video] window_width out of range (640..7680): {}"},
    {.key = "antialiasing", .kind = KeyKind::Bool, .flag = &G::antialiasing},
    {.key = "antialiasing_mode", .kind = KeyKind::Choice, .i32 = &G::antialiasing_mode,
     .message = "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": {}",
     .choices = kAntialiasingModeChoices},
    {.key = "bloom", .kind = KeyKind::Custom, .custom = read_bloom},
    {.key = "post_shader", .kind = KeyKind::Custom, .custom = read_post_shader},
    {.key = "supersample", .kind = KeyKind::Custom, .custom = read_supersample},
    {.key = "texture_filtering", .kind = KeyKind::Choice, .i32 = &G::texture_filtering,
     .message = "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": {}",
     .choices = kTextureFilteringChoices},
    {.key = "fmv_filter", .kind = KeyKind::Choice, .i32 = &G::fmv_filter,
     .message = "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}",
     .choices = kFmvFilterChoices},
    {.key = "renderer", .kind = KeyKind::Choice, .i32 = &G::renderer,
     .message = "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}",
     .choices = kRendererChoices},
    {.key = "offer_vulkan", .kind = KeyKind::Bool, .flag = &G::offer_vulkan},
    {.key = "geometry_correction", .kind = KeyKind::Bool, .flag = &G::geometry_correction},
    {.key = "perspective_texturing", .kind = KeyKind::Bool, .flag = &G::perspective_texturing},
    {.key = "pgxp_cpu_mode", .kind = KeyKind::Bool, .flag = &G::pgxp_cpu_mode},
    {.key = "pgxp_tolerance", .kind = KeyKind::Number, .f64 = &G::pgxp_tolerance,
     .has = &G::has_pgxp_tolerance},
    {.key = "pgxp_position_fallback", .kind = KeyKind::Bool, .flag = &G::pgxp_position_fallback,
     .has = &G::has_pgxp_position_fallback},
    {.key = "pgxp_preserve_projection", .kind = KeyKind::Bool, .flag = &G::pgxp_preserve_projection},
    {.key = "fmv_chroma_smoothing", .kind = KeyKind::Bool, .flag = &G::fmv_chroma_smoothing},
    {.key = "texture_lod", .kind = KeyKind::Choice, .i32 = &G::texture_lod,
     .message = "[video] texture_lod must be \"off\" or \"mipmap\": {}", .choices = kTextureLodChoices},
    // The 64-bit value is range-checked: a huge number never wraps into 1..16.
    {.key = "anisotropic_filtering", .kind = KeyKind::Int, .i32 = &G::anisotropic_filtering, .lo = 1,
     .hi = 16, .message = "[video] anisotropic_filtering must be 1..16: {}"},
    {.key = "accurate_blending", .kind = KeyKind::Bool, .flag = &G::accurate_blending},
    {.key = "dithering", .kind = KeyKind::Choice, .i32 = &G::dithering,
     .message = "[video] dithering must be \"on\", \"fine\" or \"off\": {}", .choices = kDitheringChoices},
    {.key = "pgxp_depth_buffer", .kind = KeyKind::Bool, .flag = &G::pgxp_depth_buffer},
    {.key = "pgxp_color_correction", .kind = KeyKind::Bool, .flag = &G::pgxp_color_correction},
    {.key = "pgxp_depth_threshold", .kind = KeyKind::Number, .f64 = &G::pgxp_depth_threshold},
    {.key = "pgxp_seam", .kind = KeyKind::Choice, .i32 = &G::pgxp_seam,
     .message = "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\"", .choices = kPgxpSeamChoices},
    {.key = "pgxp_mod_only", .kind = KeyKind::Bool, .flag = &G::pgxp_mod_only},
    {.key = "crt_filter", .kind = KeyKind::Choice, .i32 = &G::crt_filter,
     .message = "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}",
     .choices = kCrtFilterChoices},
    {.key = "scanlines", .kind = KeyKind::Bool, .flag = &G::scanlines},
    {.key = "scanline_strength", .kind = KeyKind::Custom, .custom = read_scanline_strength},
    {.key = "auto_skip_fmv", .kind = KeyKind::Bool, .flag = &G::auto_skip_fmv},
    {.key = "offer_skip_fmv", .kind = KeyKind::Bool, .flag = &G::offer_skip_fmv},
    {.key = "fmv_skip_total_table", .kind = KeyKind::IntLow32, .i32 = &G::fmv_skip_total_table},
    {.key = "fmv_skip_movie_id", .kind = KeyKind::IntLow32, .i32 = &G::fmv_skip_movie_id},
    {.key = "fmv_skip_end_total", .kind = KeyKind::IntLow32, .i32 = &G::fmv_skip_end_total},
    {.key = "fmv_skip_no_xa", .kind = KeyKind::Bool, .flag = &G::fmv_skip_no_xa},
    {.key = "fmv_skip_no_xa_hold", .kind = KeyKind::Int, .i32 = &G::fmv_skip_no_xa_hold, .lo = 4,
     .hi = 3600, .message = "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
    {.key = "low_latency_input", .kind = KeyKind::Bool, .flag = &G::low_latency_input},
    {.key = "texture_window_batching", .kind = KeyKind::Bool, .flag = &G::texture_window_batching},
    {.key = "render_thread", .kind = KeyKind::Bool, .flag = &G::render_thread},
    {.key = "present_thread", .kind = KeyKind::Bool, .flag = &G::present_thread},
    {.key = "frame_generation", .kind = KeyKind::Bool, .flag = &G::frame_generation},
    {.key = "frame_generation_method", .kind = KeyKind::Choice, .i32 = &G::frame_generation_method,
     .message = "[video] frame_generation_method must be \"redraw\"|\"reprojection\": {}",
     .choices = kFrameGenerationMethodChoices},
    {.key = "vsync", .kind = KeyKind::Choice, .i32 = &G::vsync,
     .message = "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": {}",
     .choices = kVsyncChoices},
    {.key = "frame_interpolation", .kind = KeyKind::Bool, .flag = &G::frame_interpolation},
    {.key = "frame_interpolation_fps", .kind = KeyKind::Custom, .custom = read_interpolation_fps},
    {.key = "offer_frame_interpolation", .kind = KeyKind::Bool, .flag = &G::offer_frame_interpolation},
    {.key = "aspect_ratio", .kind = KeyKind::Custom, .custom = read_aspect},
};

// ---- [audio] ----

const GsKey kAudioKeys[] = {
    {.key = "buffer_ms", .kind = KeyKind::Int, .i32 = &G::buffer_ms, .lo = 30, .hi = 500,
     .message = "[audio] buffer_ms out of range (30..500): {}"},
    {.key = "spu_hq", .kind = KeyKind::Bool, .flag = &G::spu_hq},
};

// ---- [controller] ----

// Unknown words give analog; "hybrid" is refused (a mod policy).
int32_t game_pad_mode(const std::string& text) { return config_parse_pad_mode(text.c_str(), 1); }

// Read by hand because several keys write the same two pad modes and their order settles which one
// counts, and because one key requires another.
void read_controller(GameSettings& s, const toml::value& t) {
  // Later keys override earlier ones for the same port.
  auto analog = [&](const char* key, bool p1, bool p2) {
    if (!toml_has(t, key)) return;
    // The older boolean form maps onto the mode codes: true is 1, analog, and false is 2.
    int32_t mode = toml_req_bool(t, key) ? 1 : 2;
    if (p1) s.p1_mode = mode;
    if (p2) s.p2_mode = mode;
    s.has_pad_modes = true;
  };
  auto mode = [&](const char* key, bool p1, bool p2) {
    if (!toml_has(t, key)) return;
    int32_t m = game_pad_mode(toml_req_str(t, key));
    if (p1) s.p1_mode = m;
    if (p2) s.p2_mode = m;
    s.has_pad_modes = true;
  };
  // Runs from general to specific, and the boolean keys before the mode words. With default_analog
  // = false both ports get 2; adding p1_analog = true puts port 1 back to 1 and leaves port 2 at
  // 2. Any *_mode key then overrides these.
  analog("default_analog", true, true);
  analog("p1_analog", true, false);
  analog("p2_analog", false, true);
  mode("default_mode", true, true);
  mode("p1_mode", true, false);
  mode("p2_mode", false, true);
  if (toml_has(t, "p1_device")) {
    s.p1_device = toml_req_str(t, "p1_device");
    // An empty device name counts as not set, so settings_layer_game leaves the device it already
    // has.
    s.has_p1_device = !s.p1_device.empty();
  }
  if (toml_has(t, "p2_device")) {
    s.p2_device = toml_req_str(t, "p2_device");
    s.has_p2_device = !s.p2_device.empty();
  }
  toml_opt_bool(t, "lock_mode", s.lock_mode);
  toml_opt_bool(t, "lock_device", s.lock_device);
  static const GsKey kKeys[] = {
      {.key = "deadzone", .kind = KeyKind::Int, .i32 = &G::deadzone, .has = &G::has_deadzone, .lo = 0,
       .hi = 32767, .message = "[controller] deadzone out of range (0..32767): {}"},
      {.key = "multitap_port", .kind = KeyKind::Int, .i32 = &G::multitap_port, .has = &G::has_multitap_port,
       .lo = 1, .hi = 2, .message = "[controller] multitap_port must be 1 or 2, got {}"},
      {.key = "multitap", .kind = KeyKind::Bool, .flag = &G::multitap, .has = &G::has_multitap},
      {.key = "multitap_analog", .kind = KeyKind::Bool, .flag = &G::multitap_analog,
       .has = &G::has_multitap_analog},
      {.key = "legacy_pad_config", .kind = KeyKind::Bool, .flag = &G::legacy_pad_config},
  };
  // The empty root is enough because none of these rows is Custom, the one kind that uses it.
  apply_keys(s, t, kKeys, {});
  // The shortcut name must match exactly and needs its button. A direct_shortcut_button without
  // direct_shortcut is not read at all.
  if (toml_has(t, "direct_shortcut")) {
    const std::string& v = toml_req_str(t, "direct_shortcut");
    if (v != "rewind" && v != "save_state_menu" && v != "fast_forward" && v != "fast_forward_toggle")
      fail_value("[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got '{}'", v);
    s.direct_shortcut = v;
    if (!toml_has(t, "direct_shortcut_button"))
      config_fail("[controller] direct_shortcut needs direct_shortcut_button");
    s.direct_shortcut_button = toml_req_str(t, "direct_shortcut_button");
  }
  static const GsKey kAnti[] = {
      {.key = "anti_deadzone", .kind = KeyKind::Int, .i32 = &G::anti_deadzone, .has = &G::has_anti_deadzone,
       .lo = 0, .hi = 32767, .message = "[controller] anti_deadzone out of range (0..32767): {}"},
  };
  // Read after the shortcut, so when both are wrong the shortcut's message is the one reported.
  apply_keys(s, t, kAnti, {});
}

}  // namespace

void settings_parse_sections(GameSettings& out, const toml::value& root, const fs::path& project_root) {
  // Languages, warm CD routes, gate predicates and native blocks are appended to lists, so without
  // this reset a second load into the same record would add to the first.
  out = GameSettings{};
  if (const toml::value* t = toml_table(root, "localization")) read_localization(out, *t);
  // Must follow [localization] for the language key here to take precedence. The project root is
  // passed for the readers that build paths from it.
  if (const toml::value* t = toml_table(root, "runtime")) apply_keys(out, *t, kRuntimeKeys, project_root);
  if (const toml::value* t = toml_table(root, "morvik_timing")) read_title_timing(out, *t);
  if (const toml::value* t = toml_table(root, "timing")) apply_keys(out, *t, kTimingKeys, project_root);
  if (const toml::value* t = toml_table(root, "video")) apply_keys(out, *t, kVideoKeys, project_root);
  if (const toml::value* t = toml_table(root, "audio")) apply_keys(out, *t, kAudioKeys, project_root);
  if (const toml::value* t = toml_table(root, "controller")) read_controller(out, *t);
}
