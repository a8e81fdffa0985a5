/*
 * Matches disc image paths with per-disc data by file stem, folded to upper case, so a disc is
 * recognised whatever its folder or extension. Two file-wide tables hold the serials and the
 * netplay policies; app_disc_tables_fill rebuilds both, and a lookup in a filled table gives an
 * empty string for an unlisted stem. Choosing a disc by number or path works on the list the
 * caller passes in, and parsing SYSTEM.CNF text touches neither table.
 */
#include "runtime/config/disc_choice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

static std::string upper_stem(const std::string& path) {
  std::string s = std::filesystem::path(path).stem().string();
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

static std::map<std::string, std::string> s_serials, s_policies;

std::string app_map_disc_serial(const char* disc_path, const char* default_id) {
  if (s_serials.empty()) return default_id ? default_id : "";
  auto it = s_serials.find(upper_stem(disc_path ? disc_path : ""));
  return it == s_serials.end() ? std::string() : it->second;
}
void app_disc_serial_map_clear() { s_serials.clear(); }
// The key must arrive in upper case, since lookups fold only the path they are given.
void app_disc_serial_map_add(const char* stem_upper, const char* id) { s_serials[stem_upper] = id; }

std::string app_netplay_disc_policy(const char* disc_path) {
  auto it = s_policies.find(upper_stem(disc_path ? disc_path : ""));
  return it == s_policies.end() ? std::string() : it->second;
}

void app_disc_tables_fill(const std::vector<std::string>& discs, const std::vector<std::string>& serials,
                          const std::vector<std::string>& policies) {
  s_serials.clear();
  s_policies.clear();
  // An entry past the end of a shorter list, or an empty one, says nothing of its disc.
  for (size_t i = 0; i < discs.size(); ++i) {
    if (i < serials.size() && !serials[i].empty()) s_serials[upper_stem(discs[i])] = serials[i];
    if (i < policies.size() && !policies[i].empty()) s_policies[upper_stem(discs[i])] = policies[i];
  }
}

std::string config_disc_path_for_number(const std::vector<std::string>& discs, int n,
                                        const std::string& current) {
  if (discs.size() < 2 || n < 1 || (size_t)n > discs.size()) return current;
  const std::string& entry = discs[(size_t)n - 1];
  if (current.empty()) return entry;
  if (upper_stem(current) == upper_stem(entry)) return current;
  return entry;
}

int config_find_disc_in_list(const std::vector<std::string>& discs, const std::string& path) {
  if (path.empty()) return -1;
  std::string stem = upper_stem(path);
  for (size_t i = 0; i < discs.size(); ++i)
    if (upper_stem(discs[i]) == stem) return (int)i;
  return -1;
}

std::string config_system_cnf_boot_name(const char* text) {
  if (!text) return {};
  const char* p = nullptr;
  for (const char* s = text; *s; ++s) {
    // strncasecmp stops at the terminator, so a short tail is not read past its end.
    if (strncasecmp(s, "cdrom:", 6) == 0) {
      p = s + 6;
      break;
    }
  }
  if (!p) return {};
  while (*p == '\\' || *p == '/') ++p;
  std::string name;
  for (; *p && *p != '\t' && *p != '\n' && *p != '\r' && *p != ' ' && *p != ';'; ++p) {
    name += *p;
    // The cap counts folders too: copying ends after the 65th character, before the folder part is
    // removed.
    if (name.size() > 64) break;
  }
  // From cdrom:\DIR\MAIN.EXE;1 the loop above leaves DIR\MAIN.EXE, and this keeps MAIN.EXE.
  size_t sep = name.find_last_of("\\/");
  if (sep != std::string::npos) name = name.substr(sep + 1);
  return name;
}
