// The ZIP reader of package installation: the central directory checked in
// full before anything is written, and each entry's payload verified against
// its CRC-32. Works on a byte buffer, so it can be driven without files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VeldrunV4 {

constexpr uint32_t kZipMaxEntries = 4096;
constexpr uint64_t kZipMaxExpanded = 268435456;  // sum of uncompressed sizes

struct ZipEntry {
  std::string name;  // backslashes turned into '/'
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_header_offset = 0;
  bool is_directory = false;
};

// Reads and checks the central directory; requires a root manifest.toml.
bool mod_zip_read_directory(const uint8_t* data, size_t size, std::vector<ZipEntry>* entries,
                            std::string* error);
// The entry's bytes, CRC-checked: a stored entry points into `data`, a
// deflated one is decoded into `scratch`. `*out` may be null for an empty entry.
bool mod_zip_entry_payload(const uint8_t* data, size_t size, const ZipEntry& entry,
                           std::vector<uint8_t>* scratch, const uint8_t** out, std::string* error);
}  // namespace VeldrunV4
