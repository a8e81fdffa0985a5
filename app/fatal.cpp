#include "app/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int app_headless = 0;
int app_hidden_window = 0;

static char s_fatal_reason[1024];
static bool s_fatal_recorded = false;

const char* app_fatal_reason() { return s_fatal_recorded ? s_fatal_reason : nullptr; }

void app_fatal(const char* message) {
  if (!s_fatal_recorded) {
    s_fatal_recorded = true;
    snprintf(s_fatal_reason, sizeof s_fatal_reason, "%s", message ? message : "(fatal)");
  }
  fflush(stdout);
  fflush(stderr);
  std::exit(1);
}
