/*
 * Builds the scratch folders, files and images that the texture tests feed in, and reads results
 * back. Plain RGBA pixels go through the project's own PNG encoder, while libpng and libjpeg write
 * the other layouts, independently of that encoder. Encoded images are returned as bytes, and a
 * test stores them with the file helpers. Reading a missing file or folder gives an empty result.
 */
#include "tests/textures/texture_test_support.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <jpeglib.h>

#include "textures/texpack_worker.h"

namespace fs = std::filesystem;

std::string tex_temp_dir(const char* tag) {
  static std::atomic<int> n{0};
  // The process id keeps parallel test runs apart and the counter keeps folders within one run
  // apart; remove_all clears what an earlier process with the same id left.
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
    // The colour is 0xRRGGBBAA: 0xFF000080 becomes the bytes 255, 0, 0, 128.
    px[i] = (uint8_t)(rgba >> 24);
    px[i + 1] = (uint8_t)(rgba >> 16);
    px[i + 2] = (uint8_t)(rgba >> 8);
    px[i + 3] = (uint8_t)rgba;
  }
  return tex_png(w, h, px);
}

std::vector<uint8_t> tex_png_typed(const TexPngLayout& layout) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The lambda captures nothing, so it converts to libpng's C callback; the output vector reaches
  // it through the io pointer.
  png_set_write_fn(png, &out, [](png_structp p, png_bytep data, size_t n) {
    auto* v = (std::vector<uint8_t>*)png_get_io_ptr(p);
    v->insert(v->end(), data, data + n);
  }, nullptr);
  png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.color_type, layout.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> pal;
  for (size_t i = 0; i + 2 < layout.palette.size(); i += 3)
    pal.push_back(png_color{layout.palette[i], layout.palette[i + 1], layout.palette[i + 2]});
  if (!pal.empty()) png_set_PLTE(png, info, pal.data(), (int)pal.size());
  if (!layout.trns.empty()) {
    if (layout.color_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(png, info, layout.trns.data(), (int)layout.trns.size(), nullptr);
    } else {
      png_color_16 key = {};
      // A tRNS key is read as big-endian 16-bit values whatever the depth: bytes 1, 2 give 258.
      // Grey needs two bytes, RGB six.
      auto w16 = [&](size_t i) { return (png_uint_16)(layout.trns[i] << 8 | layout.trns[i + 1]); };
      if (layout.color_type == PNG_COLOR_TYPE_GRAY) key.gray = w16(0);
      else key.red = w16(0), key.green = w16(2), key.blue = w16(4);
      png_set_tRNS(png, info, nullptr, 0, &key);
    }
  }
  png_write_info(png, info);
  // The row size is derived from the data, so the buffer must hold height equal rows and height
  // must not be 0.
  const size_t stride = layout.rows.size() / layout.height;
  std::vector<png_bytep> rows(layout.height);
  for (uint32_t y = 0; y < layout.height; y++) rows[y] = (png_bytep)layout.rows.data() + y * stride;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<uint8_t> tex_jpeg(uint32_t w, uint32_t h, int components, const std::vector<uint8_t>& samples,
                              bool progressive) {
  jpeg_compress_struct ci;
  jpeg_error_mgr err;
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  // A null buffer makes libjpeg allocate and grow its own with malloc, hence the free at the end.
  // buf and size are final only after jpeg_finish_compress.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &buf, &size);
  ci.image_width = w;
  ci.image_height = h;
  ci.input_components = components;
  // Must be set before jpeg_set_defaults, which picks the file's colour space from it.
  ci.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&ci);
  jpeg_set_quality(&ci, 95, TRUE);
  if (progressive) jpeg_simple_progression(&ci);
  jpeg_start_compress(&ci, TRUE);
  while (ci.next_scanline < h) {
    JSAMPROW row = (JSAMPROW)samples.data() + (size_t)ci.next_scanline * w * components;
    jpeg_write_scanlines(&ci, &row, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  std::vector<uint8_t> out(buf, buf + size);
  free(buf);
  return out;
}

std::vector<std::string> tex_list(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception. Directory
  // order is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
