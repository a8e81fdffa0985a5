// CHD images: header, hunk map, metadata and hunks through the CHD reader,
// then the same file opened as a disc image and read at its track starts.
#include <cstdint>
#include <string>
#include <vector>

#include "cdrom/chd_file.h"
#include "cdrom/disc_image.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz_write_file("disc.chd", data, size);
  ChdFile* chd = nullptr;
  if (chd_open(path.c_str(), &chd) == CHDERR_NONE) {
    const ChdHeader* h = chd_get_header(chd);
    char meta[512];
    uint32_t len = 0;
    for (uint32_t tag : {CHD_CDROM_TRACK_METADATA2, CHD_CDROM_TRACK_METADATA})
      for (uint32_t i = 0; i < 4; i++) chd_get_metadata(chd, tag, i, meta, sizeof meta, &len);
    // Hunks are read only when small enough to keep runs fast; the reader
    // itself must refuse absurd sizes.
    if (h && h->hunk_bytes > 0 && h->hunk_bytes <= (1u << 20)) {
      std::vector<uint8_t> hunk(h->hunk_bytes);
      uint32_t count = h->hunk_count < 8 ? h->hunk_count : 8;
      for (uint32_t i = 0; i < count; i++) chd_read(chd, i, hunk.data());
      chd_read(chd, h->hunk_count, hunk.data());  // one past the end: refused
    }
    chd_close(chd);
  }

  DiscImage image;
  disc_image_init(&image);
  if (disc_image_open(&image, path.c_str())) {
    static uint8_t sector[2352];
    uint32_t tracks = disc_image_track_count(&image);
    for (uint32_t t = 1; t <= tracks && t <= 99; t++) {
      uint32_t start = disc_image_track_start(&image, t);
      disc_image_read_raw(&image, start, sector);
      disc_image_read_user(&image, disc_image_track_pregap(&image, t), sector);
    }
    disc_image_read_raw(&image, disc_image_leadout(&image), sector);
    disc_image_read_volume_label(&image);
  }
  disc_image_destroy(&image);
  return 0;
}
