// Cue sheets: the sheet is the input; it names the data files beside it (two
// small raw files made once). The sheet is parsed, a mount is chosen for it,
// and the image it describes is opened and read at its track boundaries.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cue_sheet.h"
#include "cdrom/disc_image.h"
#include "cdrom/disc_mount.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
void make_data_files() {
  static bool made = false;
  if (made) return;
  made = true;
  // 20 raw sectors with sync patterns and mode 2 headers, and 5 of audio.
  std::vector<uint8_t> raw(20 * 2352, 0);
  for (size_t s = 0; s < 20; s++) {
    uint8_t* p = raw.data() + s * 2352;
    memset(p + 1, 0xFF, 10);
    p[15] = 2;
  }
  fuzz_write_file("track1.bin", raw.data(), raw.size());
  std::vector<uint8_t> audio(5 * 2352, 0x11);
  fuzz_write_file("Track 2.bin", audio.data(), audio.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  make_data_files();
  std::string path = fuzz_write_file("disc.cue", data, size);
  CueSheet sheet = disc_parse_cue(path);
  (void)cue_files_usable(sheet);
  (void)cue_first_data_file_index(sheet);
  DiscMountChoice choice = disc_choose_mount_path(path);
  (void)choice;
  uint8_t raw;
  (void)disc_image_probe_raw(path.c_str(), &raw);

  DiscImage image;
  disc_image_init(&image);
  if (disc_image_open(&image, path.c_str())) {
    static uint8_t sector[2352];
    uint32_t tracks = disc_image_track_count(&image);
    uint32_t leadout = disc_image_leadout(&image);
    for (uint32_t t = 1; t <= tracks && t <= 99; t++) {
      uint32_t start = disc_image_track_start(&image, t);
      uint32_t pregap = disc_image_track_pregap(&image, t);
      if (pregap > start) fuzz_fail("a track's pregap begins after the track");
      for (uint32_t lba : {pregap, start, start + 1}) {
        disc_image_read_raw(&image, lba, sector);
        disc_image_read_user(&image, lba, sector);
      }
    }
    disc_image_read_raw(&image, leadout, sector);
    disc_image_read_raw(&image, leadout ? leadout - 1 : 0, sector);
    disc_image_read_volume_label(&image);
  }
  disc_image_destroy(&image);
  return 0;
}
