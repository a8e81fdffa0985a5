// Shared helpers of the texture-pack tests: scratch folders and files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A fresh empty folder under the system's temporary folder.
std::string tex_temp_dir(const char* tag);
void tex_write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void tex_write_text(const std::string& path, const std::string& text);
std::vector<uint8_t> tex_read_file(const std::string& path);
// A PNG of the given RGBA8 pixels (the dump writer's encoder).
std::vector<uint8_t> tex_png(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
std::vector<uint8_t> tex_png_filled(uint32_t w, uint32_t h, uint32_t rgba);
// A PNG written by libpng in any colour type: rows of packed samples as the
// type and depth lay them out, an optional palette (RGB triples) and tRNS.
struct TexPngLayout {
  uint32_t width, height;
  int color_type, bit_depth, interlace;
  std::vector<uint8_t> rows;  // height rows, each of the packed row size
  std::vector<uint8_t> palette;
  std::vector<uint8_t> trns;  // palette alphas, or a 16-bit grey / RGB key
};
std::vector<uint8_t> tex_png_typed(const TexPngLayout& layout);
// A JPEG of 8-bit samples (3 a pixel, or 1 for grey) written by libjpeg.
std::vector<uint8_t> tex_jpeg(uint32_t w, uint32_t h, int components, const std::vector<uint8_t>& samples,
                              bool progressive);
// File names in a folder, sorted.
std::vector<std::string> tex_list(const std::string& dir);
