// STAND-INS (see standin_services.h): test doubles for other subsystems.
// The service bodies are weak so that the owning subsystem's definitions win
// as soon as they are linked, without a duplicate-symbol clash.
#include "runtime/config/standin_services.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>


// Backing values for the two mod plan doubles below; until standin_mod_set runs they read as an
// empty path and 0 lines.
static std::string s_private_disc;
static int s_mod_lines = 0;
// Returns a reference to the static string, so a caller that keeps it sees the text change at the
// next standin_mod_set.
__attribute__((weak)) const std::string& mod_private_disc_path() { return s_private_disc; }
__attribute__((weak)) int mod_internal_lines() { return s_mod_lines; }
void standin_mod_set(const char* private_disc, int internal_lines) {
  s_private_disc = private_disc ? private_disc : "";
  s_mod_lines = internal_lines;
}

static std::map<std::string, std::string> s_serials;
// With no pairs added the default ID comes back; once one pair exists, an unknown stem gives an
// empty string, not the default.
__attribute__((weak)) std::string app_map_disc_serial(const char* disc_path, const char* default_id) {
  if (s_serials.empty()) return default_id ? default_id : "";
  std::string stem = std::filesystem::path(disc_path ? disc_path : "").stem().string();
  // Folds a-z alone: "/discs/Game one.cue" is looked up as "GAME ONE". Keys are stored as given,
  // so one added in lower case is not found by its own name.
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  auto it = s_serials.find(stem);
  return it == s_serials.end() ? std::string() : it->second;
}
void standin_disc_serial_map_clear() { s_serials.clear(); }
// Both pointers must be non-null, since they become std::string; adding a stem again replaces its
// ID.
void standin_disc_serial_map_add(const char* stem_upper, const char* id) {
  s_serials[stem_upper] = id;
}


static int s_present_calls = 0;
static int s_interp_calls = 0;
static double s_interp_hz = 0;
__attribute__((weak)) void present_match_host_refresh(int, int) { ++s_present_calls; }
__attribute__((weak)) bool set_interpolation(int, int, int, int, double guest_hz, int) {
  ++s_interp_calls;
  s_interp_hz = guest_hz;
  return true;
}
int standin_present_match_calls() { return s_present_calls; }
int standin_set_interpolation_calls() { return s_interp_calls; }
double standin_set_interpolation_last_hz() { return s_interp_hz; }
