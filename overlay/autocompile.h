// Autocompile pipeline: runs the configured compile command (normally
// python3 compile_overlays.py) as a child process when a capture was written,
// reads its output on a reader thread, loads every module it publishes on a
// loader thread and installs them on the main thread, one per frame. Failed
// runs back off (1 s doubling to 300 s) and leave a degraded reason; overlay
// code keeps running in the interpreter meanwhile. The main thread never
// waits for the child.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum OverlayBackendKind : int {
  OVERLAY_BACKEND_UNSET = 0,
  OVERLAY_BACKEND_GCC = 1,
  OVERLAY_BACKEND_AUTO = 2,
  OVERLAY_BACKEND_TCC = 3,
  OVERLAY_BACKEND_AUTO_NO_GCC = 4,
};

enum : uint32_t {
  OVERLAY_COMMAND_MAX = 8191,
  OVERLAY_RESULT_LINE_MAX = 1023,
  OVERLAY_PUBLISH_PATH_MAX = 767,
  OVERLAY_OUTPUT_TAIL = 8192,
  OVERLAY_RUN_TIMEOUT_MS = 300000,
};

// The pipeline as the rest of the program sees it (one instance, named "gcc"
// whatever compiler the command runs).
struct OverlayCompileBackend {
  const char* name;
  int (*configured)();
  int (*start_run)();
  int (*running)();
  void (*service)();
};
extern const OverlayCompileBackend overlay_autocompile_backend;

const char* overlay_backend_name(int kind);

// Start-up (the overlay cache thread).
void overlay_autocompile_set_child_paths(const char* cache_dir, const char* captures);
// The configuration fingerprint that names the cache folder, handed to the
// child as PSX_OVERLAY_CONFIG_HASH (eight hex digits).
void overlay_autocompile_set_config_hash(uint32_t config_hash);
void overlay_autocompile_configure(const char* command, const char* work_dir);
int overlay_autocompile_resolve_backend(const char* configured_name, int gcc_available);
void overlay_autocompile_record_backend(const char* configured_name, int gcc_available);
const char* overlay_autocompile_backend_text();
// Whether gcc, cc or clang is on PATH (looked up once).
int overlay_find_c_toolchain();

int overlay_autocompile_configured();
// 1 when a run was started.
int overlay_autocompile_start_run();
int overlay_autocompile_running();
// Main thread, once per host frame, after the automatic-capture tick.
void overlay_autocompile_service();
// Kills the child's group and stops the threads (teardown).
void overlay_autocompile_shutdown();
const char* overlay_autocompile_degraded_reason();  // null when none
void overlay_autocompile_status_json(char* buffer, size_t size);

// Splits a command at blanks; a double-quoted word is one argument.
std::vector<std::string> overlay_split_command(const char* command);
// Parses "PSX_SHARD_RESULT ok=N failed=N skipped=N" with only name=digits
// tokens after it; 1 with the numbers when the line conforms.
int overlay_parse_result_line(const char* line, uint32_t* ok, uint32_t* failed, uint32_t* skipped);
// The text escaped for a JSON string, cut when fewer than 8 bytes of room remain.
void overlay_autocompile_json_escape(const char* in, size_t len, char* out, size_t size);
// Counts a failed run: back-off and the repeated-failure warning (tests call it directly).
void overlay_autocompile_note_failure();
// The time limit of one run (OVERLAY_RUN_TIMEOUT_MS; tests shorten it).
void overlay_autocompile_set_run_timeout_ms(uint32_t ms);
// Forgets all state (tests); stops a run first.
void overlay_autocompile_reset();
