// Messages the player must see.
//
// platform_message_box always prints "title: text" on standard error; the
// shell may install a hook that also shows it in a window (the platform layer
// itself has no windowing). The shell leaves the hook unset while headless or
// with a hidden window.
#pragma once

typedef void (*MessageBoxHook)(const char* title, const char* text);

// Installs the hook (null removes it). Safe to call from any thread.
void platform_set_message_box_hook(MessageBoxHook hook);
MessageBoxHook platform_message_box_hook();

// Prints "%s: %s\n" (title, text) to stderr, then calls the hook, if any,
// which returns once the box is closed.
void platform_message_box(const char* title, const char* text);
