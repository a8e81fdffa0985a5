/*
 * Loads a TOML file by reading its bytes, checking them as UTF-8 and parsing the text held in
 * memory. config_parse_toml_file takes its text from config_read_toml_text, which turns the offset
 * found by config_text_is_utf8 into a line and column. The parser works on that checked string and
 * does not open the file again, so it sees the same bytes that were validated.
 */
#include "runtime/config/toml_input.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

bool config_text_is_utf8(const uint8_t* data, size_t size, size_t* bad_offset) {
  size_t i = 0;
  while (i < size) {
    uint8_t c = data[i];
    size_t len;
    uint32_t min, cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      break;
    }
    // A sequence cut off by the end of the text stops with i still on its lead byte, which becomes
    // the reported offset.
    if (size - i < len) break;
    size_t k = 1;
    for (; k < len && (data[i + k] & 0xC0) == 0x80; k++) cp = (cp << 6) | (data[i + k] & 0x3F);
    // The bytes C0 AF decode to 0x2F, below the two-byte minimum of 0x80, so they are refused as
    // overlong.
    if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) break;
    i += len;
  }
  if (i == size) return true;
  if (bad_offset) *bad_offset = i;
  return false;
}

std::string config_read_toml_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) throw std::runtime_error("toml::parse: file open error -> " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("toml::parse: file read error -> " + path);
  size_t bad = 0;
  if (!config_text_is_utf8((const uint8_t*)text.data(), text.size(), &bad)) {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < bad; i++)
      if (text[i] == '\n') line++, line_start = i + 1;
    throw toml::syntax_error(fmt::format("{}: line {}, column {}: invalid UTF-8 (byte 0x{:02X}); the file must "
                                         "be saved as UTF-8",
                                         path, line, bad - line_start + 1, (unsigned)(uint8_t)text[bad]),
                             toml::source_location());
  }
  return text;
}

toml::value config_parse_toml_file(const std::string& path) {
  std::istringstream stream(config_read_toml_text(path));
  return toml::parse(stream, path);
}
