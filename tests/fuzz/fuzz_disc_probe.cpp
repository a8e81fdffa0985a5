// A bare .bin image: the sector-size probe, then the image opened and read
// as the drive would at its start, its volume descriptor and its end.
#include <cstdint>
#include <string>

#include "cdrom/disc_image.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz_write_file("disc.bin", data, size);
  uint8_t raw = 0;
  (void)disc_image_probe_raw(path.c_str(), &raw);
  DiscImage image;
  disc_image_init(&image);
  if (disc_image_open(&image, path.c_str())) {
    static uint8_t sector[2352];
    uint32_t leadout = disc_image_leadout(&image);
    for (uint32_t lba : {0u, 16u, 17u, leadout ? leadout - 1 : 0u, leadout}) {
      disc_image_read_raw(&image, lba, sector);
      disc_image_read_user(&image, lba, sector);
    }
    disc_image_read_volume_label(&image);
  }
  disc_image_destroy(&image);
  return 0;
}
