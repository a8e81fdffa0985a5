#include "runtime/config/hash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Slicing-by-8 tables, computed at compile time: table 0 is the classic
// byte-wise table; table k advances table k-1's entry by one more zero byte.
struct CrcTables {
  uint32_t t[8][256];
};

constexpr CrcTables make_crc_tables() {
  CrcTables c{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t v = n;
    for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    c.t[0][n] = v;
  }
  for (int k = 1; k < 8; k++)
    for (uint32_t n = 0; n < 256; n++)
      c.t[k][n] = (c.t[k - 1][n] >> 8) ^ c.t[0][c.t[k - 1][n] & 0xFF];
  return c;
}

constexpr CrcTables kCrc = make_crc_tables();
static_assert(kCrc.t[0][1] == 0x77073096u);

inline uint32_t load_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  const uint8_t* p = (const uint8_t*)data;
  const auto& t = kCrc.t;
  while (len >= 8) {
    uint32_t a = crc ^ load_le32(p);
    uint32_t b = load_le32(p + 4);
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
          t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    p += 8;
    len -= 8;
  }
  while (len--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

uint32_t crc32(const void* data, size_t len) { return ~crc32_update(0xFFFFFFFFu, data, len); }

void sha256_init(Sha256Context* ctx) {
  static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(ctx->state, kInit, sizeof kInit);
  ctx->total = 0;
  ctx->buffered = 0;
}

void sha256_transform(Sha256Context* ctx, const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                  kSha256K[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
  ctx->state[5] += f;
  ctx->state[6] += g;
  ctx->state[7] += h;
}

void sha256_update(Sha256Context* ctx, const void* data, size_t len) {
  const uint8_t* p = (const uint8_t*)data;
  ctx->total += len;
  if (ctx->buffered > 0) {
    size_t take = 64 - ctx->buffered;
    if (take > len) take = len;
    if (take == 0) return;
    memcpy(ctx->buffer + ctx->buffered, p, take);
    ctx->buffered += (uint32_t)take;
    p += take;
    len -= take;
    if (ctx->buffered < 64) return;
    sha256_transform(ctx, ctx->buffer);
    ctx->buffered = 0;
  }
  while (len >= 64) {
    sha256_transform(ctx, p);
    p += 64;
    len -= 64;
  }
  if (len) memcpy(ctx->buffer, p, len);
  ctx->buffered = (uint32_t)len;
}

void sha256_final(Sha256Context* ctx, uint8_t out[32]) {
  uint32_t n = ctx->buffered;
  ctx->buffer[n++] = 0x80;
  // The 8-byte bit length must fit after the padding byte: more than 55
  // buffered bytes push it into a second block.
  if (n > 56) {
    memset(ctx->buffer + n, 0, 64 - n);
    sha256_transform(ctx, ctx->buffer);
    n = 0;
  }
  memset(ctx->buffer + n, 0, 56 - n);
  uint64_t bits = ctx->total * 8;
  store_be32(ctx->buffer + 56, (uint32_t)(bits >> 32));
  store_be32(ctx->buffer + 60, (uint32_t)bits);
  sha256_transform(ctx, ctx->buffer);
  ctx->buffered = 0;
  for (int i = 0; i < 8; i++) store_be32(out + 4 * i, ctx->state[i]);
}

void sha256(const void* data, size_t len, uint8_t out[32]) {
  Sha256Context ctx;
  sha256_init(&ctx);
  const uint8_t* p = (const uint8_t*)data;
  ctx.total = len;
  size_t whole = len & ~(size_t)63;
  for (size_t i = 0; i < whole; i += 64) sha256_transform(&ctx, p + i);
  if (len > whole) memcpy(ctx.buffer, p + whole, len - whole);
  ctx.buffered = (uint32_t)(len - whole);
  sha256_final(&ctx, out);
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
