// The references here are derived independently of the table-driven code:
// the EDC polynomial is multiplied out from its two published factors and
// applied bit by bit, and the ECC is checked against the defining parity
// equations of the P and Q vectors (both syndromes zero over GF(2^8) with
// x^8+x^4+x^3+x^2+1), evaluated with a plain shift-and-add multiply.
#include "cdrom/cd_edc_ecc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Product of two polynomials over GF(2), bit i = coefficient of x^i.
uint64_t gf2_poly_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i)
    if (b & (1ull << i)) r ^= a << i;
  return r;
}

uint32_t reflect32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i)
    if (v & (1u << i)) r |= 1u << (31 - i);
  return r;
}

// Bit-serial EDC: (x^16+x^15+x^2+1)(x^16+x^2+x+1), least significant bit first.
uint32_t slow_edc(const uint8_t* p, size_t n) {
  const uint64_t poly = gf2_poly_mul((1ull << 16) | (1ull << 15) | (1ull << 2) | 1,
                                     (1ull << 16) | (1ull << 2) | (1ull << 1) | 1);
  const uint32_t rpoly = reflect32(static_cast<uint32_t>(poly));  // drop x^32, reverse
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      const uint32_t in = (p[i] >> bit) & 1;
      const uint32_t fb = (crc ^ in) & 1;
      crc >>= 1;
      if (fb) crc ^= rpoly;
    }
  }
  return crc;
}

uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint32_t x = a, r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & (1 << i)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(r);
}

uint8_t gf_pow_alpha(int e) {
  uint8_t r = 1;
  for (int i = 0; i < e; ++i) r = gf_mul(r, 2);
  return r;
}

// Byte of word w (counted from the header, 2 bytes per word) in plane b.
uint8_t word_byte(const uint8_t* sector, int w, int b) { return sector[12 + 2 * w + b]; }

// Syndromes of a codeword c_0..c_{n-1}: S0 = sum c_i, S1 = sum c_i * alpha^(n-1-i).
void syndromes(const std::vector<uint8_t>& c, uint8_t& s0, uint8_t& s1) {
  s0 = 0;
  s1 = 0;
  const int n = static_cast<int>(c.size());
  for (int i = 0; i < n; ++i) {
    s0 ^= c[i];
    s1 ^= gf_mul(c[i], gf_pow_alpha(n - 1 - i));
  }
}

// Counts P and Q vectors whose syndromes are not both zero.
int parity_failures(const uint8_t* sector) {
  int failures = 0;
  for (int plane = 0; plane < 2; ++plane) {
    // P vectors: column np of the 26 x 43 word matrix (24 data rows + 2 parity rows).
    for (int np = 0; np < 43; ++np) {
      std::vector<uint8_t> v;
      for (int mp = 0; mp < 26; ++mp) v.push_back(word_byte(sector, 43 * mp + np, plane));
      uint8_t s0, s1;
      syndromes(v, s0, s1);
      if (s0 || s1) ++failures;
    }
    // Q vectors: diagonal nq through the 1118 words of data and P, then its
    // two parity words stored after them.
    for (int nq = 0; nq < 26; ++nq) {
      std::vector<uint8_t> v;
      for (int mq = 0; mq < 43; ++mq) v.push_back(word_byte(sector, (44 * mq + 43 * nq) % 1118, plane));
      v.push_back(word_byte(sector, 1118 + nq, plane));
      v.push_back(word_byte(sector, 1144 + nq, plane));
      uint8_t s0, s1;
      syndromes(v, s0, s1);
      if (s0 || s1) ++failures;
    }
  }
  return failures;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

}  // namespace

TEST(CdEdc, MatchesBitSerialReferenceAndCatalogueCheckValue) {
  // Published check value of this CRC (CRC-32/CD-ROM-EDC) over "123456789".
  const char* check = "123456789";
  EXPECT_EQ(cd_edc_compute(reinterpret_cast<const uint8_t*>(check), 9), 0x6EC2EDC4u);
  EXPECT_EQ(slow_edc(reinterpret_cast<const uint8_t*>(check), 9), 0x6EC2EDC4u);

  EXPECT_EQ(cd_edc_compute(nullptr, 0), 0u);
  for (size_t n : {1u, 3u, 2056u, 2064u, 2332u}) {
    const auto data = random_bytes(n, static_cast<uint32_t>(n));
    EXPECT_EQ(cd_edc_compute(data.data(), n), slow_edc(data.data(), n)) << "length " << n;
  }
}

TEST(CdSector, MsfIsBcdWithTwoSecondOffset) {
  struct Case { uint32_t lba; uint8_t m, s, f; };
  const Case cases[] = {
      {0, 0x00, 0x02, 0x00},    {16, 0x00, 0x02, 0x16},  {74, 0x00, 0x02, 0x74},
      {75, 0x00, 0x03, 0x00},   {4350, 0x01, 0x00, 0x00}, {449849, 0x99, 0x59, 0x74},
  };
  for (const Case& c : cases) {
    uint8_t msf[3];
    cd_lba_to_bcd_msf(c.lba, msf);
    EXPECT_EQ(msf[0], c.m) << c.lba;
    EXPECT_EQ(msf[1], c.s) << c.lba;
    EXPECT_EQ(msf[2], c.f) << c.lba;
  }
}

TEST(CdSector, Mode1LayoutEdcAndParity) {
  const auto user = random_bytes(2048, 1);
  uint8_t s[2352];
  std::memset(s, 0xAA, sizeof s);
  cd_sector_build_mode1(s, 16, user.data());

  const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  EXPECT_EQ(std::memcmp(s, sync, 12), 0);
  EXPECT_EQ(s[12], 0x00);
  EXPECT_EQ(s[13], 0x02);
  EXPECT_EQ(s[14], 0x16);
  EXPECT_EQ(s[15], 1);
  EXPECT_EQ(std::memcmp(s + 16, user.data(), 2048), 0);
  EXPECT_EQ(le32(s + 2064), slow_edc(s, 2064));
  for (int i = 2068; i < 2076; ++i) EXPECT_EQ(s[i], 0) << i;
  EXPECT_EQ(parity_failures(s), 0);

  // The header takes part in mode 1 parity: a new address changes it.
  uint8_t t[2352];
  cd_sector_build_mode1(t, 17, user.data());
  EXPECT_NE(std::memcmp(s + 2076, t + 2076, 276), 0);
}

TEST(CdSector, Mode2Form1ParityTreatsHeaderAsZero) {
  const auto user = random_bytes(2048, 2);
  const uint8_t sub[4] = {0, 0, kCdSubmodeData | kCdSubmodeEor | kCdSubmodeEof, 0};
  uint8_t s[2352];
  cd_sector_build_mode2_form1(s, 1000, sub, user.data());

  uint8_t msf[3];
  cd_lba_to_bcd_msf(1000, msf);
  EXPECT_EQ(std::memcmp(s + 12, msf, 3), 0);
  EXPECT_EQ(s[15], 2);
  EXPECT_EQ(std::memcmp(s + 16, sub, 4), 0);
  EXPECT_EQ(std::memcmp(s + 20, sub, 4), 0);
  EXPECT_EQ(std::memcmp(s + 24, user.data(), 2048), 0);
  EXPECT_EQ(le32(s + 2072), slow_edc(s + 16, 2056));

  // The parity equations hold with the header zeroed, and the header bytes are kept.
  uint8_t z[2352];
  std::memcpy(z, s, sizeof z);
  std::memset(z + 12, 0, 4);
  EXPECT_EQ(parity_failures(z), 0);
  EXPECT_GT(parity_failures(s), 0);

  // So the parity does not depend on the address.
  uint8_t t[2352];
  cd_sector_build_mode2_form1(t, 5, sub, user.data());
  EXPECT_EQ(std::memcmp(s + 2072, t + 2072, 280), 0);
}

TEST(CdSector, ParityCatchesOneCorruptedByte) {
  const auto user = random_bytes(2048, 3);
  uint8_t s[2352];
  cd_sector_build_mode1(s, 200, user.data());
  for (int pos : {12, 16, 1000, 2075, 2076, 2351}) {
    uint8_t t[2352];
    std::memcpy(t, s, sizeof t);
    t[pos] ^= 0x5A;
    // A byte lies on exactly one P vector and one Q vector (parity bytes: one of them).
    EXPECT_GE(parity_failures(t), 1) << pos;
  }
}

TEST(CdSector, Form2LayoutAndGenerateLeavesOtherBytes) {
  const auto user = random_bytes(2324, 4);
  const uint8_t sub[4] = {1, 1, kCdSubmodeForm2 | kCdSubmodeAudio | kCdSubmodeRealTime, 0};
  uint8_t s[2352];
  cd_sector_build_mode2_form2(s, 300, sub, user.data());
  EXPECT_EQ(s[15], 2);
  EXPECT_EQ(std::memcmp(s + 20, sub, 4), 0);
  EXPECT_EQ(std::memcmp(s + 24, user.data(), 2324), 0);
  EXPECT_EQ(le32(s + 2348), slow_edc(s + 16, 2332));

  // Regenerating the parity of a finished sector only rewrites what it must.
  uint8_t m[2352];
  cd_sector_build_mode1(m, 7, user.data());
  uint8_t before[2352];
  std::memcpy(before, m, sizeof m);
  std::memset(m + 2076, 0, 276);
  cd_ecc_generate(m);
  EXPECT_EQ(std::memcmp(m, before, sizeof m), 0);
}
