/*
 * Loads key=value lines into an ordered map, rewrites them behind a backup, and passes them on as
 * environment variables or through direct look-ups. Reading and writing take a PortIni from the
 * caller, and a write goes to the path that the read recorded. The environment export and the
 * app_port_ini functions use g_port_ini, so it has to be filled before they can give anything but
 * defaults.
 */
#include "runtime/config/port_ini.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/config/config_paths.h"

PortIni g_port_ini;

static const char kHeader[] = "# Kelvane native port settings";

void config_read_port_ini(PortIni* ini, const std::filesystem::path& path) {
  ini->path = path;
  ini->values.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode keeps the CR of a CRLF line, which would otherwise become the last character of
    // the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". Spaces around it
    // stay part of key and value.
    if (eq == std::string::npos || eq == 0) continue;
    ini->values[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

// The text is rebuilt from the map alone, so comments and skipped lines of the old file survive
// only in the backup.
bool config_write_port_ini(const PortIni& ini) {
  const std::string p = ini.path.string();
  const std::string bak = p + ".bak";
  std::string text = std::string(kHeader) + "\n";
  for (const auto& [key, value] : ini.values) text += key + "=" + value + "\n";

  // The backup is a copy, so the ini itself is never missing: the new
  // contents replace it in one rename.
  std::remove(bak.c_str());
  std::error_code ec;
  if (std::filesystem::exists(ini.path, ec)) {
    std::ifstream in(ini.path, std::ios::binary);
    if (!in) return false;
    std::stringstream old;
    old << in.rdbuf();
    if (in.bad()) return false;
    std::string bytes = old.str();
    // The ini is replaced only after its backup has been written; a failure up to here returns
    // with the old ini still in place.
    if (!config_write_file_safe(bak.c_str(), bytes.data(), bytes.size(), nullptr, 0))
      return false;
  }
  return config_write_file_safe(p.c_str(), text.data(), text.size(), nullptr, 0) != 0;
}

struct PortIniEnvRow {
  const char* key;
  const char* variable;
};

// The first five rows are the ones the original-look test mode keeps.
static const PortIniEnvRow kEnvRows[] = {
    {"fill", "PS1_CORVALE_FILL_SCREEN"},
    {"aspect", "PS1_CORVALE_OUTPUT_ASPECT"},
    {"width", "PS1_CORVALE_WINDOW_WIDTH"},
    {"height", "PS1_CORVALE_WINDOW_HEIGHT"},
    {"refresh", "PS1_CORVALE_REFRESH_HZ"},
    {"resolution", "PSX_INTERNAL_RESOLUTION"},
    {"aa", "PSX_AA_MODE"},
    {"filter", "PSX_TEXTURE_FILTER"},
    {"geometry", "PSX_GEOMETRY_CORRECTION"},
    {"perspective", "PSX_PERSPECTIVE_TEXTURING"},
    {"cpu", "PSX_PGXP_CPU_MODE"},
    {"color", "PSX_PGXP_COLOR"},
    {"lod", "PSX_TEXTURE_LOD"},
    {"aniso", "PSX_ANISO"},
    {"fmv", "PSX_FMV_CHROMA"},
    {"vsync", "PSX_VSYNC"},
    {"bloom", "PSX_BLOOM"},
};
static const int kTestModeRows = 5;

// An absent key and an empty value look the same to the caller.
static std::string ini_value(const PortIni& ini, const char* key) {
  auto it = ini.values.find(key);
  return it == ini.values.end() ? std::string() : it->second;
}

void config_apply_port_ini_env() {
  const PortIni& ini = g_port_ini;
  const char* test_mode_env = getenv("PS1_CORVALE_TEST_ORIGINAL");
  const bool test_mode = test_mode_env && test_mode_env[0] == '1';
  const int rows = test_mode ? kTestModeRows : (int)(sizeof kEnvRows / sizeof kEnvRows[0]);
  for (int i = 0; i < rows; ++i) {
    std::string v = ini_value(ini, kEnvRows[i].key);
    // An empty value leaves the variable as the environment had it; a non-empty one overrides it.
    if (!v.empty()) setenv(kEnvRows[i].variable, v.c_str(), 1);
  }
  if (!test_mode) {
    std::string style = ini_value(ini, "style");
    if (style == "vibrant" || style == "neutral") {
      // With style "neutral" this is corvale-postfx/neutral.pfx in the ini's own directory. Any
      // other style text leaves PSX_POST_SHADER alone.
      std::filesystem::path shader = ini.path.parent_path() / "corvale-postfx" / (style + ".pfx");
      setenv("PSX_POST_SHADER", shader.string().c_str(), 1);
    }
  }
  // Must follow the rows: a fill value from the ini or the environment wins over this default, in
  // test mode too.
  if (!getenv("PS1_CORVALE_FILL_SCREEN")) setenv("PS1_CORVALE_FILL_SCREEN", "1", 1);
}

// The whole text must be a base-10 number in -1..32767; anything else (empty,
// trailing characters, out of range) gives the default.
int app_port_ini_int(const char* key, int def) {
  auto it = g_port_ini.values.find(key ? key : "");
  if (it == g_port_ini.values.end() || it->second.empty()) return def;
  const char* text = it->second.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would reject a
  // good number.
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || *end || v < -1 || v > 32767) return def;
  return (int)v;
}

// The pointer belongs to the map entry and is good only until that entry is changed or removed.
// Unlike the integer look-up, a key with an empty value gives "", not def.
const char* app_port_ini_str(const char* key, const char* def) {
  auto it = g_port_ini.values.find(key ? key : "");
  return it == g_port_ini.values.end() ? def : it->second.c_str();
}

// Walks the live map, so fn must not erase the entry it is being shown.
void app_port_ini_for_each(void (*fn)(const char*, const char*, void*), void* user) {
  for (const auto& [k, v] : g_port_ini.values) fn(k.c_str(), v.c_str(), user);
}
