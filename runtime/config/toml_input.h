// The one way configuration files reach the TOML parser. toml11 3.7.1 reads
// past its buffer on some malformed UTF-8 (a quoted key holding a stray lead
// byte), so every file is checked to be valid UTF-8 before it is parsed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <toml.hpp>

// True when [data, data + size) is well-formed UTF-8 (no overlong forms,
// surrogates or code points above U+10FFFF). Otherwise *bad_offset (when
// given) is the offset of the first byte of the bad sequence.
bool config_text_is_utf8(const uint8_t* data, size_t size, size_t* bad_offset);

// Reads and parses a TOML file. A file that cannot be read throws
// std::runtime_error; invalid UTF-8 throws toml::syntax_error naming the line
// and column, like any other syntax error, so each reader keeps its usual
// parse-error path.
toml::value config_parse_toml_file(const std::string& path);
// The file's text, read and checked as config_parse_toml_file does, for
// readers that parse into their own TOML value type.
std::string config_read_toml_text(const std::string& path);
