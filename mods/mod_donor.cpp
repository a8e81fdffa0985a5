/*
 * Loads donor media into memory and accepts it when both its size and its SHA-256 match the
 * declared ones. mod_verify_donor_media picks a reader by format: files and ROMs are read whole,
 * with ROM bytes reordered if needed, while discs are read sector by sector through
 * mod_read_donor_sector. The hash is taken over the resulting bytes, not over the file as stored.
 * Failures travel as exceptions and become false plus a text in mod_verify_donor_media, but a
 * direct caller of mod_read_donor_sector has to catch them itself.
 */
#include "mods/mod_donor.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "cdrom/disc_image.h"
#include "mods/mod_manifest.h"
#include "mods/mod_version.h"

namespace fs = std::filesystem;

namespace VeldrunV4 {

constexpr uint64_t kDonorSizeCap = 536870912;  // 512 MiB
constexpr uint64_t kN64RomCap = 67108864;

[[noreturn]] static void fail(const char* message) { throw std::runtime_error(message); }

void mod_read_donor_sector(DiscImage* disc, uint32_t lba, uint8_t* destination) {
  uint8_t raw[2352];
  if (disc_image_read_raw(disc, lba, raw)) {
    // Byte 15 is the sector mode. Mode 1 data follows the 16-byte header; Mode 2 has 8 more
    // subheader bytes, so its data starts at 24.
    if (raw[15] == 1) memcpy(destination, raw + 16, 2048);
    else if (raw[15] == 2) memcpy(destination, raw + 24, 2048);
    else fail("donor volume contains a non-data sector");
    return;
  }
  // Images that store only the 2048-byte user data.
  if (!disc_image_read_user(disc, lba, destination)) fail("cannot read donor volume sector");
}

static void read_file(const fs::path& path, const std::string& format, uint64_t size, std::vector<uint8_t>& out) {
  uintmax_t on_disk = fs::file_size(path);  // throws with the system's text
  // Compared before the buffer is allocated, so the allocation has the declared size, which the
  // caller has capped.
  if (on_disk != size) fail("donor file size does not match");
  // The swap loops below step through whole 4-byte words, so the size must be a multiple of 4.
  if (format == "n64-rom" && (size < 64 || size > kN64RomCap || size % 4)) fail("invalid N64 ROM size");
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) fail("cannot read complete donor file");
  out.resize(size);
  bool ok = fread(out.data(), 1, size, f) == size;
  uint8_t extra;
  if (ok && fread(&extra, 1, 1, f) == 1) ok = false;  // grew since the size check
  fclose(f);
  if (!ok) fail("cannot read complete donor file");
  if (format != "n64-rom") return;
  // The first word reveals the byte order. 37 80 40 12 has its pairs swapped and 40 12 37 80 its
  // words reversed; both loops turn them into 80 37 12 40.
  const uint32_t mark = uint32_t(out[0]) << 24 | uint32_t(out[1]) << 16 | uint32_t(out[2]) << 8 | out[3];
  if (mark == 0x80371240) return;
  if (mark == 0x37804012) {
    for (size_t i = 0; i < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  } else if (mark == 0x40123780) {
    for (size_t i = 0; i < out.size(); i += 4) {
      std::swap(out[i], out[i + 3]);
      std::swap(out[i + 1], out[i + 2]);
    }
  } else {
    fail("unrecognized N64 ROM byte order");
  }
}

static uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
static uint32_t be32(const uint8_t* p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

struct ScopedDisc {
  DiscImage image;
  ScopedDisc() { disc_image_init(&image); }
  ~ScopedDisc() { disc_image_destroy(&image); }
};

static void read_disc(const fs::path& path, uint64_t size, std::vector<uint8_t>& out) {
  ScopedDisc disc;
  if (!disc_image_open(&disc.image, path.c_str())) fail("cannot open donor disc");
  uint8_t pvd[2048];
  // ISO9660 puts its first volume descriptor in sector 16.
  mod_read_donor_sector(&disc.image, 16, pvd);
  static const uint8_t kBlock2048[4] = {0x00, 0x08, 0x08, 0x00};
  // Requires a primary descriptor of version 1 whose block size, stored in both byte orders, is
  // 2048.
  if (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0 || pvd[6] != 1 || memcmp(pvd + 128, kBlock2048, 4) != 0)
    fail("donor disc is not a 2048-byte ISO9660 volume");
  const uint64_t volume = le32(pvd + 80);
  const uint32_t tracks = disc_image_track_count(&disc.image);
  // The data track ends where track 2's pregap begins.
  const uint64_t n = tracks < 2 ? disc_image_leadout(&disc.image) : disc_image_track_pregap(&disc.image, 2);
  // Track 1 must be data from LBA 0, and both copies of the volume size must agree and cover the
  // track. At least 17 sectors are needed to include sector 16. A track of 300 sectors needs a
  // declared size of 614400.
  bool ok = !disc_image_track_is_audio(&disc.image, 1) && disc_image_track_start(&disc.image, 1) == 0 &&
            volume == be32(pvd + 84) && volume >= n && n >= 17 && n * 2048 == size;
  if (!ok) fail("donor data-track size does not match");
  out.resize(size);
  for (uint64_t lba = 0; lba < n; ++lba)
    mod_read_donor_sector(&disc.image, static_cast<uint32_t>(lba), out.data() + lba * 2048);
}

bool mod_verify_donor_media(const fs::path& path, const std::string& format, uint64_t size,
                            const std::string& sha256, ModMediaBytes& bytes, std::string* error) {
  bytes.reset();
  if (error) error->clear();
  if (size == 0 || size > kDonorSizeCap || !mod_is_sha256_text(sha256)) {
    if (error) *error = "invalid donor size or SHA-256";
    return false;
  }
  try {
    auto buffer = std::make_shared<std::vector<uint8_t>>();
    if (format == "file" || format == "n64-rom") read_file(path, format, size, *buffer);
    else if (format == "psx-disc") read_disc(path, size, *buffer);
    else fail("unsupported donor media format");
    // Hashing after the reorder lets a ROM in any of the three byte orders match one declared
    // hash.
    if (mod_sha256_hex(buffer->data(), buffer->size()) != sha256) fail("donor SHA-256 does not match");
    bytes = std::move(buffer);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace VeldrunV4
