/*
 * Starts real child programs through platform_run_process and checks their output, how they ended
 * and how they are stopped. Most tests go through sh or run, which gather output lines, result and
 * error text in one ChildRun; the last two fill in the options themselves to reach the
 * environment, working directory, raw output and cancel flag. The timeout and cancel tests let the
 * child print the process id of a background helper, then watch /proc to see that the helper died
 * as well.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

struct ChildRun {
  int started;
  ProcessResult result;
  std::vector<std::string> lines;
  std::string err;
};

// The length is passed on to the string, so a line is copied exactly, without relying on a closing
// zero byte.
void collect(void* user, const char* line, size_t len) {
  static_cast<std::vector<std::string>*>(user)->emplace_back(line, len);
}

// Takes the argument list by value because it has to add the null pointer that ends argv. An empty
// list therefore becomes an argv with no program name, which must be refused with a reason.
ChildRun run(std::vector<const char*> argv, uint32_t timeout_ms = 0, int low_priority = 0) {
  argv.push_back(nullptr);
  ChildRun r{};
  ProcessOptions opt{argv.data(), timeout_ms, low_priority, collect, &r.lines};
  char err[512] = "";
  r.started = platform_run_process(&opt, &r.result, err, sizeof err);
  r.err = err;
  return r;
}

ChildRun sh(const char* script, uint32_t timeout_ms = 0, int low_priority = 0) {
  return run({"/bin/sh", "-c", script}, timeout_ms, low_priority);
}

// True once the process is gone or only a zombie waiting for its reaper.
bool process_ended(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string stat;
  std::getline(f, stat);
  // The state letter stands two characters after the parenthesis that closes the program name. The
  // name may itself contain one, so the last is searched: in "17 (a) b) Z" it is at index 8 and
  // the Z at 10.
  size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && stat.size() > close_paren + 2 &&
         stat[close_paren + 2] == 'Z';
}

TEST(Process, CapturesStdoutAndStderrLineByLine) {
  ChildRun r = sh("echo one; echo two >&2; printf 'three\\r\\n\\nlast'");
  ASSERT_EQ(r.started, 1) << r.err;
  // Only the newline ends a line: the carriage return stays, the empty line is reported as "", and
  // "last" arrives although no newline follows it.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two", "three\r", "", "last"}));
  EXPECT_EQ(r.result.exited, 1);
  EXPECT_EQ(r.result.exit_code, 0);
  EXPECT_EQ(r.result.timed_out, 0);
}

TEST(Process, LongLinesArriveInPieces) {
  ChildRun r = sh("head -c 5000 /dev/zero | tr '\\0' x; echo; echo end");
  ASSERT_EQ(r.started, 1) << r.err;
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0].size(), kProcessMaxLine);
  // Exactly two pieces are expected, so this holds while kProcessMaxLine lies between 2500 and
  // 5000. The newline after the second piece must not add an empty line.
  EXPECT_EQ(r.lines[1].size(), 5000 - kProcessMaxLine);
  EXPECT_EQ(r.lines[2], "end");
}

TEST(Process, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    int exited, code, signal;
  };
  // In the last row the shell kills itself. The signal is then reported in its own field and the
  // exit code stays 0, not the 143 a shell would show for signal 15.
  const Case cases[] = {
      {"exit 0", 1, 0, 0},
      {"exit 3", 1, 3, 0},
      {"exit 255", 1, 255, 0},
      {"kill -TERM $$", 0, 0, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ChildRun r = sh(c.script);
    ASSERT_EQ(r.started, 1) << r.err;
    EXPECT_EQ(r.result.exited, c.exited);
    EXPECT_EQ(r.result.exit_code, c.code);
    EXPECT_EQ(r.result.signal, c.signal);
  }
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  ChildRun r = run({"/bin/echo", "a; echo injected", "$HOME", "*"});
  ASSERT_EQ(r.started, 1) << r.err;
  // echo joins its arguments with spaces, so this one line shows that the semicolon, $HOME and the
  // star arrived untouched.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a; echo injected $HOME *"}));
}

TEST(Process, MissingProgramIsAnErrorWithReason) {
  for (const char* name : {"veldrun-no-such-program", "/nonexistent/veldrun-tool"}) {
    ChildRun r = run({name});
    EXPECT_EQ(r.started, 0);
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  }
  ChildRun empty = run({});
  EXPECT_EQ(empty.started, 0);
  EXPECT_FALSE(empty.err.empty());
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  uint64_t t0 = platform_clock_ms();
  // The background helper keeps the pipe open; the group kill must reach it.
  ChildRun r = sh("sleep 30 & echo $!; wait", 300);
  uint64_t elapsed = platform_clock_ms() - t0;
  ASSERT_EQ(r.started, 1) << r.err;
  EXPECT_EQ(r.result.timed_out, 1);
  EXPECT_EQ(r.result.exited, 0);
  EXPECT_EQ(r.result.signal, SIGKILL);
  // Far below the helper's 30 seconds, yet wide enough for a busy machine.
  EXPECT_LT(elapsed, 10000u);
  ASSERT_EQ(r.lines.size(), 1u);
  long helper = std::stol(r.lines[0]);
  bool gone = false;
  // Once the shell is dead, another process has to reap the helper, so its end may show a little
  // later. The loop allows about 200 times 10 ms, or 2 seconds.
  for (int i = 0; i < 200 && !gone; i++) {
    gone = process_ended(helper);
    if (!gone) platform_sleep_ms(10);
  }
  EXPECT_TRUE(gone) << "helper " << helper << " survived the timeout";
}

TEST(Process, TimeoutAlsoCoversAChildThatClosedItsOutput) {
  // The script gives up the pipe at once but keeps running. Output therefore ends long before the
  // child does, and the time limit must still apply after that.
  ChildRun r = sh("exec >/dev/null 2>&1; sleep 30", 300);
  ASSERT_EQ(r.started, 1) << r.err;
  EXPECT_EQ(r.result.timed_out, 1);
  EXPECT_EQ(r.result.signal, SIGKILL);
}

TEST(Process, BelowNormalPriorityRaisesNiceness) {
  // The priority is lowered right after the start; give it a moment first.
  ChildRun normal = sh("sleep 0.2; nice");
  ChildRun low = sh("sleep 0.2; nice", 0, 1);
  ASSERT_EQ(normal.lines.size(), 1u);
  ASSERT_EQ(low.lines.size(), 1u);
  // Compared with a normal child and not with a fixed number, because the test program may itself
  // run at a raised niceness that its children inherit.
  EXPECT_GT(std::stoi(low.lines[0]), std::stoi(normal.lines[0]));
}

}  // namespace

namespace {
void append_chunk(void* user, const char* data, size_t len) { static_cast<std::string*>(user)->append(data, len); }
}  // namespace

TEST(Process, EnvironmentWorkingDirectoryAndRawOutput) {
  const char* argv[] = {"/bin/sh", "-c", "pwd; echo \"v=$VELDRUN_T\"; echo \"h=${HOME:-none}\"", nullptr};
  // HOME is left out on purpose, so the script's ${HOME:-none} prints "none" if nothing of our own
  // environment leaks in.
  const char* envp[] = {"VELDRUN_T=1 2", nullptr};
  std::string raw;
  ProcessOptions opt{};
  opt.argv = argv;
  opt.envp = envp;
  opt.cwd = "/";
  opt.on_chunk = append_chunk;
  opt.user = &raw;
  ProcessResult res;
  char err[256] = "";
  ASSERT_EQ(platform_run_process(&opt, &res, err, sizeof err), 1) << err;
  // Only the given environment reaches the child.
  EXPECT_EQ(raw, "/\nv=1 2\nh=none\n");
  EXPECT_EQ(res.exit_code, 0);
}

TEST(Process, CancelFlagKillsTheGroup) {
  std::atomic<int> cancel{0};
  const char* argv[] = {"/bin/sh", "-c", "sleep 30 & echo $!; sleep 30", nullptr};
  std::vector<std::string> lines;
  ProcessOptions opt{};
  opt.argv = argv;
  opt.on_line = collect;
  opt.user = &lines;
  opt.cancel = &cancel;
  ProcessResult res;
  char err[256] = "";
  // platform_run_process keeps this thread busy until the child ends, so the flag has to be set
  // from a second one.
  std::thread stopper([&] {
    platform_sleep_ms(200);
    cancel.store(1);
  });
  uint64_t t0 = platform_clock_ms();
  ASSERT_EQ(platform_run_process(&opt, &res, err, sizeof err), 1) << err;
  stopper.join();
  EXPECT_LT(platform_clock_ms() - t0, 5000u);
  EXPECT_EQ(res.cancelled, 1);
  EXPECT_EQ(res.exited, 0);
  ASSERT_EQ(lines.size(), 1u);
  long helper = std::stol(lines[0]);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    gone = process_ended(helper);
    if (!gone) platform_sleep_ms(10);
  }
  EXPECT_TRUE(gone);
}
