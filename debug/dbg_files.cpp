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

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {
char s_output_dir[PATH_MAX];

void set_reason(char* reason, size_t size, const char* text) {
  if (reason && size) snprintf(reason, size, "%s", text);
}
}  // namespace

void dbg_set_output_dir(const char* dir) { snprintf(s_output_dir, sizeof s_output_dir, "%s", dir ? dir : ""); }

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
  std::string dir = full.substr(0, slash == 0 ? 1 : slash);
  std::string name = full.substr(slash + 1);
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

namespace {
struct PngSink {
  FILE* f;
  int ok;
};
void png_sink(void* ctx, void* data, int size) {
  PngSink* s = (PngSink*)ctx;
  if (s->ok && fwrite(data, 1, (size_t)size, s->f) != (size_t)size) s->ok = 0;
}
}  // namespace

int dbg_write_png(const char* path, const uint8_t* rgb, int width, int height) {
  if (!path || !rgb || width <= 0 || height <= 0) return 0;
  if (access(path, F_OK) == 0 && access(path, W_OK) != 0) return -1;
  std::string tmp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return -1;
  fchmod(fd, 0644);
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  PngSink sink{f, 1};
  int ok = stbi_write_png_to_func(png_sink, &sink, width, height, 3, rgb, width * 3) && sink.ok;
  if (fclose(f) != 0) ok = 0;
  if (ok && rename(tmp.c_str(), path) != 0) ok = 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}
