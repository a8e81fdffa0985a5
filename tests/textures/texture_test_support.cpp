#include "tests/textures/texture_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "textures/texpack_worker.h"

namespace fs = std::filesystem;

std::string tex_temp_dir(const char* tag) {
  static std::atomic<int> n{0};
  fs::path p = fs::temp_directory_path() / ("veldrun_tex_" + std::string(tag) + "_" + std::to_string(getpid()) + "_" +
                                            std::to_string(n++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

void tex_write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

void tex_write_text(const std::string& path, const std::string& text) {
  tex_write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> tex_read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> tex_png(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  Image img;
  img.width = w;
  img.height = h;
  img.pixels = rgba;
  std::vector<uint8_t> out;
  texpack_png_encode(img, &out);
  return out;
}

std::vector<uint8_t> tex_png_filled(uint32_t w, uint32_t h, uint32_t rgba) {
  std::vector<uint8_t> px((size_t)w * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = (uint8_t)(rgba >> 24);
    px[i + 1] = (uint8_t)(rgba >> 16);
    px[i + 2] = (uint8_t)(rgba >> 8);
    px[i + 3] = (uint8_t)rgba;
  }
  return tex_png(w, h, px);
}

std::vector<std::string> tex_list(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
