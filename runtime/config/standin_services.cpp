// STAND-INS (see standin_services.h): test doubles for other subsystems.
// The service bodies are weak so that the owning subsystem's definitions win
// as soon as they are linked, without a duplicate-symbol clash.
#include "runtime/config/standin_services.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

static uint8_t* s_guard_image = nullptr;
static uint32_t s_guard_start = 0;
static uint32_t s_guard_length = 0;
static int s_guard_arms = 0;

__attribute__((weak)) void bus_text_guard_arm(uint32_t start, uint8_t* image, uint32_t length) {
  ++s_guard_arms;
  free(s_guard_image);
  s_guard_image = image;
  s_guard_start = start;
  s_guard_length = length;
}
void standin_text_guard_reset() { bus_text_guard_arm(0, nullptr, 0), s_guard_arms = 0; }
uint32_t standin_text_guard_start() { return s_guard_start; }
uint32_t standin_text_guard_length() { return s_guard_length; }
const uint8_t* standin_text_guard_image() { return s_guard_image; }
int standin_text_guard_arm_count() { return s_guard_arms; }

static std::string s_private_disc;
static int s_mod_lines = 0;
__attribute__((weak)) const std::string& mod_private_disc_path() { return s_private_disc; }
__attribute__((weak)) int mod_internal_lines() { return s_mod_lines; }
void standin_mod_set(const char* private_disc, int internal_lines) {
  s_private_disc = private_disc ? private_disc : "";
  s_mod_lines = internal_lines;
}

static std::map<std::string, std::string> s_serials;
__attribute__((weak)) std::string app_map_disc_serial(const char* disc_path, const char* default_id) {
  if (s_serials.empty()) return default_id ? default_id : "";
  std::string stem = std::filesystem::path(disc_path ? disc_path : "").stem().string();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  auto it = s_serials.find(stem);
  return it == s_serials.end() ? std::string() : it->second;
}
void standin_disc_serial_map_clear() { s_serials.clear(); }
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
