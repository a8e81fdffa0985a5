// The program's SDL stubs, linked here without the SDL library: the first
// call loads SDL and must reach SDL's function with every argument intact.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "app/sdl_lazy.h"

extern "C" const char veldrun_sdl_soname[];

static bool sdl_loaded() {
  void* h = dlopen(veldrun_sdl_soname, RTLD_LAZY | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(SdlLazy, FirstCallLoadsSdlAndKeepsEveryArgument) {
  ASSERT_FALSE(sdl_loaded()) << "SDL was loaded before its first call";
  // A variadic first call: integer arguments beyond the six in registers go
  // on the stack, the doubles in vector registers with their count in %al.
  char buf[128] = {0};
  int n = SDL_snprintf(buf, sizeof buf, "%d %d %d %d %d %.2f %.1f %s %lld", 1, 2, 3, 4, 5, 2.25, -7.5, "end",
                       (long long)1 << 40);
  EXPECT_STREQ(buf, "1 2 3 4 5 2.25 -7.5 end 1099511627776");
  EXPECT_EQ(n, (int)strlen(buf));
  EXPECT_TRUE(sdl_loaded());
  // Later calls, of the same function and of others, go straight to SDL.
  SDL_snprintf(buf, sizeof buf, "%s-%u", "again", 42u);
  EXPECT_STREQ(buf, "again-42");
  SDL_version v{};
  SDL_GetVersion(&v);
  EXPECT_EQ(v.major, SDL_MAJOR_VERSION);
  EXPECT_EQ(SDL_strcmp("abc", "abc"), 0);
}
