/*
 * Resolves every SDL function in one pass on the first stub call, then hands out addresses from a
 * slot table shared with the stubs.
 */
#include "app/sdl_lazy.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
// The generated stubs' tables.
extern const char veldrun_sdl_soname[];
extern const unsigned veldrun_sdl_count;
extern const char* const veldrun_sdl_names[];
extern void* veldrun_sdl_slots[];
}

static pthread_once_t s_once = PTHREAD_ONCE_INIT;

static void bind_all() {
  void* lib = dlopen(veldrun_sdl_soname, RTLD_LAZY);
  if (!lib) {
    const char* why = dlerror();
    fprintf(stderr, "veldrun: cannot load %s: %s\n", veldrun_sdl_soname, why ? why : "unknown error");
    fflush(stderr);
    _Exit(1);
  }
  // A name the library lacks leaves a null slot, so the program ends only when that function is
  // called. The release store pairs with the acquire load in veldrun_sdl_bind.
  for (unsigned i = 0; i < veldrun_sdl_count; i++)
    __atomic_store_n(&veldrun_sdl_slots[i], dlsym(lib, veldrun_sdl_names[i]), __ATOMIC_RELEASE);
}

void* veldrun_sdl_bind(unsigned index) {
  pthread_once(&s_once, bind_all);
  void* fn = index < veldrun_sdl_count ? __atomic_load_n(&veldrun_sdl_slots[index], __ATOMIC_ACQUIRE) : nullptr;
  if (!fn) {
    fprintf(stderr, "veldrun: %s does not provide %s\n", veldrun_sdl_soname,
            index < veldrun_sdl_count ? veldrun_sdl_names[index] : "?");
    fflush(stderr);
    _Exit(1);
  }
  return fn;
}
