// Start-up of the overlay layer: where captures are stored, the durable
// history, the native module cache, the native-block list, which compiler
// tier builds modules and with which command. Runs once on a short-lived
// thread that main joins at once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What main hands over (its own values, read-only here).
struct OverlayCacheThreadArgs {
  std::string exe_dir;         // the executable's directory (toolchain, env files)
  std::string cache_base;      // module caches go under it; empty: exe_dir
  std::string data_base;       // the default capture store's folder; empty: exe_dir
  std::string title_base_dir;  // base for relative overlay paths, compiler working directory
  std::string game_token;
  bool capture_history = false;
  std::string persist_dir;
  uint32_t config_hash = 0;
  std::vector<uint32_t> native_block;
  std::string backend;
  std::string game_toml;  // empty: none
  bool gcc_cmd_set = false;
  bool tcc_cmd_set = false;
  std::string tcc_cmd;
  std::string gcc_cmd;
};

// The default command's inputs.
struct OverlayCompileCommandInputs {
  std::string interpreter;
  std::string toolchain_dir;
  std::string captures;
  std::string game_toml;  // empty: "game.toml"
  std::string recompiler_name;
  std::string out_base;
  std::string gcc_path;
  std::string tcc_path;  // the tcc program (bundled, else the system's)
};

// The start-up step; throws std::runtime_error when it cannot complete.
void OverlayCacheThreadMain(const OverlayCacheThreadArgs& args);
// Runs OverlayCacheThreadMain on its own thread and joins it. 1 on success;
// 0 with the failure's text in *error.
int overlay_cache_thread_run(const OverlayCacheThreadArgs& args, std::string* error);

std::string BuildOverlayCompileCommand(const OverlayCompileCommandInputs& in, const char* compiler);
std::string overlay_resolve_against(const std::string& base, const std::string& path);
std::string overlay_quote_arg(const std::string& text);

// The capture location from ".veldrun.env"/".env" files: the title's folder,
// then the executable's folder and up to seven of its parents. A file setting
// either key stops the search and makes its folder the base. 1 when found.
int overlay_read_env_files(const std::string& title_base_dir, const std::string& exe_dir, std::string* captures,
                           std::string* capture_root, std::string* base);
