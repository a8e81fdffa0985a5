// Replacement image cache of a texture pack: images are read and decoded by
// the pack worker, never on the drawing thread, and lent out as views.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "textures/texpack_pack.h"

struct PackImageView {
  const uint8_t* pixels;
  uint32_t width, height;
  int32_t pitch;
  std::shared_ptr<Image>* holder;  // keeps the image alive after eviction
};

enum { IMAGE_CACHE_MAX = 512, IMAGE_REQUESTS_MAX = 32 };

// 1 ready, 0 not yet (queued now, still queued or loading, or no room), -1
// failed or not loadable. n is the entry position + 1.
int texpack_request_image(TexturePackSession* pack, uint64_t n);
int texpack_acquire_image(TexturePackSession* pack, uint64_t n, PackImageView* view);
void texpack_release_image(PackImageView* view);
// The worker's load step for one request (lock not held).
void texpack_image_load(TexturePackSession* pack, uint64_t n, const std::string& path, uint64_t budget);
