// Persistent game options: values a game keeps only in RAM (difficulty,
// language, control scheme) declared in game_options.toml, saved from guest
// RAM into "<state dir>/<game id>.options" at exit and read back and checked
// at the next start.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct GameOptionsDecl {
  std::string name;
  uint32_t addr = 0;
  int64_t size = 0;           // 1 or 2
  uint32_t init_store_pc = 0; // read and checked only
  bool has_range = false;
  int64_t min = 0;
  int64_t max = 0;
};

constexpr int kGameOptionsMaxSlots = 32;
constexpr int kGameOptionsFormatVersion = 1;

// The declarations of game_options.toml; an empty path or a missing file
// gives none. Throws std::runtime_error with a fixed message (or the TOML
// library's own error) when a declaration is wrong.
std::vector<GameOptionsDecl> game_options_parse_toml(const std::string& path);

// The options file for a game: state_dir / (id + ".options"), "game" standing
// in for an empty id. An id with a path separator or ".." could name a file
// elsewhere: it is refused with a message on standard error and false.
bool game_options_file_path(const std::filesystem::path& state_dir, const std::string& game_id,
                            std::filesystem::path* out);

// How the current values are read from guest RAM: one byte at a guest
// address. Start-up hands in the bus's reader; configuration sits below the
// bus and cannot name it. Without a reader every value reads as 0.
typedef uint32_t (*GameOptionsRead8)(uint32_t addr);
void game_options_set_ram_reader(GameOptionsRead8 read8);

// Arms up to 32 slots and reads the options file. mins/maxs may be null (no
// range). A null path or count <= 0 leaves nothing armed.
void game_options_arm(const char* path, const uint32_t* addrs, const int* sizes,
                      const char* const* names, const int32_t* mins, const int32_t* maxs,
                      int count);
// Exit handler: writes the current values of the armed slots, crash-safely.
// Writes nothing when no slot is armed, or when every value is 0 and nothing
// was loaded. A failed write is reported on standard error.
void game_options_save();
// The accepted file value of the slot at addr (low 29 bits compared), else def.
uint32_t game_options_stored_value(uint32_t addr, uint32_t def);
// The status report as JSON, cut to cap bytes (always terminated when cap >
// 0). Returns the full report's length.
int game_options_status_json(char* buf, size_t cap);

// Test access: forgets every armed slot and result.
void game_options_reset();
