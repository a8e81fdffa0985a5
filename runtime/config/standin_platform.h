// STAND-IN for platform/message_box.h, which is being written elsewhere.
// Remove this file once platform/ provides platform_message_box.
#pragma once

// Prints "title: text" on standard error and shows it in a box when the shell
// installed a display hook.
void platform_message_box(const char* title, const char* text);

// Test view of the stand-in: how many boxes were asked for, and the last one.
int standin_message_box_count();
const char* standin_message_box_last_title();
const char* standin_message_box_last_message();
void standin_message_box_reset();
