#include "platform/dynlib.h"

#include <dlfcn.h>

#include <cstdio>

static void take_error(char* err, size_t errlen, const char* fallback) {
  const char* e = dlerror();
  if (err && errlen) snprintf(err, errlen, "%s", e ? e : fallback);
}

void* platform_dl_open(const char* path, char* err, size_t errlen) {
  dlerror();  // drop a stale message from an earlier call
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) take_error(err, errlen, "dlopen failed");
  return h;
}

void* platform_dl_sym(void* handle, const char* name, char* err, size_t errlen) {
  dlerror();
  void* p = dlsym(handle, name);
  // A symbol may legitimately be null; only a dlerror text means failure, but
  // callers here always want a usable address, so null is reported either way.
  if (!p) take_error(err, errlen, "symbol resolves to null");
  return p;
}

int platform_dl_close(void* handle, char* err, size_t errlen) {
  dlerror();
  if (dlclose(handle) != 0) {
    take_error(err, errlen, "dlclose failed");
    return 0;
  }
  return 1;
}
