/*
 * Finds and reads files on a game disc by walking its ISO 9660 directory tree, with the mod plan's
 * patches applied to the sectors read on the way. The path-level calls go through locate, which
 * picks the disc path, opens the image and has disc_iso_walk_path descend from the volume
 * descriptor in sector 16. Directories and file contents both come through
 * disc_image_read_data_sector, so a patched directory record takes effect just as patched file
 * data does. OpenDisc holds the image for one call, and the path-level calls turn exceptions into
 * failure returns.
 */
#include "cdrom/iso_reader.h"

#include <cctype>
#include <cstring>
#include <exception>

#include "cdrom/disc_image.h"
#include "cdrom/disc_interface.h"

// Built byte by byte, so neither alignment nor host byte order matters. The casts come before the
// shifts so that a top byte of 0x80 or more is not shifted into the sign of an int.
static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

bool disc_image_read_data_sector(DiscImage* image, uint32_t lba, uint8_t out[2048]) {
  if (!image || !out) return false;
  uint8_t raw[2352];
  if (disc_image_read_raw(image, lba, raw)) {
    uint8_t mode = raw[15];
    // Byte 15 is the mode, after 12 sync and 3 address bytes. Bit 0x20 of the submode byte at 18
    // marks form 2, which has no 2048-byte payload.
    bool form1 = mode == 2 && !(raw[18] & 0x20);
    if (mode != 1 && !form1) return false;
    disc_mod_source().patch_sector_apply(lba, 1, raw, sizeof raw);
    // Copied after the raw patches so that they reach the caller. User data starts at 16 in mode 1
    // and at 24 in mode 2, behind an 8-byte subheader.
    std::memcpy(out, raw + (mode == 1 ? 16 : 24), 2048);
    // Mode 2 form 1 user-layout patches were applied to the raw sector itself.
    if (mode == 1) disc_mod_source().patch_sector_apply(lba, 0, out, 2048);
  } else {
    if (!disc_image_read_user(image, lba, out)) return false;
    disc_mod_source().patch_sector_apply(lba, 0, out, 2048);
  }
  // Asked after patching, so a plan rejected by then fails the read even though out is already
  // filled.
  return !disc_mod_source().plan_rejected();
}

static std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

static std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

struct IsoEntryRef {
  uint32_t lba;
  uint32_t length;
  bool dir;
};

// Looks for `name` (upper case) in one directory. 1 found, 0 absent, -1 a
// malformed record or an unreadable sector.
static int find_in_dir(DiscImage* image, const IsoEntryRef& dir, const std::string& name, IsoEntryRef* found) {
  // Rounds up, so 2049 bytes take 2 sectors; the 64-bit sum keeps a length near 0xFFFFFFFF from
  // wrapping to a tiny count.
  uint32_t sectors = (uint32_t)(((uint64_t)dir.length + 2047) / 2048);
  if (sectors == 0) return -1;
  uint8_t sector[2048];
  for (uint32_t s = 0; s < sectors; s++) {
    if (!disc_image_read_data_sector(image, dir.lba + s, sector)) return -1;
    size_t off = 0;
    while (off < 2048) {
      const uint8_t* rec = sector + off;
      uint32_t len = rec[0];
      // Directory records do not cross sector boundaries. A zero length byte marks the unused
      // tail, and the search goes on in the next sector.
      if (len == 0) break;
      // 33 fixed bytes and at least one name byte make 34; the minimum also guarantees that off
      // moves forward.
      if (len < 34 || off + len > 2048) return -1;
      uint32_t n = rec[32];
      if (n + 33 > len) return -1;
      std::string rec_name;
      // The single-byte names 0 and 1 stand for the directory itself and its parent. rec_name
      // stays empty for them, so they cannot match.
      if (!(n == 1 && (rec[33] == 0 || rec[33] == 1))) {
        const char* id = (const char*)rec + 33;
        uint32_t k = 0;
        while (k < n && id[k] != ';') k++;
        rec_name = upper(std::string(id, k));
      }
      if (!rec_name.empty() && rec_name == name) {
        // ISO 9660 stores these numbers little-endian and then again big-endian; only the first
        // copy is read.
        found->lba = le32(rec + 2);
        found->length = le32(rec + 10);
        found->dir = (rec[25] & 2) != 0;
        return 1;
      }
      off += len;
    }
  }
  return 0;
}

bool disc_iso_walk_path(DiscImage* image, const std::string& path, uint32_t* extent_lba, uint32_t* data_length,
                        bool* is_dir) {
  if (!image) return false;
  uint8_t pvd[2048];
  if (!disc_image_read_data_sector(image, 16, pvd)) return false;
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
  // The root's directory record is embedded at byte 156, so its extent and length, at 2 and 10
  // within a record, lie at 158 and 166.
  IsoEntryRef cur{le32(pvd + 158), le32(pvd + 166), true};
  for (const std::string& part : split_path(path)) {
    if (!cur.dir) return false;
    IsoEntryRef next;
    if (find_in_dir(image, cur, upper(part), &next) != 1) return false;
    cur = next;
  }
  if (extent_lba) *extent_lba = cur.lba;
  if (data_length) *data_length = cur.length;
  if (is_dir) *is_dir = cur.dir;
  return true;
}

static std::string current_disc_path() {
  const std::string& priv = disc_mod_source().private_disc_path();
  return priv.empty() ? disc_mod_source().stock_disc_path() : priv;
}

namespace {

// The current disc, opened for one call.
struct OpenDisc {
  DiscImage image;
  OpenDisc() { disc_image_init(&image); }
  ~OpenDisc() { disc_image_destroy(&image); }
};

enum class Lookup { Ok, NoDisc, CannotOpen, NotFound, BadSize };

// On BadSize the length found stays in size, so the caller can put it in its message. A directory
// counts as NotFound.
Lookup locate(OpenDisc& disc, const char* path, uint32_t max_size, uint32_t* lba, uint32_t* size) {
  std::string disc_path = current_disc_path();
  if (disc_path.empty()) return Lookup::NoDisc;
  if (!disc_image_open(&disc.image, disc_path.c_str())) return Lookup::CannotOpen;
  bool dir = false;
  if (!disc_iso_walk_path(&disc.image, path, lba, size, &dir) || dir) return Lookup::NotFound;
  if (*size == 0 || *size > kDiscIsoMaxFileSize || (max_size != 0 && *size > max_size)) return Lookup::BadSize;
  return Lookup::Ok;
}

}  // namespace

int disc_iso_find_file(const char* path, uint32_t* extent_lba, uint32_t* size) {
  if (extent_lba) *extent_lba = 0;
  if (size) *size = 0;
  if (!path || !*path || !extent_lba || !size) return 0;
  try {
    OpenDisc disc;
    uint32_t lba = 0, len = 0;
    if (locate(disc, path, 0, &lba, &len) != Lookup::Ok) return 0;
    *extent_lba = lba;
    *size = len;
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

bool disc_iso_load_file(const char* path, uint32_t max_size, std::vector<uint8_t>& out, uint32_t* extent_lba,
                        uint32_t* size, std::string* error) {
  out.clear();
  if (extent_lba) *extent_lba = 0;
  if (size) *size = 0;
  // A null path becomes the empty path, which resolves to the root directory and so ends as not
  // found once a disc is open.
  std::string p = path ? path : "";
  auto fail = [&](const std::string& why) {
    out.clear();
    out.shrink_to_fit();
    if (error) *error = p + ": " + why;
    return false;
  };
  try {
    OpenDisc disc;
    uint32_t lba = 0, len = 0;
    switch (locate(disc, p.c_str(), max_size, &lba, &len)) {
      case Lookup::NoDisc: return fail("no disc mounted");
      case Lookup::CannotOpen: return fail("cannot open disc");
      case Lookup::NotFound: return fail("not found on the disc");
      case Lookup::BadSize: return fail("unsupported size " + std::to_string(len));
      case Lookup::Ok: break;
    }
    uint32_t sectors = (uint32_t)(((uint64_t)len + 2047) / 2048);
    // Grown sector by sector, so a damaged size cannot claim memory the disc
    // does not back.
    uint8_t sector[2048];
    for (uint32_t i = 0; i < sectors; i++) {
      if (!disc_image_read_data_sector(&disc.image, lba + i, sector))
        return fail("unreadable sector " + std::to_string(lba + i));
      out.insert(out.end(), sector, sector + 2048);
    }
    if (extent_lba) *extent_lba = lba;
    if (size) *size = len;
    return true;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

int disc_iso_read_file(const char* path, uint8_t* buffer, size_t buffer_size, uint32_t* file_size) {
  if (file_size) *file_size = 0;
  if (!path || !*path || !file_size || (!buffer && buffer_size != 0)) return 0;
  try {
    OpenDisc disc;
    uint32_t lba = 0, len = 0;
    if (locate(disc, path, 0, &lba, &len) != Lookup::Ok) return 0;
    if (!buffer) {
      *file_size = len;
      return 1;
    }
    if (buffer_size < len) return 0;
    uint8_t sector[2048];
    size_t done = 0;
    // For 3000 bytes this copies 2048 and then 952, so nothing is written past len. A sector that
    // fails midway leaves the earlier bytes in buffer, with file_size still 0.
    for (uint32_t s = lba; done < len; s++) {
      if (!disc_image_read_data_sector(&disc.image, s, sector)) return 0;
      size_t take = len - done < 2048 ? len - done : 2048;
      std::memcpy(buffer + done, sector, take);
      done += take;
    }
    *file_size = len;
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}
