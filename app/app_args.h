// The command line: the two information switches, and the one-pass option
// parse into the start-up values main owns for the whole run.
#pragma once
#include <cstdint>
#include <cstdio>

// Fixed identities of this build (64 lowercase hex digits each).
extern const char kBuildIdentity[65];
extern const char kExecutionIdentity[65];

// The netplay options. Parsed and kept; no transport exists in this build.
struct NetplayConfig {
  int32_t enabled;
  int32_t slot;
  int32_t host_spectates;
  int32_t slots;
  int32_t input_player;
  int32_t input_delay;
  int32_t prediction;
  int32_t force_turn;
  int32_t transport;  // 0 none, 1 ICE, 2 LAN
  int32_t mode;       // 1 rollback, 0 delay
  int32_t guest_memcard;
  uint32_t session_id;
  char bind_addr[64];
  char peer_addr[64];
};

void netplay_config_defaults(NetplayConfig* cfg);
void netplay_config_from_env(NetplayConfig* cfg);

struct AppArgs {
  const char* game_path;    // null when not given
  const char* disc_path;
  const char* bios_path;    // "bios/OpenBIOS.BIN" by default
  int bios_given;
  int bios_selection_made;
  const char* memcard_dir;
  int renderer_request;     // -1 none, 0 software, 1 opengl, 2 vulkan
  const char* window_title;
  int debug_port;           // -1 when --debug-port was not given
  NetplayConfig netplay;
};

// The options the parse below reads, for --help.
void app_print_usage(FILE* out, const char* argv0);
// 1 when any argument after the program name equals name.
int app_has_switch(int argc, char** argv, const char* name);
// Leading decimal digits with an optional sign; no digits gives 0.
int32_t app_parse_int(const char* text);
// The option loop. Sets app_headless / app_headless_opengl / app_hidden_window.
// Never fails; only a superfluous positional argument is reported.
void app_parse_args(int argc, char** argv, AppArgs* out);
