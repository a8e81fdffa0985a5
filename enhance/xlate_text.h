// Text translation: the character mapping and hex decoding its tables use.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The full-width Shift-JIS code for an ASCII character; 0x8140 (the
// full-width space) for anything without a full-width form here.
uint16_t xlate_ascii_to_sjis(int c);
// Decodes hexadecimal text, two digits per byte, either case. A stray digit
// or a pair that is not hexadecimal rejects the whole text (0, out cleared):
// a truncated source could otherwise match some other string.
int xlate_parse_hex(const std::string& text, std::vector<uint8_t>* out);
