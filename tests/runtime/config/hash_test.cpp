/*
 * Tests the CRC-32, SHA-256 and FNV-1a functions against published values, a slow reference and
 * each other. Known digests pin the algorithms, and comparisons between whole and split input
 * check that the incremental calls carry their state correctly. The file tests put the bytes from
 * pattern into a TempFile and compare file_sha256 with a known digest or with the in-memory hash
 * of the same bytes.
 */
#include "runtime/config/hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bit-at-a-time CRC-32, independent of the table code under test.
uint32_t crc32_reference(const uint8_t* p, size_t n) {
  // The register starts with all ones and is inverted at the end. 0xEDB88320 is the CRC-32
  // polynomial in reflected form, so bits leave at the low end.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

std::string hex(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

std::string sha_hex(const std::string& s) {
  uint8_t out[32];
  sha256(s.data(), s.size(), out);
  return hex(out, 32);
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // 7 is odd, so the low byte runs through all 256 values before it repeats: 3, 10, 17 and so on.
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 7 + 3);
  return v;
}

struct TempFile {
  std::string path;
  // mkstemp creates the file and replaces the X characters in tmpl with its real name, so path is
  // copied only afterwards. EXPECT is used because ASSERT returns from the function, which a
  // constructor does not allow.
  explicit TempFile(const std::vector<uint8_t>& data) {
    char tmpl[] = "/tmp/veldrun_hash_XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (!data.empty()) {
      EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    }
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

TEST(Crc32, StandardCheckValueAndEmpty) {
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(Crc32, MatchesBitwiseReferenceAcrossSlicingAndTail) {
  // Every length 0..40 at every start offset 0..7 exercises the tail-only
  // path, one slicing step plus a tail (9 bytes), and unaligned input.
  std::vector<uint8_t> buf = pattern(64);
  for (size_t off = 0; off < 8; off++)
    for (size_t n = 0; n <= 40; n++)
      ASSERT_EQ(crc32(buf.data() + off, n), crc32_reference(buf.data() + off, n))
          << "offset " << off << " length " << n;
}

TEST(Crc32, PiecesEqualWhole) {
  std::vector<uint8_t> buf = pattern(100);
  uint32_t whole = crc32(buf.data(), buf.size());
  for (size_t split = 0; split <= buf.size(); split++) {
    // crc32_update works on the raw register: the caller supplies the all-ones start and inverts
    // the final result. The splits at 0 and 100 also cover an empty piece on either side.
    uint32_t r = crc32_update(0xFFFFFFFFu, buf.data(), split);
    r = crc32_update(r, buf.data() + split, buf.size() - split);
    ASSERT_EQ(~r, whole) << "split at " << split;
  }
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 55 bytes: padding and length fit in one final block; 56: two blocks.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(sha_hex(c.input), c.digest);
    // The same through the incremental interface, one byte at a time.
    Sha256Context ctx;
    sha256_init(&ctx);
    for (char ch : c.input) sha256_update(&ctx, &ch, 1);
    uint8_t out[32];
    sha256_final(&ctx, out);
    EXPECT_EQ(hex(out, 32), c.digest);
  }
}

TEST(Sha256, UnevenPiecesEqualOneShot) {
  std::vector<uint8_t> buf = pattern(1000);
  uint8_t want[32];
  sha256(buf.data(), buf.size(), want);
  // The steps lie around the edges of the algorithm: 55 and 56 bytes, where the padding stops
  // fitting into one block, and 63 to 65 around the 64-byte block. Step 999 leaves a last piece of
  // one byte.
  for (size_t step : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 999u}) {
    Sha256Context ctx;
    sha256_init(&ctx);
    for (size_t i = 0; i < buf.size(); i += step)
      sha256_update(&ctx, buf.data() + i, std::min(step, buf.size() - i));
    // An empty update must change nothing, even with a null pointer.
    sha256_update(&ctx, nullptr, 0);
    uint8_t got[32];
    sha256_final(&ctx, got);
    EXPECT_EQ(hex(got, 32), hex(want, 32)) << "step " << step;
  }
}

TEST(FileSha256, OneMebibyteFileMatchesKnownDigest) {
  TempFile f(pattern(1 << 20));
  uint8_t out[32];
  ASSERT_EQ(file_sha256(f.path.c_str(), out), 0);
  EXPECT_EQ(hex(out, 32), "172c15dc2e12b50e523d8e657cbe7fbb11c1053252bbf1e1431077d57d8128fd");
}

TEST(FileSha256, SpansSeveralReadBlocks) {
  std::vector<uint8_t> data = pattern((1 << 20) * 2 + 77);
  TempFile f(data);
  uint8_t want[32], got[32];
  sha256(data.data(), data.size(), want);
  ASSERT_EQ(file_sha256(f.path.c_str(), got), 0);
  EXPECT_EQ(hex(got, 32), hex(want, 32));
}

TEST(FileSha256, EmptyFileGivesEmptyDigest) {
  TempFile f({});
  uint8_t out[32];
  ASSERT_EQ(file_sha256(f.path.c_str(), out), 0);
  EXPECT_EQ(hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileSha256, FailuresLeaveOutputUntouched) {
  uint8_t out[32];
  // The fill value makes any write to the digest visible. Both failures must leave it intact: 1
  // for a file that cannot be opened and 2 for one that cannot be read.
  memset(out, 0xAB, sizeof out);
  EXPECT_EQ(file_sha256("/nonexistent/veldrun/file.bin", out), 1);
  // A directory opens but cannot be read.
  EXPECT_EQ(file_sha256("/tmp", out), 2);
  for (uint8_t b : out) ASSERT_EQ(b, 0xAB);
}

TEST(Fnv1a32, KnownValuesAndSeededContinuation) {
  // With no input the result is the FNV offset basis, the start value of the hash.
  EXPECT_EQ(fnv1a32("", 0), 0x811C9DC5u);
  EXPECT_EQ(fnv1a32("a", 1), 0xE40C292Cu);
  EXPECT_EQ(fnv1a32("foobar", 6), 0xBF9CF968u);
  // The hash has no final step, so a finished result can serve as the seed for more bytes: "foo"
  // followed by "bar" equals "foobar".
  EXPECT_EQ(fnv1a32_update(fnv1a32("foo", 3), "bar", 3), 0xBF9CF968u);
}

}  // namespace
