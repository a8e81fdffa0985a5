// Reading helpers shared by the game.toml section readers. Not a public
// surface: only game_config*.cpp and settings*.cpp include it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <toml.hpp>

#include "runtime/config/config_paths.h"
#include "runtime/config/game_config.h"
#include "runtime/config/value_parsers.h"

// What every section reader needs besides the document: the absolute file path
// for the messages and the project root for relative paths.
struct GameConfigContext {
  std::string file;  // absolute path as text
  std::filesystem::path root;
};

template <typename... Args>
[[noreturn]] inline void config_fail(fmt::format_string<Args...> f, Args&&... args) {
  throw std::runtime_error(fmt::format(f, std::forward<Args>(args)...));
}

// Presence test; a value that is not a table raises the library's
// "toml::value::contains(key): " type error.
inline bool toml_has(const toml::value& t, const char* key) { return t.contains(key); }

// Required keys: a missing key raises the library's "key not found" error, a
// wrong type its type error. Integers are always read at 64 bits.
inline int64_t toml_req_int(const toml::value& t, const char* key) {
  return toml::find(t, key).as_integer();
}
inline bool toml_req_bool(const toml::value& t, const char* key) {
  return toml::find(t, key).as_boolean();
}
inline const std::string& toml_req_str(const toml::value& t, const char* key) {
  return toml::find(t, key).as_string().str;
}
inline uint32_t toml_req_hex(const toml::value& t, const char* key, const std::string& field) {
  return config_parse_hex_field(toml_req_str(t, key), field);
}

// Optional keys: untouched when absent.
inline void toml_opt_bool(const toml::value& t, const char* key, bool& out) {
  if (toml_has(t, key)) out = toml_req_bool(t, key);
}
inline void toml_opt_str(const toml::value& t, const char* key, std::string& out) {
  if (toml_has(t, key)) out = toml_req_str(t, key);
}
inline bool toml_opt_hex(const toml::value& t, const char* key, const std::string& field,
                         uint32_t& out) {
  if (!toml_has(t, key)) return false;
  out = toml_req_hex(t, key, field);
  return true;
}

// The table under `key`, or nullptr when absent.
inline const toml::value* toml_table(const toml::value& t, const char* key) {
  return toml_has(t, key) ? &t.at(key) : nullptr;
}

// The entries of an array of tables; each entry must be a table.
inline const toml::array& toml_table_array(const toml::value& t, const char* key) {
  const toml::array& a = toml::find(t, key).as_array();
  for (const toml::value& e : a) (void)e.as_table();
  return a;
}

inline uint32_t phys_addr(uint32_t a) { return a & 0x1FFFFFFFu; }

// Section readers, in the order game_config_load calls them.
void game_config_read_disc_keys(GameConfig& cfg, const toml::value& game,
                                const GameConfigContext& ctx);
void game_config_read_netplay(GameConfig& cfg, const toml::value& root,
                              const GameConfigContext& ctx);
void game_config_read_widescreen(GameConfig& cfg, const toml::value& root,
                                 const GameConfigContext& ctx);
void game_config_read_cull(GameConfig& cfg, const toml::value& widescreen,
                           const GameConfigContext& ctx);
// Aspect-cone helpers: a required list of exactly three hex strings, and a
// site register that defaults to the cone's own register of that name.
void game_config_read_cone_triple(const toml::value& cone, const char* key, uint32_t out[3],
                                  const GameConfigContext& ctx);
uint32_t game_config_read_cone_site_reg(const toml::value& site, const char* key, uint32_t cone_value,
                                        const GameConfigContext& ctx);
void game_config_read_widescreen_subtables(GameConfig& cfg, const toml::value& root,
                                           const GameConfigContext& ctx);
void game_config_read_draw_distance(GameConfig& cfg, const toml::value& root,
                                    const GameConfigContext& ctx);
