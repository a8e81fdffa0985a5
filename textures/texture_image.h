// Replacement image validation and decoding: the header and the file's framing
// are checked against fixed limits before anything is allocated, then the
// image is decoded to RGBA8.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum { TEXIMG_PNG = 0, TEXIMG_JPEG = 1, TEXIMG_WEBP = 2 };

struct TextureImageInfo {
  uint32_t width, height, format;
};

struct TextureImageData {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // RGBA8, rows top to bottom
};

bool texture_image_validate(const uint8_t* bytes, size_t size, uint64_t budget, TextureImageInfo* out,
                            std::string* reason);
bool texture_image_decode(const uint8_t* bytes, size_t size, uint64_t budget, TextureImageData* out,
                          std::string* reason);
// Reads a whole image file (a regular file of 1 byte to 64 MiB, its size
// checked before the bytes are read) and decodes it; on failure the reason
// says what is wrong with the file.
bool texture_image_load_file(const char* path, uint64_t budget, TextureImageData* out, std::string* reason);
