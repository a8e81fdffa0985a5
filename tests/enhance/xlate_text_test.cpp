// Shift-JIS mapping and hex decoding of the translation tables.
#include <gtest/gtest.h>

#include "enhance/xlate_text.h"

namespace {

// The pairs test both ends of each run, such as A at 0x8260 and Z 25 later at 0x8279. Characters
// without a mapping, and values outside ASCII such as -1, become the full-width space 0x8140.
TEST(XlateText, AsciiToFullWidthShiftJis) {
  struct Case {
    int c;
    uint16_t sjis;
  } cases[] = {
      {'0', 0x824F}, {'9', 0x8258}, {'A', 0x8260}, {'Z', 0x8279}, {'a', 0x8281}, {'z', 0x829A},
      {'!', 0x8149}, {'?', 0x8148}, {'@', 0x8197}, {'_', 0x8151}, {'/', 0x815E}, {'-', 0x817C},
      {' ', 0x8140}, {'#', 0x8140}, {'~', 0x8140}, {'\\', 0x8140}, {0x80, 0x8140}, {-1, 0x8140},
  };
  for (const Case& k : cases) EXPECT_EQ(xlate_ascii_to_sjis(k.c), k.sjis) << "char " << k.c;
}

TEST(XlateText, HexDecodingRejectsBadOrTruncatedText) {
  std::vector<uint8_t> b;
  ASSERT_EQ(xlate_parse_hex("82A0aBff00", &b), 1);
  EXPECT_EQ(b, (std::vector<uint8_t>{0x82, 0xA0, 0xAB, 0xFF, 0x00}));
  // Empty text is valid and gives no bytes, unlike the failures below.
  ASSERT_EQ(xlate_parse_hex("", &b), 1);
  EXPECT_TRUE(b.empty());
  // The good leading pair 82A0 must not remain in the output after a failure.
  EXPECT_EQ(xlate_parse_hex("82A0zz82", &b), 0) << "a bad pair in the middle";
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(xlate_parse_hex("82A", &b), 0) << "a stray digit";
}

}  // namespace
