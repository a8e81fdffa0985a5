// STAND-IN for the platform layer's message box, which is being written
// elsewhere. Remove this file once platform/ provides platform_message_box.
#pragma once

// kind: 0 information, 1 warning, 2 error. Shows a box when a display is up.
void platform_message_box(int kind, const char* title, const char* message);

// Test view of the stand-in: how many boxes were asked for, and the last one.
int standin_message_box_count();
int standin_message_box_last_kind();
const char* standin_message_box_last_title();
const char* standin_message_box_last_message();
void standin_message_box_reset();
