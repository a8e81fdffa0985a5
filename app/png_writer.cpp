#include "app/png_writer.h"

#include <cstdlib>
#include <cstring>

static uint32_t s_crc_table[256];
static bool s_crc_ready;

static void crc_init() {
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    s_crc_table[n] = c;
  }
  s_crc_ready = true;
}

static uint32_t crc_update(uint32_t c, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) c = s_crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

static void put_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

void frame_png_chunk(FILE* f, const char type[4], const uint8_t* data, uint32_t length) {
  if (!s_crc_ready) crc_init();
  uint8_t head[8];
  put_be32(head, length);
  memcpy(head + 4, type, 4);
  fwrite(head, 1, 8, f);
  if (length) fwrite(data, 1, length, f);
  uint32_t c = crc_update(0xFFFFFFFFu, head + 4, 4);
  if (length) c = crc_update(c, data, length);
  uint8_t tail[4];
  put_be32(tail, c ^ 0xFFFFFFFFu);
  fwrite(tail, 1, 4, f);
}

static uint32_t adler32(const uint8_t* p, size_t n) {
  uint32_t a = 1, b = 0;
  while (n) {
    size_t run = n < 5552 ? n : 5552;
    n -= run;
    while (run--) {
      a += *p++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

int frame_write_png(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height) {
  size_t row = (size_t)width * 3 + 1;
  size_t raw_size = row * height;
  size_t blocks = raw_size ? (raw_size + 65534) / 65535 : 1;
  size_t z_cap = raw_size + 5 * blocks + 6;
  // Both buffers first: a failure must not leave a truncated file behind.
  uint8_t* raw = (uint8_t*)malloc(raw_size ? raw_size : 1);
  uint8_t* z = (uint8_t*)malloc(z_cap);
  if (!raw || !z) {
    free(raw);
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

  for (uint32_t y = 0; y < height; y++) {
    raw[y * row] = 0;
    memcpy(raw + y * row + 1, rgb + (size_t)y * width * 3, row - 1);
  }
  size_t zl = 0;
  z[zl++] = 0x78;
  z[zl++] = 0x01;
  size_t pos = 0;
  do {
    size_t len = raw_size - pos < 65535 ? raw_size - pos : 65535;
    bool last = pos + len >= raw_size;
    z[zl++] = last ? 1 : 0;
    z[zl++] = (uint8_t)len;
    z[zl++] = (uint8_t)(len >> 8);
    z[zl++] = (uint8_t)~len;
    z[zl++] = (uint8_t)(~len >> 8);
    memcpy(z + zl, raw + pos, len);
    zl += len;
    pos += len;
  } while (pos < raw_size);
  put_be32(z + zl, adler32(raw, raw_size));
  zl += 4;
  free(raw);
  frame_png_chunk(f, "IDAT", z, (uint32_t)zl);
  free(z);
  frame_png_chunk(f, "IEND", nullptr, 0);
  return ferror(f) ? 0 : 1;
}
