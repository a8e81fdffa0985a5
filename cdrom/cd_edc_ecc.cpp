/*
 * Computes the checksum and parity of raw CD sectors and assembles whole 2352-byte sectors around
 * user data. Both codes run off one set of lookup tables, built on first use and only read
 * afterwards. The builders write into the caller's buffer in a fixed order: sync and header, the
 * subheader in mode 2, user data, EDC, then parity, because each code covers bytes written before
 * it. Form 2 sectors end with the EDC and carry no parity.
 */
#include "cdrom/cd_edc_ecc.h"

#include <cstring>

namespace {

struct CdCodeTables {
  uint32_t edc[256];
  uint8_t ecc_f[256];  // multiply by alpha in GF(2^8) with x^8+x^4+x^3+x^2+1
  uint8_t ecc_b[256];  // divide by (alpha + 1)
};

CdCodeTables cd_tables_build() {
  CdCodeTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t j = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
    t.ecc_f[i] = static_cast<uint8_t>(j);
    // i ^ j is i times (alpha + 1), so storing i there inverts that product. For i = 0x80, j is
    // 0x1D and ecc_b[0x9D] becomes 0x80. No two i share a product, so all 256 entries are filled.
    t.ecc_b[i ^ j] = static_cast<uint8_t>(i);
    uint32_t edc = i;
    for (int k = 0; k < 8; ++k) edc = (edc >> 1) ^ ((edc & 1) ? 0xD8018001u : 0);
    t.edc[i] = edc;
  }
  return t;
}

const CdCodeTables& cd_tables() {
  static const CdCodeTables tables = cd_tables_build();
  return tables;
}

// One family of Reed-Solomon parity vectors over the 16-bit-word matrix that
// starts at the header. Each "major" is one vector in one byte plane; its
// bytes are visited "minor_count" times, stepping "minor_inc" bytes and
// wrapping within the vector area. Two parity bytes per vector go to
// dest[major] and dest[major + major_count].
void cd_ecc_block(const uint8_t* src, uint32_t major_count, uint32_t minor_count,
                  uint32_t major_mult, uint32_t minor_inc, uint8_t* dest) {
  const CdCodeTables& t = cd_tables();
  const uint32_t size = major_count * minor_count;
  for (uint32_t major = 0; major < major_count; ++major) {
    // The low bit of major picks the byte plane, the rest the word: major 3 starts at byte 3 for P
    // (mult 2) and at byte 87 for Q (mult 86).
    uint32_t index = (major >> 1) * major_mult + (major & 1);
    uint8_t ecc_a = 0;
    uint8_t ecc_b = 0;
    for (uint32_t minor = 0; minor < minor_count; ++minor) {
      const uint8_t v = src[index];
      index += minor_inc;
      // One subtraction is enough because minor_inc is below size. In Q, 2150 + 88 = 2238 wraps to
      // 2.
      if (index >= size) index -= size;
      ecc_a ^= v;
      ecc_b ^= v;
      ecc_a = t.ecc_f[ecc_a];
    }
    // Solves for the two parity bytes that bring both the plain XOR and the alpha-weighted sum of
    // the whole vector to zero.
    ecc_a = t.ecc_b[t.ecc_f[ecc_a] ^ ecc_b];
    dest[major] = ecc_a;
    dest[major + major_count] = static_cast<uint8_t>(ecc_a ^ ecc_b);
  }
}

// Holds two digits only, so v must be below 100; 59 gives 0x59.
uint8_t cd_bcd(uint32_t v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

void cd_put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void cd_header_write(uint8_t out[2352], uint32_t lba, uint8_t mode) {
  cd_sync_write(out);
  cd_lba_to_bcd_msf(lba, out + kCdHeaderOffset);
  out[kCdHeaderOffset + 3] = mode;
}

void cd_subheader_write(uint8_t out[2352], const uint8_t subheader[4]) {
  std::memcpy(out + kCdSubheaderOffset, subheader, 4);
  std::memcpy(out + kCdSubheaderOffset + 4, subheader, 4);
}

}  // namespace

uint32_t cd_edc_compute(const uint8_t* data, size_t len) {
  const CdCodeTables& t = cd_tables();
  uint32_t edc = 0;
  for (size_t i = 0; i < len; ++i) edc = (edc >> 8) ^ t.edc[(edc ^ data[i]) & 0xFF];
  return edc;
}

void cd_ecc_generate(uint8_t sector[2352]) {
  uint8_t saved_header[4] = {};
  const bool zero_header = sector[kCdHeaderOffset + 3] == 2;
  if (zero_header) {
    std::memcpy(saved_header, sector + kCdHeaderOffset, 4);
    std::memset(sector + kCdHeaderOffset, 0, 4);
  }
  // P: 43 columns of 24 words (x2 byte planes), Q: 26 diagonals of 43 words.
  cd_ecc_block(sector + kCdHeaderOffset, 86, 24, 2, 86, sector + kCdEccPOffset);
  // Q spans 52 * 43 = 2236 bytes, the 2064 that P covers plus the 172 bytes of P parity, so P has
  // to be written first.
  cd_ecc_block(sector + kCdHeaderOffset, 52, 43, 86, 88, sector + kCdEccQOffset);
  if (zero_header) std::memcpy(sector + kCdHeaderOffset, saved_header, 4);
}

void cd_sync_write(uint8_t out[12]) {
  out[0] = 0x00;
  std::memset(out + 1, 0xFF, 10);
  out[11] = 0x00;
}

void cd_lba_to_bcd_msf(uint32_t lba, uint8_t msf[3]) {
  const uint32_t pos = lba + 150;
  msf[0] = cd_bcd(pos / (75 * 60));
  msf[1] = cd_bcd((pos / 75) % 60);
  msf[2] = cd_bcd(pos % 75);
}

void cd_sector_build_mode1(uint8_t out[2352], uint32_t lba, const uint8_t user[2048]) {
  cd_header_write(out, lba, 1);
  std::memcpy(out + kCdMode1UserOffset, user, kCdUserSize);
  cd_put_le32(out + 2064, cd_edc_compute(out, 2064));
  // These bytes lie inside the area the parity covers, so they must be cleared before
  // cd_ecc_generate.
  std::memset(out + 2068, 0, 8);
  cd_ecc_generate(out);
}

void cd_sector_build_mode2_form1(uint8_t out[2352], uint32_t lba, const uint8_t subheader[4],
                                 const uint8_t user[2048]) {
  cd_header_write(out, lba, 2);
  cd_subheader_write(out, subheader);
  std::memcpy(out + kCdMode2UserOffset, user, kCdUserSize);
  // Covers bytes 16 to 2071; unlike mode 1, sync and header stay out of the sum.
  cd_put_le32(out + 2072, cd_edc_compute(out + kCdSubheaderOffset, 8 + kCdUserSize));
  cd_ecc_generate(out);
}

void cd_sector_build_mode2_form2(uint8_t out[2352], uint32_t lba, const uint8_t subheader[4],
                                 const uint8_t user[2324]) {
  cd_header_write(out, lba, 2);
  cd_subheader_write(out, subheader);
  std::memcpy(out + kCdMode2UserOffset, user, kCdForm2UserSize);
  // The EDC fills bytes 2348 to 2351, the end of the sector.
  cd_put_le32(out + 2348, cd_edc_compute(out + kCdSubheaderOffset, 8 + kCdForm2UserSize));
}
