// The mods root's state.toml: the player's selections and source bindings.
// A refusal comes with a reason, never as an exception.
#include <cstdint>
#include <exception>
#include <string>

#include "mods/mod_state.h"
#include "mods/mod_types.h"
#include "tests/fuzz/fuzz_support.h"

using namespace VeldrunV4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file("state.toml", data, size);
  ModPackageManager manager;
  manager.root = fuzz_temp_dir();
  std::string error;
  try {
    if (!mod_state_load(manager, &error) && error.empty()) fuzz_fail("refusal without a reason");
  } catch (const std::exception&) {
    fuzz_fail("the state reader let an exception out");
  }
  return 0;
}
