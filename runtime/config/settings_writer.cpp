/*
 * Turns a UserSettings value into settings.toml text and saves it, and also edits one switch of an
 * existing file in place. Both ways of saving build the complete text in memory first and end in
 * settings_write_file_safe, the one function here that touches the target file. Strings pass
 * through settings_quote on their way into the text, and paths first go through
 * settings_portable_path, so a folder moved as a whole keeps working. The full save starts from
 * nothing and does not carry over what the old file held, whereas the controller edit reads the
 * old lines and keeps the others.
 */
#include "runtime/config/settings_writer.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/log.h"
#include "runtime/config/value_parsers.h"

namespace fs = std::filesystem;

// The result rests on the replace call alone. The error code given to create_directories stops it
// from throwing but is not looked at, so a directory problem shows up as a failed write. err
// starts zeroed, so the warning prints an empty reason if none was filled in.
bool settings_write_file_safe(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  char err[512] = {0};
  if (!platform_replace_file(path.string().c_str(), text.data(), text.size(), err, sizeof err)) {
    log_warn("could not write %s: %s\n", path.string().c_str(), err);
    return false;
  }
  return true;
}

std::string settings_quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Works on canonical forms, so symbolic links and ".." parts do not hide that a path lies inside
// the base. With base /opt/game, /opt/game/saves/a.mcd gives saves/a.mcd, while
// /opt/gamedata/a.mcd gives ../gamedata/a.mcd and is returned as it came. Relative or empty input,
// an empty base and a failed lookup also return the path untouched.
fs::path config_relative_to_base(const fs::path& path, const fs::path& base) {
  if (path.empty() || base.empty() || !path.is_absolute()) return path;
  std::error_code ec;
  fs::path canon_base = fs::weakly_canonical(base, ec);
  if (ec) return path;
  fs::path canon_path = fs::weakly_canonical(path, ec);
  if (ec) return path;
  fs::path rel = canon_path.lexically_relative(canon_base);
  // An empty result means the two have no common root, such as different Windows drives. Comparing
  // the whole first component, not its first two characters, keeps a directory named "..data"
  // inside the base.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return path;
  return rel;
}

// For a bare file name the parent path is empty, so config_relative_to_base gives the path back
// unchanged and only the separators are converted.
std::string settings_portable_path(const fs::path& settings_file, const fs::path& path) {
  std::string text = config_relative_to_base(path, settings_file.parent_path()).string();
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

namespace {

// These name functions accept every integer, so a line never ends up without a value. Here
// anything but 1 and 2 becomes "software".
const char* renderer_name(int32_t v) { return v == 2 ? "vulkan" : v == 1 ? "opengl" : "software"; }
// Every non-zero value except 3 is bilinear, including 2 and negatives.
const char* texture_filter_name(int32_t v) { return v == 3 ? "xbr" : v != 0 ? "bilinear" : "nearest"; }
// Values above 2 all mean bicubic; negatives fall back to nearest.
const char* fmv_filter_name(int32_t v) {
  return v == 0 ? "nearest" : v == 1 ? "bilinear" : v == 2 ? "sharp" : v > 2 ? "bicubic" : "nearest";
}
const char* crt_filter_name(int32_t v) {
  return v == 1 ? "crt" : v == 2 ? "composite" : v == 3 ? "trinitron" : "raw";
}
// The sign is tested before 2, so every negative value is adaptive; 1 and anything above 2 are
// "on".
const char* vsync_name(int32_t v) { return v == 0 ? "immediate" : v < 0 ? "adaptive" : v == 2 ? "vrr" : "on"; }
const char* flag(bool b) { return b ? "true" : "false"; }

// A resolution value as written: a preset key, a bare line count, or nothing.
void put_resolution(std::ostringstream& o, const char* prefix, int32_t v) {
  // Presets go first, so a line count that has a key is written as that key and not as a number.
  // The prefix carries the "key = " part and is printed only together with a value: 8641 without a
  // preset leaves no half-written line behind.
  for (const ResolutionPreset& p : resolution_presets) {
    if (p.lines == v) {
      o << prefix << settings_quote(p.key) << "\n";
      return;
    }
  }
  if (v >= 2 && v <= 8640) o << prefix << v << "\n";
}

}  // namespace

// The has_ flags, not the values, decide what is written: a value equal to its default is still
// saved when its flag is set, and an unset flag leaves the key out so that game.toml can decide.
// Keys must stay grouped under their header, because TOML assigns a key to the last header above
// it and rejects a table defined twice. [video] and [audio] headers are always printed; the other
// tables appear only when they have a key.
bool settings_write_user_file(const fs::path& path, const UserSettings& s) {
  std::ostringstream o;  // doubles in the default notation, six significant digits
  o << "# veldrun user settings - written by the launcher. Safe to hand-edit.\n"
    << "# Overrides the bundled game.toml; the command line overrides this file.\n\n";
  o << "[video]\n";
  if (s.has_renderer) o << "renderer          = " << settings_quote(renderer_name(s.renderer)) << "\n";
  if (s.has_supersampling) o << "supersampling     = " << s.supersampling << "\n";
  if (s.has_internal_resolution) put_resolution(o, "internal_resolution = ", s.internal_resolution);
  if (s.has_dynamic_resolution) o << "dynamic_resolution = " << flag(s.dynamic_resolution) << "\n";
  if (s.has_dynamic_resolution_min) put_resolution(o, "dynamic_resolution_min = ", s.dynamic_resolution_min);
  if (s.has_window_width) o << "window_width      = " << s.window_width << "\n";
  if (s.has_antialiasing) o << "antialiasing      = " << flag(s.antialiasing) << "\n";
  if (s.has_texture_filtering)
    o << "texture_filtering = " << settings_quote(texture_filter_name(s.texture_filtering)) << "\n";
  if (s.has_fmv_filter) o << "fmv_filter        = " << settings_quote(fmv_filter_name(s.fmv_filter)) << "\n";
  if (s.has_geometry_correction) o << "geometry_correction   = " << flag(s.geometry_correction) << "\n";
  if (s.has_perspective_texturing) o << "perspective_texturing = " << flag(s.perspective_texturing) << "\n";
  if (s.has_crt_filter) o << "crt_filter        = " << settings_quote(crt_filter_name(s.crt_filter)) << "\n";
  if (s.has_scanlines) o << "scanlines         = " << flag(s.scanlines) << "\n";
  if (s.has_scanline_strength) o << "scanline_strength = " << s.scanline_strength << "\n";
  if (s.has_fov_scale) o << "fov_scale         = " << s.fov_scale << "\n";
  if (s.has_auto_skip_fmv) o << "auto_skip_fmv     = " << flag(s.auto_skip_fmv) << "\n";
  if (s.has_fast_boot) o << "fast_boot         = " << flag(s.fast_boot) << "\n";
  if (s.has_bios_hle) o << "bios_hle          = " << flag(s.bios_hle) << "\n";
  if (s.has_fullscreen) o << "fullscreen        = " << s.fullscreen << "\n";
  if (s.has_low_latency_input) o << "low_latency_input = " << flag(s.low_latency_input) << "\n";
  if (s.has_render_thread) o << "render_thread = " << flag(s.render_thread) << "\n";
  if (s.has_present_thread) o << "present_thread = " << flag(s.present_thread) << "\n";
  if (s.has_frame_generation) o << "frame_generation = " << flag(s.frame_generation) << "\n";
  if (s.has_vsync) o << "vsync             = " << settings_quote(vsync_name(s.vsync)) << "\n";
  if (s.has_frame_interpolation) o << "frame_interpolation = " << flag(s.frame_interpolation) << "\n";
  if (s.has_frame_interpolation_fps) o << "frame_interpolation_fps = " << s.frame_interpolation_fps << "\n";
  // Width and height share one flag and become one quoted string, for example "16:9"; unquoted, it
  // would not be valid TOML.
  if (s.has_aspect_ratio)
    o << "aspect_ratio      = " << settings_quote(std::to_string(s.aspect_w) + ":" + std::to_string(s.aspect_h))
      << "\n";
  if (s.has_adaptive_view) o << "adaptive_view     = " << flag(s.adaptive_view) << "\n";
  if (s.has_rewind) o << "rewind            = " << flag(s.rewind) << "\n";
  if (s.has_rewind_depth) o << "rewind_depth      = " << s.rewind_depth << "\n";
  if (s.has_rewind_interval) o << "rewind_interval   = " << s.rewind_interval << "\n";
  // turbo_loads is never written, so a stale key disappears at the next save.

  o << "\n[audio]\n";
  if (s.has_frequency) o << "frequency = " << s.frequency << "\n";
  if (s.has_spu_hq) o << "spu_hq = " << flag(s.spu_hq) << "\n";

  if (s.has_rewind_pad || s.has_save_state_menu_pad || s.has_fast_forward_pad || s.has_fast_forward_toggle_pad) {
    o << "\n[hotkeys]\n";
    if (s.has_rewind_pad) o << "rewind_pad = " << s.rewind_pad << "\n";
    if (s.has_save_state_menu_pad) o << "save_state_menu_pad = " << s.save_state_menu_pad << "\n";
    if (s.has_fast_forward_pad) o << "fast_forward_pad = " << s.fast_forward_pad << "\n";
    if (s.has_fast_forward_toggle_pad) o << "fast_forward_toggle_pad = " << s.fast_forward_toggle_pad << "\n";
  }
  if (s.has_skip_launcher) o << "\n[launcher]\nskip_launcher = " << flag(s.skip_launcher) << "\n";
  // An empty name or address counts as absent even when its flag is set, so the header is not
  // printed for empty strings alone.
  const bool name = s.has_player_name && !s.player_name.empty();
  const bool lobby = s.has_lobby_url && !s.lobby_url.empty();
  if (name || lobby) {
    o << "\n[netplay]\n";
    if (name) o << "player_name = " << settings_quote(s.player_name) << "\n";
    if (lobby) o << "lobby_url = " << settings_quote(s.lobby_url) << "\n";
  }
  // `path` is the settings file itself, whose directory is the base. For /g/settings.toml, a BIOS
  // at /g/bios/a.bin is stored as bios/a.bin.
  if (s.has_bios_path) o << "\n[bios]\npath = " << settings_quote(settings_portable_path(path, s.bios_path)) << "\n";
  if (s.has_disc_path || s.has_selected) {
    o << "\n[disc]\n";
    if (s.has_disc_path) o << "path = " << settings_quote(settings_portable_path(path, s.disc_path)) << "\n";
    if (s.has_selected) o << "selected = " << s.selected << "\n";
  }
  if (s.has_memcard_dir || s.has_card1 || s.has_card2 || s.has_enable1 || s.has_enable2) {
    o << "\n[memcard]\n";
    if (s.has_memcard_dir) o << "dir     = " << settings_quote(settings_portable_path(path, s.memcard_dir)) << "\n";
    if (s.has_card1) o << "card1   = " << settings_quote(settings_portable_path(path, s.card1)) << "\n";
    if (s.has_card2) o << "card2   = " << settings_quote(settings_portable_path(path, s.card2)) << "\n";
    if (s.has_enable1) o << "enable1 = " << flag(s.enable1) << "\n";
    if (s.has_enable2) o << "enable2 = " << flag(s.enable2) << "\n";
  }
  // Collects the flags of the shared keys and all ports before printing, so the header appears
  // only if some controller flag is set. A new controller key must be added here too, or it would
  // be lost when it is the only one set.
  bool any_port = s.has_deadzone || s.has_multitap || s.has_multitap_analog;
  for (int p = 0; p < kSettingsPorts; ++p)
    any_port = any_port || s.has_port_device[p] || s.has_port_mode[p] || s.has_port_deadzone[p];
  if (any_port) {
    o << "\n[controller]\n";
    for (int p = 0; p < kSettingsPorts; ++p) {
      // Array index 0 is port 1 in the file, so port_device[0] is saved as p1_device.
      const int n = p + 1;
      if (s.has_port_device[p]) o << "p" << n << "_device = " << settings_quote(s.port_device[p]) << "\n";
      if (s.has_port_mode[p])
        o << "p" << n << "_mode   = " << settings_quote(s.port_mode[p] == 2 ? "digital" : "analog") << "\n";
      if (s.has_port_deadzone[p]) o << "p" << n << "_deadzone = " << s.port_deadzone[p] << "\n";
    }
    if (s.has_multitap) o << "multitap  = " << flag(s.multitap) << "\n";
    if (s.has_multitap_analog) o << "multitap_analog = " << flag(s.multitap_analog) << "\n";
    if (s.has_port_deadzone[0] || s.has_deadzone)
      o << "deadzone  = " << (s.has_port_deadzone[0] ? s.port_deadzone[0] : s.deadzone) << "\n";
  }
  if (s.has_language) o << "\n[localization]\nlanguage = " << settings_quote(s.language) << "\n";
  if (s.has_title_timing_mode || s.has_title_timing_extra_early || s.has_title_timing_extra_late) {
    o << "\n[morvik_timing]\n";
    if (s.has_title_timing_mode) o << "mode = " << settings_quote(s.title_timing_mode) << "\n";
    if (s.has_title_timing_extra_early) o << "extra_early = " << s.title_timing_extra_early << "\n";
    if (s.has_title_timing_extra_late) o << "extra_late = " << s.title_timing_extra_late << "\n";
  }
  return settings_write_file_safe(path, o.str());
}

namespace {

size_t first_non_blank(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

// Indented headers count, and so does a "[[name]]" line, since either form ends the table before
// it.
bool is_table_header(const std::string& line) {
  size_t i = first_non_blank(line);
  return i < line.size() && line[i] == '[';
}

}  // namespace

// Works on lines, not on parsed TOML, so comments, order and unknown keys elsewhere in the file
// survive. A file that does not exist yields no lines and ends up holding just the new table.
bool settings_rewrite_controller_block(const fs::path& path, const char* key, bool value) {
  if (!key || !*key) return false;
  std::vector<std::string> lines;
  {
    // Binary mode leaves line ends untranslated, so the '\r' of a CRLF file is removed by hand and
    // the file is saved with plain '\n'. The inner block closes the stream before the file is
    // replaced, as an open handle can block that on Windows.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  const std::string wanted = std::string(key) + " = " + (value ? "true" : "false");

  // lines.size() stands for "no such table" until a header matches.
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!is_table_header(lines[i])) continue;
    size_t open = lines[i].find('['), close = lines[i].find(']');
    // For "[controller]" the brackets are at 0 and 11, so the ten characters between them are
    // compared. "[[controller]]" yields "[controller" and does not match.
    if (close != std::string::npos && close > open && lines[i].substr(open + 1, close - open - 1) == "controller") {
      header = i;
      break;
    }
  }
  std::string text;
  if (header == lines.size()) {
    for (const std::string& l : lines) text += l + "\n";
    text += "\n[controller]\n" + wanted + "\n";
    return settings_write_file_safe(path, text);
  }
  size_t end = header + 1;
  while (end < lines.size() && !is_table_header(lines[end])) ++end;
  // Starting at the header makes an empty table take its new key directly below it.
  size_t last_non_blank = header;
  bool replaced = false;
  for (size_t i = header + 1; i < end && !replaced; ++i) {
    size_t b = first_non_blank(lines[i]);
    if (b == lines[i].size()) continue;
    // Set before the comment check, so a trailing comment line also counts as content and the new
    // key goes below it.
    last_non_blank = i;
    if (lines[i][b] == '#') continue;
    std::string rest = lines[i].substr(b);
    const size_t k = std::strlen(key);
    if (rest.compare(0, k, key) == 0 && (rest.compare(k, 2, " =") == 0 || rest.compare(k, 1, "=") == 0)) {
      lines[i] = wanted;
      replaced = true;
    }
  }
  if (!replaced) {
    // Inserting after the last filled line keeps the blank lines before the next table in place.
    // With the header at 4, keys at 5 and 6, a blank at 7 and the next header at 8, the new line
    // becomes number 7.
    lines.insert(lines.begin() + static_cast<long>(last_non_blank) + 1, wanted);
  }
  for (const std::string& l : lines) text += l + "\n";
  return settings_write_file_safe(path, text);
}
