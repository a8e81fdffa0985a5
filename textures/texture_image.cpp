// Replacement image validation and decoding: PNG through libpng, JPEG through
// libjpeg-turbo, WebP through libwebp.
//
// Each library is handed a file only after its own framing has been walked
// against the bytes present (PNG chunk lengths, JPEG segment lengths up to the
// first scan, the RIFF size), and the pixels are decoded straight into a
// buffer sized from the checked header. A PNG's chunks past its header are
// its data: a chunk running past the end is a payload fault. No length written in a file can make
// a decoder read past the buffer or allocate more than the budget allows.
#include "textures/texture_image.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

static const uint64_t kMaxEncoded = 67108864;
static const uint64_t kMaxPixels = 16777216;
static const uint32_t kMaxSide = 8192;
// Ancillary PNG chunks a texture never needs (text, colour profiles, ...)
// are a libpng allocation each; none may be larger than this.
static const uint32_t kPngChunkMax = 1u << 20;
// A progressive JPEG is decoded scan by scan over the whole image: a file of
// many tiny scans costs time without bound, so the count is capped far above
// what any encoder writes.
static const int kJpegMaxScans = 256;

static uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// ---- PNG ----

// The IHDR: the first chunk, 13 bytes, a colour type and depth that exist.
static bool png_header(const uint8_t* b, size_t size, uint32_t* w, uint32_t* h) {
  if (size < 8 + 8 + 13 + 4) return false;
  if (be32(b + 8) != 13 || memcmp(b + 12, "IHDR", 4) != 0) return false;
  const uint8_t* ihdr = b + 16;
  const uint32_t depth = ihdr[8], type = ihdr[9];
  bool depth_ok = false;
  switch (type) {
    case 0: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: depth_ok = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!depth_ok || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) return false;
  *w = be32(ihdr);
  *h = be32(ihdr + 4);
  return true;
}

// The chunk framing of the whole file: every chunk up to IEND (or the end of
// the bytes) lies inside the file, and an IDAT exists.
static bool png_chunks_fit(const uint8_t* b, size_t size) {
  size_t pos = 8;
  bool idat = false;
  while (pos < size) {
    if (size - pos < 12) return false;
    const uint32_t len = be32(b + pos);
    if (len > 0x7FFFFFFFu || len > size - pos - 12) return false;
    const uint8_t* type_name = b + pos + 4;
    if (!memcmp(type_name, "IDAT", 4)) idat = true;
    pos += 12 + (size_t)len;
    if (!memcmp(type_name, "IEND", 4)) break;
  }
  return idat;
}

struct PngSource {
  const uint8_t* bytes;
  size_t size, pos;
};

static void png_read_bytes(png_structp png, png_bytep out, size_t n) {
  PngSource* s = (PngSource*)png_get_io_ptr(png);
  if (n > s->size - s->pos) png_error(png, "read past the end of the file");
  memcpy(out, s->bytes + s->pos, n);
  s->pos += n;
}

static void png_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
static void png_on_warning(png_structp, png_const_charp) {}

enum { DECODE_OK, DECODE_BAD, DECODE_RESIZED };

// Only plain data lives in this frame: libpng leaves it by longjmp.
static int png_decode_into(const uint8_t* b, size_t size, uint32_t w, uint32_t h, uint8_t* px, png_bytep* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_on_error, png_on_warning);
  if (!png) return DECODE_BAD;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return DECODE_BAD;
  }
  PngSource src = {b, size, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return DECODE_BAD;
  }
  png_set_read_fn(png, &src, png_read_bytes);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_chunk_malloc_max(png, kPngChunkMax);
  png_set_chunk_cache_max(png, 64);
  // Every ancillary chunk but tRNS (the transparency) is skipped unread: the
  // pixels do not depend on them.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  png_uint_32 iw = 0, ih = 0;
  int depth = 0, type = 0;
  png_get_IHDR(png, info, &iw, &ih, &depth, &type, nullptr, nullptr, nullptr);
  if (iw != w || ih != h) {
    png_destroy_read_struct(&png, &info, nullptr);
    return DECODE_RESIZED;
  }
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(type & PNG_COLOR_MASK_ALPHA) && !trns) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != (size_t)w * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    return DECODE_BAD;
  }
  for (uint32_t y = 0; y < h; y++) rows[y] = px + (size_t)y * w * 4;
  png_read_image(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return DECODE_OK;
}

// ---- JPEG ----

static bool jpeg_is_sof(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// The segments from SOI to the first scan: each length lies inside the file,
// one frame header comes before the scan, and its component table fits.
static bool jpeg_walk(const uint8_t* b, size_t size, uint32_t* w, uint32_t* h) {
  size_t pos = 2;
  bool sof = false;
  for (;;) {
    if (pos >= size || b[pos] != 0xFF) return false;
    while (pos < size && b[pos] == 0xFF) pos++;  // fill bytes
    if (pos >= size) return false;
    const uint8_t m = b[pos++];
    if (m == 0x01) continue;  // TEM has no length
    if (m == 0x00 || m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7)) return false;
    if (size - pos < 2) return false;
    const uint32_t len = be16(b + pos);
    if (len < 2 || len > size - pos) return false;
    if (jpeg_is_sof(m)) {
      if (sof || len < 8) return false;
      const uint32_t components = b[pos + 7];
      if (components < 1 || len < 8 + 3 * components) return false;
      *h = be16(b + pos + 3);
      *w = be16(b + pos + 5);
      sof = true;
    }
    if (m == 0xDA) return sof;
    pos += len;
  }
}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  int truncated;
};

static void jpeg_on_error(j_common_ptr c) { longjmp(((JpegError*)c->err)->jump, 1); }

static void jpeg_on_message(j_common_ptr c, int level) {
  // Warnings (level -1) about damaged data are tolerated like any viewer
  // does, except a file that ends early: its missing rows would be invented.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) ((JpegError*)c->err)->truncated = 1;
}

static void jpeg_on_progress(j_common_ptr c) {
  if (((j_decompress_ptr)c)->input_scan_number > kJpegMaxScans) longjmp(((JpegError*)c->err)->jump, 1);
}

// Only plain data lives in this frame: libjpeg leaves it by longjmp.
static int jpeg_decode_into(const uint8_t* b, size_t size, uint32_t w, uint32_t h, uint8_t* px) {
  jpeg_decompress_struct ci;
  JpegError err;
  jpeg_progress_mgr progress;
  memset(&ci, 0, sizeof ci);
  ci.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_on_error;
  err.mgr.emit_message = jpeg_on_message;
  err.truncated = 0;
  progress.progress_monitor = jpeg_on_progress;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&ci);
    return DECODE_BAD;
  }
  jpeg_create_decompress(&ci);
  ci.progress = &progress;
  // The coefficients of a progressive image are held whole (2 bytes per
  // sample, up to 4 components); the library refuses to go past this.
  ci.mem->max_memory_to_use = (long)((uint64_t)w * h * 8 + (8u << 20));
  jpeg_mem_src(&ci, b, (unsigned long)size);
  if (jpeg_read_header(&ci, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&ci);
    return DECODE_BAD;
  }
  if (ci.image_width != w || ci.image_height != h) {
    jpeg_destroy_decompress(&ci);
    return DECODE_RESIZED;
  }
  ci.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&ci);
  if (ci.output_width != w || ci.output_height != h || ci.output_components != 4) {
    jpeg_destroy_decompress(&ci);
    return DECODE_RESIZED;
  }
  while (ci.output_scanline < h) {
    JSAMPROW row = px + (size_t)ci.output_scanline * w * 4;
    if (jpeg_read_scanlines(&ci, &row, 1) != 1) break;
  }
  const bool whole = ci.output_scanline == h && !err.truncated;
  jpeg_destroy_decompress(&ci);
  return whole ? DECODE_OK : DECODE_BAD;
}

// ---- WebP ----

// The RIFF size covers "WEBP" and at least one chunk header and lies inside
// the file.
static bool webp_walk(const uint8_t* b, size_t size) {
  const uint32_t riff = le32(b + 4);
  return riff >= 12 && riff <= size - 8;
}

bool texture_image_validate(const uint8_t* b, size_t size, uint64_t budget, TextureImageInfo* out,
                            std::string* reason) {
  auto fail = [&](const char* text) {
    if (reason) *reason = text;
    return false;
  };
  if (!b || !size) return fail("texture image is empty");
  if (size > kMaxEncoded) return fail("texture image exceeds 64 MiB encoded limit");
  static const uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  uint32_t w = 0, h = 0, format;
  if (size >= 8 && !memcmp(b, kPng, 8)) {
    format = TEXIMG_PNG;
    if (!png_header(b, size, &w, &h)) return fail("malformed PNG texture image header");
  } else if (size < 2) {
    return fail("texture image must be PNG, JPEG, or WebP");
  } else if (b[0] == 0xFF && b[1] == 0xD8) {
    format = TEXIMG_JPEG;
    if (!jpeg_walk(b, size, &w, &h)) return fail("malformed JPEG texture image header");
  } else if (size >= 12 && !memcmp(b, "RIFF", 4) && !memcmp(b + 8, "WEBP", 4)) {
    format = TEXIMG_WEBP;
    WebPBitstreamFeatures f;
    if (!webp_walk(b, size) || WebPGetFeatures(b, size, &f) != VP8_STATUS_OK)
      return fail("malformed WebP texture image header");
    if (f.has_animation) return fail("animated WebP texture images are unsupported");
    w = (uint32_t)f.width, h = (uint32_t)f.height;
  } else {
    return fail("texture image must be PNG, JPEG, or WebP");
  }
  if (w < 1 || w > kMaxSide || h < 1 || h > kMaxSide)
    return fail("texture image dimensions exceed 8192 pixels per side");
  const uint64_t pixels = (uint64_t)w * h;
  if (pixels > kMaxPixels || pixels * 4 > budget) return fail("texture image exceeds decoded RGBA budget (maximum 64 MiB)");
  if (out) *out = TextureImageInfo{w, h, format};
  return true;
}

bool texture_image_decode(const uint8_t* b, size_t size, uint64_t budget, TextureImageData* out,
                          std::string* reason) {
  std::string local;
  std::string* why = reason ? reason : &local;
  why->clear();
  if (!out) return false;
  *out = TextureImageData{};
  TextureImageInfo info;
  if (!texture_image_validate(b, size, budget, &info, why)) return false;
  // A chunk that claims more than the file holds ends here, before the
  // pixels are allocated and before libpng reads a byte.
  if (info.format == TEXIMG_PNG && !png_chunks_fit(b, size)) {
    *why = "malformed PNG/JPEG texture image payload";
    return false;
  }
  const size_t bytes = (size_t)info.width * info.height * 4;
  std::vector<uint8_t> px;
  std::vector<png_bytep> rows;
  try {
    px.assign(bytes, 0);
    if (info.format == TEXIMG_PNG) rows.resize(info.height);
  } catch (const std::bad_alloc&) {
    *why = "texture image allocation failed";
    return false;
  }
  int result = DECODE_BAD;
  const char* bad = "malformed PNG/JPEG texture image payload";
  if (info.format == TEXIMG_WEBP) {
    bad = "malformed WebP texture image payload";
    if (WebPDecodeRGBAInto(b, size, px.data(), bytes, (int)info.width * 4)) result = DECODE_OK;
  } else if (info.format == TEXIMG_PNG) {
    result = png_decode_into(b, size, info.width, info.height, px.data(), rows.data());
  } else {
    result = jpeg_decode_into(b, size, info.width, info.height, px.data());
  }
  if (result != DECODE_OK) {
    *why = result == DECODE_RESIZED ? "texture dimensions changed during decode" : bad;
    return false;
  }
  out->width = info.width;
  out->height = info.height;
  out->pixels.swap(px);
  return true;
}

bool texture_image_load_file(const char* path, uint64_t budget, TextureImageData* out, std::string* reason) {
  std::string local;
  std::string* why = reason ? reason : &local;
  why->clear();
  if (!out) return false;
  *out = TextureImageData{};
  // Non-blocking: a FIFO put in place of an image must not stall the worker.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string("cannot open: ") + strerror(errno);
    return false;
  }
  struct stat st;
  std::vector<uint8_t> bytes;
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    *why = std::string("cannot inspect: ") + strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
  } else if (st.st_size == 0) {
    *why = "texture image is empty";
  } else if ((uint64_t)st.st_size > kMaxEncoded) {
    *why = "texture image exceeds 64 MiB encoded limit";
  } else {
    try {
      bytes.resize((size_t)st.st_size);
      size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
      }
      ok = got == bytes.size();
      if (!ok) *why = "cannot read the whole file";
    } catch (const std::bad_alloc&) {
      *why = "texture image allocation failed";
    }
  }
  close(fd);
  return ok && texture_image_decode(bytes.data(), bytes.size(), budget, out, why);
}
