// Replacement image validation and decoding (PNG and JPEG through stb_image,
// WebP through libwebp).
#include "textures/texture_image.h"

#include <webp/decode.h>

#include <cstring>
#include <new>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

static const uint64_t kMaxEncoded = 67108864;
static const uint64_t kMaxPixels = 16777216;

bool texture_image_validate(const uint8_t* b, size_t size, uint64_t budget, TextureImageInfo* out,
                            std::string* reason) {
  auto fail = [&](const char* text) {
    if (reason) *reason = text;
    return false;
  };
  if (!b || !size) return fail("texture image is empty");
  if (size > kMaxEncoded) return fail("texture image exceeds 64 MiB encoded limit");
  static const uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  uint32_t w = 0, h = 0, format;
  int iw = 0, ih = 0, comp = 0;
  if (size >= 8 && !memcmp(b, kPng, 8)) {
    format = TEXIMG_PNG;
    if (!stbi_info_from_memory(b, (int)size, &iw, &ih, &comp)) return fail("malformed PNG texture image header");
    w = (uint32_t)iw, h = (uint32_t)ih;
  } else if (size < 2) {
    return fail("texture image must be PNG, JPEG, or WebP");
  } else if (b[0] == 0xFF && b[1] == 0xD8) {
    format = TEXIMG_JPEG;
    if (!stbi_info_from_memory(b, (int)size, &iw, &ih, &comp)) return fail("malformed JPEG texture image header");
    w = (uint32_t)iw, h = (uint32_t)ih;
  } else if (size >= 12 && !memcmp(b, "RIFF", 4) && !memcmp(b + 8, "WEBP", 4)) {
    format = TEXIMG_WEBP;
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(b, size, &f) != VP8_STATUS_OK) return fail("malformed WebP texture image header");
    if (f.has_animation) return fail("animated WebP texture images are unsupported");
    w = (uint32_t)f.width, h = (uint32_t)f.height;
  } else {
    return fail("texture image must be PNG, JPEG, or WebP");
  }
  if (w < 1 || w > 8192 || h < 1 || h > 8192) return fail("texture image dimensions exceed 8192 pixels per side");
  const uint64_t pixels = (uint64_t)w * h;
  if (pixels > kMaxPixels || pixels * 4 > budget) return fail("texture image exceeds decoded RGBA budget (maximum 64 MiB)");
  if (out) *out = TextureImageInfo{w, h, format};
  return true;
}

bool texture_image_decode(const uint8_t* b, size_t size, uint64_t budget, TextureImageData* out,
                          std::string* reason) {
  std::string local;
  std::string* why = reason ? reason : &local;
  why->clear();
  if (!out) return false;
  *out = TextureImageData{};
  TextureImageInfo info;
  if (!texture_image_validate(b, size, budget, &info, why)) return false;
  const size_t bytes = (size_t)info.width * info.height * 4;
  try {
    if (info.format == TEXIMG_WEBP) {
      std::vector<uint8_t> px(bytes, 0);
      if (!WebPDecodeRGBAInto(b, size, px.data(), bytes, (int)info.width * 4)) {
        *why = "malformed WebP texture image payload";
        return false;
      }
      out->pixels.swap(px);
    } else {
      int w = 0, h = 0, comp = 0;
      stbi_uc* data = stbi_load_from_memory(b, (int)size, &w, &h, &comp, 4);
      if (!data) {
        *why = "malformed PNG/JPEG texture image payload";
        return false;
      }
      if ((uint32_t)w != info.width || (uint32_t)h != info.height) {
        stbi_image_free(data);
        *why = "texture dimensions changed during decode";
        return false;
      }
      try {
        out->pixels.assign(data, data + bytes);
      } catch (...) {
        stbi_image_free(data);
        throw;
      }
      stbi_image_free(data);
    }
  } catch (const std::bad_alloc&) {
    out->pixels.clear();
    *why = "texture image allocation failed";
    return false;
  }
  out->width = info.width;
  out->height = info.height;
  return true;
}

bool texture_image_probe(const uint8_t* b, size_t size, uint64_t budget, TextureImageInfo* out,
                         std::string* reason) {
  if (out) *out = TextureImageInfo{};
  if (reason) reason->clear();
  TextureImageInfo tmp;
  if (!texture_image_validate(b, size, budget, &tmp, reason)) return false;
  if (out) *out = tmp;
  return true;
}
