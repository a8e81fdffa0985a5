// Files written by commands: client paths are confined to the output folder,
// and pictures are written whole or not at all.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "debug/dbg.h"
#include "platform/file_io.h"

#include "app/png_writer.h"

namespace {
// While this is empty, path resolution falls back to the current directory.
char s_output_dir[PATH_MAX];

void set_reason(char* reason, size_t size, const char* text) {
  if (reason && size) snprintf(reason, size, "%s", text);
}
}  // namespace

void dbg_set_output_dir(const char* dir) { snprintf(s_output_dir, sizeof s_output_dir, "%s", dir ? dir : ""); }

// Writes the resolved path to out and returns 1, or returns 0 with a reason if the caller gave a
// buffer for one. The directory must exist, but the file itself need not, because realpath is
// applied to the directory part alone.
int dbg_resolve_output_path(const char* requested, char* out, size_t out_size, char* reason,
                            size_t reason_size) {
  if (!requested || !*requested) {
    set_reason(reason, reason_size, "empty path");
    return 0;
  }
  char base[PATH_MAX];
  if (!realpath(s_output_dir[0] ? s_output_dir : ".", base)) {
    set_reason(reason, reason_size, "state directory unavailable");
    return 0;
  }
  // Relative paths are taken inside the folder; absolute ones must already point into it.
  std::string full = requested[0] == '/' ? std::string(requested) : std::string(base) + "/" + requested;
  size_t slash = full.rfind('/');
  // Both forms of full contain a slash, so rfind finds one. A file directly under the root has it
  // at index 0 and must keep it: "/a.png" gives "/" and "a.png", not an empty directory.
  std::string dir = full.substr(0, slash == 0 ? 1 : slash);
  std::string name = full.substr(slash + 1);
  // The last component is not resolved below, so ".." here would step out of the directory that
  // was checked.
  if (name.empty() || name == "." || name == "..") {
    set_reason(reason, reason_size, "path names no file");
    return 0;
  }
  char rdir[PATH_MAX];
  if (!realpath(dir.c_str(), rdir)) {
    set_reason(reason, reason_size, "path directory not found");
    return 0;
  }
  size_t bl = strlen(base);
  // The match has to end at a component boundary: with base "/out", "/out/a" passes and "/output"
  // does not. The base "/" already ends in its slash, hence the case for length 1.
  int inside = strncmp(rdir, base, bl) == 0 && (rdir[bl] == 0 || rdir[bl] == '/' || bl == 1);
  if (!inside) {
    set_reason(reason, reason_size, "path outside the state directory");
    return 0;
  }
  int n = snprintf(out, out_size, "%s/%s", rdir, name.c_str());
  if (n < 0 || (size_t)n >= out_size) {
    set_reason(reason, reason_size, "path too long");
    return 0;
  }
  return 1;
}

int dbg_temp_file_open(DbgTempFile* tf, const char* path) {
  tf->f = nullptr;
  tf->tmp[0] = 0;
  tf->path[0] = 0;
  tf->why[0] = 0;
  // The 8 covers the seven characters of ".XXXXXX" and the terminating zero.
  if (!path || !*path || strlen(path) + 8 > sizeof tf->tmp) {
    set_reason(tf->why, sizeof tf->why, "path empty or too long");
    return 0;
  }
  if (!platform_check_write_target(path, tf->why, sizeof tf->why)) return 0;
  // An existing file that may not be replaced stays as it is.
  if (access(path, F_OK) == 0 && access(path, W_OK) != 0) {
    snprintf(tf->why, sizeof tf->why, "cannot replace %.900s: not writable", path);
    return 0;
  }
  snprintf(tf->path, sizeof tf->path, "%s", path);
  // The temporary name lies beside the target, so the rename at commit stays in one directory and
  // replaces the target in one step.
  snprintf(tf->tmp, sizeof tf->tmp, "%s.XXXXXX", path);
  int fd = mkstemp(tf->tmp);  // O_EXCL: a name already there, link or not, is never opened
  if (fd < 0) {
    snprintf(tf->why, sizeof tf->why, "cannot create %.900s: %s", tf->tmp, strerror(errno));
    return 0;
  }
  // mkstemp gives the file to its owner alone; the rename keeps the mode set here.
  fchmod(fd, 0644);
  tf->f = fdopen(fd, "wb");
  if (!tf->f) {
    snprintf(tf->why, sizeof tf->why, "cannot open %.900s: %s", tf->tmp, strerror(errno));
    close(fd);
    unlink(tf->tmp);
    return 0;
  }
  return 1;
}

int dbg_temp_file_commit(DbgTempFile* tf) {
  if (!tf->f) return 0;
  int ok = !ferror(tf->f);
  // fclose flushes what is still buffered, so a write error may first show here, and it must be
  // known before the rename.
  if (fclose(tf->f) != 0) ok = 0;
  tf->f = nullptr;
  if (!ok) snprintf(tf->why, sizeof tf->why, "cannot write %.900s", tf->tmp);
  // Checked again: a link may have been put there while the file was written.
  if (ok && !platform_check_write_target(tf->path, tf->why, sizeof tf->why)) ok = 0;
  if (ok && rename(tf->tmp, tf->path) != 0) {
    snprintf(tf->why, sizeof tf->why, "cannot rename over %.900s: %s", tf->path, strerror(errno));
    ok = 0;
  }
  if (!ok) unlink(tf->tmp);
  return ok;
}

void dbg_temp_file_abandon(DbgTempFile* tf) {
  // A commit leaves f null, so abandoning afterwards does nothing.
  if (!tf->f) return;
  fclose(tf->f);
  tf->f = nullptr;
  unlink(tf->tmp);
}

// Returns 1 when the picture is in place, -1 when the temporary file could not be opened, and 0
// for bad arguments or a failed encode or commit. After bad arguments or a failed encode, why is
// left empty.
int dbg_write_png(const char* path, const uint8_t* rgb, int width, int height, char* why, size_t why_size) {
  if (why && why_size) why[0] = 0;
  if (!path || !rgb || width <= 0 || height <= 0) return 0;
  DbgTempFile tf;
  if (!dbg_temp_file_open(&tf, path)) {
    set_reason(why, why_size, tf.why);
    return -1;
  }
  if (!frame_write_png(tf.f, rgb, (uint32_t)width, (uint32_t)height)) {
    dbg_temp_file_abandon(&tf);
    return 0;
  }
  if (dbg_temp_file_commit(&tf)) return 1;
  set_reason(why, why_size, tf.why);
  return 0;
}

void dbg_reply_file_error(int id, const char* what, const char* why) {
  static char text[1200];  // static: commands may run on small fiber stacks
  snprintf(text, sizeof text, "%s%s%.1100s", what, why && why[0] ? ": " : "", why ? why : "");
  dbg_reply_error(id, text);
}
