/*
 * Two stateless helpers that do not call each other: one maps a character by range offsets and a
 * switch, the other builds bytes from pairs of digits.
 */
#include "enhance/xlate_text.h"

uint16_t xlate_ascii_to_sjis(int c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return (uint16_t)(c + 0x821F);
  // The offset is one higher than for capitals because Shift-JIS skips trail byte 0x7F: 'Z' gives
  // 0x8279, 'a' gives 0x8281.
  if (c >= 'a' && c <= 'z') return (uint16_t)(c + 0x8220);
  switch (c) {
    case '!': return 0x8149;
    case '"': return 0x8168;
    case '$': return 0x8190;
    case '%': return 0x8193;
    case '&': return 0x8195;
    case '\'': return 0x8166;
    case '(': return 0x8169;
    case ')': return 0x816A;
    case '*': return 0x8196;
    case '+': return 0x817B;
    case ',': return 0x8143;
    case '-': return 0x817C;
    case '.': return 0x8144;
    case '/': return 0x815E;
    case ':': return 0x8146;
    case ';': return 0x8147;
    case '<': return 0x8183;
    case '=': return 0x8181;
    case '>': return 0x8184;
    case '?': return 0x8148;
    case '@': return 0x8197;
    case '[': return 0x816D;
    case ']': return 0x816E;
    case '_': return 0x8151;
    // A real space also ends here, so the result cannot tell it from an unmapped character such as
    // '#'.
    default: return 0x8140;
  }
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text returns 1 with out empty; only the return value tells it from a rejected text.
int xlate_parse_hex(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 2) return 0;
  out->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Drops bytes already decoded: "41G0" leaves nothing, not 0x41.
      out->clear();
      return 0;
    }
    out->push_back((uint8_t)(hi << 4 | lo));
  }
  return 1;
}
