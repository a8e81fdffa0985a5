// ISO 9660 volumes (images of 2048-byte sectors): paths walked through the
// directory tree, and the disc inspection start-up makes (volume, serial,
// region, table of contents). No CRC of the image: that reads every byte and
// parses nothing.
#include <cstdint>
#include <string>

#include "cdrom/disc_identity.h"
#include "cdrom/disc_image.h"
#include "cdrom/iso_reader.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz_write_file("disc.iso", data, size);
  DiscImage image;
  disc_image_init(&image);
  if (disc_image_open(&image, path.c_str())) {
    disc_image_read_volume_label(&image);
    static const char* const kPaths[] = {"", "SYSTEM.CNF", "system.cnf;1", "DATA/A.BIN", "A\\B\\C\\D.DAT", "..", "/"};
    for (const char* p : kPaths) {
      uint32_t lba = 0, length = 0;
      bool is_dir = false;
      disc_iso_walk_path(&image, p, &lba, &length, &is_dir);
    }
  }
  disc_image_destroy(&image);
  NetplayDiscRequirement req;
  req.required_tracks = 1;
  DiscInspection d = disc_inspect_image(path, "SLUS-00001", 0, false, false, &req);
  if (!d.serial.empty() && d.serial.size() > 64) fuzz_fail("serial longer than any disc's");
  return 0;
}
