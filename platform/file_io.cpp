#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

static int fail(char* err, size_t errlen, const char* what, const char* path, int e) {
  if (err && errlen) snprintf(err, errlen, "%s %s: %s", what, path, strerror(e));
  return 0;
}

static int write_all(int fd, const void* data, size_t len) {
  const uint8_t* p = (const uint8_t*)data;
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    p += n;
    len -= (size_t)n;
  }
  return 1;
}

// A refusal is always told: a caller that keeps no reason gets it on stderr.
static int refuse(char* err, size_t errlen, const char* path, const char* why) {
  if (err && errlen)
    snprintf(err, errlen, "refused to write %s: %s", path, why);
  else
    fprintf(stderr, "veldrun: refused to write %s: %s\n", path, why);
  return 0;
}

int platform_open_for_write(const char* path, PlatformWriteMode mode, char* err, size_t errlen) {
  // No O_TRUNC here: the file is emptied only once it is known to be ours
  // alone. O_NONBLOCK keeps a FIFO in the way from blocking the open.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  if (mode == PLATFORM_WRITE_APPEND) flags |= O_APPEND;
  if (mode == PLATFORM_WRITE_EXCLUSIVE) flags |= O_EXCL;
  int fd = open(path, flags, 0666);
  if (fd < 0) {
    int e = errno;
    struct stat lst;
    if (e == ELOOP || ((e == EEXIST || e == ENXIO) && lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode))) {
      refuse(err, errlen, path, "it is a symbolic link, which is never followed");
    } else {
      fail(err, errlen, "cannot create", path, e);
    }
    return -1;
  }
  struct stat st;
  const char* why = nullptr;
  if (fstat(fd, &st) != 0) {
    why = "cannot examine it";
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_nlink > 1) {
    why = "it has another hard link, which could lead outside its folder";
  }
  if (!why) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) why = "cannot set it to blocking writes";
  }
  if (!why && mode == PLATFORM_WRITE_TRUNCATE && ftruncate(fd, 0) != 0) {
    int e = errno;
    close(fd);
    fail(err, errlen, "cannot truncate", path, e);
    return -1;
  }
  if (why) {
    close(fd);
    refuse(err, errlen, path, why);
    return -1;
  }
  return fd;
}

FILE* platform_fopen_for_write(const char* path, PlatformWriteMode mode, char* err, size_t errlen) {
  int fd = platform_open_for_write(path, mode, err, errlen);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode == PLATFORM_WRITE_APPEND ? "ab" : "wb");
  if (!f) {
    fail(err, errlen, "cannot open", path, errno);
    close(fd);
  }
  return f;
}

int platform_check_write_target(const char* path, char* err, size_t errlen) {
  struct stat st;
  if (lstat(path, &st) != 0) return 1;  // nothing there yet (or the rename reports why)
  if (S_ISLNK(st.st_mode)) return refuse(err, errlen, path, "it is a symbolic link, which is never replaced");
  if (!S_ISREG(st.st_mode)) return refuse(err, errlen, path, "it is not a regular file");
  return 1;
}

int platform_read_file(const char* path, std::vector<uint8_t>* out, char* err, size_t errlen) {
  out->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(err, errlen, "cannot open", path, errno);
  struct stat st;
  if (fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      close(fd);
      return fail(err, errlen, "cannot read", path, EISDIR);
    }
    // The size is only a hint: files under /proc report 0 and still have data.
    if (st.st_size > 0) out->reserve((size_t)st.st_size);
  }
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      out->clear();
      return fail(err, errlen, "cannot read", path, e);
    }
    if (n == 0) break;
    out->insert(out->end(), chunk, chunk + n);
  }
  close(fd);
  return 1;
}

int platform_write_file(const char* path, const void* data, size_t len, char* err, size_t errlen) {
  int fd = platform_open_for_write(path, PLATFORM_WRITE_TRUNCATE, err, errlen);
  if (fd < 0) return 0;
  if (!write_all(fd, data, len)) {
    int e = errno;
    close(fd);
    return fail(err, errlen, "cannot write", path, e);
  }
  // close reports delayed write errors on some file systems (NFS, quotas).
  if (close(fd) != 0) return fail(err, errlen, "cannot write", path, errno);
  return 1;
}

// The folder part of a path, into out (sized like the path buffers below).
static void parent_dir(const char* path, char* out, size_t out_size) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    snprintf(out, out_size, ".");
  } else if (slash == path) {
    snprintf(out, out_size, "/");
  } else {
    snprintf(out, out_size, "%.*s", (int)(slash - path), path);
  }
}

// The rename itself lives in the directory; without this a crash can bring
// back the old entry. File systems that cannot sync a directory say EINVAL.
// done names what already happened ("replaced file") for the error text.
static int sync_parent_dir(const char* path, const char* done, char* err, size_t errlen) {
  char dir[PATH_MAX], what[96];
  parent_dir(path, dir, sizeof dir);
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    int e = errno;
    snprintf(what, sizeof what, "%s but cannot open directory", done);
    return fail(err, errlen, what, dir, e);
  }
  if (fsync(dfd) != 0 && errno != EINVAL) {
    int e = errno;
    close(dfd);
    snprintf(what, sizeof what, "%s but cannot flush directory", done);
    return fail(err, errlen, what, dir, e);
  }
  close(dfd);
  return 1;
}

static void (*s_before_rename)(const char* tmp_path) = nullptr;

void platform_replace_file_set_test_hook(void (*before_rename)(const char* tmp_path)) {
  s_before_rename = before_rename;
}

// Two programs replacing one file (two runs from one folder share their
// report files) share its temporary's name. Each takes the temporary's lock
// and checks the name still holds the file it locked before emptying it, so
// neither publishes the other's half-written text. A lock held past about
// five seconds (a writer stopped mid-write) fails this write only.
static int open_locked_temporary(const char* tmp, char* err, size_t errlen) {
  for (int waits = 0;;) {
    int fd = platform_open_for_write(tmp, PLATFORM_WRITE_APPEND, err, errlen);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      close(fd);
      if ((e != EWOULDBLOCK && e != EINTR) || ++waits > 5000) {
        fail(err, errlen, "cannot lock", tmp, e);
        return -1;
      }
      const struct timespec ms = {0, 1000000};
      nanosleep(&ms, nullptr);
      continue;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && lstat(tmp, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      if (ftruncate(fd, 0) == 0) return fd;
      int e = errno;
      close(fd);
      fail(err, errlen, "cannot truncate", tmp, e);
      return -1;
    }
    close(fd);  // published or removed by the writer before us: open the name again
  }
}

// Allocates nothing: the crash path writes its report through here.
int platform_replace_file(const char* path, const void* data, size_t len, char* err, size_t errlen) {
  char tmp[PATH_MAX];
  if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp", path) >= sizeof tmp)
    return fail(err, errlen, "cannot create", path, ENAMETOOLONG);

  if (!platform_check_write_target(path, err, errlen)) return 0;
  // Keep the target's permission bits; a new file gets the usual 0666 & ~umask.
  struct stat st;
  bool keep_mode = lstat(path, &st) == 0 && S_ISREG(st.st_mode);

  int fd = open_locked_temporary(tmp, err, errlen);
  if (fd < 0) return 0;
  const char* step = "cannot write";
  int ok = write_all(fd, data, len);
  if (ok && keep_mode && fchmod(fd, st.st_mode & 07777) != 0) {
    step = "cannot set permissions of";
    ok = 0;
  }
  if (ok && fsync(fd) != 0) {
    step = "cannot flush";
    ok = 0;
  }
  int e = errno;
  // The lock is held until the temporary has its final name.
  if (!ok) {
    unlink(tmp);
    close(fd);
    return fail(err, errlen, step, tmp, e);
  }
  if (s_before_rename) s_before_rename(tmp);
  if (rename(tmp, path) != 0) {
    e = errno;
    unlink(tmp);
    close(fd);
    if (err && errlen)
      snprintf(err, errlen, "cannot rename %s over %s: %s", tmp, path, strerror(e));
    return 0;
  }
  // Flushed already: close can report nothing more for this file.
  close(fd);
  return sync_parent_dir(path, "replaced file", err, errlen);
}

int platform_publish_file(const char* path, const char* tmp_path, const PlatformFilePart* parts, size_t part_count,
                          int* failed_step, char* err, size_t errlen) {
  if (failed_step) *failed_step = PLATFORM_PUBLISH_WRITE;
  if (!platform_check_write_target(path, err, errlen)) return 0;
  int fd = platform_open_for_write(tmp_path, PLATFORM_WRITE_TRUNCATE, err, errlen);
  if (fd < 0) return 0;
  const char* step = "cannot write";
  int ok = 1;
  for (size_t i = 0; ok && i < part_count; i++) ok = write_all(fd, parts[i].data, parts[i].len);
  if (ok && fsync(fd) != 0) {
    step = "cannot flush";
    ok = 0;
  }
  int e = errno;
  if (close(fd) != 0 && ok) {
    e = errno;
    ok = 0;
  }
  if (!ok) {
    unlink(tmp_path);
    return fail(err, errlen, step, tmp_path, e);
  }
  if (s_before_rename) s_before_rename(tmp_path);
  if (failed_step) *failed_step = PLATFORM_PUBLISH_RENAME;
  if (rename(tmp_path, path) != 0) {
    e = errno;
    unlink(tmp_path);
    return fail(err, errlen, "cannot rename over", path, e);
  }
  if (failed_step) *failed_step = PLATFORM_PUBLISH_DIRECTORY;
  if (!sync_parent_dir(path, "published file", err, errlen)) return 0;
  if (failed_step) *failed_step = 0;
  return 1;
}

namespace {

// Taken when the program is loaded: files changed before it are not this run's.
const time_t s_run_started = time(nullptr);

bool is_temporary_name(const char* name) {
  size_t n = strlen(name);
  if (n > 4 && strcmp(name + n - 4, ".tmp") == 0) return true;
  // "<name>.partial-<digits>": the last ".partial-", with only digits after it.
  const char* last = nullptr;
  for (const char* p = strstr(name, ".partial-"); p; p = strstr(p + 1, ".partial-")) last = p;
  if (!last || last == name || !last[9]) return false;
  for (const char* d = last + 9; *d; d++)
    if (*d < '0' || *d > '9') return false;
  return true;
}

int remove_if_stale(int dfd, const char* name) {
  struct stat st;
  if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  if (st.st_mtime >= s_run_started) return 0;
  return unlinkat(dfd, name, 0) == 0 ? 1 : 0;
}

}  // namespace

int platform_remove_stale_temporaries(const char* dir) {
  if (!dir || !*dir) return 0;
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return 0;
  }
  // Names first, removal after: a folder changed while it is read may skip entries.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (is_temporary_name(e->d_name)) names.emplace_back(e->d_name);
  int removed = 0;
  for (const std::string& n : names) removed += remove_if_stale(dirfd(d), n.c_str());
  closedir(d);
  return removed;
}

int platform_remove_stale_temporary_of(const char* path) {
  char tmp[PATH_MAX];
  if (!path || (size_t)snprintf(tmp, sizeof tmp, "%s.tmp", path) >= sizeof tmp) return 0;
  char dir[PATH_MAX];
  parent_dir(tmp, dir, sizeof dir);
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  const char* slash = strrchr(tmp, '/');
  int removed = remove_if_stale(dfd, slash ? slash + 1 : tmp);
  close(dfd);
  return removed;
}
