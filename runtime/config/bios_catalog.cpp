#include "runtime/config/bios_catalog.h"

#include <cstdio>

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
  // Read in pieces through one small buffer: a buffer of the whole image
  // would be allocated and faulted in afresh for every check.
  uint8_t piece[32 * 1024];
  uint32_t crc = 0xFFFFFFFFu;
  uint64_t done = 0;
  while (done < len) {
    size_t want = (size_t)(len - done < sizeof piece ? len - done : sizeof piece);
    size_t got = fread(piece, 1, want, f);
    crc = crc32_update(crc, piece, got);
    done += got;
    if (got < want) break;
  }
  fclose(f);
  if (done < len) return id;
  id.read = true;
  id.crc = ~crc;
  return id;
}
