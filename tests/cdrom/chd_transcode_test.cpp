// chdman writes neither "cdzs" hunks nor version 4 files. These tests take a
// CHD that chdman did write, re-encode its hunks into those forms with a small
// writer of their own, and check the reader gives back the same sectors.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "tests/support/missing_tool.h"
#include "cdrom/chd_codecs.h"
#include "cdrom/chd_file.h"
#include "cdrom/disc_image.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace fixture;

namespace {

// Overwrites n bytes in place, highest byte first; the buffer must already reach at + n. Writing
// 124 in 4 bytes gives 00 00 00 7C, and bits above the n bytes are dropped.
void put_be(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b[at + i] = (uint8_t)(v >> (8 * (n - 1 - i)));
}
void push_be(Bytes& b, uint64_t v, int n) {
  b.resize(b.size() + n);
  put_be(b, b.size() - n, v, n);
}

// Packs values into bytes from the top bit down. A zero byte is added whenever the bit count
// reaches a multiple of 8, so the last byte is padded with zeros. Writing 1 in 4 bits twice gives
// 0x11.
struct MsbWriter {
  Bytes out;
  int bits = 0;
  void write(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (bits % 8 == 0) out.push_back(0);
      if ((v >> i) & 1) out.back() |= (uint8_t)(0x80 >> (bits % 8));
      bits++;
    }
  }
};

// Everything the two writers need from the original file: its header, the decoded hunks and the
// track entries in order.
struct Source {
  ChdHeader header;
  std::vector<Bytes> hunks;
  std::vector<std::pair<uint32_t, Bytes>> metadata;  // CD track entries
};

Source load_source(const std::string& path) {
  Source s;
  ChdFile* f = nullptr;
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value. The null check below stops the work instead.
  EXPECT_EQ(chd_open(path.c_str(), &f), CHDERR_NONE);
  if (!f) return s;
  s.header = *chd_get_header(f);
  for (uint32_t h = 0; h < s.header.hunk_count; h++) {
    Bytes b(s.header.hunk_bytes);
    EXPECT_EQ(chd_read(f, h, b.data()), CHDERR_NONE);
    s.hunks.push_back(b);
  }
  // The number of entries isn't known beforehand; the first index that fails ends the list.
  for (uint32_t i = 0;; i++) {
    char text[256];
    uint32_t len = 0;
    if (chd_get_metadata(f, CHD_CDROM_TRACK_METADATA2, i, text, sizeof text, &len) != CHDERR_NONE) break;
    s.metadata.push_back({CHD_CDROM_TRACK_METADATA2, Bytes(text, text + len)});
  }
  chd_close(f);
  return s;
}

// Metadata entries chained one after the other from `at`.
void append_metadata(Bytes& file, const Source& s) {
  for (size_t i = 0; i < s.metadata.size(); i++) {
    const Bytes& data = s.metadata[i].second;
    size_t here = file.size();
    // An entry is a 16-byte header plus its data, so the next one starts right behind it. 0 ends
    // the chain. The caller must store the file size as the metadata offset before calling.
    uint64_t next = i + 1 < s.metadata.size() ? here + 16 + data.size() : 0;
    push_be(file, s.metadata[i].first, 4);
    // The top byte holds flags, the low 24 bits the data length.
    push_be(file, 0x01000000u | (uint32_t)data.size(), 4);
    push_be(file, next, 8);
    file.insert(file.end(), data.begin(), data.end());
  }
}

// Lays a hunk out as ECC bitmap, length of the sector stream, sector stream, subcode stream.
// Sector and subcode bytes are first gathered apart, since each group is compressed by itself.
Bytes cd_zstd_hunk(const Bytes& hunk) {
  uint32_t frames = (uint32_t)hunk.size() / CHD_CD_FRAME_BYTES;
  Bytes sectors, sub;
  for (uint32_t f = 0; f < frames; f++) {
    const uint8_t* fr = hunk.data() + f * CHD_CD_FRAME_BYTES;
    sectors.insert(sectors.end(), fr, fr + CHD_CD_SECTOR_BYTES);
    sub.insert(sub.end(), fr + CHD_CD_SECTOR_BYTES, fr + CHD_CD_FRAME_BYTES);
  }
  auto zst = [](const Bytes& in) {
    Bytes out(ZSTD_compressBound(in.size()));
    // The buffer starts at the worst-case size and shrinks to what was written.
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
  };
  Bytes base = zst(sectors), subz = zst(sub);
  // One bit per frame, rounded up to bytes: 8 frames need 1 byte, 9 need 2.
  Bytes out((frames + 7) / 8, 0);  // no frame had its ECC dropped
  // The length field depends on the size of the unpacked hunk: 8 frames of 2448 bytes are 19,584,
  // so 2 bytes; 27 frames are 66,096, so 3.
  push_be(out, base.size(), hunk.size() < 65536 ? 2 : 3);
  out.insert(out.end(), base.begin(), base.end());
  out.insert(out.end(), subz.begin(), subz.end());
  return out;
}

// A version 5 file whose every hunk uses compressor 0, "cdzs".
Bytes write_v5_cdzs(const Source& s) {
  // Fields not set below stay zero, among them compressor slots 1 to 3 and the parent checksum at
  // 104, which must be zero for the file to open without a parent.
  Bytes file(124, 0);
  std::memcpy(file.data(), "MComprHD", 8);
  put_be(file, 8, 124, 4);
  put_be(file, 12, 5, 4);
  put_be(file, 16, CHD_CODEC_CD_ZSTD, 4);
  put_be(file, 32, s.header.logical_bytes, 8);
  put_be(file, 56, s.header.hunk_bytes, 4);
  put_be(file, 60, s.header.unit_bytes, 4);
  put_be(file, 48, file.size(), 8);
  append_metadata(file, s);
  uint64_t first = file.size();
  std::vector<std::pair<uint32_t, uint16_t>> entries;
  for (const Bytes& h : s.hunks) {
    Bytes c = cd_zstd_hunk(h);
    // The length is that of the packed hunk, but the CRC covers the unpacked data.
    entries.push_back({(uint32_t)c.size(), chd_crc16(h.data(), h.size())});
    file.insert(file.end(), c.begin(), c.end());
  }
  // Map: a Huffman tree giving kinds 0 and 1 one bit each, then per hunk the
  // kind, its length and its CRC.
  MsbWriter w;
  // In this run-length form the value 1 is an escape, so a code length of 1 has to be written as
  // 1, 1.
  w.write(1, 4), w.write(1, 4);              // kind 0: length 1 (escaped)
  w.write(1, 4), w.write(1, 4);              // kind 1: length 1
  // Escape, value 0, then the repeat count less 3: 11 stands for 14 entries.
  w.write(1, 4), w.write(0, 4), w.write(11, 4);  // kinds 2-15: 14 zeros
  // One 0 bit per hunk selects kind 0. All the kinds come before the first length and CRC.
  for (size_t i = 0; i < entries.size(); i++) w.write(0, 1);
  Bytes table;
  uint64_t off = first;
  // Writes each entry twice: packed into the bit stream, and as the 12-byte form (kind, length,
  // offset, CRC) the reader unpacks it to. Offsets are left out of the stream because they follow
  // from the first one: hunks of 500 and 300 bytes put the third at first + 800.
  for (auto& e : entries) {
    w.write(e.first, 24);
    w.write(e.second, 16);
    table.push_back(0);
    push_be(table, e.first, 3);
    push_be(table, off, 6);
    push_be(table, e.second, 2);
    off += e.first;
  }
  // The map comes after the hunks, so its offset can be filled in only now.
  put_be(file, 40, file.size(), 8);
  push_be(file, w.out.size(), 4);
  push_be(file, first, 6);
  // The CRC is taken over the unpacked table, not over the bit stream.
  push_be(file, chd_crc16(table.data(), table.size()), 2);
  // Bits per length field; must match the 24 used in the loop above.
  file.push_back(24);
  file.push_back(0);
  file.push_back(0);
  file.push_back(0);
  file.insert(file.end(), w.out.begin(), w.out.end());
  return file;
}

// A version 4 file: one 16-byte map entry per hunk, deflated hunks.
Bytes write_v4(const Source& s) {
  uint32_t hunks = (uint32_t)s.hunks.size();
  // Room for the header and the whole map is reserved first, so that metadata and hunks can be
  // appended and their offsets written back.
  Bytes file(108 + (size_t)hunks * 16, 0);
  std::memcpy(file.data(), "MComprHD", 8);
  put_be(file, 8, 108, 4);
  put_be(file, 12, 4, 4);
  put_be(file, 20, 1, 4);  // zlib
  put_be(file, 24, hunks, 4);
  put_be(file, 28, s.header.logical_bytes, 8);
  put_be(file, 44, s.header.hunk_bytes, 4);
  put_be(file, 36, file.size(), 8);
  append_metadata(file, s);
  for (uint32_t h = 0; h < hunks; h++) {
    const Bytes& data = s.hunks[h];
    z_stream zs{};
    // Negative window bits give a raw deflate stream without zlib header or trailer.
    deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // With deflateBound bytes of room, a single Z_FINISH call completes the stream.
    Bytes c(deflateBound(&zs, data.size()));
    zs.next_in = const_cast<uint8_t*>(data.data());
    zs.avail_in = (uInt)data.size();
    zs.next_out = c.data();
    zs.avail_out = (uInt)c.size();
    deflate(&zs, Z_FINISH);
    c.resize(zs.total_out);
    deflateEnd(&zs);
    size_t e = 108 + (size_t)h * 16;
    put_be(file, e, file.size(), 8);
    // Version 4 keeps a CRC-32 of the unpacked hunk, where the version 5 map has a 16-bit one.
    put_be(file, e + 8, crc32(0, data.data(), (uInt)data.size()), 4);
    // The packed length is split, low 16 bits first and the high byte after: 70,000 = 0x11170 is
    // stored as 11 70 01.
    put_be(file, e + 12, c.size() & 0xFFFF, 2);
    file[e + 14] = (uint8_t)(c.size() >> 16);
    // Entry type 1 marks a compressed hunk.
    file[e + 15] = 1;
    file.insert(file.end(), c.begin(), c.end());
  }
  return file;
}

// Compares the full raw sectors of two images. A failed ASSERT leaves only this helper, not the
// calling test.
void expect_same_sectors(const std::string& a, const std::string& b) {
  DiscImage x, y;
  disc_image_init(&x);
  disc_image_init(&y);
  ASSERT_TRUE(disc_image_open(&x, a.c_str()));
  ASSERT_TRUE(disc_image_open(&y, b.c_str()));
  ASSERT_EQ(disc_image_leadout(&x), disc_image_leadout(&y));
  ASSERT_EQ(disc_image_track_count(&x), disc_image_track_count(&y));
  uint8_t r1[2352], r2[2352];
  for (uint32_t l = 0; l < disc_image_leadout(&x); l++) {
    ASSERT_TRUE(disc_image_read_raw(&x, l, r1));
    ASSERT_TRUE(disc_image_read_raw(&y, l, r2)) << l;
    ASSERT_EQ(0, std::memcmp(r1, r2, sizeof r1)) << l;
  }
  disc_image_destroy(&x);
  disc_image_destroy(&y);
}

TEST(ChdTranscode, ZstdCdHunks) {
  TestDisc disc;
  std::string src = disc.chd("none");
  if (src.empty()) VELDRUN_SKIP_MISSING() << "chdman could not make the image";
  Source s = load_source(src);
  write_file(disc.dir / "zs.chd", write_v5_cdzs(s));
  ChdFile* f = nullptr;
  ASSERT_EQ(chd_open((disc.dir / "zs.chd").c_str(), &f), CHDERR_NONE);
  EXPECT_EQ(chd_get_header(f)->compressors[0], CHD_CODEC_CD_ZSTD);
  chd_close(f);
  // The reference is the source file read through the same disc layer, so only the hunk encoding
  // differs.
  expect_same_sectors(src, disc.dir / "zs.chd");
}

TEST(ChdTranscode, Version4Files) {
  TestDisc disc;
  std::string src = disc.chd("none");
  if (src.empty()) VELDRUN_SKIP_MISSING() << "chdman could not make the image";
  Source s = load_source(src);
  write_file(disc.dir / "v4.chd", write_v4(s));
  ChdFile* f = nullptr;
  ASSERT_EQ(chd_open((disc.dir / "v4.chd").c_str(), &f), CHDERR_NONE);
  EXPECT_EQ(chd_get_header(f)->version, 4u);
  chd_close(f);
  expect_same_sectors(src, disc.dir / "v4.chd");
  // A wrong hunk CRC is caught.
  Bytes b = write_v4(s);
  // Byte 148: past the 108-byte header and two 16-byte entries, the first CRC byte of hunk 2.
  b[108 + 16 * 2 + 8] ^= 1;
  write_file(disc.dir / "v4bad.chd", b);
  DiscImage img;
  disc_image_init(&img);
  // Opening still succeeds, because a hunk's CRC is checked only when the hunk is read.
  ASSERT_TRUE(disc_image_open(&img, (disc.dir / "v4bad.chd").c_str()));
  uint8_t raw[2352];
  uint32_t frames = s.header.hunk_bytes / CHD_CD_FRAME_BYTES;
  // Reads the first sector of hunk 2, which must fail, then the first of hunk 3, whose entry is
  // intact. With 8 frames per hunk these are sectors 16 and 24.
  EXPECT_FALSE(disc_image_read_raw(&img, 2 * frames, raw));
  EXPECT_TRUE(disc_image_read_raw(&img, 3 * frames, raw));
  disc_image_destroy(&img);
}

}  // namespace
