// game.toml: the whole per-title configuration, read from a package folder
// that holds an executable and a seeds file as the title's package does, and
// fingerprinted when accepted.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "runtime/config/config_helpers.h"
#include "runtime/config/game_config.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
void make_package() {
  static bool made = false;
  if (made) return;
  made = true;
  fuzz_write_file(".gitignore", (const uint8_t*)"*\n", 2);  // the folder is the package root
  const char seeds[] = "0x80010000\n";
  fuzz_write_file("seeds.txt", (const uint8_t*)seeds, sizeof seeds - 1);
  std::vector<uint8_t> exe(2048 + 0x1000, 0);
  memcpy(exe.data(), "PS-X EXE", 8);
  auto put = [&](size_t off, uint32_t v) { memcpy(exe.data() + off, &v, 4); };
  put(0x10, 0x80010000u);  // entry
  put(0x18, 0x80010000u);  // load address
  put(0x1C, 0x1000u);      // text size
  put(0x30, 0x801FFFF0u);  // stack
  fuzz_write_file("MAIN.EXE", exe.data(), exe.size());
  fuzz_write_file("VLDR_000.01", exe.data(), exe.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  make_package();
  std::string path = fuzz_write_file("game.toml", data, size);
  try {
    GameConfig cfg = game_config_load(path);
    (void)game_config_fingerprint(cfg);
  } catch (const std::exception&) {
    // A refusal with its message is the expected answer to bad input.
  }
  return 0;
}
