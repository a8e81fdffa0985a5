// A small ISO 9660 lookup on an open DiscImage: the root directory and the
// directories directly below it, user data as the image holds it (no mod
// patches). Every directory record is bounded by its own length and by the
// end of its sector, so a damaged directory lists less, never reads past it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DiscImage;

struct IsoDirEntry {
  std::string name;  // identifier up to its first ';'
  uint32_t extent_lba = 0;
  uint32_t size = 0;
  bool is_dir = false;
};

std::vector<IsoDirEntry> disc_image_list_dir(DiscImage* image, uint32_t extent_lba, uint32_t size);
std::vector<IsoDirEntry> disc_image_list_top_dir(DiscImage* image, const std::string& dir_name);
bool disc_image_find_file(DiscImage* image, const std::string& path, IsoDirEntry* out);
size_t disc_image_read_file(DiscImage* image, const std::string& path, uint8_t* buffer, size_t max_bytes);
// Parses the record at `record`, of which `available` bytes may be read.
// False for a record that is too short, runs past `available`, or whose
// identifier runs past the record.
bool iso_parse_dir_record(const uint8_t* record, size_t available, IsoDirEntry* out);
