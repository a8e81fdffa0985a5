// Quit requests and the safe-point check the execution core calls.
#include <csignal>

#include "app/fatal.h"
#include "runtime/core/cpu_context.h"

int app_headless_opengl = 0;
void (*app_quit_stop_hook)() = nullptr;
void (*app_safe_point_pump)() = nullptr;

static volatile sig_atomic_t s_quit_origin = APP_EXIT_NONE;

void app_request_quit(int origin) {
  if (s_quit_origin == APP_EXIT_NONE) s_quit_origin = origin;
}

int app_quit_requested() { return s_quit_origin; }

const char* app_exit_origin_name(int origin) {
  switch (origin) {
    case APP_EXIT_SIGINT: return "signal_sigint";
    case APP_EXIT_SIGTERM: return "signal_sigterm";
    case APP_EXIT_WINDOW: return "window_close";
    case APP_EXIT_QUIT: return "quit_command";
    default: return "none";
  }
}

// Runs on the emulation thread between guest blocks: the only place besides
// the frame hook where stopping the run loop is safe.
void host_safe_point_hook(CpuContext*, uint32_t) {
  if (app_safe_point_pump) app_safe_point_pump();
  if (s_quit_origin != APP_EXIT_NONE && app_quit_stop_hook) {
    void (*stop)() = app_quit_stop_hook;
    app_quit_stop_hook = nullptr;
    stop();
  }
}
