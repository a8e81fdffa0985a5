// The shared vocabulary of mod packages: the identifier rule, release
// channels, version texts with their order and requirement operators, the
// feature and option lookups, the capped whole-file read and the SHA-256 text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mods/mod_types.h"

namespace VeldrunV4 {

// 1 to 96 bytes of a-z, 0-9, '-', '.', '_'; neither first nor last byte '.'.
bool mod_is_valid_id(std::string_view id);

// Exactly "stable", "experimental" or "developer"; `out` untouched otherwise.
bool mod_parse_channel(std::string_view text, int32_t* out);

ModVersion mod_parse_version(std::string_view text);
// Negative, zero or positive; only the sign carries meaning.
int mod_compare_versions(std::string_view a, std::string_view b);
bool mod_version_satisfies(std::string_view version, std::string_view requirement);

const ModFeature* mod_find_feature(const std::vector<ModFeature>& features, std::string_view id);
const ModOption* mod_find_option(const std::vector<ModOption>& options, std::string_view feature,
                                 std::string_view id);

// Largest file mod_read_file_capped accepts (256 MiB).
constexpr uint64_t kModFileCap = 268435456;
bool mod_read_file_capped(const std::filesystem::path& path, std::vector<uint8_t>& out,
                          std::string* error);

std::string mod_sha256_hex(const void* data, size_t len);
inline std::string mod_sha256_hex(std::string_view bytes) {
  return mod_sha256_hex(bytes.data(), bytes.size());
}

}  // namespace VeldrunV4
