// Environment switches.
//
// Every switch is read once, on first use, and cached in a tri-state int that
// starts at -1 ("not yet read"). The forms differ per switch; each reader
// below names its form. Callers keep one static cache per switch:
//
//   static int s_fast = -1;
//   if (env_default_on("PSX_FAST_PATH", &s_fast)) ...
#pragma once
#include <cstdint>

// On unless the value begins with '0' (unset or empty: on).
int env_default_on(const char* name, int* cache);
// On only when the value begins with '1'.
int env_opt_in(const char* name, int* cache);
// On for any non-empty value that does not begin with '0'.
int env_nonempty_not0(const char* name, int* cache);
// Off only for the exact value "0"; unset or anything else: on.
int env_off_only_exact0(const char* name, int* cache);

// The raw value, or nullptr when unset. Not cached.
const char* env_str(const char* name);
// Parses a whole-string integer (decimal, or hexadecimal with 0x); returns 1
// and fills *out, or 0 when unset, empty or malformed.
int env_int(const char* name, int64_t* out);
// Same for a floating-point value.
int env_double(const char* name, double* out);

// Tests change the environment between cases; this forgets one cached read.
inline void env_forget(int* cache) { *cache = -1; }
