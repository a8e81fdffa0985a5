// The four image words that game.toml may leave to the title's PS-X EXE header.
#pragma once
#include <cstdint>
#include <filesystem>

struct ExeHeaderWords {
  uint32_t entry_pc = 0;      // header offset 0x10
  uint32_t load_address = 0;  // 0x18
  uint32_t text_size = 0;     // 0x1C
  uint32_t word_0x38 = 0;     // the stack default game.toml uses
};

// Reads and validates the image; false when it cannot be used (the reason is
// not reported: it only means there is no header to detect from).
bool game_config_read_exe_header(const std::filesystem::path& image, ExeHeaderWords* out);
