#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

static int fail(char* err, size_t errlen, const char* what, const std::string& path, int e) {
  if (err && errlen) snprintf(err, errlen, "%s %s: %s", what, path.c_str(), strerror(e));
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

static std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int platform_replace_file(const char* path, const void* data, size_t len, char* err, size_t errlen) {
  std::string target = path;
  std::string tmp = target + ".tmp";

  // Keep the target's permission bits; a new file gets the usual 0666 & ~umask.
  struct stat st;
  bool keep_mode = stat(path, &st) == 0 && S_ISREG(st.st_mode);

  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
    unlink(tmp.c_str());
    return fail(err, errlen, step, tmp, e);
  }
  if (rename(tmp.c_str(), path) != 0) {
    e = errno;
    unlink(tmp.c_str());
    if (err && errlen)
      snprintf(err, errlen, "cannot rename %s over %s: %s", tmp.c_str(), path, strerror(e));
    return 0;
  }
  // The rename itself lives in the directory; without this a crash can bring
  // back the old entry. File systems that cannot sync a directory say EINVAL.
  std::string dir = parent_dir(target);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(err, errlen, "replaced file but cannot open directory", dir, errno);
  if (fsync(dfd) != 0 && errno != EINVAL) {
    e = errno;
    close(dfd);
    return fail(err, errlen, "replaced file but cannot flush directory", dir, e);
  }
  close(dfd);
  return 1;
}
