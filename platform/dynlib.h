// Loading shared libraries at run time (dlopen/dlsym/dlclose).
//
// Failures return null with the loader's own text (dlerror) in err.
#pragma once
#include <cstddef>

// Loads the library with all symbols resolved now and kept local to it.
void* platform_dl_open(const char* path, char* err, size_t errlen);
// Address of an exported symbol; null when it is missing.
void* platform_dl_sym(void* handle, const char* name, char* err, size_t errlen);
// Unloads; returns 1, or 0 with the reason.
int platform_dl_close(void* handle, char* err, size_t errlen);
