// Built-in plugins: option values pass through to the host policies, which
// check them and print their own acceptance or refusal.
#include "mods/plugin_builtins.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/mod_policies.h"
#include "gte/pgxp.h"
#include "mods/plugin_host_api.h"
#include "mods/plugin_registry.h"
#include "runtime/bus/memory.h"

namespace {

struct BuiltinPlugin {
  const char* id;
  void (*activate)();
};
// plugin_register_builtins registers exactly these rows, so a built-in without a row here never
// gets its activate callback registered.
const BuiltinPlugin kBuiltinPlugins[] = {
    {"psx.fast-loading", fast_loading_plugin_activate},
    {"psx.cd-speed", cd_speed_plugin_activate},
    {"psx.pgxp", pgxp_plugin_activate},
    {"psx.bezel", bezel_plugin_activate},
    {"psx.8mb-ram", ram8mb_plugin_activate},
    {"psx.hd-textures", hd_textures_plugin_activate},
};

// True only for a readable value of exactly "true".
bool option_true(const char* package, const char* feature, const char* option) {
  char value[16];
  return plugin_get_option(package, feature, option, value, sizeof value) && strcmp(value, "true") == 0;
}

// A positive decimal that fills the whole text, else the default.
uint32_t option_number(const char* package, const char* feature, const char* option, uint32_t fallback) {
  char value[32];
  if (!plugin_get_option(package, feature, option, value, sizeof value) || !value[0]) return fallback;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a stale value would turn a good number
  // into UINT32_MAX.
  errno = 0;
  const long long n = strtoll(value, &end, 10);
  // "8x", "0" and "-3" give the default. "5000000000" passes this test and is then clamped to
  // 4294967295, as is a number too long even for long long.
  if (*end || n <= 0) return fallback;
  // Not capped here: the host refuses what is out of its range.
  return errno || n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

}  // namespace

void plugin_register_builtins() {
  for (const BuiltinPlugin& p : kBuiltinPlugins) VeldrunV4::plugin_register_activate(p.id, p.activate);
}

// The uncapped option wins: the multiplier isn't read then, and 0 is passed in its place.
// Otherwise a missing or malformed multiplier becomes 4.
void fast_loading_plugin_activate() {
  static const char* const pkg = "psx.enhancement.fast-loading";
  if (option_true(pkg, "fast-loading", "uncapped")) {
    host_set_load_acceleration(0, 0);
    return;
  }
  host_set_load_acceleration(option_number(pkg, "fast-loading", "multiplier", 4), 0);
}

// One of the two arguments is always 0: instant mode passes 0 and the budget (32 by default), the
// other mode passes the multiplier (4 by default) and 0.
void cd_speed_plugin_activate() {
  static const char* const pkg = "psx.enhancement.cd-speed";
  if (option_true(pkg, "cd-speed", "instant")) {
    host_set_disc_speed(0, option_number(pkg, "cd-speed", "instant_budget", 32));
    return;
  }
  host_set_disc_speed(option_number(pkg, "cd-speed", "multiplier", 4), 0);
}

void pgxp_plugin_activate() {
  static const char* const pkg = "psx.enhancement.pgxp";
  pgxp_request_from_mod(1, option_true(pkg, "pgxp", "cpu_mode"), option_true(pkg, "pgxp", "culling"));
}

void bezel_plugin_activate() {
  char path[1024];
  if (plugin_get_resource_path("artwork", path, sizeof path)) {
    host_set_bezel_artwork(path);
    return;
  }
  printf("veldrun: bezel artwork enabled with no image selected\n");
}

void ram8mb_plugin_activate() { bus_ram_8mb_request(1); }

void hd_textures_plugin_activate() {
  char value[16];
  // The two defaults differ. Replacements stay on when the option can't be read, and only a
  // readable value other than "true" turns them off; dumping needs an explicit "true". With
  // neither option present the call gets 1 and 0.
  const int replacements = !plugin_get_own_option("replacements", value, sizeof value) || strcmp(value, "true") == 0;
  const int dump = plugin_get_own_option("dump", value, sizeof value) && strcmp(value, "true") == 0;
  plugin_hd_textures_start("pack", replacements, dump);
}
