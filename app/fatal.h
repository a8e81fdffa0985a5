// Fatal stop and the shell's process-wide flags that the other subsystems read.
#pragma once

// Records the reason, writes the run report and ends the process with status 1.
// Never returns.
[[noreturn]] void app_fatal(const char* message);
// The first fatal reason recorded, or nullptr.
const char* app_fatal_reason();

// Set by --headless / --headless-opengl / PSX_HEADLESS: no dialogs or boxes.
extern int app_headless;
// Set by --hidden-window: no dialogs or boxes.
extern int app_hidden_window;
