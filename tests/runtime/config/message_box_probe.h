// Counts the message boxes the code under test asks for, through the
// platform's display hook.
#pragma once
#include <string>

#include "platform/message_box.h"

namespace config_test {
inline int g_box_count = 0;
inline std::string g_box_title;
inline std::string g_box_message;
inline void box_hook(const char* title, const char* text) {
  ++g_box_count;
  g_box_title = title;
  g_box_message = text;
}
}  // namespace config_test

inline void box_probe_reset() {
  config_test::g_box_count = 0;
  config_test::g_box_title.clear();
  config_test::g_box_message.clear();
  platform_set_message_box_hook(config_test::box_hook);
}
inline int box_probe_count() { return config_test::g_box_count; }
inline const char* box_probe_title() { return config_test::g_box_title.c_str(); }
inline const char* box_probe_message() {
  return config_test::g_box_message.c_str();
}
