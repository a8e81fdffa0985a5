// STAND-IN for the platform layer's message box (see standin_platform.h).
// It only records the request; there is no display here.
#include "runtime/config/standin_platform.h"

#include <string>

static int s_count = 0;
static int s_last_kind = -1;
static std::string s_last_title;
static std::string s_last_message;

void platform_message_box(int kind, const char* title, const char* message) {
  ++s_count;
  s_last_kind = kind;
  s_last_title = title ? title : "";
  s_last_message = message ? message : "";
}

int standin_message_box_count() { return s_count; }
int standin_message_box_last_kind() { return s_last_kind; }
const char* standin_message_box_last_title() { return s_last_title.c_str(); }
const char* standin_message_box_last_message() { return s_last_message.c_str(); }
void standin_message_box_reset() {
  s_count = 0;
  s_last_kind = -1;
  s_last_title.clear();
  s_last_message.clear();
}
