// STAND-IN for the platform layer's message box (see standin_platform.h).
// There is no display here: it prints and records the request.
#include "runtime/config/standin_platform.h"

#include <cstdio>
#include <string>

static int s_count = 0;
static std::string s_last_title;
static std::string s_last_message;

void platform_message_box(const char* title, const char* text) {
  fprintf(stderr, "%s: %s\n", title ? title : "", text ? text : "");
  ++s_count;
  s_last_title = title ? title : "";
  s_last_message = text ? text : "";
}

int standin_message_box_count() { return s_count; }
const char* standin_message_box_last_title() { return s_last_title.c_str(); }
const char* standin_message_box_last_message() { return s_last_message.c_str(); }
void standin_message_box_reset() {
  s_count = 0;
  s_last_title.clear();
  s_last_message.clear();
}
