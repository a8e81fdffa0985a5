#include "runtime/config/bios_catalog.h"

#include <cstdio>
#include <vector>

#include <sys/stat.h>

#include "runtime/config/hash.h"

// The published CRC-32 digests of the four accepted console BIOS images.
const BiosProfile kBiosProfiles[kBiosProfileCount] = {
    {"SCPH1001", "SCPH-1001", 0x37157331u, kBiosImageSize},
    {"SCPH5500", "SCPH-5500", 0xFF3EEB8Cu, kBiosImageSize},
    {"SCPH5501", "SCPH-5501", 0x8D8CB7E4u, kBiosImageSize},
    {"SCPH5552", "SCPH-5552", 0xD786F0B9u, kBiosImageSize},
};

const BiosProfile* bios_catalog_find(uint32_t crc, uint64_t size) {
  for (const BiosProfile& p : kBiosProfiles)
    if (p.crc32 == crc && p.size == size) return &p;
  return nullptr;
}

BiosFileIdentity bios_file_identity(const char* path) {
  BiosFileIdentity id{};
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (!f) return id;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {  // a folder is no image
    fclose(f);
    return id;
  }
  uint64_t len = 0;
  if (fseeko(f, 0, SEEK_END) == 0) {
    off_t end = ftello(f);
    if (end > 0) len = (uint64_t)end;
  }
  id.sized = true;
  id.len = len;
  // An empty file, or one far larger than any BIOS image, is never read.
  if (len == 0 || len > kBiosFileMaxBytes || fseeko(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return id;
  }
  std::vector<uint8_t> buf(len, 0);
  size_t got = fread(buf.data(), 1, len, f);
  fclose(f);
  if (got < len) return id;
  id.read = true;
  id.crc = crc32(buf.data(), buf.size());
  return id;
}
