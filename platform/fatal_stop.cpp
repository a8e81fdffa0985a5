// The fatal stop's entry (platform/fatal_stop.h).
#include "platform/fatal_stop.h"

#include <cstdio>
#include <cstdlib>

static void (*s_body)(const char*) = nullptr;

void fatal_stop_install(void (*body)(const char* message)) { s_body = body; }

// The body runs before the flushes, so text it leaves buffered in stdout still gets written out.
void app_fatal(const char* message) {
  if (s_body) s_body(message);
  fflush(stdout);
  fflush(stderr);
  std::exit(1);
}
