// Child processes started from an argument array (never through a shell).
//
// The child runs in a process group of its own with standard output and
// standard error on one pipe and standard input on /dev/null. Its output is
// handed to a callback line by line while it runs. With a time limit, the
// whole group is killed when the limit passes, so helpers it started cannot
// outlive it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// One line of output, without its line feed (a carriage return before it is
// kept). Lines longer than kProcessMaxLine bytes arrive in pieces; a last line
// without a line feed is delivered too.
typedef void (*ProcessLineFn)(void* user, const char* line, size_t len);
// The output exactly as read, before line splitting.
typedef void (*ProcessChunkFn)(void* user, const char* data, size_t len);

constexpr size_t kProcessMaxLine = 4095;

struct ProcessOptions {
  // Program and arguments, ending with nullptr. A program name without '/'
  // is looked up on PATH.
  const char* const* argv;
  uint32_t timeout_ms;        // 0: no limit
  int below_normal_priority;  // 1: run the child at a lower scheduling priority
  ProcessLineFn on_line;      // may be null: output is read and dropped
  void* user;
  // Optional: the child's environment ("NAME=value" entries ending with
  // nullptr; null inherits this process's), its working directory (null
  // inherits), the raw output, and a flag another thread sets to kill the
  // child's group early.
  const char* const* envp;
  const char* cwd;
  ProcessChunkFn on_chunk;
  std::atomic<int>* cancel;
};

struct ProcessResult {
  int exited;     // 1 when the child ended through exit; exit_code holds its status
  int exit_code;
  int signal;     // the signal that ended the child, else 0
  int timed_out;  // 1 when the time limit passed and the group was killed
  int cancelled;  // 1 when the cancel flag was raised and the group was killed
};

// Runs the child to its end. Returns 1 when it was started (whatever its exit
// status; see *result), or 0 when it could not be started, with the reason in
// err (for a missing program: "cannot start <name>: No such file or directory").
int platform_run_process(const ProcessOptions* opt, ProcessResult* result, char* err,
                         size_t errlen);
