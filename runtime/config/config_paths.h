// Paths beside the executable: the executable's directory, turning a path
// the player typed into an existing file, the tolerant BIOS file lookup, the
// remembered disc.cfg / bios.cfg, the file chooser (refused on this system)
// and the warning box. Also the one crash-safe file writer every file of the
// configuration code goes through.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// The executable's directory: /proc/self/exe, then $APPIMAGE, then argv0
// (each made absolute and its parent taken), then ".".
fs::path config_exe_dir(const char* argv0);
// The same chain with its sources given; a null or empty source is skipped.
fs::path config_exe_dir_from(const char* module_path, const char* appimage, const char* argv0);
// Tests point the executable's directory somewhere else; null restores it.
void config_set_exe_dir_for_tests(const char* dir);

// The value of a path option (--bios, --game, --disc, --memcard-dir) whose
// blanks the shell may have split into several arguments. *index is the
// option's index on entry and the last argument consumed on return. Returns
// null when the option is the last argument. The text stays valid for the
// rest of the process.
const char* app_take_path_arg(int argc, char** argv, int* index);

// An existing absolute path for a text from the command line or the
// configuration, looked up as given, beside the executable and then in the
// executable directory's ancestors; empty when none exists.
fs::path config_resolve_path(const std::string& text, const char* argv0);
// The nearest directory from base upward that holds rel; empty when none.
fs::path config_find_ancestor_containing(const fs::path& base, const fs::path& rel);
// path made absolute against base (an absolute path is kept).
fs::path config_path_under(const fs::path& base, const fs::path& path);
// path made absolute against the executable's directory; empty stays empty.
fs::path config_exe_relative_path(const char* argv0, const fs::path& path);

// "psx-scph5501.rom" -> "SCPH5501": the stem after its last '-', upper-cased.
std::string config_bios_name_key(const fs::path& file);
int config_bios_name_matches(const fs::path& file, const std::string& wanted_key);
// First regular file in dir whose name key is wanted_key; empty when none.
fs::path config_find_bios_in_dir(const fs::path& dir, const std::string& wanted_key);
// path itself when it names a file, else a dump with the same name key in its
// folder or that folder's "bios" subfolder, else path unchanged.
fs::path config_find_bios_file(const fs::path& path);
// The BIOS file to use for a path from --bios, the settings or bios.cfg.
fs::path config_resolve_bios_path(const std::string& text, const char* argv0);

// Remembered paths: one line in <exe dir>/<name>.
fs::path config_cfg_file_path(const char* argv0, const char* name);
fs::path config_read_cfg_path(const char* argv0, const char* name);
// Stores the chosen path (relative when it lies inside the executable's
// directory, '/' separators). Returns 1 on success; on failure the old file
// is kept, the reason is printed on standard error and 0 is returned.
int config_write_cfg_path(const char* argv0, const char* name, const fs::path& chosen);

// Crash-safe replacement: writes "<path>.tmp", flushes it to disk and renames
// it over path. Returns 1 on success; on failure the target is untouched, the
// temporary file removed and a reason written to reason (when given).
int config_write_file_safe(const char* path, const void* data, size_t len, char* reason,
                           size_t reason_cap);

// Where the program keeps its files. In a build tree (a CMakeCache.txt in
// the executable's folder or above) or a portable folder (a file
// "portable.txt" beside the executable) every folder is the executable's.
// Otherwise they follow the XDG base directories, each with "veldrun"
// appended and created: settings in $XDG_CONFIG_HOME (~/.config), cards,
// states and captures in $XDG_DATA_HOME (~/.local/share), module caches and
// derived discs in $XDG_CACHE_HOME (~/.cache), and the run report, exit
// trace, heartbeat and freeze dumps in $XDG_STATE_HOME (~/.local/state).
enum ConfigFolder { kConfigFolder = 0, kDataFolder = 1, kCacheFolder = 2, kStateFolder = 3 };
bool config_keeps_files_beside_program(const char* argv0);
fs::path config_user_folder(const char* argv0, ConfigFolder which);

// Filter lists of the file chooser: description / pattern pairs.
struct FileFilter {
  const char* description;
  const char* pattern;
};
extern const FileFilter kDiscImageFilters[2];
extern const FileFilter kBiosImageFilters[2];

// Asks the player for a file through the desktop's chooser (zenity, else
// kdialog). Headless, with a hidden window or with neither installed, prints
// the "cannot prompt" line naming the command-line option and returns false.
// Cancelling returns false; *out is changed only for an existing file.
bool app_prompt_open_file(const char* title, const FileFilter* filters, int filter_count,
                          fs::path* out, const char* option_name);

// The class of a box (information for notices, warning for refusals); the
// platform's box has one look for all of them.
enum MessageBoxKind { kMessageBoxInfo = 0, kMessageBoxWarning = 1 };
// Prints "title: message" on standard error and, unless headless or hidden,
// shows a message box.
void app_message_box(MessageBoxKind kind, const char* title, const char* message);
// The warning-class form used for start-up problems.
void app_error_box(const char* title, const char* message);
