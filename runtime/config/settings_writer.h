// settings.toml writer, the in-place [controller] switch editor, and the path
// helpers that store paths relative to their base.
#pragma once
#include <filesystem>
#include <string>

#include "runtime/config/settings_user.h"

// Writes the whole file crash-safe (temporary file, flush, rename), creating
// the parent directories first. On failure the old file is kept, a warning
// names the reason, and the result is false.
bool settings_write_file_safe(const std::filesystem::path& path, const std::string& text);

// Writes every present value of `s` in the settings.toml layout.
bool settings_write_user_file(const std::filesystem::path& path, const UserSettings& s);

// Sets `key` to true or false inside the [controller] table of a TOML text
// file, adding the table when there is none. False for an empty or null key
// or when the write fails.
bool settings_rewrite_controller_block(const std::filesystem::path& path, const char* key, bool value);

// `path` relative to `base` when it lies inside it, else `path` unchanged.
std::filesystem::path config_relative_to_base(const std::filesystem::path& path,
                                              const std::filesystem::path& base);

// The text written for a path in settings.toml: relative to the settings
// file's directory when inside it, with '/' separators.
std::string settings_portable_path(const std::filesystem::path& settings_file, const std::filesystem::path& path);

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string settings_quote(const std::string& text);
