// Port-ini look-ups the input layer and the menus use.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/host_services.h"
#include "runtime/config/port_ini.h"

// The whole text must be a base-10 number in -1..32767; anything else (empty,
// trailing characters, out of range) gives the default.
int app_port_ini_int(const char* key, int def) {
  auto it = g_port_ini.values.find(key ? key : "");
  if (it == g_port_ini.values.end() || it->second.empty()) return def;
  const char* text = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || *end || v < -1 || v > 32767) return def;
  return (int)v;
}

const char* app_port_ini_str(const char* key, const char* def) {
  auto it = g_port_ini.values.find(key ? key : "");
  return it == g_port_ini.values.end() ? def : it->second.c_str();
}

void app_port_ini_for_each(void (*fn)(const char*, const char*, void*), void* user) {
  for (const auto& [k, v] : g_port_ini.values) fn(k.c_str(), v.c_str(), user);
}
