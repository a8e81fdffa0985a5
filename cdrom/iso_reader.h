// Files of the game disc by ISO 9660 path, as the host sees the disc after the
// active mod plan patched it. Each path-level call opens its own image of the
// current disc (the mod plan's derived disc when there is one, else the stock
// disc) and closes it before returning; nothing is cached between calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DiscImage;

// Largest file served: 360,000 sectors of 2048 bytes.
constexpr uint32_t kDiscIsoMaxFileSize = 737280000u;

// 2048 bytes of user data from a mode 1 or mode 2 form 1 sector (or from an
// image of 2048-byte sectors), with the mod plan's patches applied.
bool disc_image_read_data_sector(DiscImage* image, uint32_t lba, uint8_t out[2048]);
// Resolves a '/' or '\' separated path, case-insensitively and ignoring the
// disc's version suffixes. An empty path is the root directory.
bool disc_iso_walk_path(DiscImage* image, const std::string& path, uint32_t* extent_lba, uint32_t* data_length,
                        bool* is_dir);
int disc_iso_find_file(const char* path, uint32_t* extent_lba, uint32_t* size);
// Loads a whole file (rounded up to whole sectors); max_size 0 = only the
// overall limit. On failure `error` (when given) is "<path>: <reason>".
bool disc_iso_load_file(const char* path, uint32_t max_size, std::vector<uint8_t>& out, uint32_t* extent_lba,
                        uint32_t* size, std::string* error);
// Copies exactly the file's bytes; with a null buffer and size 0 it only
// reports the size.
int disc_iso_read_file(const char* path, uint8_t* buffer, size_t buffer_size, uint32_t* file_size);
