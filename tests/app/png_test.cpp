#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/png_writer.h"

namespace {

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

TEST(Png, OnePixelIsByteExact) {
  auto png = write_png({0x10, 0x20, 0x30}, 1, 1);
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  ASSERT_EQ(memcmp(png.data(), sig, 8), 0);
  EXPECT_EQ(be32(&png[8]), 13u);
  EXPECT_EQ(std::string((char*)&png[12], 4), "IHDR");
  // IDAT: zlib header, one final stored block of 4 bytes, Adler-32.
  size_t idat = 8 + 12 + 13;
  EXPECT_EQ(std::string((char*)&png[idat + 4], 4), "IDAT");
  const uint8_t* z = &png[idat + 8];
  const uint8_t expect[] = {0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x10, 0x20, 0x30};
  EXPECT_EQ(memcmp(z, expect, sizeof expect), 0);
  // Adler-32 of 00 10 20 30: a = 1+0x60 = 0x61, b = 1+0x11+0x31+0x61 = 0xA4.
  EXPECT_EQ(be32(z + sizeof expect), 0x00A40061u);
  // IEND: length 0 and the CRC of its type alone.
  size_t iend = png.size() - 12;
  EXPECT_EQ(be32(&png[iend]), 0u);
  EXPECT_EQ(std::string((char*)&png[iend + 4], 4), "IEND");
  EXPECT_EQ(be32(&png[iend + 8]), 0xAE426082u);
}

int stored_blocks(const std::vector<uint8_t>& png) {
  const uint8_t* z = &png[8 + 12 + 13 + 8 + 2];
  int n = 0;
  for (;;) {
    n++;
    unsigned len = z[1] | z[2] << 8;
    if (z[0] & 1) return n;
    z += 5 + len;
  }
}

TEST(Png, BlocksSplitAt65535RawBytes) {
  // Raw size is h * (3w + 1): 771 * 85 = 65535, 16384 * 4 = 65536.
  struct Case {
    uint32_t w, h;
    int blocks;
  } cases[] = {{28, 771, 1}, {1, 16384, 2}, {21844, 3, 3}};
  for (auto& c : cases) {
    std::vector<uint8_t> rgb((size_t)c.w * c.h * 3, 0x5A);
    auto png = write_png(rgb, c.w, c.h);
    EXPECT_EQ(stored_blocks(png), c.blocks) << c.w << "x" << c.h;
  }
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
  std::string script =
      "import sys,zlib,struct\n"
      "d=open(sys.argv[1],'rb').read(); rgb=open(sys.argv[2],'rb').read()\n"
      "p=8; idat=b''\n"
      "while p < len(d):\n"
      "  n,t=struct.unpack('>I4s',d[p:p+8]); body=d[p+8:p+8+n]\n"
      "  assert zlib.crc32(t+body)==struct.unpack('>I',d[p+8+n:p+12+n])[0]\n"
      "  idat+=body if t==b'IDAT' else b''; p+=12+n\n"
      "raw=zlib.decompress(idat); w,h=300,250\n"
      "rows=b''.join(raw[y*(w*3+1)+1:(y+1)*(w*3+1)] for y in range(h))\n"
      "sys.exit(0 if rows==rgb else 1)\n";
  std::string py = path + ".py";
  f = fopen(py.c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  EXPECT_EQ(system(("python3 " + py + " " + path + " " + raw).c_str()), 0);
  remove(path.c_str());
  remove(raw.c_str());
  remove(py.c_str());
}

}  // namespace
