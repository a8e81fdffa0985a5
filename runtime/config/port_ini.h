// The port ini (corvale-port.ini beside the executable): the display and
// picture choices of the in-game menus. Its keys reach the rest of the
// program only as environment variables.
#pragma once
#include <filesystem>
#include <map>
#include <string>

struct PortIni {
  std::filesystem::path path;
  // Keys and values exactly as read, ordered byte-wise by key.
  std::map<std::string, std::string> values;
};

// The process-wide instance that start-up and the menus share.
extern PortIni g_port_ini;

// Records the path and reads the file; a missing or unreadable file leaves
// the map empty. A later line for the same key replaces an earlier one.
void config_read_port_ini(PortIni* ini, const std::filesystem::path& path);
// Rewrites the file crash-safely, keeping the previous contents in
// "<path>.bak". Returns false when anything fails; the file on disk is then
// the previous one.
bool config_write_port_ini(const PortIni& ini);
// Look-ups in g_port_ini (the shell's display keys, the input layer's player
// and mapping keys). An integer is the whole text as a base-10 number in
// -1..32767, else def; a string is the raw text, else def; for_each visits
// every key in key order.
int app_port_ini_int(const char* key, int def);
const char* app_port_ini_str(const char* key, const char* def);
void app_port_ini_for_each(void (*fn)(const char* key, const char* value, void* user), void* user);
// Copies g_port_ini's non-empty values into their environment variables,
// replacing what was there.
void config_apply_port_ini_env();
