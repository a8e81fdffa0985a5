// The record that carries a present from the emulation thread to the render
// thread: an 80-byte header (overlay flag, image flags, four image sizes, the
// bottom image's slide-in, up to eight present arguments and their count),
// then the pixels of each host overlay image the header flags, in order OSD,
// side, bottom, menu. Little-endian 32-bit fields.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int { GL_PRESENT_HEADER_BYTES = 80, GL_PRESENT_MAX_ARGS = 8, GL_PRESENT_IMAGES = 4 };

struct GlOverlayImage {
  const uint32_t* pixels;  // B, G, R, A bytes, rows from the top
  int32_t width, height;
};

struct GlQueuedPresent {
  uint32_t overlay;      // a host overlay or the menu needs drawing
  uint32_t image_flags;  // bit i: image i follows the header
  GlOverlayImage image[GL_PRESENT_IMAGES];
  float slide;  // bottom image slide-in, 0 hidden .. 1 fully in
  int32_t args[GL_PRESENT_MAX_ARGS];
  int32_t count;
};

// Bytes of the record for these images (an image counts only with pixels
// and both sizes positive).
size_t gl_present_record_bytes(const GlOverlayImage images[GL_PRESENT_IMAGES]);
// Writes the record into out (gl_present_record_bytes long); count is cut to 8.
void gl_present_record_pack(uint8_t* out, uint32_t overlay, const GlOverlayImage images[GL_PRESENT_IMAGES],
                            float slide, const int32_t* args, int count);
// Reads a record; image pointers point into payload. 0 when the payload is
// shorter than the header or the images it announces.
int gl_present_record_parse(const uint8_t* payload, size_t bytes, GlQueuedPresent* out);
