// The decode cache of an HD asset pack: replacement images are decoded on one
// background thread and handed to draws by shared reference, so a frame never
// waits for a PNG.
#pragma once
#include <cstdint>

#include "textures/hdpack.h"

struct HdImageView {
  const uint8_t* pixels;
  int32_t width, height, pitch;
  void* holder;  // keeps the image alive; null when the view is empty
};

// -1 no usable replacement for the key (unknown, ambiguous, failed to decode,
// or no worker), 0 not ready yet (queued or decoding; a full queue records
// nothing), 1 ready.
int hdpack_request_image(ReplacementContext* ctx, uint32_t upload_crc, uint32_t palette_crc);
// 1 with the view filled; 0 not ready; -1 failed or no context.
int hdpack_acquire_image(ReplacementContext* ctx, uint32_t upload_crc, uint32_t palette_crc, HdImageView* out);
void hdpack_release_image(HdImageView* view);
void hdpack_set_decode_budget(ReplacementContext* ctx, uint64_t bytes);
// Stops and joins the worker; keys still queued are left undecoded.
void hdpack_decode_stop(ReplacementContext* ctx);
// State of a key's cache entry, -1 when it has none (for tests and tools).
int hdpack_decode_state(ReplacementContext* ctx, uint64_t key);
