/*
 * Wraps zlib's CRC-32 and libcrypto's SHA-256 in plain functions and computes FNV-1a itself.
 * Streaming SHA-256 keeps its state in the caller's Sha256Context and needs init, then updates,
 * then final; file_sha256 runs that sequence over a heap buffer. Nothing is kept between calls
 * except what the caller holds.
 */
#include "runtime/config/hash.h"

// The one-shot and streaming SHA-256 of libcrypto: its SHA256_CTX is a plain
// struct the caller's stack can hold, which the EVP interface's is not.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256Context), "Sha256Context too small for libcrypto's context");
static_assert(alignof(SHA256_CTX) <= alignof(Sha256Context), "Sha256Context under-aligned");

static SHA256_CTX* ssl(Sha256Context* ctx) { return reinterpret_cast<SHA256_CTX*>(ctx->opaque); }

// For crc 0xFFFFFFFF zlib is handed 0, its starting value, and complementing its result gives back
// the raw register.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  // zlib complements before and after; this register update does neither.
  return ~(uint32_t)crc32_z(~crc & 0xFFFFFFFFu, (const Bytef*)data, len);
}

uint32_t crc32(const void* data, size_t len) { return (uint32_t)crc32_z(0, (const Bytef*)data, len); }

void sha256_init(Sha256Context* ctx) { SHA256_Init(ssl(ctx)); }

void sha256_update(Sha256Context* ctx, const void* data, size_t len) {
  if (len) SHA256_Update(ssl(ctx), data, len);
}

void sha256_final(Sha256Context* ctx, uint8_t out[32]) { SHA256_Final(out, ssl(ctx)); }

void sha256(const void* data, size_t len, uint8_t out[32]) {
  // Empty input may come with a null data pointer, so a valid one is passed instead.
  SHA256((const unsigned char*)(len ? data : ""), len, out);
}

int file_sha256(const char* path, uint8_t out[32]) {
  FILE* f = fopen(path, "rb");
  if (!f) return 1;
  const size_t kBlock = 1048576;
  uint8_t* buf = (uint8_t*)malloc(kBlock);
  if (!buf) {
    fclose(f);
    return 2;
  }
  Sha256Context ctx;
  sha256_init(&ctx);
  size_t n;
  while ((n = fread(buf, 1, kBlock, f)) > 0) sha256_update(&ctx, buf, n);
  // fread returns 0 both at end of file and on error; ferror tells them apart and must be asked
  // before fclose.
  int failed = ferror(f);
  free(buf);
  fclose(f);
  if (failed) return 2;
  sha256_final(&ctx, out);
  return 0;
}

uint32_t fnv1a32_update(uint32_t state, const void* data, size_t len) {
  const uint8_t* p = (const uint8_t*)data;
  for (size_t i = 0; i < len; i++) state = (state ^ p[i]) * kFnv1a32Prime;
  return state;
}

uint32_t fnv1a32(const void* data, size_t len) {
  return fnv1a32_update(kFnv1a32OffsetBasis, data, len);
}
