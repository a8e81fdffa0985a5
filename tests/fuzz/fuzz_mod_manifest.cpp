// Mod package manifests (manifest.toml) as the catalog scan and installation
// read them, in a package folder holding a few files the manifest may name.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "mods/mod_types.h"
#include "tests/fuzz/fuzz_support.h"

using namespace VeldrunV4;

namespace {
void make_package() {
  static bool made = false;
  if (made) return;
  made = true;
  std::error_code ec;
  std::filesystem::create_directories(fuzz_temp_dir() + "/package/patches", ec);
  std::filesystem::create_directories(fuzz_temp_dir() + "/package/overlays", ec);
  fuzz_write_file("package/patches/a.bin", (const uint8_t*)"\x01\x02\x03\x04", 4);
  fuzz_write_file("package/overlays/o.bin", (const uint8_t*)"\0\0\0\0", 4);
  fuzz_write_file("package/readme.txt", (const uint8_t*)"x\n", 2);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  make_package();
  std::string path = fuzz_write_file("package/manifest.toml", data, size);
  ModPackage pkg;
  std::string error;
  try {
    if (!ModPackageManager::read_manifest(path, pkg, &error) && error.empty()) fuzz_fail("refusal without a reason");
  } catch (const std::exception&) {
    fuzz_fail("the manifest reader let an exception out");
  }
  return 0;
}
