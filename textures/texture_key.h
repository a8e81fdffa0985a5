// Texture keys: what names one texture as the game uses it, the file names
// formed from keys in both directions, and the hashes behind them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum { TEXKEY_KIND_UPLOAD = 0, TEXKEY_KIND_PAGE = 1 };
enum { TEXKEY_P4 = 0, TEXKEY_P8 = 1, TEXKEY_C16 = 2 };

struct TextureKey {
  uint64_t texture_hash;
  uint64_t palette_hash;  // 0 for C16
  uint16_t source_width;  // VRAM words, 1..1024
  uint16_t source_height;  // rows, 1..512
  uint16_t x, y;           // used texel rectangle inside the region
  uint16_t width, height;
  uint8_t kind;  // TEXKEY_KIND_*
  uint8_t format;  // TEXKEY_P4 / P8 / C16
  uint8_t semi_transparent;
  uint8_t palette_first, palette_last;
};
bool operator==(const TextureKey& a, const TextureKey& b);

// The texel window of one textured draw.
struct DrawNote {
  uint16_t page_x, page_y;
  uint8_t format;
  uint8_t u_min, u_max, v_min, v_max;
  uint16_t palette_x, palette_y;
  const uint16_t* vram;  // 1024 x 512 words
  uint64_t vram_words;
};

// Texels per VRAM word for a format (4, 2, 1), and the shift of that.
int texkey_texels_per_word(int format);

bool TextureKeyIsValid(const TextureKey* key);
// Writes the file name stem; false when it does not fit (the length must be
// below size) or the key is invalid.
bool TextureKeyFormatName(const TextureKey* key, char* buffer, size_t size);
std::string TextureKeyName(const TextureKey& key);
// Parses a file name with or without a supported extension; key is written
// only on success.
bool TextureKeyParseName(const char* name, TextureKey* key);
// ".png", ".jpg", ".jpeg" or ".webp" in any letter case, on the final component.
bool ReplacementImageExtensionOk(const char* path);
// XXH3-64 of count words as little-endian bytes; 0 when count > 524288 or
// words is missing with a non-zero count.
uint64_t TextureHashWords(const uint16_t* words, uint64_t count);
// XXH3-64 of a VRAM rectangle row by row; 0 for a missing or short image, an
// empty rectangle or one past the VRAM edges.
uint64_t TextureHashVramRect(const uint16_t* vram, uint64_t vram_words, uint16_t x, uint16_t y, uint16_t w,
                             uint16_t h);
