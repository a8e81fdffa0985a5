// The texture-bank store. Entries are never freed or replaced during a run,
// so a pixel pointer handed out stays valid.
#include "gpu/gl/gl_texbank.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps private copies of 16-bit pixel blocks in a table indexed by the low 16 bits of an id, and
// works out the blend key for textured batches. A lookup that finds an empty slot calls the
// resolver, which may register the bank, and then reads the slot again. Null pixels mark an empty
// slot, and slot 0 is refused on both paths.
struct Bank {
  uint16_t* pixels;
  int width, height;
};

constexpr uint64_t kBudget = 256ull * 1024 * 1024;

Bank s_banks[65536];
uint64_t s_total = 0;
TexbankResolver s_resolver = nullptr;
int s_resolving = 0;
int s_draw_flag = 0;

}  // namespace

int texbank_register(uint32_t id, int width, int height, const uint16_t* pixels) {
  uint32_t slot = id & 0xFFFF;
  if (width <= 0 || height <= 0 || width > 1024 || height > 512 || slot == 0 || !pixels) return 0;
  uint64_t bytes = (uint64_t)width * (uint64_t)height * 2;
  Bank& b = s_banks[slot];
  if (b.pixels) return b.width == width && b.height == height && memcmp(b.pixels, pixels, bytes) == 0;
  // s_total never passes the budget, so the subtraction cannot wrap; a full 1024 x 512 bank takes
  // 1 MiB, so 256 of them fill it.
  if (kBudget - s_total < bytes) return 0;
  uint16_t* copy = (uint16_t*)malloc(bytes);
  if (!copy) return 0;
  memcpy(copy, pixels, bytes);
  b = {copy, width, height};
  s_total += bytes;
  return 1;
}

const uint16_t* texbank_lookup(uint32_t id, int* out_width, int* out_height) {
  uint32_t slot = id & 0xFFFF;
  if (!out_width || !out_height || slot == 0) return nullptr;
  if (!s_banks[slot].pixels && s_resolver && !s_resolving) {
    s_resolving = 1;
    // The sizes written here are replaced below by those of the slot, so only a registered bank
    // counts.
    s_resolver(id, out_width, out_height);
    s_resolving = 0;
  }
  const Bank& b = s_banks[slot];
  *out_width = b.pixels ? b.width : 0;
  *out_height = b.pixels ? b.height : 0;
  return b.pixels;
}

void texbank_set_resolver(TexbankResolver resolver) { s_resolver = resolver; }
void texbank_set_draw_flag(int flag) { s_draw_flag = flag != 0; }
int texbank_draw_flag() { return s_draw_flag; }
uint64_t texbank_total_bytes() { return s_total; }

int texbank_blend_batchable(int bank_selected, int check_mask, int blend_mode) {
  return !check_mask && bank_selected && s_draw_flag && (blend_mode == 0 || blend_mode == 1 || blend_mode == 3);
}

uint64_t gl_blend_batch_key(int blend_mode, int check_mask, int bank_batchable) {
  if (blend_mode < 0) return 0xFFFFFFFFull;
  // Modes 0 and 1 without mask check both give 4 and can share a batch.
  uint32_t low = (check_mask || blend_mode == 2) ? (uint32_t)blend_mode : 4u;
  uint64_t high = bank_batchable ? 0 : 1;
  return (high << 32) | low;
}

const char* gl_textured_batching_name() { return "LLE"; }
