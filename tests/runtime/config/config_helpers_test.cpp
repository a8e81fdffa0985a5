/*
 * Checks small configuration helpers one at a time: the hashing of a site list, the parsing of pad
 * mode words and the test for whether a MIPS instruction reads a register. Hash expectations are
 * built from plain byte arrays fed to fnv1a32_update, and the instruction words are assembled from
 * their fields by r_type and i_type.
 */
#include "runtime/config/config_helpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/config/hash.h"

namespace {

TEST(SiteList, OrderAndRepeatsDoNotMatter) {
  std::vector<uint32_t> a = {0x80012340, 0x80010000, 0x80011000};
  std::vector<uint32_t> b = {0x80011000, 0x80010000, 0x80012340, 0x80010000};
  uint32_t ha = kConfigFingerprintSeed, hb = kConfigFingerprintSeed;
  config_fingerprint_site_list(&ha, "cull_bias", &a);
  config_fingerprint_site_list(&hb, "cull_bias", &b);
  EXPECT_EQ(ha, hb);
  // The list is sorted and stripped of repeats in place through the pointer, so the caller's
  // vector is changed by the call.
  EXPECT_EQ(b, (std::vector<uint32_t>{0x80010000, 0x80011000, 0x80012340}));
  uint32_t hc = kConfigFingerprintSeed;
  std::vector<uint32_t> c = a;
  config_fingerprint_site_list(&hc, "cull_range", &c);
  EXPECT_NE(hc, ha);  // the label counts
}

TEST(SiteList, ByteLayout) {
  // Label with its zero byte, count and values little-endian, FNV-1a.
  std::vector<uint32_t> list = {0x04030201};
  uint32_t h = 0x12345678;
  config_fingerprint_site_list(&h, "ab", &list);
  // The count 1 becomes 1, 0, 0, 0 and the value 0x04030201 becomes 1, 2, 3, 4, lowest byte first.
  const uint8_t bytes[] = {'a', 'b', 0, 1, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(h, fnv1a32_update(0x12345678, bytes, sizeof bytes));
  uint32_t e = 7;
  std::vector<uint32_t> empty;
  config_fingerprint_site_list(&e, "x", &empty);
  // An empty list still adds its label and a zero count to the hash.
  const uint8_t eb[] = {'x', 0, 0, 0, 0, 0};
  EXPECT_EQ(e, fnv1a32_update(7, eb, sizeof eb));
}

TEST(PadMode, Words) {
  EXPECT_EQ(config_parse_pad_mode("DIGITAL", 0), 2);
  EXPECT_EQ(config_parse_pad_mode("Analog", 0), 1);
  // An unknown word gives back the second argument, here 7, while hybrid makes this parser throw
  // and the lenient one return 1.
  EXPECT_EQ(config_parse_pad_mode("dualshock", 7), 7);
  EXPECT_EQ(config_parse_pad_mode_lenient("Hybrid", 2), 1);
  EXPECT_EQ(config_parse_pad_mode_lenient("x", 2), 2);
  try {
    config_parse_pad_mode("hybrid", 1);
    FAIL() << "hybrid accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
                 "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
  }
}

uint32_t r_type(int rs, int rt, int rd, int shamt, int fn) {
  return (uint32_t)(rs << 21 | rt << 16 | rd << 11 | shamt << 6 | fn);
}
// The mask keeps a negative immediate from spilling its sign bits into the register and opcode
// fields.
uint32_t i_type(int op, int rs, int rt, int imm) {
  return (uint32_t)(op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF));
}

TEST(MipsReadsRegister, Forms) {
  const uint32_t addu = r_type(4, 5, 3, 0, 33);  // ADDU $3, $4, $5
  EXPECT_TRUE(mips_reads_register(addu, 4));
  EXPECT_TRUE(mips_reads_register(addu, 5));
  EXPECT_FALSE(mips_reads_register(addu, 3));
  EXPECT_FALSE(mips_reads_register(i_type(15, 0, 4, 0x8001), 4));  // LUI $4
  EXPECT_FALSE(mips_reads_register(r_type(0, 0, 0, 0, 33), 0));    // register 0
  EXPECT_TRUE(mips_reads_register(r_type(9, 8, 2, 3, 0), 8));      // SLL reads rt only
  EXPECT_FALSE(mips_reads_register(r_type(9, 8, 2, 3, 0), 9));
  EXPECT_TRUE(mips_reads_register(r_type(9, 8, 2, 0, 4), 9));      // SLLV reads rs and rt
  EXPECT_TRUE(mips_reads_register(i_type(9, 7, 2, 4), 7));         // ADDIU reads rs
  EXPECT_FALSE(mips_reads_register(i_type(9, 7, 2, 4), 2));
  EXPECT_TRUE(mips_reads_register(r_type(6, 7, 2, 0, 43), 7));     // SLTU
  EXPECT_FALSE(mips_reads_register(r_type(6, 7, 2, 0, 8), 6));     // JR: not listed
  EXPECT_FALSE(mips_reads_register(i_type(35, 6, 2, 0), 6));       // LW
  // Register numbers run from 0 to 31, so 32 can match no field.
  EXPECT_FALSE(mips_reads_register(addu, 32));
}

}  // namespace
