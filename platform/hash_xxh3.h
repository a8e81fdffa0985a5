// XXH3 64-bit hashes (texture keys), through libxxhash.
#pragma once
#include <cstddef>
#include <cstdint>

// One-shot XXH3-64 with seed 0 and the library's default secret.
uint64_t xxh3_64(const void* data, size_t len);

// Streaming form for data that arrives in pieces; the digest equals xxh3_64
// over the concatenation. Xxh3Stream is opaque; create returns null when
// memory runs out.
struct Xxh3Stream;
Xxh3Stream* xxh3_stream_create();
void xxh3_stream_reset(Xxh3Stream* s);
void xxh3_stream_update(Xxh3Stream* s, const void* data, size_t len);
uint64_t xxh3_stream_digest(const Xxh3Stream* s);
void xxh3_stream_free(Xxh3Stream* s);
