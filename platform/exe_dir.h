// The running program's own location, from /proc/self/exe.
#pragma once
#include <cstddef>

// Absolute path of the running executable. Returns 1 and fills out, or 0 when
// the link cannot be read or the path does not fit in cap bytes (out is then
// an empty string when cap > 0).
int platform_exe_path(char* out, size_t cap);
// Directory of the running executable, without a trailing '/' (except for
// the root itself). Same result convention as platform_exe_path.
int platform_exe_dir(char* out, size_t cap);
