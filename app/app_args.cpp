/*
 * Builds the start-up values in layers: fixed defaults, then the environment's netplay settings,
 * then the command line from left to right, where a later option overwrites an earlier value. One
 * pass over argv fills the caller's AppArgs with its nested netplay block, while the headless and
 * hidden-window choices go to globals instead. Most text values are kept as plain pointers, so
 * argv has to outlive the struct; the two network addresses are copied into fixed arrays. The
 * usage text and the single-switch test work without that parse.
 */
#include "app/app_args.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "runtime/config/config_paths.h"

const char kBuildIdentity[65] = "3f6c1a9e52b04d7e8a1f0c6b9d2e4a7153c8b0f9e6d1a2c4b7e0f3a5d8c1b6e9";
const char kExecutionIdentity[65] = "a84e2c0d7f1b5936e4c8a0b2d6f9e1c3b5a7d9f0e2c4a6b8d0f1e3c5a7b9d2e4";

// dst must hold 64 bytes, the size of both address fields. Longer text is cut to 63 characters and
// is still zero-terminated.
static void copy_addr(char* dst, const char* src) { snprintf(dst, 64, "%s", src); }

void netplay_config_defaults(NetplayConfig* cfg) {
  // Whatever is not set below stays zero: netplay off, slot 0, no transport, delay mode and an
  // empty peer address.
  memset(cfg, 0, sizeof *cfg);
  cfg->slots = 2;
  cfg->input_player = -1;
  cfg->input_delay = 2;
  cfg->prediction = 4;
  cfg->session_id = 1;
  copy_addr(cfg->bind_addr, "0.0.0.0:7777");
}

// Only the first character decides: "1" and even "no" count as on, while unset, "", "0" and "01"
// count as off.
static int env_on(const char* name) {
  const char* v = getenv(name);
  return v && v[0] && v[0] != '0';
}

// Touches only the fields whose variable holds a usable value, so cfg must already carry its
// defaults. Setting a slot or an address here does not enable netplay, unlike the matching --net
// options; that takes PSX_NETPLAY.
void netplay_config_from_env(NetplayConfig* cfg) {
  if (env_on("PSX_NETPLAY")) cfg->enabled = 1;
  if (const char* v = getenv("PSX_NET_SLOT"); v && *v) cfg->slot = app_parse_int(v);
  if (const char* v = getenv("PSX_NET_SLOTS"); v && *v) cfg->slots = app_parse_int(v);
  if (const char* v = getenv("PSX_NET_INPUT_PLAYER"); v && *v) cfg->input_player = app_parse_int(v);
  if (const char* v = getenv("PSX_NET_DELAY"); v && *v) cfg->input_delay = app_parse_int(v);
  if (const char* v = getenv("PSX_NET_PREDICTION"); v && *v) cfg->prediction = app_parse_int(v);
  if (const char* v = getenv("PSX_NET_TRANSPORT")) {
    // An unknown word leaves the transport as it was.
    if (!strcmp(v, "ice") || !strcmp(v, "ICE")) cfg->transport = 1;
    else if (!strcmp(v, "lan") || !strcmp(v, "LAN")) cfg->transport = 2;
  }
  if (env_on("PSX_NET_FORCE_TURN")) cfg->force_turn = 1;
  if (const char* v = getenv("PSX_NET_MODE")) {
    if (!strcmp(v, "rollback") || !strcmp(v, "rb")) cfg->mode = 1;
    else if (!strcmp(v, "delay") || !strcmp(v, "delay-sync")) cfg->mode = 0;
  }
  // Unlike the env_on switches, this one and the next can also write 0, when the text starts with
  // '0'.
  if (const char* v = getenv("PSX_NET_GUEST_MEMCARD"); v && *v) cfg->guest_memcard = v[0] != '0';
  if (const char* v = getenv("PSX_NET_HOST_SPECTATES"); v && *v) cfg->host_spectates = v[0] != '0';
  if (const char* v = getenv("PSX_NET_SESSION_ID"); v && *v) cfg->session_id = (uint32_t)strtoul(v, nullptr, 10);
  if (const char* v = getenv("PSX_NET_BIND"); v && *v) copy_addr(cfg->bind_addr, v);
  if (const char* v = getenv("PSX_NET_PEER"); v && *v) copy_addr(cfg->peer_addr, v);
}

int app_has_switch(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; i++)
    if (argv[i] && strcmp(argv[i], name) == 0) return 1;
  return 0;
}

int32_t app_parse_int(const char* text) {
  // Parsing stops at the first character that is not a digit, so "12abc" gives 12.
  return text ? (int32_t)strtol(text, nullptr, 10) : 0;
}

void app_print_usage(FILE* out, const char* argv0) {
  const char* slash = argv0 ? strrchr(argv0, '/') : nullptr;
  // "/opt/bin/veldrun" is shown as "veldrun"; a name without a slash is shown whole, and a null or
  // empty one falls back to the fixed name.
  const char* name = slash ? slash + 1 : argv0 && *argv0 ? argv0 : "veldrun";
  fprintf(out,
          "Usage: %s [options] [BIOS]\n"
          "Plays a PlayStation disc image.\n"
          "\n"
          "  --disc PATH            disc image (.cue, .bin, .img, .iso, .chd)\n"
          "  --bios PATH            BIOS image (also the first argument without a dash)\n"
          "  --game PATH            title file (game.toml)\n"
          "  --memcard-dir PATH     folder for memory cards, save states and captures\n"
          "  --renderer NAME        software, opengl or vulkan\n"
          "  --window-title TEXT    title of the window\n"
          "  --headless             run without a window\n"
          "  --headless-opengl      run without a window on the OpenGL renderer\n"
          "  --hidden-window        open the window hidden\n"
          "  --debug-port PORT      open the debug and control server on this local port\n"
          "  --netplay              netplay session (also --net-slot N, --net-input-player N,\n"
          "                         --net-bind ADDR, --net-peer ADDR, --net-delay N, --net-session-id N)\n"
          "  --audit-mod-plugins PATH...  check mod manifests against the built-in plugins\n"
          "  --corvale-runtime-info print the build identity\n"
          "  --corvale-settings-info print the port settings\n"
          "  --help, -h             print this text\n"
          "\n"
          "Options this build does not know are ignored.\n",
          name);
}

void app_parse_args(int argc, char** argv, AppArgs* a) {
  memset(a, 0, sizeof *a);
  a->bios_path = "bios/OpenBIOS.BIN";
  a->renderer_request = -1;
  a->debug_port = -1;
  netplay_config_defaults(&a->netplay);
  // Runs after the defaults and before the option loop, which gives the command line the last word
  // on netplay.
  netplay_config_from_env(&a->netplay);
  NetplayConfig* np = &a->netplay;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    // An option that needs a value but comes last fails this test, falls through to the branch for
    // unknown dashes and is ignored.
    bool has_next = i + 1 < argc;
    auto is = [&](const char* name) { return strcmp(arg, name) == 0; };
    if (has_next && (is("--bios") || is("--game") || is("--disc") || is("--memcard-dir"))) {
      int j = i;
      // The index moves through the copy j and is taken over only on success. When no path comes
      // back, i stays on the option and the next argument is parsed on its own.
      const char* v = app_take_path_arg(argc, argv, &j);
      if (!v) continue;
      i = j;
      if (is("--bios")) {
        a->bios_path = v;
        a->bios_given = a->bios_selection_made = 1;
      } else if (is("--game")) {
        a->game_path = v;
      } else if (is("--disc")) {
        a->disc_path = v;
      } else {
        a->memcard_dir = v;
      }
    } else if (has_next && is("--debug-port")) {
      a->debug_port = app_parse_int(argv[++i]);
    } else if (has_next && is("--netplay-query")) {
      // The value is skipped too; otherwise it would be taken for the positional BIOS path.
      i++;
    } else if (has_next && is("--renderer")) {
      const char* v = argv[++i];
      // An unknown renderer name is consumed but leaves the earlier request, or -1, in place.
      if (strcmp(v, "software") == 0) a->renderer_request = 0;
      else if (strcmp(v, "opengl") == 0) a->renderer_request = 1;
      else if (strcmp(v, "vulkan") == 0) a->renderer_request = 2;
    } else if (has_next && is("--window-title")) {
      a->window_title = argv[++i];
    } else if (is("--launcher") || is("--no-launcher")) {
    } else if (is("--headless-opengl")) {
      app_headless = 1;
      app_headless_opengl = 1;
    } else if (is("--headless")) {
      app_headless = 1;
    } else if (is("--hidden-window")) {
      app_hidden_window = 1;
    } else if (is("--netplay")) {
      np->enabled = 1;
    } else if (has_next && is("--net-slot")) {
      np->enabled = 1;
      np->slot = app_parse_int(argv[++i]);
    } else if (has_next && is("--net-input-player")) {
      np->enabled = 1;
      np->input_player = app_parse_int(argv[++i]);
    } else if (has_next && is("--net-bind")) {
      np->enabled = 1;
      copy_addr(np->bind_addr, argv[++i]);
    } else if (has_next && is("--net-peer")) {
      np->enabled = 1;
      copy_addr(np->peer_addr, argv[++i]);
    } else if (has_next && is("--net-delay")) {
      np->enabled = 1;
      np->input_delay = app_parse_int(argv[++i]);
    } else if (has_next && is("--net-session-id")) {
      np->enabled = 1;
      np->session_id = (uint32_t)strtoul(argv[++i], nullptr, 10);
    } else if (arg[0] == '-') {
      // Unknown options are skipped silently.
    } else if (!a->bios_selection_made) {
      // The first argument without a dash is the BIOS unless --bios came before it. A later --bios
      // still replaces it, since that branch does not test the flag.
      a->bios_path = arg;
      a->bios_given = a->bios_selection_made = 1;
    } else {
      fprintf(stderr, "veldrun: ignoring unexpected positional argument after BIOS selection: %s\n", arg);
    }
  }
  const char* h = getenv("PSX_HEADLESS");
  // The variable can only switch headless on; "0" does not undo a --headless option.
  if (h && h[0] && h[0] != '0') app_headless = 1;
}
