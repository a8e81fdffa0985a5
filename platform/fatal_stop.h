// The fatal stop every subsystem calls. Its body (the run report, the freeze
// dump, the debug server's hold) belongs to the program, which installs it at
// start-up; without one the process just ends with status 1.
#pragma once

// Records nothing itself: runs the installed body, then ends the process with
// status 1. Never returns.
[[noreturn]] void app_fatal(const char* message);
// The body app_fatal runs (null: none). Installed once by the program.
void fatal_stop_install(void (*body)(const char* message));
