// Replacement image validation and decoding, and the pack's image cache.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <webp/encode.h>

#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "platform/clock.h"
#include "tests/textures/texture_test_support.h"
#include "textures/texpack_images.h"
#include "textures/texpack_index.h"
#include "textures/texture_image.h"

namespace {

// Feeds small PNG, JPEG and WebP files, built in memory and often damaged on purpose, through the
// texture decoder and compares the pixels or the exact refusal text. The builders at the top make
// the inputs, and why() turns one decode into a single string while checking that a refusal leaves
// no pixels behind. The last tests go through a pack session instead: an entry is requested by
// number, decoded in the background, then acquired and released. The budget is the limit on
// decoded RGBA bytes, 64 MiB here.
const uint64_t kBudget = 64ull << 20;

// A 1x1 PNG whose header claims another size (the size is refused before the
// data is looked at).
std::vector<uint8_t> png_header(uint32_t w, uint32_t h) {
  // IHDR is the first chunk of a PNG, so its big-endian width sits at byte 16 and its height at
  // byte 20. The chunk's CRC is left stale, which means these files only suit tests that expect an
  // answer from the header alone.
  std::vector<uint8_t> png = tex_png_filled(1, 1, 0xFF0000FF);
  for (int i = 0; i < 4; i++) {
    png[16 + i] = (uint8_t)(w >> (24 - 8 * i));
    png[20 + i] = (uint8_t)(h >> (24 - 8 * i));
  }
  return png;
}

std::vector<uint8_t> jpeg_of(int w, int h, bool progressive = false) {
  return tex_jpeg((uint32_t)w, (uint32_t)h, 3, std::vector<uint8_t>((size_t)w * h * 3, 128), progressive);
}

std::vector<uint8_t> webp_of(int w, int h) {
  std::vector<uint8_t> rgba((size_t)w * h * 4, 200);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  // The encoder owns the buffer it returns, so the bytes are copied before WebPFree releases it.
  std::vector<uint8_t> v(out, out + n);
  WebPFree(out);
  return v;
}

// Decodes and returns "ok" or the refusal text, so a table row can hold either as its expected
// value. The checks inside run on each call: success must give exactly width * height * 4 bytes,
// and a refusal must leave the pixels empty and the width 0. Callers that ignore the result still
// get those checks.
std::string why(const std::vector<uint8_t>& b, uint64_t budget = kBudget) {
  TextureImageData d;
  std::string reason;
  bool ok = texture_image_decode(b.data(), b.size(), budget, &d, &reason);
  if (ok) {
    EXPECT_EQ(d.pixels.size(), (size_t)d.width * d.height * 4);
    return "ok";
  }
  EXPECT_TRUE(d.pixels.empty());
  EXPECT_EQ(d.width, 0u);
  return reason;
}

TEST(TextureImage, RefusalTexts) {
  std::vector<uint8_t> truncated = tex_png_filled(8, 8, 0x11223344);
  // IEND takes the last 12 bytes, so cutting 30 also removes the end of the chunk before it. The
  // header stays whole and the refusal has to come from the payload.
  truncated.resize(truncated.size() - 30);
  // A RIFF file with a VP8X chunk whose flag byte 0x02 is the animation bit, followed by an ANIM
  // chunk and no frames.
  std::vector<uint8_t> animated = {'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X',
                                   10, 0, 0, 0, 0x02, 0, 0, 0, 3, 0, 0, 3, 0, 0,
                                   'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The RIFF size counts what follows its own 8 bytes. The array holds 44 bytes, so the 30 written
  // above becomes 36 and the framing is right; animation is then the one reason left to refuse it.
  animated[4] = (uint8_t)(animated.size() - 8);
  std::vector<uint8_t> flipped_webp = webp_of(4, 4);
  flipped_webp[flipped_webp.size() - 3] ^= 0xFF;
  // The budget rows sit on the edge. 4096 * 4096 * 4 is 67108864 bytes, one more than the 67108863
  // allowed, and a 5x3 image needs 60 bytes against 59. The 8192x8192 row passes the side limit
  // but needs 256 MiB, and is refused even with the largest possible budget, so the 64 MiB ceiling
  // holds whatever the caller passes. The text names 64 MiB in each of these rows, also when the
  // budget was smaller.
  const struct {
    std::vector<uint8_t> bytes;
    uint64_t budget;
    const char* reason;
  } cases[] = {
      {{}, kBudget, "texture image is empty"},
      {{0xFF}, kBudget, "texture image must be PNG, JPEG, or WebP"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'p', 'n', 'g'}, kBudget, "texture image must be PNG, JPEG, or WebP"},
      {{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0}, kBudget, "malformed PNG texture image header"},
      {{0xFF, 0xD8, 0xFF}, kBudget, "malformed JPEG texture image header"},
      {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, kBudget, "malformed WebP texture image header"},
      {animated, kBudget, "animated WebP texture images are unsupported"},
      {png_header(8193, 1), kBudget, "texture image dimensions exceed 8192 pixels per side"},
      {png_header(4096, 4096), 67108863, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
      {png_header(8192, 8192), ~0ull, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
      {truncated, kBudget, "malformed PNG/JPEG texture image payload"},
      {tex_png_filled(8, 8, 0x11223344), kBudget, "ok"},
      {jpeg_of(9, 7), kBudget, "ok"},
      {webp_of(5, 3), kBudget, "ok"},
      {webp_of(5, 3), 59, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(why(c.bytes, c.budget), c.reason);
  TextureImageInfo info;
  std::string reason;
  std::vector<uint8_t> big = png_header(4096, 4096);
  // The same header with a budget of exactly 64 MiB is accepted, so the limit is inclusive.
  // Validation does not decode, which is why the 1x1 data behind the claimed size does no harm
  // here.
  EXPECT_TRUE(texture_image_validate(big.data(), big.size(), 67108864, &info, &reason));
  EXPECT_EQ(info.width, 4096u);
  // One byte over 64 MiB of zeros. The bytes match no image format either, so the expected text
  // also shows that the encoded size is checked before the format.
  std::vector<uint8_t> huge(67108865, 0);
  EXPECT_FALSE(texture_image_validate(huge.data(), huge.size(), kBudget, &info, &reason));
  EXPECT_EQ(reason, "texture image exceeds 64 MiB encoded limit");
  // Lossless WebP carries no checksum, so a flipped byte near the end may still decode, only to
  // other pixels. Both outcomes are accepted, but no other reason is.
  std::string webp_reason = why(flipped_webp);
  EXPECT_TRUE(webp_reason == "malformed WebP texture image payload" || webp_reason == "ok") << webp_reason;
}

TEST(TextureImage, DecodedPixelsAndStillWebP) {
  std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto png = tex_png(3, 1, px);
  TextureImageData d;
  ASSERT_TRUE(texture_image_decode(png.data(), png.size(), kBudget, &d, nullptr));
  EXPECT_EQ(d.pixels, px);
  auto webp = webp_of(2, 2);
  // The same output object is used again, so the second decode must replace the 3x1 result. A null
  // reason pointer is allowed.
  ASSERT_TRUE(texture_image_decode(webp.data(), webp.size(), kBudget, &d, nullptr));
  EXPECT_EQ(d.width, 2u);
  EXPECT_EQ(d.pixels[0], 200);
}

void put_be32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) (*b)[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

// The framing of each file is walked against its size before a library sees
// it: lengths that run past the end are refused, whatever they claim, and
// nothing is allocated for them (a JPEG's segments up to its frame are its
// header; a PNG's chunks after IHDR are its data).
TEST(TextureImage, FramingPastTheEndIsRefusedBeforeDecoding) {
  // A bad Huffman table segment that claims 0xAD01 bytes of a 9-byte file.
  const std::vector<uint8_t> jpeg_dht = {0xFF, 0xD8, 0xFF, 0xC4, 0xAD, 0x01, 0x00, 0xC2, 0xAD};
  // Signature, a valid IHDR, and an IDAT header claiming 1,095,001,099 bytes.
  std::vector<uint8_t> png_idat = tex_png_filled(1, 1, 0);
  // Keeps the 8-byte signature and the whole IHDR chunk: 4 bytes of length, 4 of type, 13 of data
  // and 4 of CRC make 25, so 33 in all. The 8 bytes added next give the 41 checked below.
  png_idat.resize(33);
  png_idat.insert(png_idat.end(), {0x41, 0x44, 0x64, 0x0B, 'I', 'D', 'A', 'T'});
  ASSERT_EQ(png_idat.size(), 41u);
  const std::vector<uint8_t> good_png = tex_png_filled(3, 2, 0x01020304);
  std::vector<uint8_t> png_iend_long = good_png;  // IEND's length is the 12th byte from the end
  put_be32(&png_iend_long, good_png.size() - 12, 100);
  // Joins the first 33 bytes to the 12-byte IEND, so both chunks are intact and the missing image
  // data is the only fault.
  std::vector<uint8_t> png_no_idat(good_png.begin(), good_png.begin() + 33);
  png_no_idat.insert(png_no_idat.end(), good_png.end() - 12, good_png.end());
  std::vector<uint8_t> png_bad_depth = good_png;
  png_bad_depth[24] = 4;  // RGBA at 4 bits a sample does not exist
  const std::vector<uint8_t> good_jpeg = jpeg_of(8, 8);
  std::vector<uint8_t> jpeg_app_long = good_jpeg;  // APP0 follows SOI
  // The edit below is only meaningful if the encoder writes APP0 right after SOI; its length is
  // then at bytes 4 and 5 and becomes 0xFFF0, or 65520.
  ASSERT_EQ(jpeg_app_long[3], 0xE0);
  jpeg_app_long[4] = 0xFF, jpeg_app_long[5] = 0xF0;
  // The scan header is sound in itself: its length 8 covers the two length bytes and the six after
  // them. Only the order is wrong, since no frame header has given the image a size yet.
  const std::vector<uint8_t> jpeg_scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0};
  std::vector<uint8_t> noise(64 * 64 * 3);
  // Noise compresses badly, so the scan data makes up most of the file and the cut at three
  // quarters lands inside it. A flat image would leave so little scan data that the cut could fall
  // in the tables.
  for (size_t i = 0; i < noise.size(); i++) noise[i] = (uint8_t)(i * 2654435761u >> 13);
  std::vector<uint8_t> jpeg_cut = tex_jpeg(64, 64, 3, noise, false);
  jpeg_cut.resize(jpeg_cut.size() * 3 / 4);
  std::vector<uint8_t> webp_long = webp_of(4, 4);
  // Claims two bytes more than the file has after its first 8. RIFF sizes are little-endian,
  // unlike the PNG lengths above.
  const uint32_t riff = (uint32_t)(webp_long.size() - 8 + 2);
  for (int i = 0; i < 4; i++) webp_long[4 + i] = (uint8_t)(riff >> (8 * i));
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"JPEG segment past the end", jpeg_dht, "malformed JPEG texture image header"},
      {"PNG IDAT past the end", png_idat, "malformed PNG/JPEG texture image payload"},
      {"PNG IEND past the end", png_iend_long, "malformed PNG/JPEG texture image payload"},
      {"PNG without IDAT", png_no_idat, "malformed PNG/JPEG texture image payload"},
      {"PNG depth of no colour type", png_bad_depth, "malformed PNG texture image header"},
      {"JPEG APP0 past the end", jpeg_app_long, "malformed JPEG texture image header"},
      {"JPEG scan before a frame", jpeg_scan_first, "malformed JPEG texture image header"},
      {"JPEG cut inside its scan", jpeg_cut, "malformed PNG/JPEG texture image payload"},
      {"WebP RIFF size past the end", webp_long, "malformed WebP texture image header"},
  };
  for (const auto& c : cases) EXPECT_EQ(why(c.bytes), c.reason) << c.what;
}

// Every PNG colour type and depth ends as RGBA8 with the samples' high bytes,
// transparency from tRNS and opaque alpha where the file has none.
TEST(TextureImage, PngColourTypesDecodeToRgba) {
  // Samples are packed from the high bits down. 0xA0 at 1 bit starts 1, 0, 1, 0, giving white,
  // black, white, black; 0x24 at 2 bits gives palette entries 0, 2, 1. A tRNS key makes just the
  // matching colour transparent, so grey 0x40 gets alpha 0 and 0x41 stays 255. A tRNS list shorter
  // than the palette leaves the rest opaque: entry 1 gets 7, entry 2 gets 255. At 16 bits 0x12,
  // 0x34 becomes 0x12.
  const struct {
    const char* what;
    TexPngLayout layout;
    std::vector<uint8_t> rgba;
  } cases[] = {
      {"grey 1-bit", {4, 1, PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_NONE, {0xA0}, {}, {}},
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
      {"grey 8-bit, tRNS key", {2, 1, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, {0x40, 0x41}, {}, {0, 0x40}},
       {0x40, 0x40, 0x40, 0, 0x41, 0x41, 0x41, 255}},
      {"grey+alpha 16-bit", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, PNG_INTERLACE_NONE, {0x12, 0x34, 0xAB, 0xCD}, {}, {}},
       {0x12, 0x12, 0x12, 0xAB}},
      {"RGB 8-bit", {2, 1, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, {1, 2, 3, 4, 5, 6}, {}, {}},
       {1, 2, 3, 255, 4, 5, 6, 255}},
      {"RGB 16-bit, tRNS key",
       {2, 1, PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_NONE, {1, 0, 2, 0, 3, 0, 9, 9, 8, 8, 7, 7}, {}, {1, 0, 2, 0, 3, 0}},
       {1, 2, 3, 0, 9, 8, 7, 255}},
      {"palette 2-bit, tRNS", {3, 1, PNG_COLOR_TYPE_PALETTE, 2, PNG_INTERLACE_NONE, {0x24}, {10, 11, 12, 20, 21, 22, 30, 31, 32}, {255, 7}},
       {10, 11, 12, 255, 30, 31, 32, 255, 20, 21, 22, 7}},
      {"RGBA 16-bit", {1, 1, PNG_COLOR_TYPE_RGBA, 16, PNG_INTERLACE_NONE, {0xA1, 1, 0xB2, 2, 0xC3, 3, 0xD4, 4}, {}, {}},
       {0xA1, 0xB2, 0xC3, 0xD4}},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> png = tex_png_typed(c.layout);
    TextureImageData d;
    std::string reason;
    ASSERT_TRUE(texture_image_decode(png.data(), png.size(), kBudget, &d, &reason)) << c.what << ": " << reason;
    EXPECT_EQ(d.width, c.layout.width) << c.what;
    EXPECT_EQ(d.pixels, c.rgba) << c.what;
  }
  // Interlaced: the seven passes land every pixel in its place.
  TexPngLayout adam7 = {11, 9, PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_ADAM7, {}, {}, {}};
  // Neighbouring pixels get different bytes, so one put in the wrong place shows in the
  // comparison. The rows are kept in plain top-to-bottom order, the same order the decoder must
  // return.
  for (uint32_t i = 0; i < 11 * 9 * 4; i++) adam7.rows.push_back((uint8_t)(i * 7 + 3));
  const std::vector<uint8_t> png = tex_png_typed(adam7);
  ASSERT_EQ(png[28], 1);  // the IHDR says Adam7
  TextureImageData d;
  ASSERT_TRUE(texture_image_decode(png.data(), png.size(), kBudget, &d, nullptr));
  EXPECT_EQ(d.pixels, adam7.rows);
}

// Baseline, progressive and grey JPEGs decode to their colour with alpha 255
// (within the rounding of a lossy format).
TEST(TextureImage, JpegKindsDecodeToRgba) {
  const struct {
    const char* what;
    int components;
    bool progressive;
    // The grey row encodes only the first value, but all three are filled in because the decoded
    // red, green and blue are each compared with them.
    uint8_t sample[3];
  } cases[] = {
      {"baseline RGB", 3, false, {200, 100, 50}},
      {"progressive RGB", 3, true, {20, 150, 240}},
      {"grey", 1, false, {128, 128, 128}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> samples;
    for (int i = 0; i < 24 * 17; i++) samples.insert(samples.end(), c.sample, c.sample + c.components);
    // 17 rows do not fill whole 8x8 blocks, so the padding the encoder adds must be cropped away
    // again.
    const std::vector<uint8_t> jpeg = tex_jpeg(24, 17, c.components, samples, c.progressive);
    TextureImageData d;
    std::string reason;
    ASSERT_TRUE(texture_image_decode(jpeg.data(), jpeg.size(), kBudget, &d, &reason)) << c.what << ": " << reason;
    ASSERT_EQ(d.width, 24u);
    ASSERT_EQ(d.height, 17u);
    int worst = 0;
    for (size_t i = 0; i < d.pixels.size(); i += 4) {
      for (int k = 0; k < 3; k++) worst = std::max(worst, abs((int)d.pixels[i + k] - c.sample[k]));
      // Alpha does not come from the lossy data, so it is compared exactly while the colours may
      // be off by 3.
      EXPECT_EQ(d.pixels[i + 3], 255);
    }
    EXPECT_LE(worst, 3) << c.what;
  }
}

// A grey progressive JPEG coding every coefficient bit in a scan of its own
// below `lowest` bit (successive approximation), band by band.
std::vector<uint8_t> jpeg_of_scans(int lowest, size_t* scans) {
  std::vector<jpeg_scan_info> script;
  auto add = [&](int ss, int se, int ah, int al) { script.push_back(jpeg_scan_info{1, {0}, ss, se, ah, al}); };
  for (int band = 0; band < 64; band++) {
    // The first scan of a band sends its coefficient without the low `lowest` bits, and each later
    // scan adds one bit, down to bit 0. That is lowest + 1 scans for each of the 64 bands: 128 for
    // 1 and 704 for 10.
    add(band, band, 0, lowest);
    for (int al = lowest - 1; al >= 0; al--) add(band, band, al + 1, al);
  }
  *scans = script.size();
  jpeg_compress_struct ci;
  jpeg_error_mgr err;
  // The error handler must be in place before the compressor is created, since creation can
  // already report errors through it.
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &buf, &size);
  ci.image_width = ci.image_height = 8;
  ci.input_components = 1;
  ci.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&ci);
  // Set after jpeg_set_defaults, which clears any scan script. The library keeps the pointer, so
  // `script` has to live until compression is finished.
  ci.scan_info = script.data();
  ci.num_scans = (int)script.size();
  jpeg_start_compress(&ci, TRUE);
  std::vector<uint8_t> px(64);
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 8; x++) px[y * 8 + x] = (uint8_t)(x * 30 + y * 3);
    JSAMPROW row = px.data() + y * 8;
    jpeg_write_scanlines(&ci, &row, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  // The buffer and its size are final only after jpeg_finish_compress. The library allocated the
  // memory, and the caller has to free it.
  std::vector<uint8_t> out(buf, buf + size);
  free(buf);
  return out;
}

// Each scan of a progressive JPEG is a pass over the whole image: a file of
// hundreds of tiny scans is refused instead of decoded for minutes.
TEST(TextureImage, JpegScanCountIsBounded) {
  size_t few = 0, many = 0;
  const std::vector<uint8_t> ok = jpeg_of_scans(1, &few), refused = jpeg_of_scans(10, &many);
  ASSERT_EQ(few, 128u);
  ASSERT_EQ(many, 704u);
  EXPECT_EQ(why(ok), "ok");
  EXPECT_EQ(why(refused), "malformed PNG/JPEG texture image payload");
}

// Files are read only when they are regular files of an accepted size; the
// reason names what is wrong with the file.
TEST(TextureImage, LoadFileRefusesWhatIsNoImageFile) {
  const std::string dir = tex_temp_dir("load");
  tex_write_file(dir + "/ok.png", tex_png_filled(2, 2, 0x11223344));
  tex_write_file(dir + "/empty.png", {});
  tex_write_file(dir + "/dht.jpg", {0xFF, 0xD8, 0xFF, 0xC4, 0xAD, 0x01, 0x00, 0xC2, 0xAD});
  ASSERT_EQ(mkdir((dir + "/folder.png").c_str(), 0755), 0);
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo((dir + "/fifo.png").c_str(), 0644), 0);
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"ok.png", "ok"},
      {"missing.png", "cannot open: No such file or directory"},
      {"empty.png", "texture image is empty"},
      {"folder.png", "not a regular file"},
      {"fifo.png", "not a regular file"},
      {"dht.jpg", "malformed JPEG texture image header"},
  };
  for (const auto& c : cases) {
    TextureImageData d;
    std::string reason;
    const bool ok = texture_image_load_file((dir + "/" + c.name).c_str(), kBudget, &d, &reason);
    EXPECT_EQ(ok ? "ok" : reason, c.reason) << c.name;
    // The 2x2 image gives 2 * 2 * 4 = 16 bytes; a refused file must leave none.
    EXPECT_EQ(d.pixels.size(), ok ? 16u : 0u) << c.name;
  }
}

// Truncations and bit flips of each format never crash and never hand out
// pixels with a reason.
TEST(TextureImage, DamagedInputsNeverCrash) {
  // Six pixels at 4 bits need 3 bytes a row, so five rows take 15. Each 0x21 holds indices 2 and
  // 1, both inside the three-colour palette, so the undamaged seed is valid.
  TexPngLayout palette = {6, 5, PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_ADAM7, std::vector<uint8_t>(15, 0x21),
                        {1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 200}};
  const std::vector<uint8_t> seeds[] = {tex_png_filled(6, 5, 0x80402010), tex_png_typed(palette), jpeg_of(6, 5),
                                        jpeg_of(17, 9, true), webp_of(6, 5)};
  for (const auto& seed : seeds) {
    // The step grows with the offset: each length up to 8 is tried, then 10, 12, 14, 16, 19 and so
    // on. Headers are covered closely and long payloads stay quick.
    for (size_t cut = 0; cut < seed.size(); cut += 1 + cut / 8) {
      std::vector<uint8_t> b(seed.begin(), seed.begin() + (ptrdiff_t)cut);
      why(b);
    }
    for (size_t i = 0; i < seed.size(); i += 1 + i / 16)
      for (int bit = 0; bit < 8; bit += 3) {
        std::vector<uint8_t> b = seed;
        b[i] ^= (uint8_t)(1 << bit);
        // The returned text is dropped on purpose, since damage may or may not be noticed. The
        // checks inside why() are what this test relies on.
        why(b);
      }
  }
}

// ---- image cache ----

struct CachePack {
  TexturePackSession pack;
  std::string dir = tex_temp_dir("cache");
  CachePack() { texpack_session_defaults(&pack); }
  void add(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir + "/" + name;
    tex_write_file(path, bytes);
    // The cache finds images by entry number, counted from 1 in the order added, so an empty key
    // is enough.
    pack.entries.push_back(ReplacementEntry{TextureKey{}, path, 0});
  }
  // Repeats the request until it is settled: 1 for decoded, -1 for refused. It returns 0 if 2000
  // tries with a 1 ms sleep after each pass without an answer, so a stuck worker fails the test
  // instead of hanging it.
  int wait_ready(uint64_t n) {
    for (int i = 0; i < 2000; i++) {
      int r = texpack_request_image(&pack, n);
      if (r) return r;
      platform_sleep_ms(1);
    }
    return 0;
  }
};

TEST(ImageCache, RequestsAnswerZeroUntilDecodedThenOne) {
  CachePack c;
  c.add("a.png", tex_png_filled(4, 4, 0x10203040));
  c.add("broken.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  PackImageView v;
  EXPECT_EQ(texpack_acquire_image(&c.pack, 1, &v), 0);
  EXPECT_EQ(texpack_request_image(&c.pack, 1), 0);
  EXPECT_EQ(c.wait_ready(1), 1);
  ASSERT_EQ(texpack_acquire_image(&c.pack, 1, &v), 1);
  EXPECT_EQ(v.width, 4u);
  // The pitch is in bytes: 4 pixels of 4 bytes.
  EXPECT_EQ(v.pitch, 16);
  EXPECT_EQ(v.pixels[0], 0x10);
  // Capture has to start before entry 2 is first requested, because the message is written while
  // it is being decoded and may come out before the -1 is seen.
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.wait_ready(2), -1);  // refused without harm, and not retried
  EXPECT_NE(testing::internal::GetCapturedStderr().find("veldrun: texture pack: " + c.dir +
                                                        "/broken.png: texture image must be PNG, JPEG, or WebP\n"),
            std::string::npos);
  texpack_release_image(&v);
  EXPECT_EQ(texpack_acquire_image(&c.pack, 2, &v), -1);
  // Entry numbers start at 1 and this pack has two, so 0 and 3 are both out of range.
  EXPECT_EQ(texpack_request_image(&c.pack, 0), -1);
  EXPECT_EQ(texpack_request_image(&c.pack, 3), -1);
}

TEST(ImageCache, QueueLimitAndAmbiguousEntries) {
  CachePack c;
  for (int i = 0; i < 34; i++) c.add("i" + std::to_string(i) + ".png", tex_png_filled(1, 1, 0));
  c.pack.entries[33].ambiguous = 1;
  // With the flag already set the session starts no worker of its own, so the queue length can be
  // counted without a race.
  c.pack.worker_started = 1;  // nothing takes requests: they stay queued
  for (uint64_t n = 1; n <= 32; n++) EXPECT_EQ(texpack_request_image(&c.pack, n), 0);
  // The queue is full at 32. The 33rd request also answers 0 but leaves no trace in the queue or
  // the cache, so the caller can simply ask again later. Entry 34 is the ambiguous one and gets -1
  // even though the queue is full.
  EXPECT_EQ(texpack_request_image(&c.pack, 33), 0);
  EXPECT_EQ(c.pack.image_requests.size(), 32u);
  EXPECT_EQ(c.pack.image_cache.count(33), 0u);
  EXPECT_EQ(texpack_request_image(&c.pack, 34), -1);
  // No thread stands behind the flag, so it is cleared before the session is destroyed.
  c.pack.worker_started = 0;
}

}  // namespace
