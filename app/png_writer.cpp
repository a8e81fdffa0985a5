#include "app/png_writer.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

static void put_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

void frame_png_chunk(FILE* f, const char type[4], const uint8_t* data, uint32_t length) {
  uint8_t head[8];
  put_be32(head, length);
  memcpy(head + 4, type, 4);
  fwrite(head, 1, 8, f);
  if (length) fwrite(data, 1, length, f);
  uLong c = crc32_z(0, head + 4, 4);
  if (length) c = crc32_z(c, data, length);
  uint8_t tail[4];
  put_be32(tail, (uint32_t)c);
  fwrite(tail, 1, 4, f);
}

// Each row filtered with "Sub" (the byte minus the same channel of the pixel
// to its left): flat areas become runs of zeros, which deflate packs well.
static void filter_rows(uint8_t* raw, const uint8_t* rgb, uint32_t width, uint32_t height) {
  const size_t row = (size_t)width * 3 + 1;
  for (uint32_t y = 0; y < height; y++) {
    uint8_t* out = raw + y * row;
    const uint8_t* in = rgb + (size_t)y * width * 3;
    out[0] = 1;
    for (size_t i = 0; i < (size_t)width * 3; i++) out[1 + i] = (uint8_t)(in[i] - (i >= 3 ? in[i - 3] : 0));
  }
}

int frame_write_png(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height) {
  const size_t row = (size_t)width * 3 + 1;
  const size_t raw_size = row * height;
  uLongf z_size = compressBound((uLong)raw_size);
  // Both buffers and the compressed data first: a failure must not leave a
  // truncated file behind.
  uint8_t* raw = (uint8_t*)malloc(raw_size ? raw_size : 1);
  uint8_t* z = (uint8_t*)malloc(z_size);
  if (!raw || !z) {
    free(raw);
    free(z);
    return 0;
  }
  filter_rows(raw, rgb, width, height);
  const int zr = compress2(z, &z_size, raw, (uLong)raw_size, Z_DEFAULT_COMPRESSION);
  free(raw);
  if (zr != Z_OK) {
    free(z);
    return 0;
  }
  static const uint8_t kSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  fwrite(kSig, 1, 8, f);
  uint8_t ihdr[13];
  put_be32(ihdr, width);
  put_be32(ihdr + 4, height);
  ihdr[8] = 8;
  ihdr[9] = 2;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  frame_png_chunk(f, "IHDR", ihdr, 13);
  frame_png_chunk(f, "IDAT", z, (uint32_t)z_size);
  free(z);
  frame_png_chunk(f, "IEND", nullptr, 0);
  return ferror(f) ? 0 : 1;
}
