#include "runtime/config/game_config_image.h"

bool game_config_read_exe_header(const std::filesystem::path& image, ExeHeaderWords* out) {
  (void)image;
  (void)out;
  return false;  // pending: the PS-X EXE parser
}
