// game_options.toml: the declarations of persistent game options.
#include <cstdint>
#include <exception>
#include <string>

#include "runtime/config/game_options.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz_write_file("game_options.toml", data, size);
  // A std::exception from the parser counts as a refusal and ends the input normally. The size
  // check therefore sees only declarations from files the parser accepted.
  try {
    for (const GameOptionsDecl& d : game_options_parse_toml(path))
      if (d.size != 1 && d.size != 2) fuzz_fail("an option of a size other than 1 or 2 was accepted");
  } catch (const std::exception&) {
  }
  return 0;
}
