// Which file the drive should mount for a path the player gave: a bare data
// file that a cue sheet beside it describes is mounted through the sheet (so
// its CD-audio tracks exist), and a cue sheet that cannot be mounted falls back
// to a data file beside it. Never opens an image; only parses cue sheets.
#pragma once
#include <string>

struct DiscMountChoice {
  std::string requested;   // the given path, made absolute
  std::string mount_path;  // what the drive mounts
  std::string data_path;   // the file holding the data track
  bool uses_cue = false;
  bool cue_found_for_data_file = false;
  bool fell_back = false;
  std::string message;     // for the player; empty when nothing needs saying
};

DiscMountChoice disc_choose_mount_path(const std::string& path);
std::string disc_make_absolute(const std::string& path);
bool disc_cue_references_file(const std::string& data_file, const std::string& cue_sheet);
bool disc_same_file(const std::string& a, const std::string& b);
std::string disc_path_file_name(const std::string& path);
