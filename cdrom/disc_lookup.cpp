/*
 * Finds and reads files by walking directory records in 2048-byte user sectors. A path is split
 * once, the root is listed, a named subdirectory is listed in turn, and the matching entry gives
 * the extent that the file read copies from. Listings are not cached, so each lookup reads the
 * directory sectors again. The image must be open with its root directory LBA and size filled in;
 * a zero in either gives an empty root.
 */
#include "cdrom/disc_lookup.h"

#include <cctype>
#include <cstring>

#include "cdrom/disc_image.h"

static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

bool iso_parse_dir_record(const uint8_t* record, size_t available, IsoDirEntry* out) {
  if (!record || !out || available < 1) return false;
  size_t len = record[0];
  // The identifier length sits in byte 32, so a record needs at least 33 bytes before that byte
  // may be read.
  if (len <= 32 || len > available) return false;
  size_t id_len = record[32];
  if (id_len == 0 || 33 + id_len > len) return false;
  const char* id = (const char*)record + 33;
  size_t n = 0;
  while (n < id_len && id[n] != ';') n++;
  out->name.assign(id, n);
  // ISO 9660 stores these numbers in both byte orders; offsets 2 and 10 are the little-endian
  // copies.
  out->extent_lba = le32(record + 2);
  out->size = le32(record + 10);
  out->is_dir = (record[25] & 2) != 0;
  return true;
}

std::vector<IsoDirEntry> disc_image_list_dir(DiscImage* image, uint32_t extent_lba, uint32_t size) {
  std::vector<IsoDirEntry> list;
  if (size == 0 || extent_lba == 0 || !image || !image->open) return list;
  // Rounds up, so 2049 bytes take 2 sectors. The sum is 64-bit because a size near 4 GiB would
  // wrap in 32 bits.
  uint64_t sectors = ((uint64_t)size + 2047) / 2048;
  // Sectors past the lead-out cannot be read; checking first keeps a damaged
  // size from sizing the buffer.
  if ((uint64_t)extent_lba + sectors > disc_image_leadout(image)) return list;
  std::vector<uint8_t> buf((size_t)sectors * 2048, 0);
  for (uint64_t i = 0; i < sectors; i++)
    if (!disc_image_read_user(image, extent_lba + (uint32_t)i, buf.data() + i * 2048)) return list;

  size_t off = 0;
  while (off < size) {
    size_t in_sector = off % 2048;
    uint8_t len = buf[off];
    // Zero is padding up to the sector's end: at offset 2000 the walk skips 48 bytes to 2048. A
    // zero at the start of a sector ends the directory.
    if (len == 0) {
      if (in_sector == 0) break;
      off += 2048 - in_sector;
      continue;
    }
    // A record never crosses its sector's end; one that does ends the listing.
    if (in_sector + len > 2048) break;
    const uint8_t* rec = buf.data() + off;
    // Moves on before parsing, so a record skipped by one of the checks below cannot stall the
    // loop.
    off += len;
    IsoDirEntry e;
    if (!iso_parse_dir_record(rec, len, &e)) continue;
    // One-byte identifiers 0 and 1 are the directory itself and its parent.
    if (rec[32] == 1 && (rec[33] == 0 || rec[33] == 1)) continue;
    if (e.name == "." || e.name == "..") continue;
    list.push_back(e);
  }
  return list;
}

std::vector<IsoDirEntry> disc_image_list_top_dir(DiscImage* image, const std::string& dir_name) {
  if (!image || !image->open) return {};
  std::vector<IsoDirEntry> root = disc_image_list_dir(image, image->root_dir_lba, image->root_dir_size);
  if (dir_name.empty()) return root;
  std::string want = upper(dir_name);
  for (const IsoDirEntry& e : root) {
    if (!e.is_dir || upper(e.name) != want) continue;
    return disc_image_list_dir(image, e.extent_lba, e.size ? e.size : 2048);
  }
  return {};
}

bool disc_image_find_file(DiscImage* image, const std::string& path, IsoDirEntry* out) {
  if (!image || !image->open || !out) return false;
  // Only one separator counts: "A/B/C" looks for an entry named "B/C" in A. A leading slash leaves
  // an empty directory name, which lists the root.
  size_t sep = path.find('/');
  if (sep == std::string::npos) sep = path.find('\\');
  std::vector<IsoDirEntry> entries;
  std::string name;
  if (sep == std::string::npos) {
    entries = disc_image_list_top_dir(image, "");
    name = path;
  } else {
    entries = disc_image_list_top_dir(image, path.substr(0, sep));
    name = path.substr(sep + 1);
  }
  std::string want = upper(name);
  for (const IsoDirEntry& e : entries) {
    if (upper(e.name) == want) {
      *out = e;
      return true;
    }
  }
  return false;
}

size_t disc_image_read_file(DiscImage* image, const std::string& path, uint8_t* buffer, size_t max_bytes) {
  IsoDirEntry e;
  if (!buffer || !disc_image_find_file(image, path, &e)) return 0;
  size_t n = max_bytes < e.size ? max_bytes : e.size;
  size_t done = 0;
  uint8_t sector[2048];
  for (uint32_t lba = e.extent_lba; done < n; lba++) {
    // An unreadable sector ends the copy, and the bytes before it still count in the result.
    if (!disc_image_read_user(image, lba, sector)) break;
    // The last sector may be copied in part: 5000 bytes go as 2048, 2048 and 904.
    size_t take = n - done < 2048 ? n - done : 2048;
    std::memcpy(buffer + done, sector, take);
    done += take;
  }
  return done;
}
