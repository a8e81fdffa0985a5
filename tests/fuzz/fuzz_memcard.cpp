// Memory-card files: a card image opened into slot 1 as start-up opens it and
// read back sector by sector.
#include <cstdint>
#include <string>

#include "sio/memcard_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz_write_file("card1.mcd", data, size);
  MemcardConfig config = {path.c_str(), true, nullptr, false};
  memcard_open_slots(nullptr, &config);
  uint8_t sector[128];
  for (uint32_t s : {0u, 1u, 15u, 63u, MEMCARD_SECTORS - 1, MEMCARD_SECTORS, 0xFFFFFFFFu})
    memcard_read_sector(0, s, sector);
  uint8_t head[2];
  const char* p = nullptr;
  int present = 0, dirty = 0;
  memcard_slot_status(0, &p, head, &present, &dirty);
  if (dirty) fuzz_fail("opening a card marked it dirty");
  static uint8_t image[MEMCARD_SIZE];
  memcard_read_image(0, MEMCARD_SIZE - 8, 64, image);
  return 0;
}
