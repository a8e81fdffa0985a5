// Fatal stop and the shell's process-wide flags that the other subsystems read.
#pragma once

#include <cstddef>
#include <cstdint>

struct CpuContext;

// app_fatal: platform/fatal_stop.h. The program's body of it records the
// reason, writes the run report and runs the hooks below; app_install_fatal_stop
// installs that body (app_install_crash_handlers does too).
#include "platform/fatal_stop.h"
void app_install_fatal_stop();
// Run by app_fatal after the report, before the process ends: the freeze
// dump of the fatal stop, then the post-mortem hold of the debug server
// (which returns once a quit is requested). Either may be null.
extern void (*app_fatal_dump_hook)(const char* message);
extern void (*app_fatal_hold_hook)(const char* message);
// The first fatal reason recorded, or nullptr.
const char* app_fatal_reason();
// Names what is ending the process (a static text); the report shows the last.
void app_set_exit_origin(const char* name);
// Writes psx_last_run_report.json in the working directory. fault is the
// siginfo_t of a crash signal, or null.
void app_write_run_report(const char* reason, const void* fault);
// The same with the crash signal's ucontext_t (registers, faulting access).
void app_write_run_report(const char* reason, const void* fault, const void* context);
// Quit signals, crash signals on an alternate stack, and the at-exit report
// (reason "atexit" unless a fatal text was recorded), and the fatal stop's
// body. Installed once.
void app_install_crash_handlers();
// The folder of the run report, the exit trace, the heartbeat and the freeze
// dumps ("" = the working directory). Start-up sets it once, before the
// watchdog starts. app_report_path gives "<folder>/<name>" in buf.
void app_set_report_dir(const char* dir);
const char* app_report_path(const char* name, char* buf, size_t size);
// Appends printf-style text to the run report being composed; an append that
// does not fit is dropped whole. Only for the section writers below.
__attribute__((format(printf, 1, 2))) void run_report_append(const char* fmt, ...);
// Report sections that need the program's devices, added by the program
// (null: the section's empty form, or nothing).
struct RunReportSections {
  void (*header)();  // "dispatch_depth" to "interp_unsupported"
  void (*guest)();   // "ram_peeks" to "ce_profile"
  void (*tail)();    // "dispatch_tail" to "dirty_block_tail", the last member
  const char* (*autocompile_degraded)();  // the overlay autocompile's reason, null when not degraded
};
extern RunReportSections app_report_sections;
// The guest context and frame counter the report shows (set by main).
extern CpuContext* app_report_cpu;
extern uint64_t (*app_report_frame)();

// Set by --headless / --headless-opengl / PSX_HEADLESS: no dialogs or boxes.
extern int app_headless;
// Set by --headless-opengl (implies app_headless).
extern int app_headless_opengl;
// Set by --hidden-window: no dialogs or boxes.
extern int app_hidden_window;

// Orderly quit (SIGINT/SIGTERM, window close): the signal handler only
// records the request; guest execution stops at its next safe point or frame
// and main runs the shutdown on the emulation thread.
enum AppExitOrigin { APP_EXIT_NONE = 0, APP_EXIT_SIGINT, APP_EXIT_SIGTERM, APP_EXIT_WINDOW, APP_EXIT_QUIT };
void app_request_quit(int origin);
// The recorded origin, or APP_EXIT_NONE.
int app_quit_requested();
const char* app_exit_origin_name(int origin);
// Called (once) at the first safe point after a quit request; main sets it to
// the run loop's stop function.
extern void (*app_quit_stop_hook)();
// Host work run at guest safe points (window events while no frame hook runs).
extern void (*app_safe_point_pump)();
// Run by the execution core at each guest safe point: the pump, then the
// stop hook once a quit is requested.
void host_safe_point_hook(CpuContext* cpu, uint32_t resume_pc);
