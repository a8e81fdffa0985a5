// The text rules of the manifest format and the option value rules shared by
// the manifest reader, the selection operations and resolution. The reader
// itself is ModPackageManager::read_manifest (mods/mod_types.h).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mods/mod_types.h"

namespace VeldrunV4 {

// "http://" or "https://" in lowercase; nothing after the prefix is examined.
bool mod_is_http_url(std::string_view text);
// 1 to 512 bytes, relative, no drive letter, and after lexical normalisation
// (both '/' and '\' separate) no empty, "." or ".." element.
bool mod_is_safe_relative_path(std::string_view text);
// Whitespace and '_' removed; an even count of hex digits. Empty gives zero bytes.
bool mod_parse_hex(std::string_view text, std::vector<uint8_t>* out);
// Exactly 64 of 0-9 a-f.
bool mod_is_sha256_text(std::string_view text);

// "0", or an optional '-' and digits without a leading zero, within 64 bits.
bool mod_parse_canonical_int(std::string_view text, int64_t* out);
bool mod_option_value_valid(const ModOption& option, std::string_view value);
// Option id -> value text, supplied by the caller of mod_check_ordered_integer.
using ModValueLookup = std::function<std::string(const std::string& option_id)>;
bool mod_check_ordered_integer(const ModPackage& package, const ModConstraint& constraint,
                               const ModValueLookup& lookup, std::string* message);

bool mod_parse_encoding(std::string_view name, int32_t* out);

}  // namespace VeldrunV4
