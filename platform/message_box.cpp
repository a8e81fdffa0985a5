/*
 * Prints a message to standard error, then passes it to a hook held in an atomic pointer.
 */
#include "platform/message_box.h"

#include <atomic>
#include <cstdio>

static std::atomic<MessageBoxHook> s_hook{nullptr};

void platform_set_message_box_hook(MessageBoxHook hook) { s_hook.store(hook); }

MessageBoxHook platform_message_box_hook() { return s_hook.load(); }

void platform_message_box(const char* title, const char* text) {
  if (!title) title = "";
  if (!text) text = "";
  fprintf(stderr, "%s: %s\n", title, text);
  fflush(stderr);
  // A single load serves both test and call, so a concurrent removal cannot cause a null call.
  if (MessageBoxHook hook = s_hook.load()) hook(title, text);
}
