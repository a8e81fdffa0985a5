// The window icon, decoded with libpng's own limits.
#include "present/present_icon.h"

#include <SDL.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/exe_dir.h"

namespace {

// An icon larger than this is not one.
constexpr unsigned kMaxIconSide = 1024;
constexpr long kMaxIconFile = 16L << 20;

// stat follows symbolic links, so a link to a regular file counts, while a directory of that name
// does not.
bool regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/veldrun" gives "/", and a bare name gives an empty text, which makes base_dir try its next
// source.
std::string dir_of(const char* path) {
  if (!path || !path[0]) return "";
  const char* slash = strrchr(path, '/');
  if (!slash) return "";
  return slash == path ? "/" : std::string(path, (size_t)(slash - path));
}

std::string base_dir(const char* program_path) {
  char exe[4096];
  if (platform_exe_dir(exe, sizeof exe) && exe[0]) return exe;
  const char* appimage = getenv("APPIMAGE");
  std::string d = appimage && appimage[0] ? dir_of(appimage) : "";
  if (d.empty()) d = dir_of(program_path);
  if (d.empty()) {
    // SDL allocates this string, so it is freed here. Trailing slashes are stripped, but a lone
    // "/" is kept.
    if (char* sdl = SDL_GetBasePath()) {
      d = sdl;
      SDL_free(sdl);
      while (d.size() > 1 && d.back() == '/') d.pop_back();
    }
  }
  return d.empty() ? "." : d;
}

bool read_file(const char* path, std::vector<unsigned char>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  bool ok = fseek(f, 0, SEEK_END) == 0;
  long n = ok ? ftell(f) : -1;
  // Empty and oversized files are rejected before the buffer is sized.
  ok = ok && n > 0 && n <= kMaxIconFile && fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out->resize((size_t)n);
    ok = fread(out->data(), 1, (size_t)n, f) == (size_t)n;
  }
  fclose(f);
  return ok;
}

}  // namespace

void present_icon_path_in(const char* base, char* out, int cap) {
  if (!out || cap <= 0) return;
  // Emptied first, so each later way out without a match leaves an empty text.
  out[0] = 0;
  if (!base || !base[0]) return;
  const std::string b = base;
  for (const char* rel : {"/assets/veldrun.png", "/veldrun.png", "/../assets/veldrun.png"}) {
    const std::string p = b + rel;
    // The strict comparison leaves room for the terminating null. A path too long for out is
    // passed over and the next candidate tried.
    if (regular_file(p) && p.size() < (size_t)cap) {
      memcpy(out, p.c_str(), p.size() + 1);
      return;
    }
  }
}

const char* present_find_icon_path(const char* program_path) {
  static std::string s_path;
  static bool s_done = false;
  if (!s_done) {
    // Set before the search, so a failed search is remembered too and later calls ignore their
    // program_path. The returned pointer stays valid because the string is static and not changed
    // again.
    s_done = true;
    char found[4096];
    present_icon_path_in(base_dir(program_path).c_str(), found, sizeof found);
    s_path = found;
  }
  return s_path.c_str();
}

void present_set_window_icon(SDL_Window* window, const char* program_path) {
  const char* path = present_find_icon_path(program_path);
  if (!window || !path[0]) return;
  std::vector<unsigned char> bytes;
  if (!read_file(path, &bytes)) return;
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Reads only the header, so the dimensions can be checked before pixels are allocated. The file
  // bytes must stay alive until png_image_finish_read.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return;
  if (image.width == 0 || image.height == 0 || image.width > kMaxIconSide || image.height > kMaxIconSide) {
    png_image_free(&image);
    return;
  }
  // Must precede PNG_IMAGE_SIZE, which depends on the format. The stride of 0 below means packed
  // rows, matching the width * 4 pitch given to SDL.
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return;
  }
  // The surface borrows the pixel buffer, so pixels must outlive it. SDL copies the icon, so both
  // can go afterwards.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(pixels.data(), (int)image.width, (int)image.height, 32,
                                                            (int)image.width * 4, SDL_PIXELFORMAT_RGBA32);
  if (!surface) return;
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}
