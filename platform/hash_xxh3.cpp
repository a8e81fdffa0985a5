/*
 * Wraps libxxhash behind plain functions: a stream is created already reset, fed in pieces, and
 * can be digested without ending it.
 */
#include "platform/hash_xxh3.h"

#include <xxhash.h>

#include <new>

// The library's state type stays out of our header; a stream is its state.
struct Xxh3Stream {
  XXH3_state_t* state;
};

uint64_t xxh3_64(const void* data, size_t len) { return XXH3_64bits(data, len); }

Xxh3Stream* xxh3_stream_create() {
  XXH3_state_t* st = XXH3_createState();
  if (!st) return nullptr;
  // The nothrow form yields null instead of throwing, so the library state made above can still be
  // released before null is returned.
  Xxh3Stream* s = new (std::nothrow) Xxh3Stream{st};
  if (!s) {
    XXH3_freeState(st);
    return nullptr;
  }
  XXH3_64bits_reset(st);
  return s;
}

void xxh3_stream_reset(Xxh3Stream* s) { XXH3_64bits_reset(s->state); }

void xxh3_stream_update(Xxh3Stream* s, const void* data, size_t len) {
  XXH3_64bits_update(s->state, data, len);
}

uint64_t xxh3_stream_digest(const Xxh3Stream* s) { return XXH3_64bits_digest(s->state); }

void xxh3_stream_free(Xxh3Stream* s) {
  if (!s) return;
  XXH3_freeState(s->state);
  delete s;
}
