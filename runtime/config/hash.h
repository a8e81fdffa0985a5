// Digests shared by the whole program: CRC-32 (BIOS identity, overlay
// validation, save-state chunks; zlib's), SHA-256 (discs, files, mod media,
// profiles; libcrypto's) and FNV-1a 32-bit (configuration fingerprints). All
// functions are pure and may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Raw CRC-32 register update (reflected polynomial 0xEDB88320) with no
// inversion before or after. To checksum data in pieces: start at 0xFFFFFFFF,
// update with each piece, complement the result.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
// The standard CRC-32 (zlib, ISO-HDLC): ~crc32_update(0xFFFFFFFF, data, len).
uint32_t crc32(const void* data, size_t len);

// Room for the library's context; nothing to free after sha256_final.
struct Sha256Context {
  alignas(8) uint8_t opaque[128];
};

void sha256_init(Sha256Context* ctx);
void sha256_update(Sha256Context* ctx, const void* data, size_t len);
void sha256_final(Sha256Context* ctx, uint8_t out[32]);
void sha256(const void* data, size_t len, uint8_t out[32]);

// SHA-256 of a file's contents, read in 1 MiB blocks. Returns 0 and fills
// out; 1 when the file cannot be opened; 2 on a read failure. On failure out
// is left untouched.
int file_sha256(const char* path, uint8_t out[32]);

// FNV-1a 32-bit: state = (state XOR byte) * 0x01000193 for each byte.
constexpr uint32_t kFnv1a32OffsetBasis = 0x811C9DC5u;
constexpr uint32_t kFnv1a32Prime = 0x01000193u;
// Continues a hash from any starting state (some callers seed it themselves).
uint32_t fnv1a32_update(uint32_t state, const void* data, size_t len);
// From the standard offset basis.
uint32_t fnv1a32(const void* data, size_t len);
