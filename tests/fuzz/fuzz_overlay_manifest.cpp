// Overlay module manifests (the ".ranges" file beside each module) and the
// module file names, as the module scan reads them.
#include <cstdint>
#include <cstring>
#include <string>

#include "overlay/manifest.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz_write_file("module.ranges", data, size);
  OverlayManifest m;
  if (overlay_manifest_parse(path.c_str(), &m)) {
    if (m.count < 1 || !m.funcs) fuzz_fail("an accepted manifest without functions");
    for (int i = 0; i < m.count; i++)
      if (m.funcs[i].nranges < 1 || m.funcs[i].nranges > MANIFEST_MAX_RANGES) fuzz_fail("range count out of bounds");
  }
  overlay_manifest_free(&m);
  // The same bytes as a file name (up to the first NUL).
  std::string name((const char*)data, size);
  name.resize(strnlen(name.c_str(), size));
  uint32_t region = 0, key = 0;
  overlay_module_name_parse(name.c_str(), &region, &key);
  return 0;
}
