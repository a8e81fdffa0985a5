/*
 * Tests a PNG encoder by taking its output apart with separate code. Three of the four tests
 * encode through write_png, which returns the encoded bytes; two of those pass them to
 * inflate_idat, which walks the chunks and returns the rows still filtered, so the test can check
 * the filter byte and undo the filter. The last test writes a real file and has a Python script
 * check the CRCs and rebuild the pixels.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include <cstring>

#include "app/png_writer.h"

namespace {

// The encoder must leave the file position at its end, because ftell supplies the length to read
// back. The checks are EXPECT since gtest's ASSERT cannot be used in a function that returns a
// value.
std::vector<uint8_t> write_png(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
  FILE* f = tmpfile();
  EXPECT_EQ(frame_write_png(f, rgb.data(), w, h), 1);
  long n = ftell(f);
  rewind(f);
  std::vector<uint8_t> out((size_t)n);
  EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size());
  fclose(f);
  return out;
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The IDAT data inflated with zlib.
std::vector<uint8_t> inflate_idat(const std::vector<uint8_t>& png, size_t raw_size) {
  std::vector<uint8_t> idat;
  // Starts past the 8-byte signature. The 12 bytes are a chunk's length, type and CRC, so an empty
  // chunk such as IEND still fits the condition.
  for (size_t p = 8; p + 12 <= png.size();) {
    const uint32_t n = be32(&png[p]);
    // A zlib stream may be split over several IDAT chunks at any byte, so their data is joined
    // before inflating.
    if (std::string((const char*)&png[p + 4], 4) == "IDAT") idat.insert(idat.end(), &png[p + 8], &png[p + 8 + n]);
    p += 12 + n;
  }
  // With one spare byte, a stream that is one byte too long still inflates and then fails the
  // caller's size comparison.
  std::vector<uint8_t> raw(raw_size + 1);
  uLongf got = (uLongf)raw.size();
  EXPECT_EQ(Z_OK, uncompress(raw.data(), &got, idat.data(), (uLong)idat.size()));
  raw.resize(got);
  return raw;
}

TEST(Png, OnePixelIsByteExact) {
  auto png = write_png({0x10, 0x20, 0x30}, 1, 1);
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  ASSERT_EQ(memcmp(png.data(), sig, 8), 0);
  EXPECT_EQ(be32(&png[8]), 13u);
  EXPECT_EQ(std::string((char*)&png[12], 4), "IHDR");
  const uint8_t ihdr[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0};
  EXPECT_EQ(memcmp(&png[16], ihdr, 13), 0);
  size_t idat = 8 + 12 + 13;
  EXPECT_EQ(std::string((char*)&png[idat + 4], 4), "IDAT");
  // One row: the Sub filter byte, then the pixel less its (absent) left neighbour.
  const std::vector<uint8_t> want = {0x01, 0x10, 0x20, 0x30};
  EXPECT_EQ(want, inflate_idat(png, 4));
  // IEND: length 0 and the CRC of its type alone.
  size_t iend = png.size() - 12;
  EXPECT_EQ(be32(&png[iend]), 0u);
  EXPECT_EQ(std::string((char*)&png[iend + 4], 4), "IEND");
  EXPECT_EQ(be32(&png[iend + 8]), 0xAE426082u);
}

// Round trips of odd shapes: every row comes back, Sub undone.
TEST(Png, RowsRoundTrip) {
  // Rows hold w * 3 + 1 bytes: 28x771 filters to 85 * 771 = 65535 bytes and 1x16384 to 65536, the
  // two sides of the 16-bit limit.
  struct Case {
    uint32_t w, h;
  } cases[] = {{28, 771}, {1, 16384}, {21844, 3}, {3, 1}};
  for (auto& c : cases) {
    std::vector<uint8_t> rgb((size_t)c.w * c.h * 3);
    // The i / 777 term keeps the pattern from simply repeating every 256 bytes.
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (uint8_t)(i * 13 + i / 777);
    auto png = write_png(rgb, c.w, c.h);
    const size_t row = (size_t)c.w * 3 + 1;
    std::vector<uint8_t> raw = inflate_idat(png, row * c.h);
    ASSERT_EQ(raw.size(), row * c.h) << c.w << "x" << c.h;
    std::vector<uint8_t> back;
    for (uint32_t y = 0; y < c.h; y++) {
      ASSERT_EQ(raw[y * row], 1) << "filter of row " << y;
      for (size_t i = 0; i < (size_t)c.w * 3; i++)
        back.push_back((uint8_t)(raw[y * row + 1 + i] + (i >= 3 ? back[back.size() - 3] : 0)));
    }
    EXPECT_EQ(rgb, back) << c.w << "x" << c.h;
  }
}

// A screen-like picture (flat areas, edges, a gradient) at 320x240 takes at
// most a tenth of its raw size.
TEST(Png, ScreenshotsAreCompressed) {
  const uint32_t w = 320, h = 240;
  std::vector<uint8_t> rgb((size_t)w * h * 3);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t* p = &rgb[((size_t)y * w + x) * 3];
      const bool box = x > 60 && x < 200 && y > 40 && y < 150;
      p[0] = box ? 0xE0 : (uint8_t)(y / 2);
      p[1] = box ? 0x30 : 0x18;
      p[2] = (uint8_t)((x / 40) * 30);
    }
  auto png = write_png(rgb, w, h);
  // 320x240 is 230400 raw bytes, so the file may take up to 23040.
  EXPECT_LE(png.size() * 10, rgb.size()) << png.size() << " bytes";
}

TEST(Png, DecodesWithPythonZlib) {
  uint32_t w = 300, h = 250;
  std::vector<uint8_t> rgb((size_t)w * h * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (uint8_t)(i * 7 + i / 901);
  std::string path = (std::filesystem::temp_directory_path() / ("veldrun_png_" + std::to_string(getpid()) + ".png")).string();
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_EQ(frame_write_png(f, rgb.data(), w, h), 1);
  fclose(f);
  std::string raw = path + ".rgb";
  f = fopen(raw.c_str(), "wb");
  fwrite(rgb.data(), 1, rgb.size(), f);
  fclose(f);
  // The script repeats the size 300x250, which must match w and h above. Unfiltering starts at
  // index 4, after the filter byte and the first pixel.
  std::string script =
      "import sys,zlib,struct\n"
      "d=open(sys.argv[1],'rb').read(); rgb=open(sys.argv[2],'rb').read()\n"
      "p=8; idat=b''\n"
      "while p < len(d):\n"
      "  n,t=struct.unpack('>I4s',d[p:p+8]); body=d[p+8:p+8+n]\n"
      "  assert zlib.crc32(t+body)==struct.unpack('>I',d[p+8+n:p+12+n])[0]\n"
      "  idat+=body if t==b'IDAT' else b''; p+=12+n\n"
      "raw=zlib.decompress(idat); w,h=300,250; rows=bytearray()\n"
      "for y in range(h):\n"
      "  r=bytearray(raw[y*(w*3+1):(y+1)*(w*3+1)]); assert r[0]==1\n"
      "  for i in range(4,len(r)): r[i]=(r[i]+r[i-3])&255\n"
      "  rows+=r[1:]\n"
      "sys.exit(0 if rows==rgb else 1)\n";
  std::string py = path + ".py";
  f = fopen(py.c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  // An EXPECT, so the three temporary files are removed even when decoding fails.
  EXPECT_EQ(system(("python3 " + py + " " + path + " " + raw).c_str()), 0);
  remove(path.c_str());
  remove(raw.c_str());
  remove(py.c_str());
}

}  // namespace
