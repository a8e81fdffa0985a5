// Replacement images of texture packs: the header check and the decode to
// RGBA8 of PNG, JPEG and WebP files, as the pack's worker runs them on every
// file it is asked for.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "textures/texture_image.h"

// The pack's budget is 64 MiB; a smaller one keeps each run fast and still
// takes every path (images past it are refused by the same check).
static const uint64_t kBudget = 4u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TextureImageInfo info = {};
  std::string reason;
  const bool valid = texture_image_validate(data, size, kBudget, &info, &reason);
  if (!valid && reason.empty()) fuzz_fail("a refused header without a reason");
  TextureImageData image;
  const bool decoded = texture_image_decode(data, size, kBudget, &image, &reason);
  if (decoded) {
    if (!valid) fuzz_fail("decoded an image whose header was refused");
    if (image.width != info.width || image.height != info.height) fuzz_fail("decoded size differs from the header");
    if (image.pixels.size() != (size_t)image.width * image.height * 4) fuzz_fail("pixels of the wrong length");
    if (image.pixels.size() > kBudget) fuzz_fail("pixels past the budget");
  } else {
    if (reason.empty()) fuzz_fail("a refused image without a reason");
    if (!image.pixels.empty() || image.width || image.height) fuzz_fail("pixels handed out with a refusal");
  }
  return 0;
}
