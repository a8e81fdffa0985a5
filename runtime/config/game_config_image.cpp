/*
 * Loads the image with exe_load_file and copies four header words into *out. A failed or invalid
 * load returns false and leaves *out untouched.
 */
#include "runtime/config/game_config_image.h"

#include <string>

#include "runtime/config/psx_exe.h"

bool game_config_read_exe_header(const std::filesystem::path& image, ExeHeaderWords* out) {
  std::string error;
  std::optional<PsxExe> exe = exe_load_file(image.string().c_str(), error);
  if (!exe || !exe->valid) return false;
  out->entry_pc = exe_entry(*exe);
  out->load_address = exe_load_address(*exe);
  out->text_size = exe_text_size(*exe);
  out->word_0x38 = exe_header_word(exe->header, 0x38);
  return true;
}
