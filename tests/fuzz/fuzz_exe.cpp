// PS-X EXE images: header and payload checks, the guard record, and an
// analysis bound applied to an accepted image.
#include <cstdint>
#include <string>

#include "runtime/config/psx_exe.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  std::optional<PsxExe> exe = exe_parse(data, size, error);
  if (size >= kExeHeaderSize) exe_header_validate(data, error);
  if (!exe) return 0;
  if (exe->payload.size() != exe_text_size(*exe)) fuzz_fail("payload size differs from the header's text size");
  exe_payload_check(*exe, error);
  // The bound comes from the last four bytes, as game.toml would give it.
  uint32_t bound = 0x800;
  if (size >= 4) bound = (uint32_t)data[size - 4] | (uint32_t)data[size - 3] << 8 | (uint32_t)data[size - 2] << 16 |
                         (uint32_t)data[size - 1] << 24;
  if (exe_apply_text_size(*exe, bound, error) && exe->payload.size() != exe_text_size(*exe))
    fuzz_fail("a bound left payload and header disagreeing");
  return 0;
}
