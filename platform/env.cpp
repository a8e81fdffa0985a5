/*
 * Reads environment switches, each cached by its caller as 0 or 1 once read, and uncached strings
 * and numbers that must parse in full.
 */
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char* env_str(const char* name) { return std::getenv(name); }

int env_default_on(const char* name, int* cache) {
  if (*cache < 0) {
    const char* v = std::getenv(name);
    *cache = (v && v[0] == '0') ? 0 : 1;
  }
  return *cache;
}

int env_opt_in(const char* name, int* cache) {
  if (*cache < 0) {
    const char* v = std::getenv(name);
    *cache = (v && v[0] == '1') ? 1 : 0;
  }
  return *cache;
}

int env_nonempty_not0(const char* name, int* cache) {
  if (*cache < 0) {
    const char* v = std::getenv(name);
    *cache = (v && v[0] && v[0] != '0') ? 1 : 0;
  }
  return *cache;
}

// Compares the whole value: "00" stays on here but is off in env_default_on.
int env_off_only_exact0(const char* name, int* cache) {
  if (*cache < 0) {
    const char* v = std::getenv(name);
    *cache = (v && std::strcmp(v, "0") == 0) ? 0 : 1;
  }
  return *cache;
}

int env_int(const char* name, int64_t* out) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the radix from the prefix: "0x10" gives 16 and "010" gives 8.
  long long x = std::strtoll(v, &end, 0);
  // "12x" stops short of the terminator and is refused, as is overflow; *out then keeps its old
  // value.
  if (errno != 0 || end == v || *end != '\0') return 0;
  *out = (int64_t)x;
  return 1;
}

int env_double(const char* name, double* out) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  errno = 0;
  char* end = nullptr;
  double x = std::strtod(v, &end);
  if (errno != 0 || end == v || *end != '\0') return 0;
  *out = x;
  return 1;
}
