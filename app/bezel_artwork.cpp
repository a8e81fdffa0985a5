// Bezel artwork at start-up.
#include "app/bezel_artwork.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "gpu/gl/gl.h"
#include "textures/texture_image.h"

namespace {

// The decoded image may take this much memory (RGBA8).
constexpr uint64_t kBezelBudget = 64ull << 20;

// A file that cannot be opened gives 0. An empty file still opens and leaves out empty, which is
// why the caller tests the size separately.
int read_whole(const std::filesystem::path& p, std::vector<uint8_t>* out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return 0;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

}  // namespace

int app_load_bezel_artwork(const std::filesystem::path& exe_dir, const std::string& path) {
  if (path.empty()) return 0;
  // The path operator drops exe_dir when path is absolute, so an absolute path is used as it
  // stands.
  const std::filesystem::path full = exe_dir / path;
  std::vector<uint8_t> bytes;
  TextureImageData img;
  // The order matters: each step runs only if the one before succeeded, so the decoder gets real
  // bytes and the renderer a decoded image.
  if (!read_whole(full, &bytes) || bytes.empty() ||
      !texture_image_decode(bytes.data(), bytes.size(), kBezelBudget, &img, nullptr) ||
      set_bezel(img.pixels.data(), (int)img.width, (int)img.height) != 1) {
    printf("veldrun: bezel artwork not loaded: %s\n", full.string().c_str());
    fflush(stdout);
    return 0;
  }
  printf("veldrun: bezel artwork %ux%u from %s\n", img.width, img.height, full.string().c_str());
  fflush(stdout);
  return 1;
}
