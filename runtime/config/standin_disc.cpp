// STAND-IN for the disc image layer (see standin_disc.h): plain .iso files
// with 2048-byte sectors only.
#include "runtime/config/standin_disc.h"

#include <cstring>
#include <filesystem>
#include <vector>

static const uint32_t kSector = 2048;

// The cast comes before the multiplication because a 32-bit product would wrap from sector
// 2097152, the 4 GiB mark. A partial sector counts as failure.
static bool read_sector(FILE* f, uint32_t lba, uint8_t* out) {
  if (fseeko(f, (off_t)lba * kSector, SEEK_SET) != 0) return false;
  return fread(out, 1, kSector, f) == kSector;
}

// Built byte by byte, so neither host byte order nor alignment matters: 00 08 00 00 gives 2048.
static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

DiscMountChoice disc_choose_mount_path(const char* path) {
  DiscMountChoice c;
  c.mount_path = path ? path : "";
  std::filesystem::path p(c.mount_path);
  std::string ext = upper(p.extension().string());
  if (ext == ".BIN" || ext == ".IMG") {
    std::filesystem::path cue = p;
    cue.replace_extension(".cue");
    // With the error code overload, a failed lookup counts as no cue sheet instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(cue, ec)) c.mount_path = cue.string();
  }
  return c;
}

// ISO 9660 puts its first volume descriptor in sector 16, byte 32768, with "CD001" after a type
// byte. Any previous handle in img is overwritten, so destroy an open image before reusing it.
bool disc_image_open(DiscImage* img, const char* path) {
  img->file = path ? fopen(path, "rb") : nullptr;
  if (!img->file) return false;
  uint8_t pvd[kSector];
  if (!read_sector(img->file, 16, pvd) || memcmp(pvd + 1, "CD001", 5) != 0) {
    fclose(img->file);
    img->file = nullptr;
    return false;
  }
  return true;
}

void disc_image_destroy(DiscImage* img) {
  if (img->file) fclose(img->file);
  img->file = nullptr;
}

// `name` must already be upper-case and without a version, as disc_image_find_file passes it; only
// the names on disc are converted here.
static bool find_in_dir(FILE* f, uint32_t lba, uint32_t size, const std::string& name,
                        DiscDirEntry* out) {
  std::vector<uint8_t> sec(kSector);
  for (uint32_t off = 0; off < size; off += kSector) {
    if (!read_sector(f, lba + off / kSector, sec.data())) return false;
    for (uint32_t i = 0; i < kSector;) {
      uint8_t len = sec[i];
      // Records do not cross sectors, so a zero length marks padding and the search goes on in the
      // next sector. Without this stop, i would not advance.
      if (len == 0 || i + len > kSector) break;
      uint8_t name_len = sec[i + 32];
      std::string n((const char*)&sec[i + 33], name_len);
      size_t semi = n.find(';');
      if (semi != std::string::npos) n.resize(semi);
      if (upper(n) == name) {
        // Both numbers are stored in little-endian and then big-endian form; these offsets pick
        // the first. Bit 2 of the flags byte marks a directory.
        out->lba = le32(&sec[i + 2]);
        out->size = le32(&sec[i + 10]);
        out->is_dir = (sec[i + 25] & 2) != 0;
        return true;
      }
      i += len;
    }
  }
  return false;
}

bool disc_image_find_file(DiscImage* img, const char* path, DiscDirEntry* out) {
  if (!img || !img->file || !path) return false;
  uint8_t pvd[kSector];
  if (!read_sector(img->file, 16, pvd)) return false;
  // The root directory's own record is embedded at byte 156 of the descriptor, with the same field
  // offsets as other records.
  DiscDirEntry cur{le32(pvd + 156 + 2), le32(pvd + 156 + 10), true};
  std::string rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string part = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // Skips the empty parts of leading or doubled slashes; an empty path therefore yields the root
    // directory.
    if (part.empty()) continue;
    size_t semi = part.find(';');
    if (semi != std::string::npos) part.resize(semi);
    // cur is both source and target, which works because its lba and size are passed by value.
    if (!cur.is_dir || !find_in_dir(img->file, cur.lba, cur.size, upper(part), &cur)) return false;
  }
  *out = cur;
  return true;
}

// Reads at most cap bytes. Zero can mean a missing file, a directory, an empty file or a failed
// seek.
size_t disc_image_read_file(DiscImage* img, const char* path, void* buf, size_t cap) {
  DiscDirEntry e;
  if (!disc_image_find_file(img, path, &e) || e.is_dir) return 0;
  size_t want = e.size < cap ? e.size : cap;
  if (fseeko(img->file, (off_t)e.lba * kSector, SEEK_SET) != 0) return 0;
  return fread(buf, 1, want, img->file);
}

void disc_inspect_image(DiscInspectResult* out, const char* path, const char* expected_id,
                        const DiscInspectOptions*) {
  *out = DiscInspectResult{};
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (!f) {
    out->message = "Could not open the disc image.";
    return;
  }
  out->opened = true;
  uint8_t pvd[kSector];
  out->header_found = read_sector(f, 16, pvd) && memcmp(pvd + 1, "CD001", 5) == 0;
  if (!out->header_found)
    out->message = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
  // The search runs even without a valid header; with no expected ID, id_found stays false.
  if (expected_id && *expected_id) {
    // The early metadata: the first 1 MiB, searched without regard to case.
    std::vector<uint8_t> head(1 << 20);
    // Needed because the header check leaves the position after sector 16, at byte 34816.
    fseeko(f, 0, SEEK_SET);
    size_t n = fread(head.data(), 1, head.size(), f);
    std::string text = upper(std::string((const char*)head.data(), n));
    out->id_found = text.find(upper(expected_id)) != std::string::npos;
  }
  fclose(f);
}
