/*
 * Lists, creates and probes folders, letting stat decide wherever the directory entry or mkdir
 * cannot.
 */
#include "platform/dir_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

int platform_list_dir(const char* path, std::vector<PlatformDirEntry>* out) {
  if (!path || !out) return 0;
  out->clear();
  DIR* d = opendir(path[0] ? path : ".");
  if (!d) return 0;
  std::string base = path[0] ? path : ".";
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      // stat follows links, so a link to a folder counts as one; a dangling link fails stat and is
      // listed as no folder.
      struct stat st;
      std::string full = base + "/" + e->d_name;
      is_dir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out->push_back({e->d_name, is_dir});
  }
  closedir(d);
  return 1;
}

int platform_make_dir(const char* path) {
  if (!path || !path[0]) return 0;
  // The result is ignored because a folder that already exists also counts as success.
  mkdir(path, 0777);
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int platform_path_exists(const char* path) {
  struct stat st;
  return path && path[0] && stat(path, &st) == 0;
}
