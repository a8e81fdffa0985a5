/*
 * Turns the player's path into a DiscMountChoice by its extension: cue sheets go to one chooser,
 * data files to the other, and other paths are passed on as absolute paths. The choosers start
 * with mount_path and data_path already set to the request, so returning early lets the request
 * stand. Both rely on cue_files_usable to decide whether a sheet may be mounted. Problems are
 * reported as text in message, not as an error result.
 */
#include "cdrom/disc_mount.h"

#include <filesystem>
#include <system_error>

#include "cdrom/cue_sheet.h"

namespace fs = std::filesystem;

std::string disc_make_absolute(const std::string& path) {
  fs::path p(path);
  if (p.is_absolute()) return path;
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  // A path that cannot be resolved comes back as it was given.
  return ec ? path : a.string();
}

std::string disc_path_file_name(const std::string& path) { return fs::path(path).filename().string(); }

bool disc_same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    bool eq = fs::equivalent(a, b, ec);
    if (!ec && eq) return true;
  }
  // Reached when a file is missing or the file system sees two different files. The comparison is
  // then by text alone: "a/./b.bin" equals "a/b.bin", but a relative and an absolute spelling
  // differ.
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

bool disc_cue_references_file(const std::string& data_file, const std::string& cue_sheet) {
  CueSheet sheet = disc_parse_cue(cue_sheet);
  // An unusable sheet counts as naming nothing, so a data file is not swapped for a sheet that
  // cannot be mounted.
  if (!cue_files_usable(sheet)) return false;
  for (const CueFile& f : sheet.files)
    if (disc_same_file(f.resolved_path, data_file)) return true;
  return false;
}

static bool exists_not_dir(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

static bool is_data_extension(const std::string& p) {
  return path_has_extension(p, ".bin") || path_has_extension(p, ".img") || path_has_extension(p, ".iso") ||
         path_has_extension(p, ".car");
}

static std::string data_file_of(const CueSheet& sheet, const std::string& fallback) {
  // An index at or past the end means there is no such file, and the fallback is returned.
  uint64_t i = cue_first_data_file_index(sheet);
  return i < sheet.files.size() ? sheet.files[(size_t)i].resolved_path : fallback;
}

static void choose_for_data_file(DiscMountChoice& c) {
  std::error_code ec;
  // The sheet sharing the data file's name is tried first and wins over others in the folder,
  // whose order is unspecified.
  fs::path candidate = fs::path(c.requested).replace_extension(".cue");
  std::string taken;
  if (fs::exists(candidate, ec) && disc_cue_references_file(c.requested, candidate.string())) taken = candidate.string();
  fs::path parent = fs::path(c.requested).parent_path();
  if (taken.empty() && fs::is_directory(parent, ec)) {
    fs::directory_iterator it(parent, ec), end;
    // Stepping with an error code keeps a folder that fails midway from throwing; the search just
    // ends there.
    for (; !ec && it != end; it.increment(ec)) {
      std::string e = it->path().string();
      if (!path_has_extension(e, ".cue") || disc_same_file(e, candidate.string())) continue;
      if (disc_cue_references_file(c.requested, e)) {
        taken = e;
        break;
      }
    }
  }
  if (taken.empty()) return;
  CueSheet sheet = disc_parse_cue(taken);
  c.mount_path = disc_make_absolute(taken);
  // This can differ from the request: a player who picked an audio track's file gets the sheet's
  // data file here.
  c.data_path = data_file_of(sheet, c.requested);
  c.uses_cue = true;
  c.cue_found_for_data_file = true;
  if (sheet.tracks.size() > 1)
    c.message = "Mounting \"" + disc_path_file_name(c.mount_path) + "\" instead of \"" +
                disc_path_file_name(c.requested) + "\" so the disc's " + std::to_string(sheet.tracks.size()) +
                " tracks (including CD audio) are available.";
}

// Tries the likeliest file first: the sheet's first data file, then its other existing BINARY
// files, then the sheet's own name with each data extension, and last a scan of the folder for the
// same stem. For game.cue, game.bin is tried before game.iso. An empty result means nothing was
// found.
static std::string find_fallback(const CueSheet& sheet, const std::string& requested) {
  uint64_t first = cue_first_data_file_index(sheet);
  if (first < sheet.files.size() && sheet.files[(size_t)first].is_binary && sheet.files[(size_t)first].exists)
    return sheet.files[(size_t)first].resolved_path;
  for (const CueFile& f : sheet.files)
    if (f.is_binary && f.exists) return f.resolved_path;
  for (const char* ext : {".bin", ".img", ".iso", ".car"}) {
    fs::path p = fs::path(requested).replace_extension(ext);
    if (exists_not_dir(p)) return p.string();
  }
  std::error_code ec;
  fs::path parent = fs::path(requested).parent_path();
  std::string stem = fs::path(requested).stem().string();
  if (fs::is_directory(parent, ec)) {
    fs::directory_iterator it(parent, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().stem().string() == stem && is_data_extension(it->path().string())) return it->path().string();
    }
  }
  return std::string();
}

static void choose_for_cue(DiscMountChoice& c) {
  CueSheet sheet = disc_parse_cue(c.requested);
  if (cue_files_usable(sheet)) {
    c.uses_cue = true;
    c.data_path = data_file_of(sheet, c.requested);
    return;
  }
  std::string name = disc_path_file_name(c.requested);
  // Must come before the fallback search. The request stays as mount_path and uses_cue stays
  // false, so message is what tells this case apart.
  if (!sheet.error.empty()) {
    // A damaged sheet is reported, not worked around with a guess.
    c.message = "The cue sheet \"" + name + "\" cannot be used: " + sheet.error + ".";
    return;
  }
  std::string fallback = find_fallback(sheet, c.requested);
  if (!fallback.empty()) {
    // data_path follows mount_path because the sheet no longer plays a part; uses_cue stays false.
    c.mount_path = disc_make_absolute(fallback);
    c.data_path = c.mount_path;
    c.fell_back = true;
    c.message = "The cue sheet \"" + name + "\" does not resolve to a usable BINARY payload; falling back to \"" +
                disc_path_file_name(c.mount_path) + "\". CD audio tracks described by the cue will not be available.";
    return;
  }
  // From here there is nothing to mount and only the reason is chosen. The order matters: the last
  // branch relies on a sheet that was read and names at least one file.
  if (!sheet.ok) {
    c.message = "The cue sheet \"" + name + "\" could not be read.";
  } else if (cue_has_non_binary_file(sheet)) {
    c.message = "The cue sheet \"" + name +
                "\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and cannot "
                "be mounted.";
  } else if (sheet.files.empty()) {
    c.message = "The cue sheet \"" + name + "\" names no FILE.";
  } else {
    std::string list;
    for (const CueFile& f : sheet.files) {
      if (f.exists) continue;
      if (!list.empty()) list += ", ";
      list += "\"" + f.name + "\"";
    }
    c.message = "The cue sheet \"" + name + "\" references files that are not next to it: " + list + ".";
  }
}

DiscMountChoice disc_choose_mount_path(const std::string& path) {
  DiscMountChoice c;
  // An empty path stays empty in all three path fields, and neither chooser runs.
  c.requested = path.empty() ? path : disc_make_absolute(path);
  c.mount_path = c.data_path = c.requested;
  if (path.empty()) return c;
  if (path_has_extension(c.requested, ".cue"))
    choose_for_cue(c);
  else if (is_data_extension(c.requested))
    choose_for_data_file(c);
  return c;
}
