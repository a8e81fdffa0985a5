// PS-X EXE images: header and payload checks and the guard record.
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
  return 0;
}
