// A portable SHA-256 in plain C++ (the program's own code before it used
// libcrypto), kept only so the file benchmark can show both side by side.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench_sha {

// Computes SHA-256 incrementally: a fresh Ctx holds the starting state, update() feeds it data,
// and final() appends the padding and bit length, then writes the state out big-endian. Both go
// through block(), which folds one 64-byte block into the state using one kK constant per round. A
// Ctx serves one message, because final() changes its state and counters.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31; 0 would shift by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// Only the top byte needs the cast: shifted by 24 as an int it could reach the sign bit.
inline uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

struct Ctx {
  uint32_t s[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint64_t total = 0;
  uint8_t buf[64];
  uint32_t n = 0;
};

inline void block(Ctx* c, const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = be32(p + 4 * i);
  for (int i = 16; i < 64; i++)
    w[i] = w[i - 16] + (rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3)) + w[i - 7] +
           (rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10));
  uint32_t a = c->s[0], b = c->s[1], cc = c->s[2], d = c->s[3], e = c->s[4], f = c->s[5], g = c->s[6], h = c->s[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & cc) ^ (b & cc));
    // The order matters: each variable is read before it is overwritten, so e takes the old d and
    // b the old a.
    h = g, g = f, f = e, e = d + t1, d = cc, cc = b, b = a, a = t1 + t2;
  }
  c->s[0] += a, c->s[1] += b, c->s[2] += cc, c->s[3] += d, c->s[4] += e, c->s[5] += f, c->s[6] += g, c->s[7] += h;
}

inline void update(Ctx* c, const uint8_t* p, size_t len) {
  c->total += len;
  while (c->n && len) {
    c->buf[c->n++] = *p++, len--;
    if (c->n == 64) block(c, c->buf), c->n = 0;
  }
  // Whole blocks are hashed straight from the caller's memory, without a copy through buf.
  for (; len >= 64; p += 64, len -= 64) block(c, p);
  memcpy(c->buf, p, len);
  c->n = (uint32_t)len;
}

inline void final(Ctx* c, uint8_t out[32]) {
  // Taken before padding, because the update() calls below add the pad bytes to total as well.
  const uint64_t bits = c->total * 8;
  uint8_t pad[72] = {0x80};
  // From n = 56 on, the 0x80 byte and the 8 length bytes no longer fit in the current block, so
  // padding runs into the next: n = 60 gives 60 bytes, 4 to finish this block and 56 in the next.
  // With n = 0 it is 56.
  const size_t padlen = (c->n < 56 ? 56 : 120) - c->n;
  update(c, pad, padlen);
  // Reuses the start of pad for the length, since the 0x80 byte has already been consumed.
  for (int i = 0; i < 8; i++) pad[i] = (uint8_t)(bits >> (56 - 8 * i));
  update(c, pad, 8);
  for (int i = 0; i < 8; i++)
    out[4 * i] = (uint8_t)(c->s[i] >> 24), out[4 * i + 1] = (uint8_t)(c->s[i] >> 16),
    out[4 * i + 2] = (uint8_t)(c->s[i] >> 8), out[4 * i + 3] = (uint8_t)c->s[i];
}

}  // namespace bench_sha
