// Folder listing and creation.
#pragma once
#include <string>
#include <vector>

struct PlatformDirEntry {
  std::string name;
  bool is_dir;
};

// The entries of a folder ("." and ".." left out), in the order the system
// gives them. Returns 0 when the folder cannot be opened.
int platform_list_dir(const char* path, std::vector<PlatformDirEntry>* out);
// Creates one folder (mode 0777 before the umask). Returns 1 when it exists
// afterwards as a folder.
int platform_make_dir(const char* path);
// Whether the path names an existing regular file or folder.
int platform_path_exists(const char* path);
