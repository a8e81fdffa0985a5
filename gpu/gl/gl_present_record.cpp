// Packing and reading of the queued present record.
#include "gpu/gl/gl_present_record.h"

#include <cstring>

namespace {

// Turns a present with up to four overlay images into one flat block of bytes and back. The size
// function and the packer share this test, so a buffer of the reported size holds exactly what is
// packed. The packer puts flags and sizes in the header and then the pixels by index, and the
// parser follows the flags in the same order to find each image.
bool carried(const GlOverlayImage& im) { return im.pixels && im.width > 0 && im.height > 0; }

void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

size_t gl_present_record_bytes(const GlOverlayImage images[GL_PRESENT_IMAGES]) {
  size_t n = GL_PRESENT_HEADER_BYTES;
  for (int i = 0; images && i < GL_PRESENT_IMAGES; i++)
    if (carried(images[i])) n += (size_t)images[i].width * (size_t)images[i].height * 4;
  return n;
}

void gl_present_record_pack(uint8_t* out, uint32_t overlay, const GlOverlayImage images[GL_PRESENT_IMAGES],
                            float slide, const int32_t* args, int count) {
  memset(out, 0, GL_PRESENT_HEADER_BYTES);
  uint32_t flags = 0;
  for (int i = 0; images && i < GL_PRESENT_IMAGES; i++)
    if (carried(images[i])) {
      flags |= 1u << i;
      put32(out + 8 + 4 * i, (uint32_t)images[i].width);
      put32(out + 24 + 4 * i, (uint32_t)images[i].height);
    }
  put32(out, overlay);
  put32(out + 4, flags);
  uint32_t s;
  // The float travels as its bit pattern, so it comes back unchanged.
  memcpy(&s, &slide, 4);
  put32(out + 40, s);
  if (count < 0) count = 0;
  if (count > GL_PRESENT_MAX_ARGS) count = GL_PRESENT_MAX_ARGS;
  // The eighth argument lands at 44 + 28 = 72, right below the count at 76.
  for (int i = 0; i < count; i++) put32(out + 44 + 4 * i, (uint32_t)args[i]);
  put32(out + 76, (uint32_t)count);
  uint8_t* p = out + GL_PRESENT_HEADER_BYTES;
  for (int i = 0; i < GL_PRESENT_IMAGES; i++) {
    // A null images array leaves flags at 0, so images is not touched past this test.
    if (!(flags & (1u << i))) continue;
    size_t n = (size_t)images[i].width * (size_t)images[i].height * 4;
    memcpy(p, images[i].pixels, n);
    p += n;
  }
}

int gl_present_record_parse(const uint8_t* payload, size_t bytes, GlQueuedPresent* out) {
  if (!payload || !out || bytes < GL_PRESENT_HEADER_BYTES) return 0;
  memset(out, 0, sizeof *out);
  out->overlay = get32(payload);
  out->image_flags = get32(payload + 4) & 0xF;
  uint32_t s = get32(payload + 40);
  memcpy(&out->slide, &s, 4);
  uint32_t count = get32(payload + 76);
  out->count = (int32_t)(count > (uint32_t)GL_PRESENT_MAX_ARGS ? (uint32_t)GL_PRESENT_MAX_ARGS : count);
  for (int i = 0; i < out->count; i++) out->args[i] = (int32_t)get32(payload + 44 + 4 * i);
  size_t at = GL_PRESENT_HEADER_BYTES;
  for (int i = 0; i < GL_PRESENT_IMAGES; i++) {
    if (!(out->image_flags & (1u << i))) continue;
    uint32_t w = get32(payload + 8 + 4 * i), h = get32(payload + 24 + 4 * i);
    // With both sides at most 16384, an image is at most 2^30 bytes, which fits even a 32-bit
    // size_t.
    if (w == 0 || h == 0 || w > 16384 || h > 16384) return 0;
    size_t n = (size_t)w * h * 4;
    // at never passes bytes, so this subtraction cannot wrap, while at + n might.
    if (bytes - at < n) return 0;
    out->image[i] = {(const uint32_t*)(payload + at), (int32_t)w, (int32_t)h};
    at += n;
  }
  return 1;
}
