// settings.toml and BIOS profiles: the same bytes read as the player's
// settings and as a BIOS profile.
#include <cstdint>
#include <exception>
#include <string>

#include "runtime/config/bios_profile.h"
#include "runtime/config/settings_user.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz_write_file("settings.toml", data, size);
  UserSettings user;
  settings_load_user_file(user, path);
  try {
    BiosProfileConfig profile = bios_profile_load(path);
    (void)profile;
  } catch (const std::exception&) {
  }
  return 0;
}
