#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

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
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(err, errlen, "cannot create", path, errno);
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

// Allocates nothing: the crash path writes its report through here.
int platform_replace_file(const char* path, const void* data, size_t len, char* err, size_t errlen) {
  char tmp[PATH_MAX];
  if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp", path) >= sizeof tmp)
    return fail(err, errlen, "cannot create", path, ENAMETOOLONG);

  // Keep the target's permission bits; a new file gets the usual 0666 & ~umask.
  struct stat st;
  bool keep_mode = stat(path, &st) == 0 && S_ISREG(st.st_mode);

  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(err, errlen, "cannot create", tmp, errno);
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
  if (close(fd) != 0 && ok) {
    e = errno;
    step = "cannot write";
    ok = 0;
  }
  if (!ok) {
    unlink(tmp);
    return fail(err, errlen, step, tmp, e);
  }
  if (s_before_rename) s_before_rename(tmp);
  if (rename(tmp, path) != 0) {
    e = errno;
    unlink(tmp);
    if (err && errlen)
      snprintf(err, errlen, "cannot rename %s over %s: %s", tmp, path, strerror(e));
    return 0;
  }
  return sync_parent_dir(path, "replaced file", err, errlen);
}

int platform_publish_file(const char* path, const char* tmp_path, const PlatformFilePart* parts, size_t part_count,
                          int* failed_step, char* err, size_t errlen) {
  if (failed_step) *failed_step = PLATFORM_PUBLISH_WRITE;
  int fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(err, errlen, "cannot create", tmp_path, errno);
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
