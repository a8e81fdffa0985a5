/*
 * Finds and remembers files around the program: it works out the executable's directory, turns
 * typed text into existing paths, looks up BIOS dumps by name and stores choices in one-line
 * files. Searches beyond the given path start from config_exe_dir and climb its ancestors; a
 * remembered path inside that directory is written relative to it and read back against it. A
 * failed search gives an empty path, except in config_find_bios_file and config_resolve_bios_path,
 * which hand back their input. The test override and the texts held by app_take_path_arg are the
 * state kept between calls.
 */
#include "runtime/config/config_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "app/fatal.h"
#include "platform/exe_dir.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/message_box.h"
#include "platform/process.h"

// "Exists" here means that a status query succeeds and finds something; a
// failing query counts as absent and is never reported.
static bool path_exists(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec) return false;
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

static bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

// Made absolute, or empty when that fails.
static fs::path absolute_or_empty(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return {};
  return a;
}

// A path that cannot be made absolute may still be usable as given, so it is kept rather than
// lost.
static fs::path absolute_or_same(const fs::path& p) {
  fs::path a = absolute_or_empty(p);
  return a.empty() ? p : a;
}

static std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

static std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// ---------------------------------------------------------------------------
// Executable directory

static std::string s_exe_dir_override;

void config_set_exe_dir_for_tests(const char* dir) { s_exe_dir_override = dir ? dir : ""; }

// A bare argv0 such as "veldrun" first becomes a path in the current directory; without that step
// its parent would be empty.
static fs::path parent_of_absolute(const char* text) {
  if (!text || !*text) return {};
  fs::path a = absolute_or_empty(fs::path(text));
  if (a.empty()) return {};
  return a.parent_path();
}

fs::path config_exe_dir_from(const char* module_path, const char* appimage, const char* argv0) {
  if (module_path && *module_path) {
    fs::path dir = fs::path(module_path).parent_path();
    if (!dir.empty()) return dir;
  }
  fs::path dir = parent_of_absolute(appimage);
  if (!dir.empty()) return dir;
  dir = parent_of_absolute(argv0);
  if (!dir.empty()) return dir;
  return fs::path(".");
}

fs::path config_exe_dir(const char* argv0) {
  // The override replaces the whole chain, so neither the process nor the environment is asked.
  if (!s_exe_dir_override.empty()) return fs::path(s_exe_dir_override);
  char buf[4096];
  const char* module_path = platform_exe_path(buf, sizeof buf) ? buf : nullptr;
  return config_exe_dir_from(module_path, getenv("APPIMAGE"), argv0);
}

// ---------------------------------------------------------------------------
// Command-line path values

const char* app_take_path_arg(int argc, char** argv, int* index) {
  // A deque, because push_back on it does not move the strings already stored; a growing vector
  // could move short texts and leave the returned pointers dangling.
  static std::deque<std::string> s_taken;  // keeps every returned text alive
  int first = *index + 1;
  if (first >= argc || !argv[first]) return nullptr;
  std::string joined;
  int best = -1;
  std::string best_text;
  // Joins arguments with single blanks and keeps the longest text that names something existing:
  // "/d/My", "Game", "1.cue" gives "/d/My Game 1.cue" even if "/d/My" exists as well. The search
  // therefore goes on after a hit.
  for (int j = first; j < argc && argv[j]; ++j) {
    if (j > first) {
      // An argument starting with "--" ends the value; the first one is exempt, being the value
      // whatever it looks like.
      if (strncmp(argv[j], "--", 2) == 0) break;
      joined += ' ';
    }
    joined += argv[j];
    if (path_exists(fs::path(joined))) {
      best = j;
      best_text = joined;
    }
  }
  // Nothing exists: just the first argument is consumed and returned, so the caller can still name
  // the path it was given.
  if (best < 0) {
    best = first;
    best_text = argv[first];
  }
  *index = best;
  s_taken.push_back(best_text);
  return s_taken.back().c_str();
}

// ---------------------------------------------------------------------------
// Resolution near the executable

fs::path config_find_ancestor_containing(const fs::path& base_in, const fs::path& rel) {
  std::error_code ec;
  fs::path base = fs::absolute(base_in, ec);
  if (ec) base = fs::current_path(ec);
  // The start may be a file or may not exist; the climb then begins at its parent.
  if (!is_dir(base)) base = base.parent_path();
  for (;;) {
    if (path_exists(base / rel)) return base;
    fs::path parent = base.parent_path();
    // The parent of the root is the root itself, which has to end the climb.
    if (parent.empty() || parent == base) return {};
    base = parent;
  }
}

fs::path config_resolve_path(const std::string& text, const char* argv0) {
  if (text.empty()) return {};
  fs::path p(text);
  if (path_exists(p)) return absolute_or_same(p);
  // An absolute path that does not exist cannot be looked up relative to another folder.
  if (p.is_absolute()) return {};
  fs::path exe = config_exe_dir(argv0);
  if (path_exists(exe / p)) return absolute_or_same(exe / p);
  fs::path d = config_find_ancestor_containing(exe, p);
  if (d.empty()) return {};
  return absolute_or_same(d / p);
}

fs::path config_path_under(const fs::path& base, const fs::path& path) {
  fs::path joined = path.is_absolute() ? path : base / path;
  if (joined.is_absolute()) return joined;
  return fs::absolute(joined);  // the library's exception reaches the caller
}

fs::path config_exe_relative_path(const char* argv0, const fs::path& path) {
  if (path.empty()) return {};
  return config_path_under(config_exe_dir(argv0), path);
}

// ---------------------------------------------------------------------------
// BIOS file lookup

std::string config_bios_name_key(const fs::path& file) {
  std::string stem = file.stem().string();
  size_t dash = stem.rfind('-');
  // Without a dash the whole stem is the key: "scph1001.bin" gives SCPH1001.
  if (dash != std::string::npos) stem = stem.substr(dash + 1);
  return ascii_upper(stem);
}

int config_bios_name_matches(const fs::path& file, const std::string& wanted_key) {
  if (wanted_key.empty()) return 0;
  std::string ext = ascii_lower(file.extension().string());
  if (ext != ".bin" && ext != ".rom") return 0;
  return config_bios_name_key(file.filename()) == wanted_key;
}

fs::path config_find_bios_in_dir(const fs::path& dir, const std::string& wanted_key) {
  if (!is_dir(dir)) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  // Directory order is unspecified, so with two dumps of one key either may be returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    bool regular = it->is_regular_file(type_ec);  // follows links
    if (type_ec || !regular) continue;
    if (config_bios_name_matches(it->path().filename(), wanted_key)) return it->path();
  }
  return {};
}

// An unchanged result means that nothing was found or that path already names a file;
// config_resolve_bios_path compares the result with its input to tell a substitute. The extension
// of path plays no part in the key, so "scph5501.bin" also finds "psx-scph5501.rom".
fs::path config_find_bios_file(const fs::path& path) {
  if (path.empty()) return path;
  if (path_exists(path) && !is_dir(path)) return path;
  std::string key = config_bios_name_key(path.filename());
  fs::path folder = path.parent_path();
  fs::path found = config_find_bios_in_dir(folder, key);
  if (found.empty()) found = config_find_bios_in_dir(folder / "bios", key);
  return found.empty() ? path : found;
}

// Goes through the places in turn: the text as given, a dump with the same key near it, the exact
// name beside or above the executable, a key match along those folders, then a "veldrun-v4" folder
// there. When all fail the text comes back as typed, so a non-empty result does not prove that the
// file exists.
fs::path config_resolve_bios_path(const std::string& text, const char* argv0) {
  if (text.empty()) return {};
  fs::path p(text);
  if (path_exists(p)) return absolute_or_same(p);
  fs::path c = config_find_bios_file(p);
  if (c != p) return absolute_or_same(c);
  if (p.is_absolute()) return p;

  fs::path exe = config_exe_dir(argv0);
  // An exact name further up wins over a key match nearer the executable, because this climb
  // finishes before the next begins.
  fs::path d = config_find_ancestor_containing(exe, p);
  if (!d.empty()) return d / p;

  // From "." the parent would be empty at once, so the climb needs an absolute start.
  fs::path a = absolute_or_empty(exe);
  while (!a.empty()) {
    fs::path candidate = a / p;
    fs::path found = config_find_bios_file(candidate);
    if (found != candidate && path_exists(found)) return found;
    fs::path parent = a.parent_path();
    if (parent.empty() || parent == a) break;
    a = parent;
  }

  fs::path q = fs::path("veldrun-v4") / p;
  d = config_find_ancestor_containing(exe, q);
  if (!d.empty()) return d / q;
  return p;
}

// ---------------------------------------------------------------------------
// Crash-safe writer

int config_write_file_safe(const char* path, const void* data, size_t len, char* reason,
                           size_t reason_cap) {
  // Cleared first, so the buffer is a valid string even when no reason gets written.
  if (reason && reason_cap) reason[0] = '\0';
  if (!path || !*path) {
    if (reason && reason_cap) snprintf(reason, reason_cap, "no file path");
    return 0;
  }
  return platform_replace_file(path, data, len, reason, reason_cap);
}

// ---------------------------------------------------------------------------
// Remembered paths

bool config_keeps_files_beside_program(const char* argv0) {
  const fs::path exe = config_exe_dir(argv0);
  std::error_code ec;
  return fs::exists(exe / "portable.txt", ec) || !config_find_ancestor_containing(exe, "CMakeCache.txt").empty();
}

// Outside the portable and build-tree case the folder is created as a side effect, even for a
// caller that just wants to read. With XDG_DATA_HOME unset and HOME=/home/u, kDataFolder gives
// /home/u/.local/share/veldrun.
fs::path config_user_folder(const char* argv0, ConfigFolder which) {
  if (config_keeps_files_beside_program(argv0)) return config_exe_dir(argv0);
  static const char* const kVar[4] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
  static const char* const kHome[4] = {".config", ".local/share", ".cache", ".local/state"};
  // An out-of-range value falls back to the settings folder rather than reading past the arrays.
  const int i = which >= 0 && which < 4 ? which : 0;
  // The base directory specification ignores relative values.
  const char* v = getenv(kVar[i]);
  fs::path base;
  if (v && v[0] == '/') {
    base = v;
  } else {
    const char* home = getenv("HOME");
    base = fs::path(home && home[0] ? home : "/tmp") / kHome[i];
  }
  fs::path dir = base / "veldrun";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fprintf(stderr, "veldrun: cannot create %s: %s\n", dir.string().c_str(), ec.message().c_str());
  return dir;
}

fs::path config_cfg_file_path(const char* argv0, const char* name) {
  return config_user_folder(argv0, kConfigFolder) / name;
}

// A missing file and an empty first line both give an empty path. A relative line is resolved
// against the executable's directory, the base config_write_cfg_path uses, and not against the
// folder that holds the file.
fs::path config_read_cfg_path(const char* argv0, const char* name) {
  std::ifstream in(config_cfg_file_path(argv0, name), std::ios::binary);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return {};
  return config_exe_relative_path(argv0, fs::path(line));
}

int config_write_cfg_path(const char* argv0, const char* name, const fs::path& chosen) {
  fs::path file = config_cfg_file_path(argv0, name);
  std::error_code ec1, ec2;
  // Both sides are made canonical, so a link in either path does not hide that the file lies
  // inside; the weak form accepts trailing parts that do not exist.
  fs::path canon_exe = fs::weakly_canonical(config_exe_dir(argv0), ec1);
  fs::path canon_chosen = fs::weakly_canonical(chosen, ec2);
  std::string text = chosen.string();
  if (!ec1 && !ec2) {
    fs::path rel = canon_chosen.lexically_relative(canon_exe);
    // With the executable in /opt/v, /opt/v/discs/a.cue is stored as discs/a.cue and survives
    // moving the folder, while /opt/x/a.cue gives ../x/a.cue, which starts with ".." and so stays
    // as chosen.
    if (!rel.empty() && rel.begin()->string() != "..") text = rel.string();
  }
  for (char& c : text)
    if (c == '\\') c = '/';
  text += '\n';
  char reason[512];
  if (!config_write_file_safe(file.string().c_str(), text.data(), text.size(), reason,
                              sizeof reason)) {
    log_warn("could not remember %s in %s (%s)\n", chosen.string().c_str(), name, reason);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// File chooser and message boxes

const FileFilter kDiscImageFilters[2] = {
    {"PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)",
     "*.cue;*.bin;*.img;*.iso;*.car;*.chd"},
    {"All Files (*.*)", "*.*"},
};
const FileFilter kBiosImageFilters[2] = {
    {"PlayStation BIOS (*.bin)", "*.bin"},
    {"All Files (*.*)", "*.*"},
};

namespace {
struct ChooserOutput {
  std::string last;  // the last non-empty line: the chosen file
};

// Each non-empty line replaces the one before, so messages a chooser prints ahead of its answer
// are dropped.
void chooser_line(void* user, const char* line, size_t len) {
  if (len) static_cast<ChooserOutput*>(user)->last.assign(line, len);
}

// Runs one desktop file chooser; 1 with its answer (empty when cancelled), 0
// when the program is not installed.
int run_chooser(const std::vector<std::string>& args, std::string* answer) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ProcessOptions opt{};
  opt.argv = argv.data();
  ChooserOutput out;
  opt.on_line = chooser_line;
  opt.user = &out;
  ProcessResult r{};
  char err[256];
  if (!platform_run_process(&opt, &r, err, sizeof err)) return 0;
  // 127: the program was not found on PATH after the fork.
  if (r.exited && r.exit_code == 127) return 0;
  answer->clear();
  // A cancelled chooser exits with a non-zero code: the answer stays empty but the result is still
  // 1, so app_prompt_open_file does not open the second chooser after it.
  if (r.exited && r.exit_code == 0) *answer = out.last;
  return 1;
}

// "*.cue;*.bin" as the choosers' space-separated pattern list.
std::string patterns_of(const char* p) {
  std::string s = p ? p : "*";
  for (char& c : s)
    if (c == ';') c = ' ';
  // As a glob, "*.*" would hide names without a dot.
  return s == "*.*" ? "*" : s;
}
}  // namespace

bool app_prompt_open_file(const char* title, const FileFilter* filters, int filter_count,
                          fs::path* out, const char* option_name) {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  const bool desktop = (x11 && x11[0]) || (wayland && wayland[0]);
  if (!(app_headless || app_hidden_window) && desktop) {
    // The desktop's own chooser: zenity, else kdialog; from an argument
    // array, so no text in the title or filters reaches a shell.
    std::vector<std::string> zenity = {"zenity", "--file-selection", std::string("--title=") + (title ? title : "")};
    for (int i = 0; i < filter_count; i++)
      zenity.push_back(std::string("--file-filter=") + filters[i].description + " | " +
                       patterns_of(filters[i].pattern));
    std::string filter_text;
    // kdialog takes all filters as one text, one per line, each as patterns|description.
    for (int i = 0; i < filter_count; i++)
      filter_text += (i ? "\n" : "") + patterns_of(filters[i].pattern) + "|" + filters[i].description;
    std::vector<std::string> kdialog = {"kdialog", "--title", title ? title : "", "--getopenfilename", ".",
                                        filter_text};
    std::string chosen;
    if (run_chooser(zenity, &chosen) || run_chooser(kdialog, &chosen)) {
      std::error_code ec;
      // The file must exist; cancelling leaves *out as it was.
      if (chosen.empty() || !fs::is_regular_file(chosen, ec)) return false;
      if (out) *out = fs::path(chosen);
      return true;
    }
  }
  // Also reached on a desktop when neither chooser could be run.
  fprintf(stderr,
          "veldrun: headless \xE2\x80\x94 cannot prompt for '%s'.\n"
          "  Supply it on the command line:  %s <path>   (or set it in game.toml).\n",
          title ? title : "", option_name ? option_name : "");
  return false;
}

void app_message_box(MessageBoxKind kind, const char* title, const char* message) {
  // With no visible window the line is printed here and the platform's box is not called at all.
  if (app_headless || app_hidden_window) {
    fprintf(stderr, "%s: %s\n", title ? title : "", message ? message : "");
    return;
  }
  // Prints the same line and shows the box when the shell installed one.
  platform_message_box(title ? title : "", message ? message : "");
}

void app_error_box(const char* title, const char* message) {
  app_message_box(kMessageBoxWarning, title, message);
}
