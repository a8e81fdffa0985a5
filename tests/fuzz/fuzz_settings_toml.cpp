// settings.toml: the bytes read as the player's settings.
#include <cstdint>
#include <string>

#include "runtime/config/settings_user.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz_write_file("settings.toml", data, size);
  UserSettings user;
  settings_load_user_file(user, path);
  return 0;
}
