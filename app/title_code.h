// Start-up's side of a title's translated code: when the program links a
// title's game code table and the title being started is that title, the
// table is installed and the text guard armed with the title's executable.
#pragma once
#include <cstdint>
#include <string>

struct GameConfig;

// Returns the RAM offset where the translated text ends (rounded up to 4 KiB),
// which start-up keeps as the floor of interpreted overlay code; 0 when no
// table was installed (none linked, another title, or no executable to
// guard), in which case all RAM code stays interpreted.
uint32_t title_code_activate(const GameConfig& game, const std::string& disc_path);
