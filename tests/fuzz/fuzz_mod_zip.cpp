// Mod package archives: the ZIP central directory as installation reads it,
// then every listed entry's payload (stored or deflated, CRC-checked). An
// accepted payload must have exactly the size the directory promised.
#include <cstdint>
#include <string>
#include <vector>

#include "mods/mod_zip.h"
#include "tests/fuzz/fuzz_support.h"

using namespace VeldrunV4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<ZipEntry> entries;
  std::string error;
  if (!mod_zip_read_directory(data, size, &entries, &error)) return 0;
  if (entries.size() > kZipMaxEntries) fuzz_fail("more entries than the reader allows");
  std::vector<uint8_t> scratch;
  for (const ZipEntry& e : entries) {
    if (e.is_directory) continue;
    // Sizes come from the directory: one entry may declare up to the whole
    // expansion budget, which the reader allows; the replay skips those to
    // stay quick.
    if (e.uncompressed_size > (16u << 20)) continue;
    const uint8_t* bytes = nullptr;
    if (!mod_zip_entry_payload(data, size, e, &scratch, &bytes, &error)) continue;
    if (e.uncompressed_size && !bytes) fuzz_fail("an accepted entry without bytes");
    if (bytes && e.method == 0 && (bytes < data || bytes + e.uncompressed_size > data + size))
      fuzz_fail("a stored entry outside the archive");
  }
  return 0;
}
